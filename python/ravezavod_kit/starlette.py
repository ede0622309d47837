"""Encrypted cookie sessions for Starlette and FastAPI.

    from ravezavod import Backend, Tarnwell
    from ravezavod_kit.starlette import TokenSessionMiddleware

    ring = Tarnwell(Backend.XCHACHA20_POLY1305, key_env="SESSION_KEY")
    app.add_middleware(TokenSessionMiddleware, ring=ring)

A drop-in for Starlette's SessionMiddleware, with its options and its
behaviour (scope["session"], hence request.session, for HTTP and WebSocket
connections; a cookie written when the session changes, deleted when a
session that was loaded is emptied), except that the session is sealed
rather than signed: nobody holding the cookie can read it, and its purpose
and expiry are authenticated along with it. max_age bounds the token itself
as well as the cookie's Max-Age, so a cookie kept past it is refused;
max_age=None gives a browser-session cookie holding a token that does not
expire.

ring: a Tarnwell, or a Keyring whose first key seals; a session sealed under
another key of the ring opens and is sealed again under the first key on the
response, keeping its expiry. Any cookie that is refused (malformed, changed,
expired, of another purpose or key) reads as an empty session and is never
logged. A session too large for a cookie raises SessionTooLarge when the
response starts, as any exception raised in the app would.

Settings Starlette's own middleware takes and this one refuses when built:
max_age=0 or -1 (a cookie the browser drops at once there) and a float such
as 3600.0 (a Max-Age browsers ignore): a positive int up to 2**63 or None;
same_site in any case but lower ("Lax"); domain="" (None makes a host-only
cookie); ";", "," or control characters in session_cookie, path or domain,
and "=" or a space in session_cookie (they would break the header); a
session_cookie starting with __Host- (advised over HTTPS) without
https_only=True, path="/" and domain=None, or with __Secure- without
https_only=True (browsers drop those cookies). A cleared session's deletion
cookie is empty with Max-Age=0, where Starlette's holds "null".

What a cookie session cannot do without a ledger: nothing is stored on the
server, so a copy of the cookie keeps working after the user signs out,
until its token expires, and a user can send an older cookie of their own
back to roll the session's values back (keep counters and spent offers on
the server). Each sealing mints a token under the first key: under
AES-256-GCM, one of the 2**32 a key should mint; a ring of
XChaCha20-Poly1305 keys avoids that question.

ledger: a ravezavod_kit.single_use Ledger that records ended sessions.
With one, logging out ends the session, however the app logs out:
request.session.clear(); removing every key the session was read with
(session.pop("user") of a session holding nothing else); or removing or
changing one of user_keys (none by default: name the key that holds the
signed-in user when the session keeps other data across a logout). Its id
is then recorded until every cookie of it has expired (the longest max_age
any of its cookies was sealed for, or the current max_age if longer), and
any copy of its cookie, older ones included, reads as an empty session;
what the session still holds goes on under a new id. Sessions are fenced by
the ledger's epoch: after the ledger lost its records (Redis flushed or
restarted without persistence) every session sealed before reads as empty.
max_age=None is refused with a ledger (a session whose cookies never expire
could not be ended in bounded space). Each request with a session cookie
costs one ledger lookup, and a new session one more for the epoch (awaited:
redis.asyncio for a RedisLedger given an async client on asyncio; a sync
ledger in a worker thread of the loop that runs, asyncio's or, through
anyio, trio's, where a RedisLedger needs a sync client); a ledger that
cannot answer raises LedgerUnavailable.

Timeouts, enforced by the server from times sealed into the session (no
ledger needed), never by the cookie's Max-Age: idle_timeout=S empties a
session no request has shown for S seconds, absolute_timeout=S every
session S seconds after its sign-in (one of user_keys set anew; or its
start), whatever its activity. An active session is sealed again for its
last-seen time once half the idle window has passed, so busy pages do not
set a cookie on every response; a cookie sealed without times reads as an
empty session once timeouts are set. Of concurrent requests, the browser
keeps the cookie of the response that arrives last: its last-seen time may
be a little earlier than another's, so concurrency can shorten the idle
window by the length of a request, never lengthen it.

Signing out everywhere, with a ledger: await end_user_sessions(request,
user_id) ends every session of the user (every copy of each) with one
ledger write, by moving on the user's generation (one of user_keys holds
the user, as a str or an int), which each session seals and every lookup
reads with its end record; keep=True keeps this request's.
"""

