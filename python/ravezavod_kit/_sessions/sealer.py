"""Sessions sealed into one cookie: what the framework integrations share.

A session is a dict, serialised (compact JSON by default) and sealed into a
token bound to a purpose and, for a session with a lifetime, to its expiry,
so that both are authenticated along with the data and nobody holding the
cookie can read it. Opening never raises for a bad cookie: whatever is
refused (malformed, changed, expired, another purpose, another key) reads as
no session at all, and the cookie's text is never logged.
"""

from __future__ import annotations

import json
import math
import re
import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass
from typing import Any, overload

from ravezavod import Tarnwell

from .._errors import SessionTooLarge
from .._keys.ring import Keyring
from .._token import MAX_PLAINTEXT_LEN, MAX_PURPOSE_LEN, inspect

# The longest cookie a browser is sure to keep, counted as its name, "=" and
# its value (browsers keep 4096 bytes of those; the figure is the one Flask
# and Werkzeug warn at).
MAX_COOKIE = 4093


# The longest lifetime a session may be given, in seconds (some 292 billion
# years): an expiry that far ahead still fits a token's 64-bit expiry.
MAX_LIFETIME = 2**63


def check_lifetime(seconds: float, setting: str) -> None:
    """Refuses a configured lifetime no token's expiry can hold."""
    if seconds > MAX_LIFETIME:
        raise ValueError(
            f"{setting} must be at most 2**63 seconds, so that the expiry fits a token's 64 bits, not {seconds!r}"
        )


def check_cookie_prefix(name: str, secure: bool, path: str, domain: str | None, settings: tuple[str, str, str]) -> None:
    """Refuses a cookie that browsers would drop for its name's prefix: a
    __Secure- cookie must be Secure, a __Host- cookie Secure, for the path /
    and without a Domain (prefixes match in any case, as in browsers).
    settings: how the integration spells the three needs, in that order."""
    lowered = name.lower()
    if lowered.startswith("__host-"):
        prefix, broken = "__Host-", [not secure, path != "/", bool(domain)]
    elif lowered.startswith("__secure-"):
        prefix, broken = "__Secure-", [not secure, False, False]
    else:
        return
    needs = [setting for setting, wrong in zip(settings, broken, strict=True) if wrong]
    if needs:
        raise ValueError(
            f"a session cookie named {name!r} needs {', '.join(needs)}: browsers drop a {prefix} cookie otherwise"
        )


def clock() -> float:
    """The time session timeouts are counted in: the Unix time of this
    machine. Every read of it for a timeout goes through here."""
    return time.time()


# Never serialised: the dumps wrapper takes it out of the dict first, and
# the loads wrapper puts the session's times there for the integration to take.
SESSION_TIMES = "\0ravezavod-session-times"
TIMES = b"\0st1"
_SECONDS = re.compile(rb"0|[1-9][0-9]{0,18}")


@dataclass(frozen=True)
class SessionTimes:
    """When a session's user signed in (or the session began, for a session
    no user signed into) and when it was last seen, in whole Unix seconds
    (rounded down, so that a session only ever reads as older). Sealed in
    front of the session's data, as TIMES, the two in decimal, each
    followed by "."."""

    signed_in: int
    last_seen: int

    def encode(self) -> bytes:
        return b"%s%d.%d." % (TIMES, self.signed_in, self.last_seen)

    @classmethod
    def split(cls, raw: bytes) -> tuple[SessionTimes | None, bytes]:
        """The times at the start of |raw| and the bytes after them; (None,
        raw) for bytes that do not start with them."""
        if raw.startswith(TIMES):
            fields = raw[len(TIMES) :].split(b".", 2)
            if len(fields) == 3 and _SECONDS.fullmatch(fields[0]) and _SECONDS.fullmatch(fields[1]):
                signed_in, last_seen = int(fields[0]), int(fields[1])
                if signed_in <= last_seen <= MAX_LIFETIME:
                    return cls(signed_in, last_seen), fields[2]
        return None, raw


def _check_timeout(seconds: object, setting: str) -> float | None:
    if seconds is None:
        return None
    if (
        isinstance(seconds, bool)
        or not isinstance(seconds, (int, float))
        or not math.isfinite(seconds)
        or not 0 < seconds <= MAX_LIFETIME
    ):
        raise ValueError(f"{setting} must be a positive number of seconds (up to 2**63) or None, not {seconds!r}")
    return float(seconds)


