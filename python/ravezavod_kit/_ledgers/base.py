"""Tokens that open once: a ledger of redeemed tokens, shared by every server.

    from ravezavod_kit.single_use import SingleUse, SQLiteLedger

    resets = SingleUse(ring, SQLiteLedger("/var/lib/app/ledger.db"), purpose="reset-password")
    token = resets.mint(b"user=42", expires_in=3600)
    resets.redeem(token)    # b'user=42'
    resets.redeem(token)    # raises AlreadyUsed

A ledger is a set of entries, each kept until a given time and forgotten
after it. An entry is a SHA-256 digest of a domain label, the purpose and the
token's nonce: neither the token nor its data is ever stored, and an entry
says nothing about either. Every single-use token expires, so the set stays
bounded: an entry lives as long as its token can open, plus a leeway for
clocks that disagree between servers.

Ledgers:
- SQLiteLedger(path): one file shared by the processes of one machine (WAL,
  a busy timeout, expired entries pruned as it goes).
- RedisLedger(client): a fleet's Redis; one script per redemption (one
  round trip), and Redis itself drops each entry when its token expires.
- MemoryLedger(): one process, for tests.

Fencing: each ledger keeps an epoch, 16 random bytes made when it has none.
A ledger that loses its records (a Redis restarted without persistence,
flushed or evicting keys; a SQLite file deleted or replaced) loses its epoch
with them, or changes it on seeing the loss, and a new one is made. A token
carries the epoch it was minted under, in a small header sealed in front of
the caller's data, and redemption checks it against the live one in the
same step as the entry: a token of an older epoch raises LedgerReset, since
the ledger can no longer tell whether it was used.

Failing closed: when a ledger cannot answer, redeem and peek raise
LedgerUnavailable (a RuntimeError, not a TokenError) and the token is not
accepted.
"""

from __future__ import annotations

import abc
import asyncio
import base64
import contextlib
import contextvars
import functools
import hashlib
import importlib
import math
import os
import secrets
import socket
import sqlite3
import threading
import time
import warnings
import weakref
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, TypeVar, cast

from ravezavod import Tarnwell

from .._errors import (
    ALREADY_USED,
    EXPIRED,
    LEDGER_RESET,
    AlreadyUsed,
    LedgerReset,
    LedgerUnavailable,
    TokenError,
    refuse,
)
from .._keys.ring import Keyring
from .._token import MAX_PLAINTEXT_LEN, MAX_PURPOSE_LEN, parse_context, split_token, time_as_lifetime, type_error

if TYPE_CHECKING:
    from redis import Redis
    from redis.asyncio import Redis as AsyncRedis
    from redis.asyncio.cluster import RedisCluster as AsyncRedisCluster
    from redis.cluster import RedisCluster

__all__ = [
    "AlreadyUsed",
    "Ledger",
    "LedgerReset",
    "LedgerUnavailable",
    "MemoryLedger",
    "PostgresLedger",
    "RedisLedger",
    "SQLiteLedger",
    "SingleUse",
    "entry_for",
]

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


# Every MemoryLedger alive, for the child of a fork to start each afresh.
_memory_ledgers: weakref.WeakSet[MemoryLedger] = weakref.WeakSet()


# Every SQLiteLedger alive, for a fork to close their connections first.
_sqlite_ledgers: weakref.WeakSet[SQLiteLedger] = weakref.WeakSet()
# The SQLite ledgers a fork in progress holds closed, until it has forked.
_held_for_fork: list[SQLiteLedger] = []


def _before_fork() -> None:
    for ledger in list(_sqlite_ledgers):
        # Held until the fork is made, so that no thread opens another.
        ledger._all_lock.acquire()
        _held_for_fork.append(ledger)
        ledger._close_all()


def _forked_parent() -> None:
    while _held_for_fork:
        _held_for_fork.pop()._all_lock.release()


def _forked() -> None:
    _forked_parent()
    for ledger in list(_memory_ledgers):
        ledger._start()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_forked_parent, after_in_child=_forked)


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
        return len(expired)

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        return self.add(entry, expires_at, epoch=epoch)

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        return self.contains(entry, epoch=epoch)


_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger (entry BLOB PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS ravezavod_ledger_expiry ON ravezavod_ledger (expires_at)",
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger_epoch (id INTEGER PRIMARY KEY CHECK (id = 0), epoch BLOB NOT NULL)",
)
_EPOCH = "SELECT epoch FROM ravezavod_ledger_epoch WHERE id = 0"
_MAKE_EPOCH = "INSERT OR IGNORE INTO ravezavod_ledger_epoch (id, epoch) VALUES (0, ?)"
# One statement decides: a new entry goes in, an expired one is replaced, an
# unexpired one stays and the statement changes nothing.
_ADD = (
    "INSERT INTO ravezavod_ledger (entry, expires_at) VALUES (?, ?) "
    "ON CONFLICT (entry) DO UPDATE SET expires_at = excluded.expires_at "
    "WHERE ravezavod_ledger.expires_at <= ?"
)
_CONTAINS = "SELECT 1 FROM ravezavod_ledger WHERE entry = ? AND expires_at > ?"
_PRUNE = "DELETE FROM ravezavod_ledger WHERE expires_at <= ?"


