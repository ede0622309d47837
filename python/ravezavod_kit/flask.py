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

Timeouts, enforced by the server from times sealed into the session (no
ledger needed), never by the cookie's expiry: idle_timeout=S signs out a
session no request has shown for S seconds, absolute_timeout=S every
session S seconds after its sign-in (a user key set anew; or its start),
whatever its activity. An active session is sealed again for its last-seen
time once half the idle window has passed (and a permanent session's
refresh, SESSION_REFRESH_EACH_REQUEST, waits for that too), so busy pages
do not set a cookie on every response. A cookie sealed without times reads
as a new empty session once timeouts are set. Of concurrent requests, the
browser keeps the cookie of the response that arrives last: its last-seen
time may be a little earlier than another's, so concurrency can shorten
the idle window by the length of a request, never lengthen it.

Signing out everywhere, with a ledger: end_user_sessions(user_id) ends
every session of the user (every copy of each) with one ledger write, by
moving on the user's generation, which each session seals and every
lookup reads with its end record; keep=session keeps this request's. For a
"sign out everywhere" page with Flask-Login: end_user_sessions(
current_user.get_id()), then logout_user(). seal_remember_cookies(
login_manager) makes Flask-Login's remember cookie end at logout_user()
and with end_user_sessions() (see its doc).
"""

from __future__ import annotations

from collections.abc import Collection
from datetime import UTC, datetime, timedelta
from typing import TYPE_CHECKING, Any

from flask.json.tag import TaggedJSONSerializer
from flask.sessions import SecureCookieSession, SessionInterface, SessionMixin
from werkzeug.http import dump_cookie

from ravezavod import Tarnwell

from ._errors import LedgerReset, SessionTooLarge
from ._keys.ring import Keyring
from ._ledgers import Ledger, entry_for
from ._sessions.ending import SESSION_ID, ListedSession, Loaded, SessionEnds, SessionLists, SessionMark, user_entry
from ._sessions.sealer import (
    SESSION_TIMES,
    SessionSealer,
    SessionTimes,
    Timeouts,
    check_cookie_prefix,
    signs_in,
    users_of,
)
from ._token import inspect

if TYPE_CHECKING:
    from flask import Flask
    from flask.wrappers import Request, Response

__all__ = [
    "ListedSession",
    "SessionTooLarge",
    "TokenSession",
    "TokenSessionInterface",
    "end_session",
    "end_user_sessions",
    "seal_remember_cookies",
    "user_sessions",
]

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
        # With timeouts: the times the session was read with, the values of
        # its user keys then, the cookie it was read from, and whether it is
        # due to be sealed again for its last-seen time.
        self.times: SessionTimes | None = None
        self.users: dict[str, Any] = {}
        self.read_from: str | None = None
        self.refresh = False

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
    user_keys: the session keys that hold a signed-in user; with a ledger,
    removing or changing one ends the session, and with timeouts, setting
    one restarts the absolute count. idle_timeout, absolute_timeout: see
    the module's doc (seconds; None, the default: no such limit).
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
        idle_timeout: float | None = None,
        absolute_timeout: float | None = None,
    ) -> None:
        self.ends = None if ledger is None else SessionEnds(ledger, purpose, user_keys=user_keys)
        self._ring = ring
        self._remember: SessionSealer | None = None
        self.timeouts = Timeouts(idle_timeout, absolute_timeout)
        self.user_keys = tuple(user_keys)
        dumps, loads = self.timeouts.dumps(self._dumps), self.timeouts.loads(self._loads)
        if self.ends is not None:
            dumps, loads = self.ends.dumps(dumps), self.ends.loads(loads)
        self.sealer = SessionSealer(ring, purpose, dumps=dumps, loads=loads)

    @property
    def remember(self) -> SessionSealer:
        """The sealer of Flask-Login's remember cookies (seal_remember_cookies())."""
        if self._remember is None:
            self._remember = SessionSealer(self._ring, self.sealer.purpose + " remember")
        return self._remember

    def end_user_sessions(self, user_id: str | int, keep: SessionMixin | None = None) -> None:
        """Ends every session of the user |user_id| (as its user key holds
        it: Flask-Login's get_id()), every copy of each, with one ledger
        write; keep: the session of this request, when it is that user's,
        goes on (its response seals it again). Raises TypeError without a
        ledger, or with one that keeps no user generations."""
        if self.ends is None:
            raise TypeError("ending a user's sessions needs a ledger (TokenSessionInterface(ring, ledger=...))")
        mark = keep.mark if isinstance(keep, TokenSession) else None
        kept = self.ends.end_user(user_id, keep=mark)
        if isinstance(keep, TokenSession) and kept is not None:
            keep.mark = kept
            keep.modified = True

    def _lists(self) -> SessionLists:
        if self.ends is None:
            raise TypeError("listing a user's sessions needs a ledger (TokenSessionInterface(ring, ledger=...))")
        return self.ends.lists

    def user_sessions(self, user_id: str | int, current: SessionMixin | None = None) -> list[ListedSession]:
        """The live sessions of the user |user_id|, the latest sign-in
        first; current: the session of this request, marked current in the
        list. Raises TypeError without a ledger, or with one that keeps no
        lists of a user's sessions."""
        lists = self._lists()
        return lists.user_sessions(user_id, current.mark if isinstance(current, TokenSession) else None, self.timeouts)

    def end_session(self, user_id: str | int, session_id: str) -> bool:
        """Ends the session |session_id| (a ListedSession's id) of the user
        |user_id|, every copy of it; False, ending nothing, for an id of no
        live session of that user's."""
        return self._lists().end_listed(user_id, session_id)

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
        times = self.timeouts.take(opened.data)
        if not self.timeouts.live(times):
            # Idle too long, past its absolute limit, or of unknown age: a
            # new session, and no ledger lookup for it.
            return self.session_class(new=True)
        mark = None
        if self.ends is not None:
            mark = self.ends.take_mark(opened.data)
            if mark is None:
                return self.session_class(new=True)
            mark = self.ends.of_user(mark, opened.data)
            if self.ends.ended(mark):
                return self.session_class(new=True)
        session = self.session_class(opened.data)
        if self.ends is not None:
            session.mark, session.loaded = mark, self.ends.loaded(opened.data)
        if isinstance(session, TokenSession):
            session.times, session.users, session.read_from = times, users_of(opened.data, self.user_keys), value
            session.refresh = self.timeouts.due(times)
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
            if isinstance(session, TokenSession):
                session.times = None  # a new session, with times of its own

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
        refresh = getattr(session, "refresh", False)
        if session.modified or (
            # With an idle timeout, Flask's refresh of a permanent session
            # waits for the half idle window too.
            self.should_set_cookie(app, session) and (self.timeouts.idle is None or refresh)
        ):
            expires = self.get_expiration_time(app, session)
            if expires is not None:
                # The token's own expiry is the cookie's (a naive time is
                # UTC, as Werkzeug writes it).
                if expires.tzinfo is None:
                    expires = expires.replace(tzinfo=UTC)
                lifetime = (expires - datetime.now(UTC)).total_seconds()
            else:
                lifetime = longest
        elif stale_cookie is not None or refresh:
            # Sealed again only because a retired key sealed it, or for its
            # last-seen time: for the time its token had left, not a new
            # lifetime.
            read_from = stale_cookie or getattr(session, "read_from", None)
            assert read_from is not None
            lifetime = self.sealer.time_left(read_from, longest)
            expires = datetime.now(UTC) + timedelta(seconds=lifetime) if session.permanent else None
        else:
            return
        data = dict(session)
        if self.ends is not None:
            mark = getattr(session, "mark", None) or self.ends.new_mark()
            mark = self.ends.for_sealing(mark, session).sealed_for(lifetime)
            if isinstance(session, TokenSession):
                session.mark = mark
            data[SESSION_ID] = mark
        if self.timeouts.active:
            times: SessionTimes | None = getattr(session, "times", None)
            users: dict[str, Any] = getattr(session, "users", {})
            times = self.timeouts.sealing(times, signs_in(users, session, self.user_keys))
            if isinstance(session, TokenSession):
                session.times = times
            data[SESSION_TIMES] = times
        noting = (data.get(SESSION_ID), data.get(SESSION_TIMES))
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
        if self.ends is not None and isinstance(noting[0], SessionMark):
            # Sealed: the user's index lists it (with a ledger that keeps one).
            self.ends.lists.note(noting[0], noting[1], lifetime)
        response.set_cookie(name, value, expires=expires, **attributes)
        response.vary.add("Cookie")


