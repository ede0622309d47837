"""The ledger protocol: what a ledger is and does, the entries it keeps, and
the checks of them that every ledger makes.
"""

from __future__ import annotations

import abc
import asyncio
import functools
import hashlib
import math
from collections.abc import Callable
from typing import NamedTuple, TypeVar

from .._errors import (
    LEDGER_RESET,
    LedgerReset,
)

# Seconds an entry outlives its token: a server whose clock is behind still
# opens the token for that long after the others refuse it as expired.
DEFAULT_LEEWAY = 60

# The latest second an entry may be kept until: the last of year 9999
# (9999-12-31T23:59:59Z). Every ledger holds it: the token's expiry is 64
# bits unsigned, SQLite's INTEGER 64 bits signed, and Redis keeps a key's
# expiry in signed 64-bit milliseconds (about year 292,000,000); past 9999
# the dates have no calendar form either.
MAX_EXPIRES_AT = 253402300799


def entry_for(kind: str, purpose: str, identifier: bytes) -> bytes:
    """The ledger entry of |identifier| (a token's nonce, a session's id):
    SHA-256 over a domain label, the kind, the purpose and the identifier,
    each length-prefixed so that no two different triples meet.

    Every server of a ledger, before and after a deploy, must compute the
    same entry, or a redeemed token would be accepted again: the layout is
    fixed (docs/single-use.md gives it byte for byte)."""
    digest = hashlib.sha256(b"ravezavod-kit ledger v1\0")
    for part in (kind.encode("utf-8"), purpose.encode("utf-8"), identifier):
        digest.update(len(part).to_bytes(2, "big"))
        digest.update(part)
    return digest.digest()


def _check_entry(entry: object, expires_at: object = 1) -> None:
    if not isinstance(entry, bytes) or not 1 <= len(entry) <= 64:
        raise TypeError("a ledger entry is 1 to 64 bytes")
    if type(expires_at) is not int or expires_at <= 0:
        raise ValueError(f"expires_at must be a positive int of Unix seconds, not {expires_at!r}")
    if expires_at > MAX_EXPIRES_AT:
        raise ValueError(
            f"expires_at {expires_at} is past {MAX_EXPIRES_AT}, the last second of year 9999, which a ledger holds"
        )


EPOCH_LEN = 16

# The longest record a ledger keeps with a session in a user's index.
MAX_SESSION_RECORD = 512


class NotedSession(NamedTuple):
    """A session in a user's index: as noted, with its expiry."""

    session: bytes
    signed_in: int
    record: bytes
    expires_at: int


def _check_noted(user: object, session: object, signed_in: object, record: object, expires_at: object) -> None:
    _check_entry(user)
    _check_entry(session, expires_at)
    if type(signed_in) is not int or not 0 <= signed_in <= MAX_EXPIRES_AT:
        raise ValueError(f"signed_in must be an int of Unix seconds, not {signed_in!r}")
    if not isinstance(record, bytes) or len(record) > MAX_SESSION_RECORD:
        raise TypeError(f"a session's record is bytes, up to {MAX_SESSION_RECORD}")


class _Passed(ValueError):
    """An entry whose time has already passed, which no ledger records."""


def _check_epoch(epoch: object) -> None:
    if epoch is not None and (not isinstance(epoch, bytes) or len(epoch) != EPOCH_LEN):
        raise TypeError(f"an epoch is {EPOCH_LEN} bytes, or None")


def _ttl_ms(expires_at: int, now: float) -> int:
    """Milliseconds from now until expires_at, by this machine's clock;
    an expiry that has passed is refused, never recorded as if kept."""
    ttl = math.ceil((expires_at - now) * 1000)
    if ttl <= 0:
        raise _Passed(
            f"expires_at {expires_at} has passed (it is {now:.3f} here): an entry is kept until a time to come"
        )
    return ttl


def _reset() -> LedgerReset:
    return LedgerReset(LEDGER_RESET)


_T = TypeVar("_T")


def _on_asyncio() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


async def _in_thread(call: Callable[[], _T]) -> _T:
    """call() in a worker thread of whichever event loop awaits this: asyncio's
    own, or anyio's for another backend (trio, under Starlette or
    FastAPI), so that the loop goes on while a sync ledger waits."""
    if _on_asyncio():
        return await asyncio.to_thread(call)
    try:
        import anyio.to_thread
    except ImportError:
        raise RuntimeError(
            "a ledger's async methods run its sync ones in a worker thread: asyncio's, or anyio's "
            "(pip install anyio) for any other event loop, and neither is there"
        ) from None
    return await anyio.to_thread.run_sync(call)


