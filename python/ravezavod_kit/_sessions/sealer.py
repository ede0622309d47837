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
import time
from collections.abc import Callable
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
