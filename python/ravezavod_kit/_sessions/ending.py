"""Sessions that end: what the framework integrations share when given a ledger.

With a ledger, every session carries a mark sealed in front of its
serialised data, so the app never sees it: a random id, the ledger's epoch
when that id was made, and the longest lifetime any cookie of the id was
sealed for. As a token holds UTF-8 text, the mark is MARK, the id as 22
base64url characters, ".", the epoch in base64url, ".", the lifetime in
decimal seconds, "."; then the framework's bytes.

Ending a session records its id in the ledger until the last moment any
cookie of it could still open: the longer of that longest lifetime and the
one configured now, plus the leeway. Every request whose cookie carries an
ended id reads as no session, whichever copy of the cookie it sends.

The epoch fences sessions against a ledger that lost its records (Redis
flushed, or restarted without persistence): a session whose epoch is no
longer the ledger's live one reads as no session, since its logout may have
been forgotten. A ledger without epochs (epoch() is None) seals an empty one
and fences nothing. Sessions sealed without a mark, or with the previous
release's (an id alone, OLD_MARK), read as no session too: they could not
be fenced.

A session ends when it is saved after a logout, however the app logged
out (see SessionEnds.logs_out): cleared; emptied of every key it was
loaded with; or with a signed-in user's key removed or changed.
"""

from __future__ import annotations

import base64
import binascii
import math
import re
import secrets
import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, replace
from typing import Any

from .._errors import LedgerReset
from .._ledgers import DEFAULT_LEEWAY, Ledger, entry_for
from .sealer import MAX_LIFETIME

# Never serialised: the dumps wrapper takes it out of the dict first, and
# the loads wrapper puts the session's mark there for the integration to take.
SESSION_ID = "\0ravezavod-session-id"
MARK = b"\0sv2"
OLD_MARK = b"\0sid"  # the previous release's: an id, no epoch; no session now
ID_LEN = 22  # 128 random bits in base64url, unpadded
_ID = re.compile(rb"[A-Za-z0-9_-]{22}")
_EPOCH = re.compile(rb"[A-Za-z0-9_-]{0,344}")  # up to 256 bytes
_LONGEST = re.compile(rb"0|[1-9][0-9]{0,18}")  # up to 2**63, checked below


@dataclass(frozen=True)
class SessionMark:
    """What a session carries besides its data. id: 22 base64url bytes;
    epoch: the ledger's live epoch when the id was made (b"": a ledger
    without epochs); longest: the longest lifetime, in whole seconds, that
    any cookie of this id was sealed for."""

    id: bytes
    epoch: bytes
    longest: int = 0

    def sealed_for(self, lifetime: float | None) -> SessionMark:
        """The mark of a cookie about to be sealed for |lifetime| seconds."""
        if lifetime is None:
            return self
        return replace(self, longest=max(self.longest, min(math.ceil(max(lifetime, 0)), MAX_LIFETIME)))

    def encode(self) -> bytes:
        epoch = base64.urlsafe_b64encode(self.epoch).rstrip(b"=")
        return b"%s%s.%s.%d." % (MARK, self.id, epoch, self.longest)

    @classmethod
    def decode(cls, raw: bytes) -> tuple[SessionMark, bytes] | None:
        """The mark at the start of |raw| and the bytes after it; None for
        bytes that do not start with a mark of this release."""
        if not raw.startswith(MARK):
            return None
        fields = raw[len(MARK) :].split(b".", 3)
        if len(fields) != 4:
            return None
        session_id, epoch, longest, rest = fields
        if not (_ID.fullmatch(session_id) and _EPOCH.fullmatch(epoch) and _LONGEST.fullmatch(longest)):
            return None
        try:
            epoch_bytes = base64.urlsafe_b64decode(epoch + b"=" * (-len(epoch) % 4))
        except (binascii.Error, ValueError):
            return None
        if base64.urlsafe_b64encode(epoch_bytes).rstrip(b"=") != epoch or int(longest) > MAX_LIFETIME:
            return None  # not this encoder's own output
        return cls(session_id, epoch_bytes, int(longest)), rest


@dataclass(frozen=True)
class Loaded:
    """What a session held when it was read, as far as its ending goes: the
    values of the user keys it had, and whether it held anything."""

    users: dict[str, Any]
    had_data: bool