class SQLiteLedger(Ledger):
    """Entries in one SQLite file, shared by every process and thread of a machine.

    path: the database file (made with its table on first use; not
    ":memory:"). timeout: seconds a write waits for another process's lock
    before the ledger counts as unavailable. prune_interval: seconds between
    two deletions of expired entries by one connection (the first add of a
    connection prunes too); the file then stays as large as the entries
    alive at once need. durable: each redemption is on disk before redeem
    returns (synchronous=FULL); False keeps it through a crash of the
    process but not of the machine (synchronous=NORMAL), and is faster.

    The file is in WAL mode, so lookups do not wait for writers. Each thread
    of each process opens its own connection when it first needs one. A
    fork (os.fork, multiprocessing's fork) first closes every connection of
    every SQLiteLedger of the process, waiting for calls in progress, and
    each process opens new ones after it: SQLite keeps the locks a process
    holds on a file in the process's memory, so a child that inherited an
    open connection would take none of its own, and a process that then
    closed the file while believing itself its last user would delete the
    -wal and -shm files under that child (two ledgers, each accepting every
    token once). The app's own sqlite3 connections to the file, left open
    across a fork, bring that back: close them before it. A file that cannot
    be opened, read or written (a corrupted one included), a lock held past
    the timeout and a full disk raise LedgerUnavailable.

    The epoch is a row of the file, read in the same transaction as the
    entry. Each call checks that the path still names the file its
    connection opened (its device and inode); when the file was deleted or
    replaced, the connection is reopened on what the path names now (a new
    file, made with a new epoch, when nothing is there).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        timeout: float = 5.0,
        prune_interval: float = 60.0,
        durable: bool = True,
    ) -> None:
        self.path = os.fspath(path)
        if not isinstance(self.path, str) or not self.path or self.path == ":memory:":
            raise ValueError("SQLiteLedger needs the path of a database file")
        if not timeout >= 0 or not prune_interval >= 0:
            raise ValueError("timeout and prune_interval must be numbers of seconds, 0 or more")
        self.timeout = float(timeout)
        self.prune_interval = float(prune_interval)
        self.durable = bool(durable)
        self._local = threading.local()
        # Each connection open, with the lock its calls hold, so that close()
        # and a fork close it from any thread, never in the middle of a call.
        # _all_lock is held while one is opened, and through a fork.
        self._all: dict[sqlite3.Connection, threading.Lock] = {}
        self._all_lock = threading.Lock()
        _sqlite_ledgers.add(self)

    def __repr__(self) -> str:
        return f"SQLiteLedger({self.path!r})"

    def _connection(self) -> sqlite3.Connection:
        local = self._local
        if getattr(local, "pid", None) != os.getpid():
            # A connection is never used across a fork: a child opens its own.
            local.connection = None
            local.pid = os.getpid()
        connection: sqlite3.Connection | None = local.connection
        if connection is not None and connection not in self._all:
            connection = local.connection = None  # closed by a fork or close()
        if connection is not None and (local.identity is None or self._identity() != local.identity):
            # The path names another file than the one this connection has
            # open (deleted, replaced, restored): the records this process
            # would read are no longer the ones every other process reads.
            self._forget(connection)
            connection = local.connection = None
        if connection is None:
            with self._all_lock:
                connection = sqlite3.connect(
                    self.path, timeout=self.timeout, isolation_level=None, check_same_thread=False
                )
                try:
                    self._set_up(connection)
                    identity = self._identity()
                except BaseException:
                    connection.close()
                    raise
                self._all[connection] = threading.Lock()
            local.connection = connection
            local.identity = identity
            local.pruned = -math.inf
        return connection

    def _use(self, work: Callable[[sqlite3.Connection], _T]) -> _T:
        """work(connection) on this thread's connection, holding its lock."""
        while True:
            connection = self._connection()
            with self._all_lock:  # a fork holding it waits only for the calls in progress
                lock = self._all.get(connection)
            if lock is None:
                continue  # closed since: _connection opens another
            with lock:
                if self._all.get(connection) is lock:
                    return work(connection)

    def _close_all(self) -> None:
        """Closes every connection, each once no call is using it (the caller holds _all_lock)."""
        for connection, lock in list(self._all.items()):
            with lock:
                del self._all[connection]
                connection.close()

    def _identity(self) -> tuple[int, int] | None:
        """(device, inode) of the file the path names now; None when nothing is there."""
        try:
            found = os.stat(self.path)
        except FileNotFoundError:
            return None
        except OSError as error:
            raise sqlite3.OperationalError(f"cannot look at {self.path}: {error}") from error
        return found.st_dev, found.st_ino

    def _forget(self, connection: sqlite3.Connection) -> None:
        with self._all_lock:
            lock = self._all.pop(connection, None)
            if lock is not None:
                with lock:
                    connection.close()

    def _set_up(self, connection: sqlite3.Connection) -> None:
        # Processes that open a new file at once contend for turning on WAL
        # and making the table, and SQLite answers that contention "database
        # is locked" at once rather than through the busy timeout: retried
        # here until the timeout.
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                # journal_mode=WAL persists in the file; the others are per
                # connection. journal_size_limit truncates the WAL file after
                # a checkpoint instead of leaving it at its largest.
                connection.execute("PRAGMA journal_mode=WAL")
                connection.execute("PRAGMA synchronous=" + ("FULL" if self.durable else "NORMAL"))
                connection.execute("PRAGMA journal_size_limit=1048576")
                for statement in _SCHEMA:
                    connection.execute(statement)
                return
            except sqlite3.OperationalError as error:
                if "locked" not in str(error) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.005)

    def _unavailable(self, error: BaseException) -> LedgerUnavailable:
        return LedgerUnavailable(f"the SQLite ledger {self.path} cannot answer: {error}")

    def _begin(self, connection: sqlite3.Connection, write: bool) -> bytes:
        """Opens a transaction (a write one when |write|) and returns the live
        epoch, made in it when the file has none."""
        connection.execute("BEGIN IMMEDIATE" if write else "BEGIN")
        row = connection.execute(_EPOCH).fetchone()
        if row is None and not write:
            # Made under the write lock, once, whoever comes first.
            connection.execute("ROLLBACK")
            connection.execute("BEGIN IMMEDIATE")
            row = connection.execute(_EPOCH).fetchone()
        if row is None:
            connection.execute(_MAKE_EPOCH, (secrets.token_bytes(EPOCH_LEN),))
            row = connection.execute(_EPOCH).fetchone()
        live = row[0]
        if not isinstance(live, bytes) or len(live) != EPOCH_LEN:
            raise sqlite3.DatabaseError(f"the epoch row holds {live!r}, not {EPOCH_LEN} bytes")
        return live

    def _transaction(self, write: bool, body: Any) -> Any:
        """Runs body(connection, live epoch) in one transaction, committed
        when it returns and rolled back when it raises."""

        def run(connection: sqlite3.Connection) -> Any:
            try:
                result = body(connection, self._begin(connection, write))
                connection.execute("COMMIT")
                return result
            except BaseException:
                if connection.in_transaction:
                    connection.rollback()
                raise

        try:
            return self._use(run)
        except sqlite3.Error as error:
            raise self._unavailable(error) from error

    def epoch(self) -> bytes:
        return bytes(self._transaction(False, lambda connection, live: live))

    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        _ttl_ms(expires_at, time.time())

        def record(connection: sqlite3.Connection, live: bytes) -> bool:
            if epoch is not None and epoch != live:
                raise _reset()
            now = time.time()
            if now - self._local.pruned >= self.prune_interval:
                connection.execute(_PRUNE, (int(now),))
                self._local.pruned = now
            return connection.execute(_ADD, (entry, expires_at, int(now))).rowcount == 1

        return bool(self._transaction(True, record))

    def contains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry)
        _check_epoch(epoch)

        def look(connection: sqlite3.Connection, live: bytes) -> bool:
            if epoch is not None and epoch != live:
                raise _reset()
            return connection.execute(_CONTAINS, (entry, time.time())).fetchone() is not None

        return bool(self._transaction(False, look))

    def prune(self) -> int:
        """Deletes the expired entries now; returns how many."""
        try:
            count = self._use(lambda connection: connection.execute(_PRUNE, (int(time.time()),)).rowcount)
            self._local.pruned = time.time()
        except sqlite3.Error as error:
            raise self._unavailable(error) from error
        return count

    def count(self) -> int:
        """Entries in the file, expired ones not yet pruned included."""
        try:
            row = self._use(lambda connection: connection.execute("SELECT count(*) FROM ravezavod_ledger").fetchone())
        except sqlite3.Error as error:
            raise self._unavailable(error) from error
        return int(row[0])

    def close(self) -> None:
        """Closes every connection this object opened in this process, waiting for the calls in progress on them."""
        with self._all_lock:
            self._close_all()
        self._local = threading.local()


# One script does each call's whole work on the server, so that the epoch
# check and the entry's write or lookup are one atomic step (a script runs
# alone). KEYS[1] is the epoch record, a hash that never expires; KEYS[2] the
# entry. ARGV: the call ("add", "contains", "epoch"), a fresh epoch (hex)
# kept only if one has to be made, the caller's epoch (hex, "" for none), the
# add's marker and the entry's time to live in milliseconds, counted by the
# app's clock (Redis's own clock never decides when an entry lapses).
#
# Lost records are found three ways. A flush, a restart without persistence
# and the eviction of the record itself leave no record: a new epoch is made.
# Evictions that spared the record show in INFO's evicted_keys, which every
# call compares with the count the record holds, and CONFIG RESETSTAT, which
# wipes that count, shows as it or total_commands_processed (kept by every
# add) running backwards. A restart that kept the data shows as a new
# run_id.
#
# Every call reads the record, INFO stats and LASTSAVE; the rest (INFO
# server, memory, persistence, replication) only when something moved:
# no record, a count that changed or went backwards, or a LASTSAVE other
# than the one the record was last checked under. LASTSAVE is the second
# the server last saved a snapshot or, until it has, started: a restart
# after a check made in a later second than LASTSAVE then moves it. A check
# made in LASTSAVE's own second cannot rule out a restart in that second,
# so the record notes whether its check came later ("past"), and calls keep
# checking in full until one does.
#
# The full check keeps the epoch when nothing was lost: the same run with
# the same counts; the same run with counts that went backwards (a stats
# reset) when the server could not evict (maxmemory-policy noeviction, or
# no maxmemory) when last checked and cannot now, and has evicted nothing
# since the reset; a new run likewise, when it is also either a replica
# promoted in a failover (second_repl_offset set: its data came from the
# primary) or a restart whose previous run had an append-only file and whose
# new run loaded one (aof_enabled, both): a restart from RDB snapshots alone
# has lost every write since the last one.
_SCRIPT = r"""
local mode, fresh, given = ARGV[1], ARGV[2], ARGV[3]
-- The digits after "\nname:" in an INFO reply. A plain find (memchr and
-- memcmp) first: a pattern that begins with the name is tried at every
-- byte of the reply, and cost more than INFO itself.
local function field(text, name)
  local at = string.find(text, '\n' .. name .. ':', 1, true)
  return at and string.match(text, '^%-?%d+', at + #name + 2)
end
-- What every call needs is two fields: the epoch, and "seen", the counts
-- and LASTSAVE as last checked (one field: each one read costs).
local held = redis.call('HMGET', KEYS[1], 'epoch', 'seen')
local stats = redis.call('INFO', 'stats')
local evicted = field(stats, 'evicted_keys')
local commands = field(stats, 'total_commands_processed')
if not (evicted and commands) then
  return redis.error_reply('ERR the ledger cannot read evicted_keys, total_commands_processed')
end
local saved = tostring(redis.call('LASTSAVE'))
local live = held[1]
local was_evicted, was_counted, was_saved, past = string.match(held[2] or '', '^(%d+) (%d+) (%d+) ([01])$')
local counted = tonumber(was_counted) or math.huge
if live == false or was_evicted ~= evicted or counted > tonumber(commands) or was_saved ~= saved or past ~= '1' then
  local before = redis.call('HMGET', KEYS[1], 'run', 'safe', 'aof', 'evicted', 'commands')
  if held[2] == false then
    -- A record of the release before "seen" kept the counts in fields of
    -- their own.
    was_evicted, counted = before[4], tonumber(before[5]) or math.huge
  end
  local run = string.match(redis.call('INFO', 'server'), '\nrun_id:(%x+)')
  local memory = redis.call('INFO', 'memory')
  local policy = string.match(memory, 'maxmemory_policy:([%w-]+)')
  local limit = string.match(memory, '\nmaxmemory:(%d+)')
  local aof = field(redis.call('INFO', 'persistence'), 'aof_enabled')
  local promoted = field(redis.call('INFO', 'replication'), 'second_repl_offset')
  if not (run and policy and limit and aof and promoted) then
    return redis.error_reply(
      'ERR the ledger cannot read run_id, maxmemory_policy, maxmemory, aof_enabled, second_repl_offset')
  end
  local safe = (policy == 'noeviction' or limit == '0') and '1' or '0'
  local keep = live ~= false
  if keep then
    local spared = before[2] == '1' and safe == '1' and evicted == '0'
    if before[1] ~= run then
      keep = spared and (tonumber(promoted) >= 0 or (before[3] == '1' and aof == '1'))
    elseif was_evicted ~= evicted or counted > tonumber(commands) then
      -- Counts that went backwards: a stats reset, after which only a
      -- server that cannot evict vouches for what it holds. Counts that
      -- went up: evictions.
      keep = spared and ((tonumber(was_evicted) or math.huge) > tonumber(evicted) or counted > tonumber(commands))
    end
  end
  if not keep then
    live = fresh
  end
  past = tonumber(redis.call('TIME')[1]) > tonumber(saved) and '1' or '0'
  redis.call('HSET', KEYS[1], 'epoch', live, 'run', run, 'safe', safe, 'aof', aof,
    'seen', evicted .. ' ' .. commands .. ' ' .. saved .. ' ' .. past)
elseif mode == 'add' then
  redis.call('HSET', KEYS[1], 'seen', evicted .. ' ' .. commands .. ' ' .. saved .. ' ' .. past)
end
if given ~= '' and given ~= live then
  return {'reset', live}
end
if mode == 'add' then
  return {'ok', live, redis.call('SET', KEYS[2], ARGV[4], 'NX', 'GET', 'PX', ARGV[5])}
elseif mode == 'contains' then
  return {'ok', live, redis.call('EXISTS', KEYS[2])}
end
return {'ok', live}
"""
_SCRIPT_SHA = hashlib.sha1(_SCRIPT.encode("utf-8")).hexdigest()