from __future__ import annotations

import json
from collections.abc import Collection
from typing import Any, Literal

from starlette.datastructures import MutableHeaders
from starlette.requests import HTTPConnection
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from ravezavod import Tarnwell

from ._keys.ring import Keyring
from ._ledgers import Ledger
from ._sessions.ending import SESSION_ID, ListedSession, SessionEnds, SessionLists, SessionMark
from ._sessions.sealer import (
    SESSION_TIMES,
    SessionSealer,
    SessionTimes,
    Timeouts,
    check_cookie_prefix,
    check_lifetime,
    compact_json,
    signs_in,
    users_of,
)

__all__ = ["ListedSession", "Session", "TokenSessionMiddleware", "end_session", "end_user_sessions", "user_sessions"]

_SAME_SITE = ("lax", "strict", "none")
# Characters a cookie attribute or name must not hold: they would end it or
# start another.
_SEPARATORS = frozenset(";,\r\n\0")
_EXPIRED = "expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "


class Session(dict[str, Any]):
    """The session dict; it notes being read through request.session and
    being changed, as Starlette's own does."""

    accessed: bool = False
    modified: bool = False
    cleared: bool = False  # clear() was called: with a ledger, a logout

    def mark_accessed(self) -> None:
        self.accessed = True

    def mark_modified(self) -> None:
        self.accessed = True
        self.modified = True

    def __setitem__(self, key: str, value: Any) -> None:
        self.mark_modified()
        super().__setitem__(key, value)

    def __delitem__(self, key: str) -> None:
        self.mark_modified()
        super().__delitem__(key)

    def clear(self) -> None:
        self.mark_modified()
        self.cleared = True
        super().clear()

    def pop(self, key: str, *args: Any) -> Any:
        if key in self:
            self.mark_modified()
        return super().pop(key, *args)

    def popitem(self) -> tuple[str, Any]:
        item = super().popitem()
        self.mark_modified()
        return item

    def setdefault(self, key: str, default: Any = None) -> Any:
        if key not in self:
            self.mark_modified()
        return super().setdefault(key, default)

    def update(self, *args: Any, **kwargs: Any) -> None:
        self.mark_modified()
        super().update(*args, **kwargs)

    def __ior__(self, other: Any, /) -> Session:  # type: ignore[override,misc]
        self.mark_modified()
        return super().__ior__(other)


# Where the middleware keeps, for end_user_sessions(), its ledger side and
# the mark of the request's session.
_STATE = "ravezavod_kit.session"


class _State:
    __slots__ = ("ends", "mark", "timeouts")

    def __init__(self, ends: SessionEnds | None, mark: SessionMark | None, timeouts: Timeouts | None = None) -> None:
        self.ends, self.mark, self.timeouts = ends, mark, timeouts


def _lists(connection: HTTPConnection) -> tuple[_State, SessionLists]:
    state = connection.scope.get(_STATE)
    if not isinstance(state, _State) or state.ends is None:
        raise TypeError("listing a user's sessions needs a TokenSessionMiddleware given a ledger")
    return state, state.ends.lists


async def user_sessions(connection: HTTPConnection, user_id: str | int) -> list[ListedSession]:
    """The live sessions of the user |user_id|, the latest sign-in first,
    the session of this request (|connection|: the Request) marked
    current. Raises TypeError outside a TokenSessionMiddleware with a
    ledger that keeps lists of a user's sessions."""
    state, lists = _lists(connection)
    return await lists.auser_sessions(user_id, state.mark, state.timeouts)


async def end_session(connection: HTTPConnection, user_id: str | int, session_id: str) -> bool:
    """Ends the session |session_id| (a ListedSession's id) of the user
    |user_id|, every copy of it; False, ending nothing, for an id of no
    live session of that user's."""
    return await _lists(connection)[1].aend_listed(user_id, session_id)


