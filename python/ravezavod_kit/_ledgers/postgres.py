"""PostgresLedger: the entries as rows of a PostgreSQL table (psycopg 3)."""

from __future__ import annotations

import contextlib
import contextvars
import functools
import importlib
import math
import os
import secrets
import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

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
    _check_pool_options,
    _in_thread,
    _is_seconds,
    _on_asyncio,
    _reset,
    _ttl_ms,
)
from .database import _check_pruning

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
# A user's generation is a row of the same table, never pruned: the user's
# entry, kept for good, the generation in decimal in the epoch column. Read
# with the live epoch (and an entry) in one statement; moved on in one.
_PG_GENERATION = (
    f"SELECT (SELECT epoch FROM {PG_TABLE} WHERE entry = ''), "
    f"EXISTS (SELECT 1 FROM {PG_TABLE} WHERE entry = %(entry)s AND expires_at > %(now)s), "
    f"(SELECT epoch FROM {PG_TABLE} WHERE entry = %(user)s)"
)
_PG_NEXT_GENERATION = (
    f"INSERT INTO {PG_TABLE} (entry, expires_at, epoch) VALUES (%(user)s, {_PG_KEEP}, convert_to('1', 'UTF8')) "
    f"ON CONFLICT (entry) DO UPDATE SET epoch = "
    f"convert_to((convert_from({PG_TABLE}.epoch, 'UTF8')::bigint + 1)::text, 'UTF8') RETURNING epoch"
)
# A user's sessions are rows of the same table, pruned with the entries:
# each under a key of its own, "list", a zero byte, the user's length and
# the user, then the session (so that a user's rows are one range of the
# primary key); the sign-in time (8 bytes, big-endian) and the record in
# the epoch column. A session noted again keeps its sign-in time, unless
# its row had expired.
_PG_NOTE_SESSION = (
    f"INSERT INTO {PG_TABLE} (entry, expires_at, epoch) VALUES (%(key)s, %(expires_at)s, %(value)s) "
    "ON CONFLICT (entry) DO UPDATE SET "
    f"epoch = CASE WHEN {PG_TABLE}.expires_at > %(now)s "
    f"THEN substring({PG_TABLE}.epoch from 1 for 8) || substring(excluded.epoch from 9) ELSE excluded.epoch END, "
    f"expires_at = CASE WHEN {PG_TABLE}.expires_at > %(now)s "
    f"THEN greatest({PG_TABLE}.expires_at, excluded.expires_at) ELSE excluded.expires_at END "
    "RETURNING 1"
)
_PG_SESSIONS_OF = (
    "SELECT array_agg(entry), array_agg(expires_at), array_agg(epoch) "
    f"FROM {PG_TABLE} WHERE entry > %(low)s AND entry < %(high)s AND expires_at > %(now)s"
)
_PG_FORGET_SESSION = (
    f"WITH gone AS (DELETE FROM {PG_TABLE} WHERE entry = %(key)s RETURNING 1) SELECT count(*) FROM gone"
)


