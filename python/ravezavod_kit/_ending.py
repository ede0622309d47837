"""Sessions that end: what the framework integrations share when given a ledger.

With a ledger, every session carries a random id, sealed in front of its
serialised data (MARK, then the id as 22 base64url characters, since a token
holds UTF-8 text, then the framework's bytes), so the app never sees it.
Logging out records the id in the ledger until the last
moment any cookie of that session could still open; every request whose
cookie carries an ended id reads as no session, whichever copy of the
cookie it sends. A session sealed without an id (before the ledger was
configured) reads as no session too: it could not be ended.
"""

from __future__ import annotations

import secrets
import time
from collections.abc import Callable
from typing import Any

from .single_use import DEFAULT_LEEWAY, Ledger, entry_for

# Never serialised: the dumps wrapper takes it out of the dict first, and
# the loads wrapper puts the id there for the integration to take.
SESSION_ID = "\0ravezavod-session-id"
MARK = b"\0sid"
ID_LEN = 22  # 128 random bits in base64url, unpadded


class SessionEnds:
    """The ledger side of one integration: session ids in and out of the
    sealed bytes, and the lookups and records of ended ids."""

    __slots__ = ("ledger", "purpose", "leeway")

    def __init__(self, ledger: Ledger, purpose: str, leeway: int = DEFAULT_LEEWAY) -> None:
        if not isinstance(ledger, Ledger):
            raise TypeError(f"ledger must be a ravezavod_kit.single_use.Ledger, not {type(ledger).__qualname__!r}")
        self.ledger = ledger
        self.purpose = purpose
        # A request that read the session just before its logout may seal
        # one more cookie of it after: the record outlives that one too.
        self.leeway = leeway

    def dumps(self, dumps: Callable[[dict[str, Any]], bytes]) -> Callable[[dict[str, Any]], bytes]:
        """dumps, with the session id of data[SESSION_ID] sealed in front."""

        def with_id(data: dict[str, Any]) -> bytes:
            session_id = data.pop(SESSION_ID)
            if not isinstance(session_id, bytes) or len(session_id) != ID_LEN:
                raise TypeError("a session sealed with a ledger needs its id")
            return MARK + session_id + dumps(data)

        return with_id

    def loads(self, loads: Callable[[bytes], object]) -> Callable[[bytes], object]:
        """loads, for bytes sealed by dumps(); the id goes to data[SESSION_ID].
        Bytes without an id are no session (None)."""
        head = len(MARK) + ID_LEN

        def with_id(raw: bytes) -> object:
            if len(raw) < head or not raw.startswith(MARK):
                return None
            data = loads(raw[head:])
            if isinstance(data, dict):
                data[SESSION_ID] = raw[len(MARK) : head]
            return data

        return with_id

    @staticmethod
    def new_id() -> bytes:
        return secrets.token_urlsafe(16).encode("ascii")

    @staticmethod
    def take_id(data: dict[str, Any]) -> bytes | None:
        """Removes the id that loads() put into an opened session's data."""
        session_id = data.pop(SESSION_ID, None)
        return session_id if isinstance(session_id, bytes) else None

    def _entry(self, session_id: bytes) -> bytes:
        return entry_for("session", self.purpose, session_id)

    def ended(self, session_id: bytes) -> bool:
        """One ledger lookup; raises LedgerUnavailable when it cannot answer."""
        return self.ledger.contains(self._entry(session_id))

    async def aended(self, session_id: bytes) -> bool:
        return await self.ledger.acontains(self._entry(session_id))

    def _until(self, longest_lifetime: float) -> int:
        return int(time.time() + max(longest_lifetime, 0)) + 1 + self.leeway

    def end(self, session_id: bytes, longest_lifetime: float) -> None:
        """Records the session as ended for longest_lifetime seconds from now
        (the longest any of its cookies can still live), plus the leeway.
        Raises LedgerUnavailable when it cannot: the logout did not happen."""
        self.ledger.add(self._entry(session_id), self._until(longest_lifetime))

    async def aend(self, session_id: bytes, longest_lifetime: float) -> None:
        await self.ledger.aadd(self._entry(session_id), self._until(longest_lifetime))