def _hash_tagged(prefix: str) -> bool:
    """Whether keys made from |prefix| all hash to one cluster slot: a
    non-empty {tag}, the first "{" of the key closed by a later "}"."""
    opening = prefix.find("{")
    return opening >= 0 and prefix.find("}", opening + 1) > opening + 1


def _text(value: object) -> str:
    return value.decode("ascii") if isinstance(value, bytes) else str(value)


class RedisLedger(Ledger):
    """Entries as keys of a Redis server (7.0 or later), shared by a fleet.

    client: a redis.Redis (or redis.cluster.RedisCluster, or a Sentinel's
    master_for client) for redeem and peek; async_client: a
    redis.asyncio.Redis (or redis.asyncio.cluster.RedisCluster) for aredeem
    and apeek (without one, they run the sync client in a thread). At least
    one is needed; from_url() makes both, with timeouts and a bounded,
    blocking connection pool. prefix: put before each entry's hex digest to
    make its key.

    replicas: when above 0, each redemption waits, on the connection that
    wrote it, until that many replicas acknowledge it (WAIT replicas
    replica_timeout); fewer acknowledgements raise LedgerUnavailable, so a
    failover to a replica cannot forget a redemption that was accepted.
    replica_timeout: seconds WAIT waits for them, below the client's socket
    timeout.

    add() is one script (EVALSHA, or EVAL when Redis has not loaded it yet):
    it checks the epoch, then SET key marker NX GET PX ttl, with the time to
    live counted by this machine's clock, so a Redis whose clock is off
    keeps the entry for as long all the same; Redis drops the key itself
    when it expires. The marker is random per call, so a script that
    redis-py retries after a lost reply recognises its own earlier write.
    The epoch is a hash at prefix + "epoch" that never expires (see _SCRIPT
    for how a loss is found). On a Redis Cluster every key must be in one
    slot: the prefix needs a hash tag ("{ledger}:"), a ValueError at
    construction otherwise. Every error of the client (connection
    refused or lost, timeout, a full pool, OOM, MISCONF, READONLY, a cluster
    without the key's slot) raises LedgerUnavailable with the error chained.
    Giving the ledger the wrong kind of client is a TypeError at
    construction, and a client whose timeouts and retries can hold one call
    longer than LONGEST_WAIT seconds gets a RuntimeWarning. For redemptions
    to outlive a restart of Redis, run it with appendonly yes and
    appendfsync always, and with maxmemory-policy noeviction (see
    docs/single-use.md): a restart without an append-only file makes a new
    epoch.
    """

    def __init__(
        self,
        client: Redis | RedisCluster | None = None,
        *,
        async_client: AsyncRedis | AsyncRedisCluster | None = None,
        prefix: str = "ravezavod:ledger:",
        replicas: int = 0,
        replica_timeout: float = 0.5,
    ) -> None:
        try:
            import redis
            import redis.asyncio
            import redis.asyncio.cluster
            import redis.cluster
            from redis.exceptions import RedisClusterException, RedisError
        except ImportError as error:
            raise ImportError('RedisLedger needs redis-py: pip install "ravezavod[redis]"') from error
        if client is None and async_client is None:
            raise TypeError("RedisLedger needs a redis.Redis client, a redis.asyncio.Redis one, or both")
        for name, given, kinds, wanted in (
            (
                "client",
                client,
                (redis.Redis, redis.cluster.RedisCluster),
                "a redis.Redis or redis.cluster.RedisCluster",
            ),
            (
                "async_client",
                async_client,
                (redis.asyncio.Redis, redis.asyncio.cluster.RedisCluster),
                "a redis.asyncio.Redis or redis.asyncio.cluster.RedisCluster",
            ),
        ):
            if given is None or isinstance(given, kinds):
                continue
            if isinstance(given, (str, bytes, os.PathLike)):
                raise TypeError(f"{name} must be {wanted}, not the URL {given!r}: use RedisLedger.from_url(url)")
            raise TypeError(
                f"{name} must be {wanted}, not {type(given).__qualname__!r} "
                "(a redis.asyncio client goes to async_client=, a sync one to client=)"
            )
        if not isinstance(prefix, str):
            raise TypeError("prefix must be a str")
        if type(replicas) is not int or replicas < 0:
            raise ValueError(f"replicas must be an int, 0 or more, not {replicas!r}")
        if not _is_seconds(replica_timeout):
            raise ValueError(f"replica_timeout must be a positive number of seconds, not {replica_timeout!r}")
        if replicas and isinstance(async_client, redis.asyncio.cluster.RedisCluster):
            raise ValueError(
                "replicas= cannot wait on a redis.asyncio.cluster.RedisCluster: give the sync "
                "redis.cluster.RedisCluster alone (aredeem then runs it in a thread)"
            )
        if replicas:
            for given in (client, async_client):
                socket_timeout = _socket_timeout(given)
                if socket_timeout is not None and socket_timeout <= replica_timeout:
                    raise ValueError(
                        f"replica_timeout ({replica_timeout} s) must be below the client's socket_timeout "
                        f"({socket_timeout} s), or the connection times out before WAIT answers"
                    )
        if (
            isinstance(client, redis.cluster.RedisCluster)
            or isinstance(async_client, redis.asyncio.cluster.RedisCluster)
        ) and not _hash_tagged(prefix):
            raise ValueError(
                f"prefix {prefix!r} has no hash tag: on a Redis Cluster the ledger's keys must share a slot, "
                'give a prefix such as "{ravezavod}:ledger:"'
            )
        _warn_of_long_waits(client, async_client)
        self.client = client
        self.async_client = async_client
        self.prefix = prefix
        # Either kind of client, plain or cluster: older redis-py types
        # register_script for the plain one only.
        self._script = None if client is None else cast(Any, client).register_script(_SCRIPT)
        self._ascript = None if async_client is None else cast(Any, async_client).register_script(_SCRIPT)
        self.replicas = replicas
        self.replica_timeout = float(replica_timeout)
        # A cluster's errors of its own (a slot no node serves, ...) are not
        # RedisErrors.
        self._errors: tuple[type[BaseException], ...] = (RedisError, RedisClusterException, OSError)
        self._clusters: tuple[type[Any], ...] = (redis.cluster.RedisCluster,)

    @classmethod
    def from_url(
        cls,
        url: str,
        *,
        prefix: str = "ravezavod:ledger:",
        timeout: float = 1.0,
        max_connections: int = 50,
        replicas: int = 0,
        replica_timeout: float = 0.5,
        **options: Any,
    ) -> RedisLedger:
        """Both clients for one URL (redis://host:port/db, rediss://, unix://).

        timeout: seconds to connect, to wait for a reply and to wait for a
        free connection of the pool, before the ledger counts as
        unavailable (socket_timeout and socket_connect_timeout in options
        override the first two). max_connections: connections each client's
        pool opens at most; a request that finds them all busy waits up to
        timeout for one (a BlockingConnectionPool), rather than failing at
        once. Other options go to both clients' connections."""
        try:
            import redis
            import redis.asyncio
        except ImportError as error:
            raise ImportError('RedisLedger needs redis-py: pip install "ravezavod[redis]"') from error
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__qualname__!r}")
        if not _is_seconds(timeout):
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        if type(max_connections) is not int or max_connections < 1:
            raise ValueError(f"max_connections must be an int, 1 or more, not {max_connections!r}")
        options.setdefault("socket_timeout", timeout)
        options.setdefault("socket_connect_timeout", timeout)
        sync_pool = redis.BlockingConnectionPool.from_url(
            url, max_connections=max_connections, timeout=timeout, **options
        )
        async_pool = redis.asyncio.BlockingConnectionPool.from_url(
            url, max_connections=max_connections, timeout=timeout, **options
        )
        return cls(
            redis.Redis.from_pool(sync_pool),
            async_client=redis.asyncio.Redis.from_pool(async_pool),
            prefix=prefix,
            replicas=replicas,
            replica_timeout=replica_timeout,
        )

    def __repr__(self) -> str:
        return f"RedisLedger(prefix={self.prefix!r})"

    def key(self, entry: bytes) -> str:
        """The Redis key of an entry."""
        return self.prefix + entry.hex()

    def _sync(self) -> Redis | RedisCluster:
        if self.client is None:
            raise TypeError("this RedisLedger has only an async client: use aredeem and apeek")
        return self.client

    def _unavailable(self, error: BaseException) -> LedgerUnavailable:
        return LedgerUnavailable(f"the Redis ledger cannot answer: {type(error).__name__}: {error}")

    @staticmethod
    def _recorded(previous: object, marker: str) -> bool:
        # None: the key was not there and is now ours. The marker: our own
        # write, which a retry of the same call found.
        return previous is None or previous in (marker, marker.encode("ascii"))

    def _arguments(
        self, mode: str, entry: bytes | None, epoch: bytes | None, *extra: object
    ) -> tuple[list[str], list[object]]:
        """The script's keys and arguments for one call."""
        keys = [self.prefix + "epoch"] if entry is None else [self.prefix + "epoch", self.key(entry)]
        given = "" if epoch is None else epoch.hex()
        return keys, [mode, secrets.token_hex(EPOCH_LEN), given, *extra]

    def _call(
        self, script: Any, target: Any, mode: str, entry: bytes | None, epoch: bytes | None, *extra: object
    ) -> Any:
        """Runs the script through |target|, a client: the reply, or for the
        async client an awaitable of it, is returned."""
        keys, args = self._arguments(mode, entry, epoch, *extra)
        return script(keys=keys, args=args, client=target)

    def _queue(self, pipeline: Any, entry: bytes, marker: str, ttl: int, epoch: bytes | None) -> None:
        """Queues add()'s write, then its WAIT, on |pipeline|. The script goes
        by its digest alone (EVALSHA): redis-py's script objects would ask
        SCRIPT EXISTS before every pipeline, one more round trip each."""
        keys, args = self._arguments("add", entry, epoch, marker, ttl)
        pipeline.evalsha(_SCRIPT_SHA, len(keys), *keys, *args)
        self._wait(pipeline)

    @staticmethod
    def _replies(replies: list[Any], unloaded: type[BaseException], attempt: int) -> tuple[Any, Any] | None:
        """(script's reply, WAIT's) of a pipeline run without raising; None
        when the server had not loaded the script (NOSCRIPT: restarted,
        SCRIPT FLUSH), the first time, for the caller to load it and run
        the pipeline again; the first error raised otherwise."""
        reply, acknowledged = replies
        if isinstance(reply, unloaded) and attempt == 0:
            return None
        for answer in (reply, acknowledged):
            if isinstance(answer, BaseException):
                raise answer
        return reply, acknowledged

    def _replicated(self, client: Any, entry: bytes, marker: str, ttl: int, epoch: bytes | None) -> tuple[Any, Any]:
        from redis.exceptions import NoScriptError

        target = self._node(client, self.key(entry))
        for attempt in (0, 1):
            pipeline = target.pipeline(transaction=False)
            self._queue(pipeline, entry, marker, ttl, epoch)
            replies = self._replies(pipeline.execute(raise_on_error=False), NoScriptError, attempt)
            if replies is not None:
                return replies
            target.script_load(_SCRIPT)
        raise AssertionError("unreachable: the second attempt returns or raises")

    async def _areplicated(self, entry: bytes, marker: str, ttl: int, epoch: bytes | None) -> tuple[Any, Any]:
        from redis.exceptions import NoScriptError

        target = cast(Any, self.async_client)
        for attempt in (0, 1):
            pipeline = target.pipeline(transaction=False)
            self._queue(pipeline, entry, marker, ttl, epoch)
            replies = self._replies(await pipeline.execute(raise_on_error=False), NoScriptError, attempt)
            if replies is not None:
                return replies
            await target.script_load(_SCRIPT)
        raise AssertionError("unreachable: the second attempt returns or raises")

    def _write(self, script: Any, target: Any, entry: bytes, marker: str, ttl: int, epoch: bytes | None) -> Any:
        """Sends the write of add() through |target| (see _call)."""
        return self._call(script, target, "add", entry, epoch, marker, ttl)

    def _answer(self, reply: object) -> tuple[bytes, object]:
        """(live epoch, the call's own answer) of a reply of the script;
        LedgerReset when it refused the caller's epoch."""
        parts = list(reply) if isinstance(reply, (list, tuple)) else []
        try:
            found = bytes.fromhex(_text(parts[1]))
            if len(found) != EPOCH_LEN:
                raise ValueError(f"an epoch of {len(found)} bytes")
        except (IndexError, TypeError, ValueError) as error:
            raise LedgerUnavailable(f"the Redis ledger's script answered {reply!r}") from error
        if _text(parts[0]) == "reset":
            raise _reset()
        return found, parts[2] if len(parts) > 2 else None

    def _wait(self, target: Any) -> Any:
        # WAIT counts the replicas that have this connection's writes: it
        # follows the write in one pipeline, which runs on one connection.
        return target.execute_command("WAIT", self.replicas, max(1, round(self.replica_timeout * 1000)))

    def _node(self, client: Any, key: str) -> Any:
        if isinstance(client, self._clusters):
            # A cluster pipeline would send WAIT to every primary, each on
            # its own connection: the key's primary is written directly.
            return client.get_redis_connection(client.get_node_from_key(key))
        return client

    def _acknowledged(self, acknowledged: object) -> None:
        if not isinstance(acknowledged, int) or acknowledged < self.replicas:
            error = TimeoutError(
                f"WAIT {self.replicas} {self.replica_timeout} s: {acknowledged} replicas acknowledged the write"
            )
            raise LedgerUnavailable(
                f"the Redis ledger's write reached {acknowledged} of the {self.replicas} replicas asked for "
                f"within {self.replica_timeout} s: the redemption is not accepted"
            ) from error

    def _native_async(self) -> bool:
        """Whether an async method awaits the async client: redis.asyncio
        runs on asyncio only, so on another loop (trio) the sync client
        serves in a worker thread."""
        if self.async_client is None:
            return False
        if _on_asyncio():
            return True
        if self.client is None:
            raise RuntimeError(
                "this RedisLedger has only a redis.asyncio client, which runs on asyncio alone, and is "
                "awaited on another event loop (trio): give it a sync client too (client=, or from_url)"
            )
        return False

    def epoch(self) -> bytes:
        client = self._sync()
        try:
            reply = self._call(self._script, client, "epoch", None, None)
        except self._errors as error:
            raise self._unavailable(error) from error
        return self._answer(reply)[0]

    async def aepoch(self) -> bytes:
        if self.async_client is None or not self._native_async():
            return await _in_thread(self.epoch)
        try:
            reply = await self._call(self._ascript, self.async_client, "epoch", None, None)
        except self._errors as error:
            raise self._unavailable(error) from error
        return self._answer(reply)[0]

    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        client = self._sync()
        marker = secrets.token_hex(8)
        ttl = _ttl_ms(expires_at, time.time())
        try:
            if self.replicas:
                reply, acknowledged = self._replicated(client, entry, marker, ttl, epoch)
            else:
                reply = self._write(self._script, client, entry, marker, ttl, epoch)
        except self._errors as error:
            raise self._unavailable(error) from error
        recorded = self._recorded(self._answer(reply)[1], marker)
        if recorded and self.replicas:
            self._acknowledged(acknowledged)
        return recorded

    def contains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry)
        _check_epoch(epoch)
        client = self._sync()
        try:
            reply = self._call(self._script, client, "contains", entry, epoch)
        except self._errors as error:
            raise self._unavailable(error) from error
        return bool(self._answer(reply)[1])

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        if self.async_client is None or not self._native_async():
            return await super().aadd(entry, expires_at, epoch=epoch)
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        marker = secrets.token_hex(8)
        ttl = _ttl_ms(expires_at, time.time())
        try:
            if self.replicas:
                reply, acknowledged = await self._areplicated(entry, marker, ttl, epoch)
            else:
                reply = await self._write(self._ascript, self.async_client, entry, marker, ttl, epoch)
        except self._errors as error:
            raise self._unavailable(error) from error
        recorded = self._recorded(self._answer(reply)[1], marker)
        if recorded and self.replicas:
            self._acknowledged(acknowledged)
        return recorded

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        if self.async_client is None or not self._native_async():
            return await super().acontains(entry, epoch=epoch)
        _check_entry(entry)
        _check_epoch(epoch)
        try:
            reply = await self._call(self._ascript, self.async_client, "contains", entry, epoch)
        except self._errors as error:
            raise self._unavailable(error) from error
        return bool(self._answer(reply)[1])

    def close(self) -> None:
        """Closes the sync client's connections (the async client is closed
        with `await ledger.async_client.aclose()`)."""
        if self.client is not None:
            self.client.close()