def end_user_sessions(user_id: str | int, keep: SessionMixin | None = None) -> None:
    """Ends every session of the user |user_id| in the current app (see
    TokenSessionInterface.end_user_sessions); keep=flask.session keeps the
    session of this request. For "sign out everywhere":

        end_user_sessions(current_user.get_id())
        logout_user()

    and after a password change, end_user_sessions(user.get_id(),
    keep=session) keeps the device that changed it signed in."""
    from flask import current_app

    interface = current_app.session_interface
    if not isinstance(interface, TokenSessionInterface):
        raise TypeError(f"the app's session interface is {type(interface).__qualname__}, not a TokenSessionInterface")
    interface.end_user_sessions(user_id, keep)


def _interface() -> TokenSessionInterface:
    from flask import current_app

    interface = current_app.session_interface
    if not isinstance(interface, TokenSessionInterface):
        raise TypeError(f"the app's session interface is {type(interface).__qualname__}, not a TokenSessionInterface")
    return interface


def user_sessions(user_id: str | int, current: SessionMixin | None = None) -> list[ListedSession]:
    """The live sessions of the user |user_id| in the current app (see
    TokenSessionInterface.user_sessions); current=flask.session marks the
    session of this request. For a "your sessions" page:

        user_sessions(current_user.get_id(), current=session)"""
    return _interface().user_sessions(user_id, current)