class Timeouts:
    """The idle and absolute timeouts of one integration, enforced by the
    times sealed into each session (no ledger needed: they are sealed and
    authenticated with the data).

    idle: seconds a session may go unseen; absolute: seconds a session may
    last from its sign-in, whatever its activity; None: no such limit. With
    either, a session whose cookie carries no times (sealed before the
    timeouts were set) reads as no session: its sign-in time is unknown,
    and counting it from the first request that shows it would restart the
    count for every copy of the cookie sent again. A session is sealed
    again for its last-seen time at most once per half idle window."""

    __slots__ = ("idle", "absolute")

    def __init__(
        self,
        idle: float | None,
        absolute: float | None,
        settings: tuple[str, str] = ("idle_timeout", "absolute_timeout"),
    ) -> None:
        self.idle = _check_timeout(idle, settings[0])
        self.absolute = _check_timeout(absolute, settings[1])

    @property
    def active(self) -> bool:
        return self.idle is not None or self.absolute is not None

    def dumps(self, dumps: Callable[[dict[str, Any]], bytes]) -> Callable[[dict[str, Any]], bytes]:
        """dumps, with the times of data[SESSION_TIMES] sealed in front."""

        def with_times(data: dict[str, Any]) -> bytes:
            times = data.pop(SESSION_TIMES, None)
            if not isinstance(times, SessionTimes):
                if self.active:
                    raise TypeError("a session sealed with timeouts needs its times")
                return dumps(data)
            return times.encode() + dumps(data)

        return with_times

    def loads(self, loads: Callable[[bytes], object]) -> Callable[[bytes], object]:
        """loads, for bytes sealed by dumps(); the times, when there are
        any, go to data[SESSION_TIMES] (whatever the timeouts are now: a
        session sealed with times reads on once they are unset)."""

        def with_times(raw: bytes) -> object:
            times, rest = SessionTimes.split(raw)
            data = loads(rest)
            if isinstance(data, dict) and times is not None:
                data[SESSION_TIMES] = times
            return data

        return with_times

    @staticmethod
    def take(data: dict[str, Any]) -> SessionTimes | None:
        """Removes the times that loads() put into an opened session's data."""
        times = data.pop(SESSION_TIMES, None)
        return times if isinstance(times, SessionTimes) else None

    def live(self, times: SessionTimes | None) -> bool:
        """Whether a session of |times| is within its timeouts now."""
        if not self.active:
            return True
        if times is None:
            return False
        now = clock()
        if self.absolute is not None and now >= times.signed_in + self.absolute:
            return False
        return self.idle is None or now < times.last_seen + self.idle

    def due(self, times: SessionTimes | None) -> bool:
        """Whether a live session of |times| is to be sealed again, for its
        last-seen time, though nothing else asks for it: once half the idle
        window has passed since it was last sealed."""
        return self.idle is not None and times is not None and clock() >= times.last_seen + self.idle / 2

    def sealing(self, times: SessionTimes | None, signs_in: bool) -> SessionTimes | None:
        """The times to seal a session with now: the sign-in time kept
        (whatever else changes, a key of the ring or, in Django, the
        session's key), unless this is a new session or a sign-in; None
        without timeouts."""
        if not self.active:
            return None
        now = int(clock())
        if times is None or signs_in:
            return SessionTimes(now, now)
        return SessionTimes(times.signed_in, max(now, times.last_seen))


def signs_in(loaded: Mapping[str, Any], saved: Mapping[str, Any], user_keys: Collection[str]) -> bool:
    """Whether a session read holding |loaded| (its user keys' values) and
    saved as |saved| has signed a user in: a user key set that it did not
    hold, or set to another value."""
    return any(key in saved and (key not in loaded or loaded[key] != saved[key]) for key in user_keys)


def users_of(data: Mapping[str, Any], user_keys: Collection[str]) -> dict[str, Any]:
    return {key: data[key] for key in user_keys if key in data}