def _is_seconds(value: object) -> bool:
    """A positive, finite number of seconds."""
    return not isinstance(value, bool) and isinstance(value, (int, float)) and 0 < value < math.inf


def _socket_timeout(client: object) -> float | None:
    """The socket timeout a redis-py client's connections are made with, where it tells."""
    pool = getattr(client, "connection_pool", None)
    timeout = getattr(pool, "connection_kwargs", {}).get("socket_timeout")
    return float(timeout) if isinstance(timeout, (int, float)) else None


# A client that can hold one call longer than this gets a warning when the
# ledger is made: a request that waits on it waits as long.
LONGEST_WAIT = 5.0


def _longest_wait(client: object) -> tuple[float, str] | None:
    """The longest a redis-py client can hold one call on a server that
    stopped answering, with how it adds up: every try waits its connect
    timeout and then its reply timeout, and a backoff of up to the retry's
    cap comes between two tries. None where the client does not tell (a
    cluster client, whose nodes' connections are made later)."""
    pool = getattr(client, "connection_pool", None)
    kinds = getattr(pool, "connection_class", None)
    options = getattr(pool, "connection_kwargs", None)
    if kinds is None or not isinstance(options, dict):
        return None
    try:
        # A connection as the pool makes them, not connected: it holds the
        # timeouts and the retry after redis-py's own defaults are applied.
        probe = kinds(**options)
    except Exception:  # a pool of a kind this cannot make: nothing to tell
        return None
    read = getattr(probe, "socket_timeout", None)
    if not isinstance(read, (int, float)):
        return math.inf, "no socket_timeout: a call waits for as long as the server does not answer"
    connect = getattr(probe, "socket_connect_timeout", None)
    if not isinstance(connect, (int, float)):
        connect = read
    retry = getattr(probe, "retry", None)
    retries = getattr(retry, "_retries", 0)
    retries = retries if type(retries) is int and retries > 0 else 0
    backoff = getattr(retry, "_backoff", None)
    pauses = 0.0
    for failures in range(1, retries + 1):
        pauses += _backoff_bound(backoff, failures)
    tries = retries + 1
    worst = tries * (float(connect) + float(read)) + pauses
    how = (
        f"{tries} {'try' if tries == 1 else 'tries'} of up to {float(connect):g} s to connect "
        f"and {float(read):g} s for a reply" + (f", and {pauses:.1f} s of backoff between them" if retries else "")
    )
    return worst, how