class Ledger(abc.ABC):
    """A set of entries that each expire, shared by whoever redeems.

    add() records an entry until expires_at (Unix seconds, by this machine's
    clock, and still to come: a time that has passed is a ValueError) and
    tells whether this call recorded it: False when the entry is already
    there and unexpired, whoever recorded it. It is atomic: of any number of
    concurrent adds of one entry, across threads, processes or servers,
    exactly one gets True. contains() tells whether an unexpired entry is
    there. Both raise LedgerUnavailable when the ledger cannot answer, and
    then nothing is known of the entry.

    epoch() is the ledger's live epoch (made when it has none), or None for
    a ledger that does not fence (the default here, so that a ledger written
    against the earlier interface keeps working). Given epoch=, add() and
    contains() first check it against the live epoch, in the same atomic
    step, and raise LedgerReset, recording nothing, when it is not that one.

    The async forms run the sync ones in a worker thread, on asyncio or,
    through anyio, on trio, unless the ledger has a native async client
    (RedisLedger).

    Optionally (keeps_generations), a ledger keeps a generation per user,
    for sessions to end all of a user's at once: generation() reads it (0
    for a user it holds none for), next_generation() moves it on by one,
    atomically, and contains_and_generation() reads an entry and a
    generation in one step. A generation is kept as long as the ledger's
    records (a user whose sessions were ended everywhere stays in it, as a
    column of a users table would); losing it is losing the epoch.

    Optionally (keeps_session_lists), a ledger keeps an index of each
    user's sessions, for a user to see them and end one: note_session()
    notes one until its expiry, sessions_of() lists the unexpired ones and
    forget_session() takes one out. Each entry goes with its expiry, as the
    ledger's entries do: the index prunes itself.
    """

    @abc.abstractmethod
    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool: ...

    @abc.abstractmethod
    def contains(self, entry: bytes, *, epoch: bytes | None = None) -> bool: ...

    def epoch(self) -> bytes | None:
        """The live epoch, made when absent; None: this ledger does not fence."""
        return None

    async def aepoch(self) -> bytes | None:
        if type(self).epoch is Ledger.epoch:
            return None
        return await _in_thread(self.epoch)

    @property
    def keeps_generations(self) -> bool:
        """Whether this ledger keeps users' generations."""
        return type(self).next_generation is not Ledger.next_generation

    def generation(self, user: bytes, *, epoch: bytes | None = None) -> int:
        """The generation of |user| (an entry, as for add()); 0 until
        next_generation() first moved it. Given epoch=, LedgerReset when it
        is not the live one."""
        raise NotImplementedError(f"{type(self).__qualname__} keeps no user generations")

    def next_generation(self, user: bytes) -> int:
        """Moves the generation of |user| on by one and returns the new one:
        of concurrent calls, each gets a generation of its own."""
        raise NotImplementedError(f"{type(self).__qualname__} keeps no user generations")

    def contains_and_generation(self, entry: bytes, user: bytes, *, epoch: bytes | None = None) -> tuple[bool, int]:
        """contains(entry) and generation(user), in one round trip for the
        ledgers of this module (this default makes two)."""
        return self.contains(entry, epoch=epoch), self.generation(user, epoch=epoch)

    async def ageneration(self, user: bytes, *, epoch: bytes | None = None) -> int:
        return await _in_thread(functools.partial(self.generation, user, epoch=epoch))

    async def anext_generation(self, user: bytes) -> int:
        return await _in_thread(functools.partial(self.next_generation, user))

    async def acontains_and_generation(
        self, entry: bytes, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        return await _in_thread(functools.partial(self.contains_and_generation, entry, user, epoch=epoch))

    @property
    def keeps_session_lists(self) -> bool:
        """Whether this ledger keeps an index of each user's sessions."""
        return type(self).note_session is not Ledger.note_session

    def note_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        """Notes |session| (1 to 64 bytes) in the index of |user| until
        |expires_at| (Unix seconds, still to come) with |record| (up to
        MAX_SESSION_RECORD bytes, kept for the caller). A session noted
        already, and unexpired, keeps its signed_in (whatever is given now)
        and the later of the two expiries; its record is replaced."""
        raise NotImplementedError(f"{type(self).__qualname__} keeps no lists of a user's sessions")

    def sessions_of(self, user: bytes) -> list[NotedSession]:
        """The unexpired sessions noted for |user|, in no set order."""
        raise NotImplementedError(f"{type(self).__qualname__} keeps no lists of a user's sessions")

    def forget_session(self, user: bytes, session: bytes) -> bool:
        """Takes |session| out of the index of |user|; whether it was there."""
        raise NotImplementedError(f"{type(self).__qualname__} keeps no lists of a user's sessions")

    async def anote_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        await _in_thread(functools.partial(self.note_session, user, session, signed_in, record, expires_at))

    async def asessions_of(self, user: bytes) -> list[NotedSession]:
        return await _in_thread(functools.partial(self.sessions_of, user))

    async def aforget_session(self, user: bytes, session: bytes) -> bool:
        return await _in_thread(functools.partial(self.forget_session, user, session))

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        if epoch is None:  # a ledger of the earlier interface takes no epoch
            return await _in_thread(functools.partial(self.add, entry, expires_at))
        return await _in_thread(functools.partial(self.add, entry, expires_at, epoch=epoch))

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        if epoch is None:
            return await _in_thread(functools.partial(self.contains, entry))
        return await _in_thread(functools.partial(self.contains, entry, epoch=epoch))

    def close(self) -> None:  # noqa: B027  optional: a ledger holding nothing open keeps it
        """Releases what the ledger holds open (connections); it may be used again after."""


def _is_seconds(value: object) -> bool:
    """A positive, finite number of seconds."""
    return not isinstance(value, bool) and isinstance(value, (int, float)) and 0 < value < math.inf


def _check_pool_options(url: object, timeout: object, size: object, size_name: str) -> None:
    """What a from_url checks before it makes its pools: a str URL, a timeout
    in seconds and a pool of one connection or more (size_name: the
    parameter's name)."""
    if not isinstance(url, str):
        raise TypeError(f"url must be a str, not {type(url).__qualname__!r}")
    if not _is_seconds(timeout):
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    if type(size) is not int or size < 1:
        raise ValueError(f"{size_name} must be an int, 1 or more, not {size!r}")