def end_session(user_id: str | int, session_id: str) -> bool:
    """Ends one session of the user |user_id| in the current app, by the id
    user_sessions() listed it under (see TokenSessionInterface.end_session)."""
    return _interface().end_session(user_id, session_id)


# Flask-Login's names, which the remember cookie keeps.
_REMEMBER_NAME = "remember_token"
_REMEMBER_DURATION = timedelta(days=365)


def _ending_interface() -> TokenSessionInterface:
    from flask import current_app

    interface = current_app.session_interface
    if not isinstance(interface, TokenSessionInterface) or interface.ends is None:
        raise TypeError("sealed remember cookies need a TokenSessionInterface given a ledger as the app's session")
    return interface


def _remember_entry(ends: SessionEnds, remember_id: bytes) -> bytes:
    return entry_for("remember", ends.purpose, remember_id)


def _opened_remember(interface: TokenSessionInterface, value: str | None) -> tuple[dict[str, Any], int] | None:
    """What a remember cookie holds (user id "u", generation "g", id "r",
    epoch "e") and its expiry; None for a cookie that is refused."""
    opened = interface.remember.open(value)
    if opened is None or value is None:
        return None
    data = opened.data
    user, generation, remember_id, epoch = data.get("u"), data.get("g"), data.get("r"), data.get("e")
    if not (isinstance(user, str) and user and type(generation) is int and isinstance(remember_id, str)):
        return None
    if not isinstance(epoch, str):
        return None
    expires_at = inspect(value).expires_at
    return (data, expires_at) if expires_at is not None else None


def _end_remember(ends: SessionEnds, data: dict[str, Any], expires_at: int) -> bool:
    """Records a remember cookie's id as used until its cookie has expired;
    False when it was already, or its epoch is no longer live."""
    epoch = bytes.fromhex(data["e"]) or None
    try:
        return ends.ledger.add(
            _remember_entry(ends, data["r"].encode("ascii")), expires_at + 1 + ends.leeway, epoch=epoch
        )
    except LedgerReset:
        return False


