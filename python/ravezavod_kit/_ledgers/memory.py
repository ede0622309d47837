"""MemoryLedger: the entries in a dict of this process."""

from __future__ import annotations

import os
import secrets
import threading
import time
import weakref

from .base import (
    EPOCH_LEN,
    Ledger,
    NotedSession,
    _check_entry,
    _check_epoch,
    _check_noted,
    _reset,
    _ttl_ms,
)

# Every MemoryLedger alive, for the child of a fork to start each afresh.
_memory_ledgers: weakref.WeakSet[MemoryLedger] = weakref.WeakSet()


class MemoryLedger(Ledger):
    """Entries in a dict of this process: for tests and single-process apps.
    Expired entries are dropped as new ones come in. Its epoch is its own:
    a token minted against another MemoryLedger (another process, a
    restarted one) raises LedgerReset.

    It serves one process only. The child of a fork (gunicorn's or
    uvicorn's workers, made before or after the app was loaded; a
    multiprocessing pool) gets a ledger of its own, empty, under a new epoch:
    what was recorded in one process is never seen in another, so each
    refuses the other's tokens and sessions (LedgerReset, an ended session)
    rather than accepting a token the other redeemed. Processes that share
    records need a SQLiteLedger or a RedisLedger."""

    def __init__(self) -> None:
        self._start()
        _memory_ledgers.add(self)

    def _start(self) -> None:
        """No entries, a new epoch (and a lock no other thread holds)."""
        self._entries: dict[bytes, int] = {}
        self._generations: dict[bytes, int] = {}
        self._lists: dict[bytes, dict[bytes, NotedSession]] = {}
        self._lock = threading.Lock()
        self._adds = 0
        self._epoch = secrets.token_bytes(EPOCH_LEN)

    def __len__(self) -> int:
        """Entries held, expired ones not yet dropped included."""
        return len(self._entries)

    def epoch(self) -> bytes:
        return self._epoch

    async def aepoch(self) -> bytes:
        return self._epoch

    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        now = time.time()
        _ttl_ms(expires_at, now)
        if epoch is not None and epoch != self._epoch:
            raise _reset()
        with self._lock:
            self._adds += 1
            if self._adds % 1024 == 0:
                self.prune(now)
            held = self._entries.get(entry)
            if held is not None and held > now:
                return False
            self._entries[entry] = expires_at
            return True

    def contains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry)
        _check_epoch(epoch)
        if epoch is not None and epoch != self._epoch:
            raise _reset()
        held = self._entries.get(entry)
        return held is not None and held > time.time()

    def prune(self, now: float | None = None) -> int:
        """Drops the expired entries; returns how many."""
        now = time.time() if now is None else now
        expired = [entry for entry, expires_at in list(self._entries.items()) if expires_at <= now]
        for entry in expired:
            self._entries.pop(entry, None)
        for user, noted in list(self._lists.items()):
            for session in [session for session, held in noted.items() if held.expires_at <= now]:
                del noted[session]
            if not noted:
                del self._lists[user]
        return len(expired)

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        return self.add(entry, expires_at, epoch=epoch)

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        return self.contains(entry, epoch=epoch)

    def generation(self, user: bytes, *, epoch: bytes | None = None) -> int:
        _check_entry(user)
        _check_epoch(epoch)
        if epoch is not None and epoch != self._epoch:
            raise _reset()
        return self._generations.get(user, 0)

    def next_generation(self, user: bytes) -> int:
        _check_entry(user)
        with self._lock:
            generation = self._generations[user] = self._generations.get(user, 0) + 1
        return generation

    def contains_and_generation(self, entry: bytes, user: bytes, *, epoch: bytes | None = None) -> tuple[bool, int]:
        return self.contains(entry, epoch=epoch), self.generation(user, epoch=epoch)

    async def ageneration(self, user: bytes, *, epoch: bytes | None = None) -> int:
        return self.generation(user, epoch=epoch)

    async def anext_generation(self, user: bytes) -> int:
        return self.next_generation(user)

    async def acontains_and_generation(
        self, entry: bytes, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        return self.contains_and_generation(entry, user, epoch=epoch)

    def note_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        _check_noted(user, session, signed_in, record, expires_at)
        now = time.time()
        _ttl_ms(expires_at, now)
        with self._lock:
            self._adds += 1
            if self._adds % 1024 == 0:
                self.prune(now)
            noted = self._lists.setdefault(user, {})
            held = noted.get(session)
            if held is not None and held.expires_at > now:
                signed_in, expires_at = held.signed_in, max(held.expires_at, expires_at)
            noted[session] = NotedSession(session, signed_in, record, expires_at)

    def sessions_of(self, user: bytes) -> list[NotedSession]:
        _check_entry(user)
        now = time.time()
        with self._lock:
            return [held for held in self._lists.get(user, {}).values() if held.expires_at > now]

    def forget_session(self, user: bytes, session: bytes) -> bool:
        _check_entry(user)
        _check_entry(session)
        with self._lock:
            return self._lists.get(user, {}).pop(session, None) is not None

    async def anote_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        self.note_session(user, session, signed_in, record, expires_at)

    async def asessions_of(self, user: bytes) -> list[NotedSession]:
        return self.sessions_of(user)

    async def aforget_session(self, user: bytes, session: bytes) -> bool:
        return self.forget_session(user, session)


def _forked() -> None:
    for ledger in list(_memory_ledgers):
        ledger._start()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)