def _backoff_bound(backoff: object, failures: int) -> float:
    """The longest pause redis-py's |backoff| makes after |failures| failures."""
    cap = getattr(backoff, "_cap", None)
    base = getattr(backoff, "_base", None)
    if isinstance(cap, (int, float)):
        if isinstance(base, (int, float)) and type(backoff).__name__ != "DecorrelatedJitterBackoff":
            # Exponential, with or without jitter: at most base * 2**failures.
            return float(min(cap, base * 2.0**failures))
        return float(cap)
    constant = getattr(backoff, "_backoff", None)
    if isinstance(constant, (int, float)):
        return float(constant)
    compute = getattr(backoff, "compute", None)
    return float(compute(failures)) if callable(compute) else 0.0


def _warn_of_long_waits(*clients: object) -> None:
    """Warns once when a client can hold a call past LONGEST_WAIT seconds."""
    found = [wait for wait in map(_longest_wait, clients) if wait is not None]
    if not found:
        return
    worst, how = max(found, key=lambda wait: wait[0])
    if worst <= LONGEST_WAIT:
        return
    span = "forever" if worst == math.inf else f"up to {worst:.1f} s"
    warnings.warn(
        f"this Redis client can hold a redemption {span} against a server that stops answering ({how}): "
        "give it short timeouts and a bounded retry, e.g. socket_timeout=1, socket_connect_timeout=1, "
        "retry=Retry(NoBackoff(), 1), or use RedisLedger.from_url (see docs/single-use.md, Timeouts)",
        RuntimeWarning,
        stacklevel=3,
    )


def _check_expires_in(expires_in: object) -> float:
    if expires_in is None:
        raise ValueError("expires_in=None: a single-use token must expire, give it a number of seconds")
    if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)):
        raise TypeError(
            f"expires_in must be a number of seconds, not {type(expires_in).__qualname__!r}: "
            "a single-use token must expire"
        )
    if not (math.isfinite(expires_in) and expires_in > 0):
        raise ValueError(
            f"expires_in must be a positive, finite number of seconds, not {expires_in!r}: "
            "a single-use token must expire, or its ledger entry would have to be kept forever"
        )
    return float(expires_in)


# The header sealed in front of the caller's data in every token SingleUse
# mints (UTF-8, as all of a token's data must be): MARK, the layout's version
# (1), then "e" and the ledger's epoch as 22 base64url characters, or "n"
# when the ledger does not fence. Data that starts with MARK and goes on
# otherwise is refused, never read as data without a header.
_MARK = b"\0once"
_FENCED = _MARK + b"\x01e"
_UNFENCED = _MARK + b"\x01n"
_EPOCH_TEXT = 22
_HEADER_LEN = len(_FENCED) + _EPOCH_TEXT


def _seal(data: bytes, epoch: bytes | None) -> bytes:
    if epoch is None:
        return _UNFENCED + data
    return _FENCED + base64.urlsafe_b64encode(epoch).rstrip(b"=") + data


def _unseal(raw: bytes) -> tuple[bytes, bytes | None]:
    """(caller's data, epoch) of a token's data. Without a header (a token of
    the release before epochs) the data is all the caller's and unfenced."""
    if not raw.startswith(_MARK):
        return raw, None
    if raw.startswith(_UNFENCED):
        return raw[len(_UNFENCED) :], None
    if raw.startswith(_FENCED) and len(raw) >= _HEADER_LEN:
        text = raw[len(_FENCED) : _HEADER_LEN]
        try:
            epoch = base64.b64decode(text + b"==", altchars=b"-_", validate=True)
        except ValueError:
            epoch = b""
        if len(epoch) == EPOCH_LEN and base64.urlsafe_b64encode(epoch).rstrip(b"=") == text:
            return raw[_HEADER_LEN:], epoch
    raise TokenError("a single-use token whose header this version cannot read")