def seal_remember_cookies(login_manager: Any) -> None:
    """Makes Flask-Login's remember cookie end with the session, for an app
    whose session is a TokenSessionInterface given a ledger.

    Flask-Login's own remember cookie is the user's id signed with the
    secret key, without an expiry inside: a copy of it signs its user in
    again after logout_user(), for as long as the key lasts. Given the
    app's LoginManager, the cookie (same name, same settings, same
    login_user(remember=True)) is instead sealed by the companion, with its
    expiry, an id of its own, and the user's generation; then:

    - logout_user() records its id as used: no copy of it signs in again;
    - end_user_sessions() ends it with every session of the user;
    - signing in from it records its id as used and sets a new one, so that
      each remember cookie signs in once (of two requests that race with one,
      one signs in, the other reads as signed out);
    - a ledger that lost its records signs nobody in from one.

    Each sign-in from a remember cookie costs a ledger lookup and a write,
    and each remember cookie set a lookup of the user's generation."""

    def load_user_from_cookie(cookie: str) -> Any:
        from flask import g, session
        from flask_login.signals import user_loaded_from_cookie  # type: ignore[import-untyped,import-not-found,unused-ignore]

        interface = _ending_interface()
        ends = interface.ends
        assert ends is not None
        opened = _opened_remember(interface, cookie)
        if opened is None:
            return None
        data, expires_at = opened
        try:
            if ends.ledger.keeps_generations:
                held, generation = ends.ledger.contains_and_generation(
                    _remember_entry(ends, data["r"].encode("ascii")),
                    user_entry(ends.purpose, data["u"]),
                    epoch=bytes.fromhex(data["e"]) or None,
                )
            else:
                held = ends.ledger.contains(
                    _remember_entry(ends, data["r"].encode("ascii")), epoch=bytes.fromhex(data["e"]) or None
                )
                generation = 0
        except LedgerReset:
            return None
        if held or generation != data["g"] or not _end_remember(ends, data, expires_at):
            return None
        g.ravezavod_remember_spent = True
        user_id = data["u"]
        session["_user_id"] = user_id
        session["_fresh"] = False
        session["_remember"] = "set"  # a new remember cookie for the next time
        user = None if login_manager._user_callback is None else login_manager._user_callback(user_id)
        if user is not None:
            from flask import current_app

            user_loaded_from_cookie.send(current_app._get_current_object(), user=user)  # type: ignore[attr-defined]
        return user

    def set_cookie(response: Response) -> None:
        from flask import current_app, g, request, session

        interface = _ending_interface()
        ends = interface.ends
        assert ends is not None
        config = current_app.config
        name = config.get("REMEMBER_COOKIE_NAME", _REMEMBER_NAME)
        if "_remember_seconds" in session:
            duration = timedelta(seconds=session["_remember_seconds"])
        else:
            duration = config.get("REMEMBER_COOKIE_DURATION", _REMEMBER_DURATION)
        if isinstance(duration, int):
            duration = timedelta(seconds=duration)
        user_id = str(session["_user_id"])
        # The cookie sent, when it is the same user's and not spent in this
        # request, keeps its id (REMEMBER_COOKIE_REFRESH_EACH_REQUEST), so
        # that logout_user() ends every copy; any other is ended here.
        previous = _opened_remember(interface, request.cookies.get(name))
        spent = getattr(g, "ravezavod_remember_spent", False)
        epoch = ends.ledger.epoch() or b""
        user = user_entry(ends.purpose, user_id)
        generation = ends.ledger.generation(user, epoch=epoch or None) if ends.ledger.keeps_generations else 0
        if (
            previous is not None
            and not spent
            and previous[0] == {**previous[0], "u": user_id, "g": generation, "e": epoch.hex()}
        ):
            remember_id = previous[0]["r"]
        else:
            if previous is not None and not spent:
                _end_remember(ends, *previous)
            remember_id = SessionEnds._new_id().decode("ascii")
        payload = {"u": user_id, "g": generation, "r": remember_id, "e": epoch.hex()}
        value = interface.remember.seal(payload, duration.total_seconds(), name)
        response.set_cookie(
            name,
            value=value,
            expires=datetime.now(UTC) + duration,
            domain=config.get("REMEMBER_COOKIE_DOMAIN"),
            path=config.get("REMEMBER_COOKIE_PATH", "/"),
            secure=config.get("REMEMBER_COOKIE_SECURE", False),
            httponly=config.get("REMEMBER_COOKIE_HTTPONLY", True),
            samesite=config.get("REMEMBER_COOKIE_SAMESITE"),
        )

    def clear_cookie(response: Response) -> None:
        from flask import current_app, request

        interface = _ending_interface()
        ends = interface.ends
        assert ends is not None
        config = current_app.config
        name = config.get("REMEMBER_COOKIE_NAME", _REMEMBER_NAME)
        opened = _opened_remember(interface, request.cookies.get(name))
        if opened is not None:
            _end_remember(ends, *opened)  # raises LedgerUnavailable: the logout did not happen
        response.delete_cookie(
            name, domain=config.get("REMEMBER_COOKIE_DOMAIN"), path=config.get("REMEMBER_COOKIE_PATH", "/")
        )

    login_manager._load_user_from_remember_cookie = load_user_from_cookie
    login_manager._set_cookie = set_cookie
    login_manager._clear_cookie = clear_cookie
