"""Flask sessions sealed into the session cookie: encrypted, purpose-bound,
and with their expiry inside the token.

    from ravezavod import Backend, Tarnwell
    from ravezavod_kit.flask import TokenSessionInterface

    app.session_interface = TokenSessionInterface(
        Tarnwell(Backend.XCHACHA20_POLY1305, key_env="SESSION_KEY"))

The session is Flask's own tagged JSON (datetime, bytes, tuples, UUID and
Markup values keep working), sealed under the ring's first key for the
purpose "flask-session". Nobody holding the cookie can read or change it,
and app.secret_key is not used. Every token expires
PERMANENT_SESSION_LIFETIME after it was last sealed, whatever the browser
does with the cookie, as Flask's own session holds every cookie to that
age; a permanent session's cookie has that expiry too, and the cookie of a
session that is not permanent lasts for the browser session.

The cookie's name and attributes, when it is set, refreshed or deleted, and
the Vary: Cookie header follow Flask's configuration as Flask's own signed
cookie session does. Differences: a cookie that is refused (malformed,
changed, expired, of another purpose or key) reads as a new empty session;
one sealed under an older key of a Keyring is sealed again under the first
key on the response, for the time its token had left unless Flask saves the
session anyway (a change, or the refresh of a permanent session); a session
whose Set-Cookie header would be over MAX_COOKIE_SIZE raises SessionTooLarge
when it is saved, where Flask's own session only warns and sends a cookie
browsers may drop. A SESSION_COOKIE_NAME starting with __Host- (advised
over HTTPS) needs SESSION_COOKIE_SECURE, the path / and no domain, and
__Secure- needs SESSION_COOKIE_SECURE: the first request fails otherwise.

What a cookie session cannot do without a ledger: nothing is stored on the
server, so a copy of the cookie keeps working after the user signs out,
until its token expires, and a user can send an older cookie of their own
back to roll the session's values back (keep counters and spent offers on
the server). Each sealing mints a token under the first key: under
AES-256-GCM, one of the 2**32 a key should mint; a ring of
XChaCha20-Poly1305 keys avoids that question.

With a ledger (TokenSessionInterface(ring, ledger=SQLiteLedger(...)), see
ravezavod_kit.single_use), logging out ends the session, however the app
logs out: session.clear(); removing every key the session was read with;
or removing or changing one of user_keys (by default Flask-Login's
"_user_id", which its logout_user() pops while it leaves other keys). The
session's id is then recorded as ended until every cookie of it has expired
(the longest lifetime any of its cookies was sealed for, or
PERMANENT_SESSION_LIFETIME if longer), and any copy of its cookie, older
ones included, reads as a new empty session; what the session still holds
goes on under a new id. Sessions are fenced by the ledger's epoch: after
the ledger lost its records (Redis flushed or restarted without
persistence) every session sealed before reads as a new empty session. Each
request with a session cookie costs one ledger lookup, and a new session
one more for the epoch; a ledger that cannot answer raises
LedgerUnavailable.
"""

from __future__ import annotations

from collections.abc import Collection
from datetime import UTC, datetime, timedelta
from typing import TYPE_CHECKING, Any

from flask.json.tag import TaggedJSONSerializer
from flask.sessions import SecureCookieSession, SessionInterface, SessionMixin
from werkzeug.http import dump_cookie

from ravezavod import Tarnwell

from ._errors import SessionTooLarge
from ._keys.ring import Keyring
from ._ledgers import Ledger
from ._sessions.ending import SESSION_ID, Loaded, SessionEnds, SessionMark
from ._sessions.sealer import SessionSealer, check_cookie_prefix
from ._token import inspect

if TYPE_CHECKING:
    from flask import Flask
    from flask.wrappers import Request, Response

__all__ = ["SessionTooLarge", "TokenSession", "TokenSessionInterface"]

# Flask 3.1 added partitioned cookies (SESSION_COOKIE_PARTITIONED).
_HAS_PARTITIONED = hasattr(SessionInterface, "get_cookie_partitioned")


class TokenSession(SecureCookieSession):
    """Flask's cookie session; new is True for a session no cookie held
    (none was sent, or the one sent was refused)."""

    #: The cookie the session was read from, when an older key of the ring
    #: sealed it: the response seals it again under the first key.
    stale_cookie: str | None = None

    def __init__(self, initial: dict[str, Any] | None = None, *, new: bool = False) -> None:
        super().__init__(initial)
        self.new = new
        # With a ledger: the session's mark, what it held when it was read,
        # and whether clear() was called.
        self.mark: SessionMark | None = None
        self.loaded: Loaded | None = None
        self.cleared = False

    def clear(self) -> None:
        self.cleared = True
        super().clear()