def _pg_list(user: bytes) -> bytes:
    return b"list\0" + bytes([len(user)]) + user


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
        _check_pool_options(url, timeout, max_size, "max_size")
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

    @staticmethod
    def _generation_of(held: Any) -> int:
        if held is None:
            return 0
        try:
            generation = int(bytes(held).decode("ascii"))
        except (TypeError, ValueError) as error:
            raise LedgerUnavailable(f"the PostgreSQL ledger holds the generation {held!r}") from error
        if not 0 <= generation < 2**63:
            raise LedgerUnavailable(f"the PostgreSQL ledger holds the generation {generation}")
        return generation

    @staticmethod
    def _generation_params(entry: bytes | None, user: bytes, epoch: bytes | None) -> dict[str, Any]:
        if entry is not None:
            _check_entry(entry)
        _check_entry(user)
        _check_epoch(epoch)
        return {"entry": entry or b"", "user": user, "now": int(time.time())}

    def generation(self, user: bytes, *, epoch: bytes | None = None, connection: Any = None) -> int:
        return self.contains_and_generation(None, user, epoch=epoch, connection=connection)[1]

    def next_generation(self, user: bytes, *, connection: Any = None) -> int:
        _check_entry(user)
        return self._generation_of(self._run(connection, _PG_NEXT_GENERATION, {"user": user})[0])

    def contains_and_generation(
        self, entry: bytes | None, user: bytes, *, epoch: bytes | None = None, connection: Any = None
    ) -> tuple[bool, int]:
        row = self._live(self._run(connection, _PG_GENERATION, self._generation_params(entry, user, epoch)), epoch)
        return entry is not None and bool(row[1]), self._generation_of(row[2])

    async def ageneration(self, user: bytes, *, epoch: bytes | None = None, connection: Any = None) -> int:
        return (await self.acontains_and_generation(None, user, epoch=epoch, connection=connection))[1]

    async def anext_generation(self, user: bytes, *, connection: Any = None) -> int:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.next_generation, user, connection=connection))
        _check_entry(user)
        return self._generation_of((await self._arun(target, _PG_NEXT_GENERATION, {"user": user}))[0])

    async def acontains_and_generation(
        self, entry: bytes | None, user: bytes, *, epoch: bytes | None = None, connection: Any = None
    ) -> tuple[bool, int]:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(
                functools.partial(self.contains_and_generation, entry, user, epoch=epoch, connection=connection)
            )
        row = self._live(await self._arun(target, _PG_GENERATION, self._generation_params(entry, user, epoch)), epoch)
        return entry is not None and bool(row[1]), self._generation_of(row[2])

    @staticmethod
    def _note_params(user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> dict[str, Any]:
        _check_noted(user, session, signed_in, record, expires_at)
        now = time.time()
        _ttl_ms(expires_at, now)
        value = signed_in.to_bytes(8, "big") + record
        return {"key": _pg_list(user) + session, "expires_at": expires_at, "value": value, "now": int(now)}

    @staticmethod
    def _list_params(user: bytes) -> dict[str, Any]:
        _check_entry(user)
        low = _pg_list(user)
        # Every key of the user's lies strictly between: a session is 64 bytes at most.
        return {"low": low, "high": low + b"\xff" * 65, "now": int(time.time())}

    @staticmethod
    def _noted(row: Any, user: bytes) -> list[NotedSession]:
        if row is None:
            raise LedgerUnavailable("the PostgreSQL ledger cannot answer: its statement returned no row")
        if row[0] is None:
            return []
        start = len(_pg_list(user))
        noted = []
        for key, expires_at, value in zip(row[0], row[1], row[2], strict=True):
            value = bytes(value)
            if len(value) < 8:
                raise LedgerUnavailable(f"the PostgreSQL ledger holds the session row {value!r}")
            noted.append(NotedSession(bytes(key)[start:], int.from_bytes(value[:8], "big"), value[8:], int(expires_at)))
        return noted

    def note_session(
        self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int, *, connection: Any = None
    ) -> None:
        params = self._note_params(user, session, signed_in, record, expires_at)
        self._run(connection, _PG_NOTE_SESSION, params, prune=True)

    def sessions_of(self, user: bytes, *, connection: Any = None) -> list[NotedSession]:
        return self._noted(self._run(connection, _PG_SESSIONS_OF, self._list_params(user)), user)

    def forget_session(self, user: bytes, session: bytes, *, connection: Any = None) -> bool:
        _check_entry(user)
        _check_entry(session)
        row = self._run(connection, _PG_FORGET_SESSION, {"key": _pg_list(user) + session})
        return row is not None and int(row[0]) > 0

    async def anote_session(
        self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int, *, connection: Any = None
    ) -> None:
        target = self._atarget(connection)
        if target is None:
            call = functools.partial(
                self.note_session, user, session, signed_in, record, expires_at, connection=connection
            )
            return await _in_thread(call)
        params = self._note_params(user, session, signed_in, record, expires_at)
        await self._arun(target, _PG_NOTE_SESSION, params)

    async def asessions_of(self, user: bytes, *, connection: Any = None) -> list[NotedSession]:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.sessions_of, user, connection=connection))
        return self._noted(await self._arun(target, _PG_SESSIONS_OF, self._list_params(user)), user)

    async def aforget_session(self, user: bytes, session: bytes, *, connection: Any = None) -> bool:
        target = self._atarget(connection)
        if target is None:
            return await _in_thread(functools.partial(self.forget_session, user, session, connection=connection))
        _check_entry(user)
        _check_entry(session)
        row = await self._arun(target, _PG_FORGET_SESSION, {"key": _pg_list(user) + session})
        return row is not None and int(row[0]) > 0

    def close(self) -> None:
        """Closes the sync pool (a caller's connection is the caller's to
        close, and the async pool is closed with
        `await ledger.async_source.close()`)."""
        if isinstance(self.source, self._pools):
            self.source.close()