async def end_user_sessions(connection: HTTPConnection, user_id: str | int, *, keep: bool = False) -> None:
    """Ends every session of the user |user_id| (as the session's user key
    holds it), every copy of each, with one ledger write; keep=True keeps
    the session of this request (|connection|: the Request), when it is
    that user's, sealed again on its response. Raises TypeError outside a
    TokenSessionMiddleware with a ledger that keeps user generations."""
    state = connection.scope.get(_STATE)
    if not isinstance(state, _State) or state.ends is None:
        raise TypeError("ending a user's sessions needs a TokenSessionMiddleware given a ledger")
    if not keep:
        await state.ends.aend_user(user_id)
        return
    if state.mark is None:
        raise ValueError("keep=True needs a session read from its cookie, of that user")
    state.mark = await state.ends.aend_user(user_id, state.mark)
    session = connection.scope.get("session")
    if isinstance(session, Session):
        session.mark_modified()


def _checked_text(value: object, name: str, *, empty: bool = False) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__qualname__!r}")
    if (not value and not empty) or _SEPARATORS.intersection(value) or not value.isprintable():
        raise ValueError(f"{name} must be printable text without ';' or ','")
    return value


class TokenSessionMiddleware:
    """Keeps scope["session"] in one sealed cookie; see the module's docstring.

    Options as Starlette's SessionMiddleware, with ring in place of
    secret_key, and purpose: the purpose bound into every token (a token of
    another purpose is no session), ledger: where ended sessions are
    recorded (None: nothing is kept on the server), and user_keys: with a
    ledger, the session keys that hold a signed-in user (removing or
    changing one ends the session; with timeouts, setting one restarts the
    absolute count), idle_timeout and absolute_timeout: see the module's
    docstring (seconds; None, the default: no such limit).
    """

    def __init__(
        self,
        app: ASGIApp,
        ring: Tarnwell | Keyring,
        session_cookie: str = "session",
        max_age: int | None = 14 * 24 * 60 * 60,  # 14 days, in seconds
        path: str = "/",
        same_site: Literal["lax", "strict", "none"] = "lax",
        https_only: bool = False,
        domain: str | None = None,
        partitioned: bool = False,
        purpose: str = "starlette-session",
        ledger: Ledger | None = None,
        user_keys: Collection[str] = (),
        idle_timeout: float | None = None,
        absolute_timeout: float | None = None,
    ) -> None:
        if max_age is not None:
            if type(max_age) is not int or max_age <= 0:
                raise ValueError(f"max_age must be a positive int or None, not {max_age!r}")
            check_lifetime(max_age, "max_age")
        if same_site not in _SAME_SITE:
            raise ValueError(f"same_site must be one of {', '.join(_SAME_SITE)}, not {same_site!r}")
        self.app = app
        self.ends = None if ledger is None else SessionEnds(ledger, purpose, user_keys=user_keys)
        self.timeouts = Timeouts(idle_timeout, absolute_timeout)
        self.user_keys = tuple(user_keys)
        dumps, loads = self.timeouts.dumps(compact_json), self.timeouts.loads(json.loads)
        if self.ends is not None:
            if max_age is None:
                raise ValueError(
                    "max_age=None cannot go with a ledger: a session whose cookies never expire "
                    "cannot be ended in bounded space; give max_age in seconds"
                )
            dumps, loads = self.ends.dumps(dumps), self.ends.loads(loads)
        self.sealer = SessionSealer(ring, purpose, dumps=dumps, loads=loads)
        self.session_cookie = _checked_text(session_cookie, "session_cookie")
        if "=" in self.session_cookie or " " in self.session_cookie:
            raise ValueError("session_cookie must not hold '=' or spaces")
        self.max_age = max_age
        self.path = _checked_text(path, "path")
        flags = "httponly; samesite=" + same_site
        if https_only:  # browsers keep a Secure cookie only from HTTPS
            flags += "; secure"
        if domain is not None:
            flags += "; domain=" + _checked_text(domain, "domain")
        if partitioned:
            flags += "; partitioned"
        self.security_flags = flags
        check_cookie_prefix(
            self.session_cookie, https_only, self.path, domain, ("https_only=True", "path='/'", "domain=None")
        )

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return

        value = HTTPConnection(scope).cookies.get(self.session_cookie)
        opened = self.sealer.open(value)
        times: SessionTimes | None = None
        if opened is not None:
            times = self.timeouts.take(opened.data)
            if not self.timeouts.live(times):
                # Idle too long, past its absolute limit, or of unknown age:
                # an empty session, and no ledger lookup for it.
                opened, times = None, None
        mark: SessionMark | None = None
        if opened is not None and self.ends is not None:
            mark = self.ends.take_mark(opened.data)
            if mark is not None:
                mark = self.ends.of_user(mark, opened.data)
            if mark is None or await self.ends.aended(mark):
                # Ended: whatever this request stores is a new session.
                opened, mark, times = None, None, None
        session = Session() if opened is None else Session(opened.data)
        loaded = None if opened is None or self.ends is None else self.ends.loaded(opened.data)
        users = {} if opened is None else users_of(opened.data, self.user_keys)
        refresh = opened is not None and self.timeouts.due(times)
        scope["session"] = session
        state = scope[_STATE] = _State(self.ends, mark, self.timeouts)

        async def send_wrapper(message: Message) -> None:
            if message["type"] == "http.response.start":
                # Read from the scope: the app may have put another dict there.
                current = scope["session"]
                # ASGI makes "headers" optional in a response start.
                message.setdefault("headers", [])
                headers = MutableHeaders(scope=message)
                if getattr(current, "accessed", True):
                    headers.add_vary_header("Cookie")
                nonlocal times
                mark = state.mark
                if (
                    self.ends is not None
                    and mark is not None
                    and getattr(current, "modified", True)
                    and self.ends.logs_out(loaded, current, getattr(current, "cleared", False))
                ):
                    # Logged out: every cookie of it lives at most the
                    # longest max_age it was sealed for, or the current one.
                    await self.ends.aend(mark, float(self.max_age or 0))
                    mark, times = None, None
                if self.ends is not None and mark is None and current and getattr(current, "modified", True):
                    mark = await self.ends.anew_mark()
                if self.ends is not None and mark is not None and current:
                    mark = await self.ends.afor_sealing(mark, current)
                state.mark = mark
                if self.timeouts.active:
                    times = self.timeouts.sealing(times, signs_in(users, current, self.user_keys))
                sealed: list[tuple[SessionMark, float | None]] = []
                cookie = self._cookie(
                    current,
                    opened is not None,
                    opened is not None and opened.stale,
                    value,
                    mark,
                    times,
                    refresh,
                    sealed,
                )
                if self.ends is not None and sealed:
                    # Sealed: the user's index lists it (with a ledger that keeps one).
                    await self.ends.lists.anote(sealed[0][0], times, sealed[0][1])
                if cookie is not None:
                    headers.append("Set-Cookie", cookie)
            await send(message)

        await self.app(scope, receive, send_wrapper)

    def _cookie(
        self,
        session: dict[str, Any],
        loaded: bool,
        stale: bool,
        value: str | None,
        mark: SessionMark | None = None,
        times: SessionTimes | None = None,
        refresh: bool = False,
        sealed: list[tuple[SessionMark, float | None]] | None = None,
    ) -> str | None:
        """The Set-Cookie header the response needs, or None. Raises
        SessionTooLarge for a session that does not fit."""
        if getattr(session, "modified", True):
            if session:
                return self._set(dict(session), self.max_age, mark, times, sealed)
            return self._delete() if loaded else None
        if (stale or refresh) and value is not None:
            if not session:
                return self._delete()
            # Sealed again under the first key, or for its last-seen time,
            # for the time the old token had left (never beyond max_age),
            # not for a new max_age.
            return self._set(dict(session), self.sealer.time_left(value, self.max_age), mark, times, sealed)
        return None

    def _set(
        self,
        data: dict[str, Any],
        lifetime: float | None,
        mark: SessionMark | None = None,
        times: SessionTimes | None = None,
        sealed: list[tuple[SessionMark, float | None]] | None = None,
    ) -> str:
        """The Set-Cookie header of |data|; sealed: gets the mark it was
        sealed with, and its lifetime."""
        if self.ends is not None:
            if mark is None:
                raise TypeError("a session sealed with a ledger needs its mark")
            mark = data[SESSION_ID] = mark.sealed_for(lifetime)
        if times is not None:
            data[SESSION_TIMES] = times
        token = self.sealer.seal(data, lifetime, self.session_cookie)
        if mark is not None and sealed is not None:
            sealed.append((mark, lifetime))
        max_age = "" if lifetime is None else f"Max-Age={int(lifetime)}; "
        return f"{self.session_cookie}={token}; path={self.path}; {max_age}{self.security_flags}"

    def _delete(self) -> str:
        return f"{self.session_cookie}=; path={self.path}; {_EXPIRED}{self.security_flags}"