def compact_json(data: dict[str, Any]) -> bytes:
    return json.dumps(data, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


@dataclass(frozen=True)
class Opened:
    """A session read back from a cookie. stale: it was sealed under a key
    other than the first of the ring, and should be sealed again."""

    data: dict[str, Any]
    stale: bool


class SessionSealer:
    """Seals sessions into cookie values and opens them again.

    ring: a Tarnwell, or a Keyring whose first key seals and whose every key
    opens. purpose: bound into every token; a token of any other purpose is
    no session. dumps and loads turn the session into bytes and back (the
    default is compact JSON); whatever loads gives that is not a dict, or
    any exception it raises, reads as no session.
    """

    __slots__ = ("_ring", "purpose", "_dumps", "_loads")

    def __init__(
        self,
        ring: Tarnwell | Keyring,
        purpose: str,
        dumps: Callable[[dict[str, Any]], bytes] = compact_json,
        loads: Callable[[bytes], object] = json.loads,
    ) -> None:
        if isinstance(ring, Tarnwell):
            ring = Keyring([ring])
        elif not isinstance(ring, Keyring):
            raise TypeError(f"ring must be a Tarnwell or a Keyring, not {type(ring).__qualname__!r}")
        if not isinstance(purpose, str) or not purpose:
            raise ValueError("purpose must be a non-empty str")
        try:
            size = len(purpose.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(f"purpose must be valid UTF-8 text (no lone surrogates), not {purpose!r}") from None
        if size > MAX_PURPOSE_LEN:
            raise ValueError(f"purpose is {size} bytes of UTF-8, over the {MAX_PURPOSE_LEN}-byte limit of a token")
        self._ring = ring
        self.purpose = purpose
        self._dumps = dumps
        self._loads = loads

    def seal(self, data: dict[str, Any], lifetime: float | None, cookie_name: str) -> str:
        """The value of the cookie |cookie_name| for |data|, valid for
        |lifetime| seconds from now (None: for as long as the keys last).
        Raises SessionTooLarge."""
        raw = self._dumps(data)
        if len(raw) > MAX_PLAINTEXT_LEN:
            raise SessionTooLarge(f"session of {len(raw)} bytes is over the {MAX_PLAINTEXT_LEN}-byte limit of a token")
        expires_at = None if lifetime is None else int(time.time() + lifetime)
        # The lifetime a rotation leaves may have just run out: no check of
        # the expiry here, the cookie of an ended session just reads as none.
        token = self._ring._mint(raw, expires_at, self.purpose)
        size = len(cookie_name) + 1 + len(token)
        if size > MAX_COOKIE:
            raise SessionTooLarge(
                f"session of {len(raw)} bytes makes a cookie of {size} bytes ({cookie_name}=value), "
                f"over the {MAX_COOKIE} bytes a browser keeps"
            )
        return token

    @overload
    def time_left(self, value: str, lifetime: float) -> float: ...
    @overload
    def time_left(self, value: str, lifetime: None) -> float | None: ...

    def time_left(self, value: str, lifetime: float | None) -> float | None:
        """The lifetime to seal again, under the first key, the session of the
        cookie |value| (one that opened) when nothing but a key rotation asks
        for it: the time its token had left, never more than |lifetime| (None:
        no bound). A rotation, say after a suspected leak, must not renew a
        copied cookie."""
        expires_at = inspect(value).expires_at  # authenticated: it opened
        remaining = None if expires_at is None else max(0.0, expires_at - time.time())
        bounds = [bound for bound in (lifetime, remaining) if bound is not None]
        return min(bounds) if bounds else None

    def open(self, value: str | None) -> Opened | None:
        """The session in a cookie value, or None for no cookie and for any
        cookie that is refused."""
        if not value:
            return None
        try:
            # One pass over the keys; any key but the first makes it stale.
            raw, index = self._ring._opening(value, self.purpose)
        except (ValueError, TypeError):  # the typed refusals are ValueErrors
            # Refused: no session. The value itself is never echoed into a
            # message or a log.
            return None
        try:
            data = self._loads(raw)
        except Exception:
            data = None
        if not isinstance(data, dict):
            # Authentic, yet not a session this sealer reads (another
            # serialiser's data under the same key and purpose): no session.
            return None
        return Opened(data, index != 0)