class SingleUse:
    """Tokens of one purpose that open once across every server sharing the ledger.

    ring: a Tarnwell, or a Keyring whose first key mints and whose every key
    opens. ledger: where redemptions are recorded. purpose: bound into every
    token, and into every ledger entry (use one per flow: "reset-password",
    "verify-email", ...). leeway: seconds an entry outlives its token (for
    servers whose clocks disagree).

    Each token carries the ledger's epoch as minted (a header sealed in
    front of the data, taken off again by redeem and peek), and opens only
    while that epoch is live: LedgerReset once the ledger has lost its
    records. A token without the header, minted by the release before
    epochs, is recorded as before, unfenced (see docs/single-use.md for the
    window that leaves until those tokens expire).

    Do not rotate single-use tokens with Keyring.rotate: the re-minted token
    has a new nonce, hence a ledger entry of its own.
    """

    __slots__ = ("ring", "ledger", "purpose", "leeway", "_fences")

    def __init__(self, ring: Tarnwell | Keyring, ledger: Ledger, *, purpose: str, leeway: int = DEFAULT_LEEWAY) -> None:
        if isinstance(ring, Tarnwell):
            ring = Keyring([ring])
        elif not isinstance(ring, Keyring):
            raise TypeError(f"ring must be a Tarnwell or a Keyring, not {type(ring).__qualname__!r}")
        if not isinstance(ledger, Ledger):
            raise TypeError(f"ledger must be a Ledger, not {type(ledger).__qualname__!r}")
        if not isinstance(purpose, str) or not purpose:
            raise ValueError(f"purpose must be a non-empty str of at most {MAX_PURPOSE_LEN} bytes of UTF-8")
        try:
            size = len(purpose.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(f"purpose must be valid UTF-8 text (no lone surrogates), not {purpose!r}") from None
        if size > MAX_PURPOSE_LEN:
            raise ValueError(f"purpose must be a non-empty str of at most {MAX_PURPOSE_LEN} bytes of UTF-8")
        if type(leeway) is not int or leeway < 0:
            raise ValueError(f"leeway must be an int of seconds, 0 or more, not {leeway!r}")
        self.ring = ring
        self.ledger = ledger
        self.purpose = purpose
        self.leeway = leeway
        # Whether the ledger fences (its epoch() is not None): learnt from
        # the first mint, or from one epoch() before the first redemption.
        self._fences: bool | None = None

    def __repr__(self) -> str:
        return f"SingleUse(purpose={self.purpose!r}, ledger={self.ledger!r})"

    def mint(self, data: bytes, *, expires_in: float) -> str:
        """A token of |data| that opens once, until |expires_in| seconds from
        now (rounded up to a whole second). There is no default: a token
        without an expiry (None) is refused with ValueError, as are 0,
        negative and infinite times (TypeError for what is not a number),
        and an expiry whose ledger entry (the expiry plus the leeway) would
        outlast year 9999, which no ledger holds.

        The token carries the ledger's live epoch, which this asks the
        ledger for (LedgerUnavailable when it cannot answer). data: at most
        the module's limit less the header's 29 bytes."""
        expires_at = self._expiry(data, expires_in)
        epoch = self.ledger.epoch()
        self._fences = epoch is not None
        return self.ring.encrypt(_seal(data, epoch), expires_at, self.purpose)

    async def amint(self, data: bytes, *, expires_in: float) -> str:
        """mint() for async apps: the ledger's epoch is awaited."""
        expires_at = self._expiry(data, expires_in)
        epoch = await self.ledger.aepoch()
        self._fences = epoch is not None
        return self.ring.encrypt(_seal(data, epoch), expires_at, self.purpose)

    def _expiry(self, data: object, expires_in: object) -> int:
        if not isinstance(data, bytes):
            raise type_error(data, "bytes", "data")
        if len(data) > MAX_PLAINTEXT_LEN - _HEADER_LEN:
            raise ValueError(
                f"data is {len(data)} bytes, over the {MAX_PLAINTEXT_LEN - _HEADER_LEN}-byte limit of a "
                f"single-use token (its header takes {_HEADER_LEN} of the module's {MAX_PLAINTEXT_LEN})"
            )
        seconds = _check_expires_in(expires_in)
        now = time.time()
        expires_at = math.ceil(now + seconds)
        if expires_at > MAX_EXPIRES_AT - self.leeway:
            raise ValueError(
                f"expires_in={expires_in!r} ends after year 9999 (with the leeway of {self.leeway} s): "
                "a ledger cannot hold it"
            )
        refusal = time_as_lifetime(
            cast(float, expires_in),  # an int or a float: _check_expires_in said so
            now,
            "a single-use token takes its lifetime: for an expiry expires_at, expires_in=expires_at - time.time()",
        )
        if refusal is not None:
            raise refusal
        return expires_at

    def _open(self, token: str) -> tuple[bytes, bytes, int, bytes | None]:
        """(data, ledger entry, entry's expiry, epoch) of an authentic, unexpired token."""
        data, epoch = _unseal(self.ring.decrypt_for(token, self.purpose))  # the typed refusals
        nonce, context, _ = split_token(token)  # authentic: it opened
        expires_at = parse_context(context)[1]
        if expires_at == 0:
            # Authentic, of this purpose, and minted elsewhere without an
            # expiry: it could not be held used in bounded space.
            raise TokenError("a single-use token must have an expiry")
        if expires_at > MAX_EXPIRES_AT - self.leeway:
            # Minted elsewhere, with an expiry no ledger holds: it could
            # never be recorded, so it is refused rather than unavailable.
            raise TokenError("a single-use token's expiry must end by year 9999")
        return data, entry_for("token", self.purpose, nonce), expires_at + self.leeway, epoch

    def _fenced(self, epoch: bytes | None) -> bytes | None:
        """The epoch to check the token against: None for an unfenced token,
        or a ledger that does not fence."""
        if epoch is not None and self._fences is None:
            self._fences = self.ledger.epoch() is not None
        return epoch if self._fences else None

    async def _afenced(self, epoch: bytes | None) -> bytes | None:
        if epoch is not None and self._fences is None:
            self._fences = await self.ledger.aepoch() is not None
        return epoch if self._fences else None

    def redeem(self, token: str) -> bytes:
        """Opens the token and records it used; returns its data.

        Raises the refusals of Keyring.decrypt_for (MalformedToken,
        TamperedToken, ExpiredToken, WrongPurpose, InvalidPayload), then
        LedgerReset when the ledger lost its records since the token was
        minted, and AlreadyUsed when it was redeemed before (anywhere the
        ledger is shared), all TokenErrors; LedgerUnavailable when the
        ledger cannot record it, and then the token is not accepted.
        """
        data, entry, until, epoch = self._open(token)
        epoch = self._fenced(epoch)
        try:
            recorded = self.ledger.add(entry, until) if epoch is None else self.ledger.add(entry, until, epoch=epoch)
        except _Passed:
            raise refuse(EXPIRED) from None  # it expired while being opened
        if not recorded:
            raise AlreadyUsed(ALREADY_USED)
        return data

    def peek(self, token: str) -> bytes:
        """Opens the token without redeeming it (to show a form whose POST
        redeems). The same refusals as redeem, AlreadyUsed included, and
        LedgerUnavailable when the ledger cannot tell."""
        data, entry, _, epoch = self._open(token)
        epoch = self._fenced(epoch)
        if self.ledger.contains(entry) if epoch is None else self.ledger.contains(entry, epoch=epoch):
            raise AlreadyUsed(ALREADY_USED)
        return data

    async def aredeem(self, token: str) -> bytes:
        """redeem() for async apps: the ledger is awaited (redis.asyncio for a
        RedisLedger with an async client, a thread otherwise)."""
        data, entry, until, epoch = self._open(token)
        epoch = await self._afenced(epoch)
        try:
            if epoch is None:
                recorded = await self.ledger.aadd(entry, until)
            else:
                recorded = await self.ledger.aadd(entry, until, epoch=epoch)
        except _Passed:
            raise refuse(EXPIRED) from None
        if not recorded:
            raise AlreadyUsed(ALREADY_USED)
        return data

    async def apeek(self, token: str) -> bytes:
        """peek() for async apps."""
        data, entry, _, epoch = self._open(token)
        epoch = await self._afenced(epoch)
        if await (self.ledger.acontains(entry) if epoch is None else self.ledger.acontains(entry, epoch=epoch)):
            raise AlreadyUsed(ALREADY_USED)
        return data


# PostgreSQL keeps the entries and the epoch in one table: the epoch is the
# row whose entry is empty (no entry is: _check_entry refuses it), kept
# until the latest bigint so that no prune takes it. TRUNCATE, DROP TABLE, a
# dropped database and a restore of a dump taken before the epoch was made
# take it with the entries.
PG_TABLE = "ravezavod_ledger"
PG_SCHEMA = (
    f"CREATE TABLE IF NOT EXISTS {PG_TABLE} (entry bytea PRIMARY KEY, expires_at bigint NOT NULL, epoch bytea)",
    f"CREATE INDEX IF NOT EXISTS {PG_TABLE}_expiry ON {PG_TABLE} (expires_at)",
)
_PG_KEEP = 2**63 - 1
# Made when absent: a concurrent maker's row, committed after this
# statement's snapshot, is not seen by its SELECT, and the call asks again.
_PG_EPOCH = (
    f"WITH made AS (INSERT INTO {PG_TABLE} (entry, expires_at, epoch) VALUES ('', {_PG_KEEP}, %(fresh)s) "
    "ON CONFLICT (entry) DO NOTHING RETURNING epoch) "
    f"SELECT epoch FROM made UNION ALL SELECT epoch FROM {PG_TABLE} WHERE entry = ''"
)
# One statement decides, at Read Committed: the live epoch is read in the
# statement's snapshot, and the insert goes ahead only when it is the one
# given (or none was); a conflicting entry is replaced only when it has
# expired. An unexpired one stays, and the insert returns no row. Two
# redemptions of one entry meet at its index key: the second waits for the
# first's transaction and then sees its row, so exactly one returns a row.
_PG_ADD = (
    f"WITH live AS (SELECT epoch FROM {PG_TABLE} WHERE entry = ''), "
    f"took AS (INSERT INTO {PG_TABLE} (entry, expires_at) "
    "SELECT %(entry)s, %(expires_at)s "
    "WHERE %(epoch)s::bytea IS NULL OR EXISTS (SELECT 1 FROM live WHERE epoch = %(epoch)s::bytea) "
    f"ON CONFLICT (entry) DO UPDATE SET expires_at = excluded.expires_at WHERE {PG_TABLE}.expires_at <= %(now)s "
    "RETURNING 1) "
    "SELECT (SELECT epoch FROM live), (SELECT count(*) FROM took)"
)
_PG_CONTAINS = (
    f"SELECT (SELECT epoch FROM {PG_TABLE} WHERE entry = ''), "
    f"EXISTS (SELECT 1 FROM {PG_TABLE} WHERE entry = %(entry)s AND expires_at > %(now)s)"
)
_PG_PRUNE = (
    f"DELETE FROM {PG_TABLE} WHERE ctid = ANY (ARRAY(SELECT ctid FROM {PG_TABLE} "
    "WHERE expires_at <= %(now)s LIMIT %(batch)s))"
)

# What a statement on a pooled connection that broke gives, to be run again.
_STALE = object()

# The connection a PostgresLedger's calls join, set by PostgresLedger.joining.
_joined: contextvars.ContextVar[Any] = contextvars.ContextVar("ravezavod_pg_joined", default=None)


class _Watchdogs:
    """One thread that breaks off connections whose statement has not
    answered by its deadline: the socket is shut down under libpq, whose
    wait then ends at once with an error. A server that stopped answering
    (paused, behind a proxy that hangs) is thus not waited on past the
    ledger's timeout, which no server-side statement_timeout can ensure
    when the server itself is stuck. Started on first use, in each process."""

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._deadlines: dict[int, tuple[float, int, _Watchdog]] = {}
        self._ids = 0
        self._pid = -1

    def watch(self, dog: _Watchdog, deadline: float) -> int:
        with self._lock:
            if self._pid != os.getpid():  # a fork's child has no thread yet
                self._pid = os.getpid()
                self._deadlines.clear()
                threading.Thread(target=self._run, name="ravezavod-ledger-watchdog", daemon=True).start()
            self._ids += 1
            self._deadlines[self._ids] = (deadline, self._ids, dog)
            self._lock.notify()
            return self._ids

    def forget(self, ident: int) -> None:
        with self._lock:
            self._deadlines.pop(ident, None)

    def _run(self) -> None:
        pid = os.getpid()
        with self._lock:
            while self._pid == pid:
                now = time.monotonic()
                due = [entry for entry in self._deadlines.values() if entry[0] <= now]
                for _, ident, dog in due:
                    del self._deadlines[ident]
                    dog.fire()
                nearest = min((entry[0] for entry in self._deadlines.values()), default=now + 60)
                self._lock.wait(max(nearest - now, 0.001))


_watchdogs = _Watchdogs()
if hasattr(os, "register_at_fork"):
    # A child of a fork starts with no watchdog thread, and a lock that the
    # parent's thread may have held at the fork is made anew.
    os.register_at_fork(after_in_child=lambda: _watchdogs.__init__())  # type: ignore[misc]


class _Watchdog:
    """The deadline of one statement on one connection (see _Watchdogs)."""

    def __init__(self, connection: Any, timeout: float) -> None:
        self.fired = False
        self._fd = -1
        self._ident = 0
        try:
            self._fd = os.dup(connection.pgconn.socket)
        except Exception:  # a closed connection: the statement fails on its own
            return
        self._ident = _watchdogs.watch(self, time.monotonic() + timeout)

    def fire(self) -> None:
        """Called with the watchdogs' lock held, so never after __exit__."""
        self.fired = True
        try:
            with socket.socket(fileno=os.dup(self._fd)) as sock:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def __enter__(self) -> _Watchdog:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._fd >= 0:
            _watchdogs.forget(self._ident)
            os.close(self._fd)
            self._fd = -1


def _check_pruning(prune_interval: float, prune_batch: int) -> None:
    """The pruning settings of a database ledger: seconds between two
    prunes, and the entries one prune deletes at most."""
    if not prune_interval >= 0:
        raise ValueError("prune_interval must be a number of seconds, 0 or more")
    if type(prune_batch) is not int or prune_batch < 1:
        raise ValueError(f"prune_batch must be an int, 1 or more, not {prune_batch!r}")


def _psycopg() -> tuple[Any, Any]:
    """psycopg and psycopg_pool, imported when a PostgresLedger is made:
    both are optional (the postgres extra), so neither is named to a type
    checker that may not have them."""
    return importlib.import_module("psycopg"), importlib.import_module("psycopg_pool")


class PostgresLedger(Ledger):
    """Entries as rows of a PostgreSQL table (psycopg 3), shared by a fleet.

    source: a psycopg_pool.ConnectionPool (each call takes a connection,
    runs one statement in autocommit and gives it back) or a
    psycopg.Connection (the caller's: each call runs on it, inside the
    transaction it has open, so that a redemption commits or rolls back
    with the caller's own work). async_source: the same for aredeem, apeek
    and amint, a psycopg_pool.AsyncConnectionPool or a
    psycopg.AsyncConnection (without one they run the sync source in a
    thread). from_url() makes both pools, with timeouts. Per call,
    `with ledger.joining(connection):` runs the calls made in the block on
    the caller's connection instead, and add(), contains() and epoch()
    take connection= too.

    A redemption is one statement at Read Committed (see _PG_ADD): of any
    number of concurrent redemptions of one token, across connections and
    transactions, exactly one takes; in a caller's transaction that rolls
    back, none has, and the token can be redeemed again.

    timeout: seconds a call waits for a free connection of the pool and
    for its statement's answer; past it the connection is broken off and
    the call raises LedgerUnavailable, as it does for any error of the
    server or the connection. A URL where a connection or pool belongs is
    a TypeError that names from_url.

    create: the table (PG_SCHEMA) is made on first use, with CREATE TABLE
    IF NOT EXISTS; False for an app role that may not create tables, which
    then needs them made beforehand (docs/single-use.md gives the
    statements). prune_interval: seconds between two prunes by this
    object, each one batch of at most prune_batch expired entries, run on
    the pool's connection after a redemption (never in a caller's
    transaction); prune() deletes them all, batch by batch.
    """

    def __init__(
        self,
        source: Any = None,
        *,
        async_source: Any = None,
        timeout: float = 1.0,
        create: bool = True,
        prune_interval: float = 60.0,
        prune_batch: int = 1000,
    ) -> None:
        try:
            psycopg, psycopg_pool = _psycopg()
        except ImportError as error:
            raise ImportError(
                'PostgresLedger needs psycopg 3 and psycopg_pool: pip install "ravezavod[postgres]"'
            ) from error
        if source is None and async_source is None:
            raise TypeError("PostgresLedger needs a psycopg connection or pool, an async one, or both")
        for name, given, kinds, wanted in (
            (
                "source",
                source,
                (psycopg.Connection, psycopg_pool.ConnectionPool),
                "a psycopg.Connection or psycopg_pool.ConnectionPool",
            ),
            (
                "async_source",
                async_source,
                (psycopg.AsyncConnection, psycopg_pool.AsyncConnectionPool),
                "a psycopg.AsyncConnection or psycopg_pool.AsyncConnectionPool",
            ),
        ):
            if given is None or isinstance(given, kinds):
                continue
            if isinstance(given, (str, bytes, os.PathLike)):
                raise TypeError(f"{name} must be {wanted}, not the URL {given!r}: use PostgresLedger.from_url(url)")
            raise TypeError(f"{name} must be {wanted}, not {type(given).__qualname__!r}")
        if not _is_seconds(timeout):
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        _check_pruning(prune_interval, prune_batch)
        self.source = source
        self.async_source = async_source
        self.timeout = float(timeout)
        self.create = bool(create)
        self.prune_interval = float(prune_interval)
        self.prune_batch = prune_batch
        self._psycopg: Any = psycopg
        self._pools: tuple[type[Any], ...] = (psycopg_pool.ConnectionPool, psycopg_pool.AsyncConnectionPool)
        self._errors: tuple[type[BaseException], ...] = (psycopg.Error, psycopg_pool.PoolTimeout, OSError)
        self._ready = False  # the table is known to be there
        self._aopen = not isinstance(async_source, psycopg_pool.AsyncConnectionPool) or not async_source.closed
        self._pruned = -math.inf
        self._prune_lock = threading.Lock()

    @classmethod
    def from_url(
        cls,
        url: str,
        *,
        timeout: float = 1.0,
        max_size: int = 10,
        create: bool = True,
        prune_interval: float = 60.0,
    ) -> PostgresLedger:
        """A pool and an async pool on one URL (postgresql://user@host:port/db).

        timeout: seconds a call waits for a connection of the pool (which
        connects in the background, with libpq's connect_timeout, whole
        seconds and at least 2) and for its statement (statement_timeout
        and lock_timeout on the server, and a deadline here for a server
        that does not answer at all). max_size: connections each pool opens
        at most. The async pool opens on the event loop that first awaits
        it."""
        try:
            psycopg_pool = _psycopg()[1]
        except ImportError as error:
            raise ImportError(
                'PostgresLedger needs psycopg 3 and psycopg_pool: pip install "ravezavod[postgres]"'
            ) from error
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__qualname__!r}")
        if not _is_seconds(timeout):
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        if type(max_size) is not int or max_size < 1:
            raise ValueError(f"max_size must be an int, 1 or more, not {max_size!r}")
        ms = max(1, int(timeout * 1000))
        kwargs: dict[str, Any] = {
            "autocommit": True,
            "connect_timeout": max(2, math.ceil(timeout)),
            "options": f"-c statement_timeout={ms} -c lock_timeout={ms}",
        }
        pool = psycopg_pool.ConnectionPool(
            url, min_size=1, max_size=max_size, timeout=timeout, kwargs=kwargs, open=True
        )
        async_pool = psycopg_pool.AsyncConnectionPool(
            url, min_size=1, max_size=max_size, timeout=timeout, kwargs=kwargs, open=False
        )
        return cls(pool, async_source=async_pool, timeout=timeout, create=create, prune_interval=prune_interval)

    def __repr__(self) -> str:
        return f"PostgresLedger({type(self.source or self.async_source).__qualname__})"

    @contextlib.contextmanager
    def joining(self, connection: Any) -> Iterator[None]:
        """Within the block, this context's calls run on |connection| (a
        psycopg.Connection or AsyncConnection, the caller's), in the
        transaction it has open."""
        if not isinstance(connection, (self._psycopg.Connection, self._psycopg.AsyncConnection)):
            if isinstance(connection, (str, bytes, os.PathLike)):
                raise TypeError(
                    f"joining() takes a psycopg connection, not the URL {connection!r}: "
                    "use PostgresLedger.from_url(url)"
                )
            raise TypeError(f"joining() takes a psycopg connection, not {type(connection).__qualname__!r}")
        token = _joined.set(connection)
        try:
            yield
        finally:
            _joined.reset(token)

    def _unavailable(self, error: BaseException, fired: bool) -> LedgerUnavailable:
        if fired:
            return LedgerUnavailable(f"the PostgreSQL ledger did not answer within {self.timeout} s")
        return LedgerUnavailable(f"the PostgreSQL ledger cannot answer: {error}")

    def _given(self, connection: Any) -> Any:
        given = connection if connection is not None else _joined.get()
        if given is not None and not isinstance(given, (self._psycopg.Connection, self._psycopg.AsyncConnection)):
            if isinstance(given, (str, bytes, os.PathLike)):
                raise TypeError(
                    f"connection must be a psycopg connection, not the URL {given!r}: use PostgresLedger.from_url(url)"
                )
            raise TypeError(f"connection must be a psycopg connection, not {type(given).__qualname__!r}")
        return given

    # The sync calls.

    def _run(self, connection: Any, statement: str, params: dict[str, Any], prune: bool = False) -> Any:
        """The first row of |statement|, on the caller's connection or one of the pool's."""
        target = self._given(connection)
        if target is None:
            target = self.source
            if target is None:
                raise TypeError("this PostgresLedger has only an async source: await its async forms")
        elif not isinstance(target, self._psycopg.Connection):
            raise TypeError("an async connection serves the async forms only (aredeem, apeek, amint)")
        dog: _Watchdog | None = None
        try:
            if not isinstance(target, self._pools):
                with _Watchdog(target, self.timeout) as dog:
                    return self._statement(target, statement, params)
            for retry in (True, True, False):  # a broken connection, then a table gone
                with target.connection(timeout=self.timeout) as conn:
                    with _Watchdog(conn, self.timeout) as dog:
                        try:
                            row = self._statement(conn, statement, params)
                        except (self._psycopg.OperationalError, self._psycopg.ProgrammingError) as error:
                            if not (retry and self._again(conn, dog, error)):
                                raise
                            row = _STALE
                        if row is not _STALE and prune:
                            self._maybe_prune(conn)
                if row is not _STALE:
                    return row
                # The others idle in the pool may have broken the same way:
                # the retry takes one that answers.
                target.check()
            raise AssertionError("unreachable")
        except self._errors as error:
            if isinstance(error, self._psycopg.errors.UndefinedTable):
                self._ready = False
            raise self._unavailable(error, dog is not None and dog.fired) from error

    def _again(self, conn: Any, dog: _Watchdog, error: BaseException) -> bool:
        """Whether a statement that failed on a pooled connection may run
        again: the connection was closed under it (the server restarted or
        ended it) and did not run out of time, or the table is gone (it is
        made again, with a new epoch). A redemption that did take before a
        break is refused as used the second time, never accepted twice."""
        if isinstance(error, self._psycopg.errors.UndefinedTable):
            self._ready = False
            return self.create and bool(conn.autocommit)
        return isinstance(error, self._psycopg.OperationalError) and bool(conn.closed) and not dog.fired

    def _statement(self, conn: Any, statement: str, params: dict[str, Any]) -> Any:
        self._ensure(conn)
        return conn.execute(statement, params).fetchone()

    def _ensure(self, conn: Any) -> None:
        """Makes the table when it may be missing: through the pool when
        there is one (committed at once), else on |conn|; in a caller's
        transaction, made again each call until a call in autocommit has
        made it for good."""
        if self._ready or not self.create:
            return
        if not conn.autocommit and isinstance(self.source, self._pools):
            with self.source.connection(timeout=self.timeout) as own:
                self._ensure(own)
            return
        for made in PG_SCHEMA:
            try:
                conn.execute(made)
            except (self._psycopg.errors.UniqueViolation, self._psycopg.errors.DuplicateTable):
                # Two sessions made it at once; the other's stands.
                if not conn.autocommit:
                    raise
        self._ready = bool(conn.autocommit)

    def _maybe_prune(self, conn: Any) -> None:
        now = time.time()
        if now - self._pruned < self.prune_interval or not self._prune_lock.acquire(blocking=False):
            return
        try:
            self._pruned = now
            conn.execute(_PG_PRUNE, {"now": int(now), "batch": self.prune_batch})
        finally:
            self._prune_lock.release()

    @staticmethod
    def _live(row: Any, epoch: bytes | None) -> Any:
        if row is None:
            raise LedgerUnavailable("the PostgreSQL ledger cannot answer: its statement returned no row")
        if epoch is not None and (row[0] is None or bytes(row[0]) != epoch):
            raise _reset()
        return row

    @staticmethod
    def _epoch_of(row: Any) -> bytes:
        live = None if row is None else row[0]
        if not isinstance(live, bytes) or len(live) != EPOCH_LEN:
            raise LedgerUnavailable(f"the PostgreSQL ledger's epoch row holds {live!r}, not {EPOCH_LEN} bytes")
        return live

    def epoch(self, *, connection: Any = None) -> bytes:
        row = self._run(connection, _PG_EPOCH, {"fresh": secrets.token_bytes(EPOCH_LEN)})
        if row is None:  # made by another session after this one's snapshot
            row = self._run(connection, _PG_EPOCH, {"fresh": secrets.token_bytes(EPOCH_LEN)})
        return self._epoch_of(row)

    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None, connection: Any = None) -> bool:
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        now = time.time()
        _ttl_ms(expires_at, now)
        params = {"entry": entry, "expires_at": expires_at, "epoch": epoch, "now": int(now)}
        return int(self._live(self._run(connection, _PG_ADD, params, prune=True), epoch)[1]) == 1

    def contains(self, entry: bytes, *, epoch: bytes | None = None, connection: Any = None) -> bool:
        _check_entry(entry)
        _check_epoch(epoch)
        row = self._run(connection, _PG_CONTAINS, {"entry": entry, "now": int(time.time())})
        return bool(self._live(row, epoch)[1])

    def prune(self) -> int:
        """Deletes the expired entries now, batch by batch; returns how many."""
        total = 0
        while True:
            count = int(
                self._run(
                    None,
                    f"WITH gone AS ({_PG_PRUNE} RETURNING 1) SELECT count(*) FROM gone",
                    {
                        "now": int(time.time()),
                        "batch": self.prune_batch,
                    },
                )[0]
            )
            total += count
            if count < self.prune_batch:
                self._pruned = time.time()
                return total

    def count(self) -> int:
        """Entries in the table, expired ones not yet pruned included (the epoch's row not)."""
        return int(self._run(None, f"SELECT count(*) FROM {PG_TABLE} WHERE entry <> ''", {})[0])

    # The async calls, on an async connection or pool; on a sync one, or
    # under another event loop than asyncio, in a worker thread.

    def _atarget(self, connection: Any) -> Any:
        given = self._given(connection)
        if given is not None:
            return given if isinstance(given, self._psycopg.AsyncConnection) else None
        return self.async_source if _on_asyncio() else None

    async def _arun(self, target: Any, statement: str, params: dict[str, Any]) -> Any:
        dog: _Watchdog | None = None
        try:
            if not isinstance(target, self._pools):
                with _Watchdog(target, self.timeout) as dog:
                    return await self._astatement(target, statement, params)
            if not self._aopen:
                self._aopen = True
                await target.open(wait=False)
            for retry in (True, True, False):  # a broken connection, then a table gone
                async with target.connection(timeout=self.timeout) as conn:
                    with _Watchdog(conn, self.timeout) as dog:
                        try:
                            row = await self._astatement(conn, statement, params)
                        except (self._psycopg.OperationalError, self._psycopg.ProgrammingError) as error:
                            if not (retry and self._again(conn, dog, error)):
                                raise
                            row = _STALE
                if row is not _STALE:
                    return row
                await target.check()
            raise AssertionError("unreachable")
        except self._errors as error:
            if isinstance(error, self._psycopg.errors.UndefinedTable):
                self._ready = False
            raise self._unavailable(error, dog is not None and dog.fired) from error

    async def _astatement(self, conn: Any, statement: str, params: dict[str, Any]) -> Any:
        if not self._ready and self.create:
            for made in PG_SCHEMA:
                try:
                    await conn.execute(made)
                except (self._psycopg.errors.UniqueViolation, self._psycopg.errors.DuplicateTable):
                    if not conn.autocommit:
                        raise
            self._ready = bool(conn.autocommit)
        cursor = await conn.execute(statement, params)
        return await cursor.fetchone()

    async def aepoch(self, *, connection: Any = None) -> bytes:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.epoch, connection=connection))
        row = await self._arun(target, _PG_EPOCH, {"fresh": secrets.token_bytes(EPOCH_LEN)})
        if row is None:
            row = await self._arun(target, _PG_EPOCH, {"fresh": secrets.token_bytes(EPOCH_LEN)})
        return self._epoch_of(row)

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None, connection: Any = None) -> bool:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.add, entry, expires_at, epoch=epoch, connection=connection))
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        now = time.time()
        _ttl_ms(expires_at, now)
        params = {"entry": entry, "expires_at": expires_at, "epoch": epoch, "now": int(now)}
        return int(self._live(await self._arun(target, _PG_ADD, params), epoch)[1]) == 1

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None, connection: Any = None) -> bool:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.contains, entry, epoch=epoch, connection=connection))
        _check_entry(entry)
        _check_epoch(epoch)
        row = await self._arun(target, _PG_CONTAINS, {"entry": entry, "now": int(time.time())})
        return bool(self._live(row, epoch)[1])

    def close(self) -> None:
        """Closes the sync pool (a caller's connection is the caller's to
        close, and the async pool is closed with
        `await ledger.async_source.close()`)."""
        if isinstance(self.source, self._pools):
            self.source.close()
