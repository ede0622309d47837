"""SQLiteLedger: the entries in one SQLite file, shared by the processes of a
machine.
"""

from __future__ import annotations

import math
import os
import secrets
import sqlite3
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any, TypeVar

from .._errors import (
    LedgerUnavailable,
)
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

_T = TypeVar("_T")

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


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_forked_parent, after_in_child=_forked_parent)

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger (entry BLOB PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS ravezavod_ledger_expiry ON ravezavod_ledger (expires_at)",
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger_epoch (id INTEGER PRIMARY KEY CHECK (id = 0), epoch BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger_generation (user BLOB PRIMARY KEY, generation INTEGER NOT NULL) "
    "WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS ravezavod_ledger_session (user BLOB NOT NULL, session BLOB NOT NULL, "
    "signed_in INTEGER NOT NULL, record BLOB NOT NULL, expires_at INTEGER NOT NULL, PRIMARY KEY (user, session)) "
    "WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS ravezavod_ledger_session_expiry ON ravezavod_ledger_session (expires_at)",
)
# A user's sessions: a row each, kept until its expiry (pruned with the
# entries). A session noted again keeps its sign-in time, unless its row
# had expired.
_NOTE_SESSION = (
    "INSERT INTO ravezavod_ledger_session (user, session, signed_in, record, expires_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (user, session) DO UPDATE SET "
    "signed_in = CASE WHEN expires_at > ?6 THEN signed_in ELSE excluded.signed_in END, "
    "record = excluded.record, "
    "expires_at = CASE WHEN expires_at > ?6 THEN max(expires_at, excluded.expires_at) ELSE excluded.expires_at END"
)
_SESSIONS_OF = (
    "SELECT session, signed_in, record, expires_at FROM ravezavod_ledger_session WHERE user = ? AND expires_at > ?"
)
_FORGET_SESSION = "DELETE FROM ravezavod_ledger_session WHERE user = ? AND session = ?"
_PRUNE_USER_SESSIONS = "DELETE FROM ravezavod_ledger_session WHERE user = ? AND expires_at <= ?"
_PRUNE_SESSIONS = "DELETE FROM ravezavod_ledger_session WHERE expires_at <= ?"
_GENERATION = "SELECT generation FROM ravezavod_ledger_generation WHERE user = ?"
_NEXT_GENERATION = (
    "INSERT INTO ravezavod_ledger_generation (user, generation) VALUES (?, 1) "
    "ON CONFLICT (user) DO UPDATE SET generation = generation + 1"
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
                connection.execute(_PRUNE_SESSIONS, (int(now),))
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

    @staticmethod
    def _generation_in(connection: sqlite3.Connection, user: bytes) -> int:
        row = connection.execute(_GENERATION, (user,)).fetchone()
        return 0 if row is None else int(row[0])

    def generation(self, user: bytes, *, epoch: bytes | None = None) -> int:
        return self.contains_and_generation(None, user, epoch=epoch)[1]

    def next_generation(self, user: bytes) -> int:
        _check_entry(user)

        def move(connection: sqlite3.Connection, live: bytes) -> int:
            connection.execute(_NEXT_GENERATION, (user,))
            return self._generation_in(connection, user)

        return int(self._transaction(True, move))

    def contains_and_generation(
        self, entry: bytes | None, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        if entry is not None:
            _check_entry(entry)
        _check_entry(user)
        _check_epoch(epoch)

        def look(connection: sqlite3.Connection, live: bytes) -> tuple[bool, int]:
            if epoch is not None and epoch != live:
                raise _reset()
            held = entry is not None and connection.execute(_CONTAINS, (entry, time.time())).fetchone() is not None
            return held, self._generation_in(connection, user)

        held, generation = self._transaction(False, look)
        return bool(held), int(generation)

    def prune(self) -> int:
        """Deletes the expired entries now; returns how many."""
        try:
            now = int(time.time())
            count = self._use(
                lambda connection: (
                    connection.execute(_PRUNE, (now,)).rowcount + connection.execute(_PRUNE_SESSIONS, (now,)).rowcount
                )
            )
            self._local.pruned = time.time()
        except sqlite3.Error as error:
            raise self._unavailable(error) from error
        return count

    def note_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        _check_noted(user, session, signed_in, record, expires_at)
        _ttl_ms(expires_at, time.time())

        def note(connection: sqlite3.Connection, live: bytes) -> None:
            now = int(time.time())
            connection.execute(_PRUNE_USER_SESSIONS, (user, now))
            connection.execute(_NOTE_SESSION, (user, session, signed_in, record, expires_at, now))

        self._transaction(True, note)

    def sessions_of(self, user: bytes) -> list[NotedSession]:
        _check_entry(user)

        def look(connection: sqlite3.Connection, live: bytes) -> list[NotedSession]:
            rows = connection.execute(_SESSIONS_OF, (user, int(time.time()))).fetchall()
            return [NotedSession(bytes(row[0]), int(row[1]), bytes(row[2]), int(row[3])) for row in rows]

        return list(self._transaction(False, look))

    def forget_session(self, user: bytes, session: bytes) -> bool:
        _check_entry(user)
        _check_entry(session)

        def forget(connection: sqlite3.Connection, live: bytes) -> bool:
            return connection.execute(_FORGET_SESSION, (user, session)).rowcount == 1

        return bool(self._transaction(True, forget))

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