class TokenSessionInterface(SessionInterface):
    """A Flask session interface that seals the session into its cookie.

    ring: a Tarnwell, or a Keyring whose first key seals and whose every key
    opens. purpose: bound into every token; change it to keep two apps that
    share a key from accepting each other's sessions. ledger: a
    ravezavod_kit.single_use Ledger that records ended sessions (see the
    module's doc); None, the default, keeps nothing on the server.
    user_keys: with a ledger, the session keys that hold a signed-in user;
    removing or changing one ends the session.
    """

    session_class = TokenSession
    #: Turns the session into JSON text and back, as Flask's own cookie
    #: session does; replace it (or register tags on it) to store more types.
    serializer = TaggedJSONSerializer()

    def __init__(
        self,
        ring: Tarnwell | Keyring,
        *,
        purpose: str = "flask-session",
        ledger: Ledger | None = None,
        user_keys: Collection[str] = ("_user_id",),
    ) -> None:
        self.ends = None if ledger is None else SessionEnds(ledger, purpose, user_keys=user_keys)
        if self.ends is None:
            self.sealer = SessionSealer(ring, purpose, dumps=self._dumps, loads=self._loads)
        else:
            self.sealer = SessionSealer(
                ring, purpose, dumps=self.ends.dumps(self._dumps), loads=self.ends.loads(self._loads)
            )

    def _dumps(self, data: dict[str, Any]) -> bytes:
        return self.serializer.dumps(data).encode("utf-8")

    def _loads(self, raw: bytes) -> object:
        # What does not read as a session dict is no session (the sealer's
        # rule), never an error page.
        return self.serializer.loads(raw.decode("utf-8"))

    def open_session(self, app: Flask, request: Request) -> TokenSession:
        # The app's configuration is known only now: a cookie browsers would
        # drop fails the first request, not the first one that writes.
        check_cookie_prefix(
            self.get_cookie_name(app),
            self.get_cookie_secure(app),
            self.get_cookie_path(app),
            self.get_cookie_domain(app),
            ("SESSION_COOKIE_SECURE = True", "SESSION_COOKIE_PATH = '/'", "SESSION_COOKIE_DOMAIN = None"),
        )
        value = request.cookies.get(self.get_cookie_name(app))
        opened = self.sealer.open(value)
        if opened is None:
            return self.session_class(new=True)
        mark = None
        if self.ends is not None:
            mark = self.ends.take_mark(opened.data)
            if mark is None or self.ends.ended(mark):
                return self.session_class(new=True)
        session = self.session_class(opened.data)
        if self.ends is not None:
            session.mark, session.loaded = mark, self.ends.loaded(opened.data)
        if opened.stale:
            # Sealed under a retired key: the response carries it under the
            # first key, so that the retired key can go once no cookie needs it.
            session.stale_cookie = value
        return session

    def save_session(self, app: Flask, session: SessionMixin, response: Response) -> None:
        if session is None:
            # open_session raised (a ledger that cannot answer, a cookie
            # name browsers drop): Flask answers with that error and still
            # saves; there is no session to save.
            return
        name = self.get_cookie_name(app)
        attributes: dict[str, Any] = {
            "domain": self.get_cookie_domain(app),
            "path": self.get_cookie_path(app),
            "secure": self.get_cookie_secure(app),
            "samesite": self.get_cookie_samesite(app),
            "httponly": self.get_cookie_httponly(app),
        }
        if _HAS_PARTITIONED:
            attributes["partitioned"] = self.get_cookie_partitioned(app)

        if session.accessed:
            response.vary.add("Cookie")

        stale_cookie = getattr(session, "stale_cookie", None)
        if (
            self.ends is not None
            and isinstance(session, TokenSession)
            and session.mark is not None
            and self.ends.logs_out(session.loaded, session, session.cleared)
        ):
            # Logged out: every cookie of this id lives at most the longest
            # lifetime it was sealed for, or PERMANENT_SESSION_LIFETIME from
            # its sealing (see below). What is left goes on under a new id.
            self.ends.end(session.mark, app.permanent_session_lifetime.total_seconds())
            session.mark, session.loaded = None, None

        # Emptied in this request, or an empty session of a retired key:
        # delete the cookie. Empty: set none.
        if not session:
            if session.modified or stale_cookie is not None:
                response.delete_cookie(name, **attributes)
                response.vary.add("Cookie")
            return

        # A browser-session cookie, yet the token still ends: Flask's own
        # session holds every cookie to PERMANENT_SESSION_LIFETIME, so a
        # copied cookie of a session that is not permanent does not outlive
        # it here either.
        longest = app.permanent_session_lifetime.total_seconds()
        if self.should_set_cookie(app, session):
            expires = self.get_expiration_time(app, session)
            if expires is not None:
                # The token's own expiry is the cookie's (a naive time is
                # UTC, as Werkzeug writes it).
                if expires.tzinfo is None:
                    expires = expires.replace(tzinfo=UTC)
                lifetime = (expires - datetime.now(UTC)).total_seconds()
            else:
                lifetime = longest
        elif stale_cookie is not None:
            # Sealed again only because a retired key sealed it: for the
            # time its token had left, not a new lifetime.
            lifetime = self.sealer.time_left(stale_cookie, longest)
            expires = datetime.now(UTC) + timedelta(seconds=lifetime) if session.permanent else None
        else:
            return
        data = dict(session)
        if self.ends is not None:
            mark = getattr(session, "mark", None) or self.ends.new_mark()
            mark = mark.sealed_for(lifetime)
            if isinstance(session, TokenSession):
                session.mark = mark
            data[SESSION_ID] = mark
        value = self.sealer.seal(data, lifetime, name)
        # Werkzeug only warns of a Set-Cookie header over MAX_COOKIE_SIZE
        # (name, value and attributes), which browsers may drop; a session
        # that would be lost so is an error here. A token's text is never
        # quoted, so it adds its length to the rest of the header.
        limit = response.max_cookie_size
        if limit:
            size = len(dump_cookie(name, "", expires=expires, max_size=0, **attributes)) + len(value)
            if size > limit:
                raise SessionTooLarge(
                    f"session of {inspect(value).payload_length} bytes makes a Set-Cookie header "
                    f"of {size} bytes, over the {limit} bytes of MAX_COOKIE_SIZE"
                )
        response.set_cookie(name, value, expires=expires, **attributes)
        response.vary.add("Cookie")