class SessionEnds:
    """The ledger side of one integration: session marks in and out of the
    sealed bytes, and the lookups and records of ended ids.

    user_keys: the session keys that hold a signed-in user (Flask-Login's
    "_user_id", Django's "_auth_user_id"); a session loaded with one of them
    and saved without it, or with another value, has logged out."""

    __slots__ = ("ledger", "purpose", "leeway", "user_keys")

    def __init__(
        self, ledger: Ledger, purpose: str, leeway: int | None = None, user_keys: Collection[str] = ()
    ) -> None:
        if not isinstance(ledger, Ledger):
            raise TypeError(f"ledger must be a ravezavod_kit.single_use.Ledger, not {type(ledger).__qualname__!r}")
        if isinstance(user_keys, str) or not all(isinstance(key, str) and key for key in user_keys):
            raise TypeError(f"user_keys must be a collection of non-empty str, not {user_keys!r}")
        self.ledger = ledger
        self.purpose = purpose
        # A request that read the session just before its logout may seal
        # one more cookie of it after: the record outlives that one too.
        self.leeway = DEFAULT_LEEWAY if leeway is None else leeway
        self.user_keys = tuple(user_keys)

    def dumps(self, dumps: Callable[[dict[str, Any]], bytes]) -> Callable[[dict[str, Any]], bytes]:
        """dumps, with the mark of data[SESSION_ID] sealed in front."""

        def with_mark(data: dict[str, Any]) -> bytes:
            mark = data.pop(SESSION_ID)
            if not isinstance(mark, SessionMark):
                raise TypeError("a session sealed with a ledger needs its mark")
            return mark.encode() + dumps(data)

        return with_mark

    def loads(self, loads: Callable[[bytes], object]) -> Callable[[bytes], object]:
        """loads, for bytes sealed by dumps(); the mark goes to
        data[SESSION_ID]. Bytes without a mark of this release are no
        session (None)."""

        def with_mark(raw: bytes) -> object:
            decoded = SessionMark.decode(raw)
            if decoded is None:
                return None
            mark, rest = decoded
            data = loads(rest)
            if isinstance(data, dict):
                data[SESSION_ID] = mark
            return data

        return with_mark

    @staticmethod
    def take_mark(data: dict[str, Any]) -> SessionMark | None:
        """Removes the mark that loads() put into an opened session's data."""
        mark = data.pop(SESSION_ID, None)
        return mark if isinstance(mark, SessionMark) else None

    def loaded(self, data: Mapping[str, Any]) -> Loaded:
        return Loaded({key: data[key] for key in self.user_keys if key in data}, bool(data))

    def logs_out(self, loaded: Loaded | None, saved: Mapping[str, Any], cleared: bool) -> bool:
        """Whether a session read as |loaded| and saved as |saved| has logged
        out: cleared (clear() was called), emptied of all it held, or with
        a user key removed or changed (Flask-Login's logout_user() pops its
        keys and leaves others; a sign-in as someone else replaces them)."""
        if cleared:
            return True
        if loaded is None:
            return False
        if loaded.had_data and not saved:
            return True
        return any(key not in saved or saved[key] != value for key, value in loaded.users.items())

    @staticmethod
    def _new_id() -> bytes:
        return secrets.token_urlsafe(16).encode("ascii")

    def new_mark(self) -> SessionMark:
        """A mark for a new session: a new id, and the ledger's epoch (one
        lookup; LedgerUnavailable when it cannot answer)."""
        return SessionMark(self._new_id(), self.ledger.epoch() or b"")

    async def anew_mark(self) -> SessionMark:
        return SessionMark(self._new_id(), await self.ledger.aepoch() or b"")

    def _entry(self, mark: SessionMark) -> bytes:
        return entry_for("session", self.purpose, mark.id)

    def ended(self, mark: SessionMark) -> bool:
        """One ledger lookup: whether the session ended, or its epoch is no
        longer live. Raises LedgerUnavailable when the ledger cannot answer."""
        try:
            return self.ledger.contains(self._entry(mark), epoch=mark.epoch or None)
        except LedgerReset:
            return True

    async def aended(self, mark: SessionMark) -> bool:
        try:
            return await self.ledger.acontains(self._entry(mark), epoch=mark.epoch or None)
        except LedgerReset:
            return True

    def _until(self, mark: SessionMark, lifetime: float) -> int:
        return int(time.time() + max(mark.longest, lifetime, 0)) + 1 + self.leeway

    def end(self, mark: SessionMark, lifetime: float) -> None:
        """Records the session as ended until every cookie of it has expired:
        max(the longest lifetime it was sealed for, |lifetime|, the one
        configured now) from now, plus the leeway. Raises LedgerUnavailable
        when it cannot: the logout did not happen. A session of an epoch no
        longer live needs no record: it reads as ended already."""
        try:
            self.ledger.add(self._entry(mark), self._until(mark, lifetime), epoch=mark.epoch or None)
        except LedgerReset:
            pass

    async def aend(self, mark: SessionMark, lifetime: float) -> None:
        try:
            await self.ledger.aadd(self._entry(mark), self._until(mark, lifetime), epoch=mark.epoch or None)
        except LedgerReset:
            pass
