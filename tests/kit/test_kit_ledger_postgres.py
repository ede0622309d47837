"""PostgresLedger on a real PostgreSQL server (Debian's, in throwaway
clusters that the fixtures start): redemptions inside the caller's
transaction, races between processes and threads, losses the epoch must
see (TRUNCATE, a dropped table or database, a restored dump), a server
that stops answering, and the durability settings that bound what a crash
or a failover can forget.

The behaviour every ledger shares runs over PostgresLedger through the
ledger fixture (test_kit_single_use.py and its neighbours).
"""

import asyncio
import collections
import os
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import LedgerUnavailable
from ravezavod_kit._sessions.ending import SessionEnds
from ravezavod_kit.single_use import PostgresLedger, SingleUse

from support.ledger_fixtures import need_postgres, outcome

# What the servers do to a ledger: run under the oldest and newest interpreters
# alone (the servers' behaviour is the same under every one).
pytestmark = pytest.mark.servers

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
PURPOSE = "reset-password"
# A server that stops answering is refused within this (the ledger's
# timeout is 1 s; the rest is the test's own slack).
BOUND = 2.0
CHILD_TIMEOUT = 20


@pytest.fixture(autouse=True)
def _psycopg():
    need_postgres()


def single_use(ledger):
    return SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose=PURPOSE, leeway=0)


@pytest.fixture
def pooled(postgres_server):
    made = []

    def make(dbname="postgres", **options):
        ledger = PostgresLedger.from_url(postgres_server.url(dbname), **options)
        made.append(ledger)
        return ledger

    yield make
    for ledger in made:
        ledger.close()


# ---- construction -------------------------------------------------------------


def unopened():
    import psycopg_pool

    return PostgresLedger(psycopg_pool.ConnectionPool("postgresql://127.0.0.1:1/x", open=False))


@pytest.mark.parametrize(
    "make",
    [
        lambda url: PostgresLedger(url),
        lambda url: PostgresLedger(async_source=url),
        lambda url: unopened().add(b"e" * 32, 2**31, connection=url),
        lambda url: unopened().joining(url).__enter__(),
    ],
    ids=["source", "async_source", "connection", "joining"],
)
def test_a_url_where_a_connection_belongs_names_from_url(make):
    with pytest.raises(TypeError, match=r"from_url"):
        make("postgresql://app@127.0.0.1/app")


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"timeout": 0}, ValueError),
        ({"timeout": float("inf")}, ValueError),
        ({"max_size": 0}, ValueError),
    ],
)
def test_from_url_refuses_options_that_cannot_work(kwargs, error):
    with pytest.raises(error):
        PostgresLedger.from_url("postgresql://127.0.0.1:1/x", **kwargs)


# ---- in the caller's transaction ----------------------------------------------


@pytest.mark.parametrize("how", ["constructor", "joining", "connection="])
@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_redemption_in_the_callers_transaction(postgres_server, pooled, how, end):
    """Redeemed inside the caller's transaction: after a commit the token is
    used; after a rollback it was never redeemed and opens (once)."""
    shared = single_use(pooled())
    token = shared.mint(b"user=1", expires_in=60)
    with postgres_server.connect(autocommit=False) as conn:
        conn.execute("CREATE TEMP TABLE work (done int)")
        if how == "constructor":
            assert single_use(PostgresLedger(conn)).redeem(token) == b"user=1"
        elif how == "joining":
            with shared.ledger.joining(conn):
                assert shared.redeem(token) == b"user=1"
        else:
            assert shared.ledger.add(b"x" * 32, int(time.time()) + 60, connection=conn)
            assert shared.redeem(token) == b"user=1"  # the pool's: at once, outside
            token = None
        if token is not None:
            # Uncommitted: another connection sees nothing yet.
            assert shared.peek(token) == b"user=1"
        conn.execute("INSERT INTO work VALUES (1)")
        conn.commit() if end == "commit" else conn.rollback()
    if token is None:
        assert shared.ledger.contains(b"x" * 32) is (end == "commit")
        return
    if end == "commit":
        assert outcome(lambda: shared.redeem(token)) == "used"
    else:
        assert shared.redeem(token) == b"user=1"
        assert outcome(lambda: shared.redeem(token)) == "used"


@pytest.mark.parametrize("first", ["commit", "rollback"])
def test_two_transactions_race_for_one_token(postgres_server, pooled, first):
    """The second redemption waits on the first's open transaction: it is
    refused when the first commits, and takes when the first rolls back."""
    su = single_use(pooled())
    token = su.mint(b"user=2", expires_in=60)
    with postgres_server.connect(autocommit=False) as one, postgres_server.connect(autocommit=False) as two:
        assert single_use(PostgresLedger(one)).redeem(token) == b"user=2"
        seen = []
        racer = threading.Thread(
            target=lambda: seen.append(outcome(lambda: single_use(PostgresLedger(two)).redeem(token)))
        )
        racer.start()
        time.sleep(0.3)
        assert racer.is_alive(), "the second redemption did not wait for the first transaction"
        one.commit() if first == "commit" else one.rollback()
        racer.join(5)
        two.commit()
    assert seen == ["used" if first == "commit" else "accepted"]
    assert outcome(lambda: su.redeem(token)) == "used"


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_async_redemption_in_the_callers_transaction(postgres_server, pooled, end):
    import psycopg

    shared = single_use(pooled())
    token = shared.mint(b"user=3", expires_in=60)

    async def main():
        async with await psycopg.AsyncConnection.connect(postgres_server.url()) as conn:
            with shared.ledger.joining(conn):
                assert await shared.aredeem(token) == b"user=3"
            await (conn.commit() if end == "commit" else conn.rollback())

    asyncio.run(main())
    assert outcome(lambda: shared.redeem(token)) == ("used" if end == "commit" else "accepted")


# ---- exactly once across processes and threads --------------------------------


def test_processes_and_threads_race_over_the_same_tokens(postgres_server, pooled):
    """8 processes of 4 threads each redeem the same 24 tokens, each in its
    own order: every token is accepted exactly once in all."""
    su = single_use(pooled())
    tokens = [su.mint(b"user=%d" % i, expires_in=120) for i in range(24)]
    su.ledger.close()
    url = postgres_server.url()
    children = []
    for p in range(8):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            status = 1
            try:
                os.close(read)
                mine = single_use(PostgresLedger.from_url(url, max_size=4))
                won = collections.Counter()

                def work(t, p=p, mine=mine, won=won):
                    order = tokens[(p * 4 + t) % len(tokens) :] + tokens[: (p * 4 + t) % len(tokens)]
                    for token in order:
                        if outcome(lambda token=token: mine.redeem(token)) == "accepted":
                            won[token] += 1

                threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                os.write(write, "\n".join(won.elements()).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        children.append((pid, read))
    accepted = collections.Counter()
    deadline = time.monotonic() + CHILD_TIMEOUT
    for pid, read in children:
        out = b""
        while (left := deadline - time.monotonic()) > 0 and select.select([read], [], [], left)[0]:
            chunk = os.read(read, 65536)
            if not chunk:
                break
            out += chunk
        os.close(read)
        if left <= 0:
            for other, _ in children:
                os.kill(other, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        accepted.update(line for line in out.decode().split("\n") if line)
    assert accepted == collections.Counter(tokens)


# ---- losses the epoch sees ----------------------------------------------------


def _truncate(server, dbname):
    with server.connect(dbname) as c:
        c.execute("TRUNCATE ravezavod_ledger")


def _drop_table(server, dbname):
    with server.connect(dbname) as c:
        c.execute("DROP TABLE ravezavod_ledger")
        c.execute("CREATE TABLE ravezavod_ledger (entry bytea PRIMARY KEY, expires_at bigint NOT NULL, epoch bytea)")


def _drop_database(server, dbname):
    with server.connect() as c:
        c.execute(f"DROP DATABASE {dbname} WITH (FORCE)")
        c.execute(f"CREATE DATABASE {dbname}")


@pytest.mark.parametrize(
    "loss", [_truncate, _drop_table, _drop_database], ids=["truncate", "drop-table", "drop-database"]
)
def test_a_lost_table_opens_no_token_or_session_again(postgres_server, pooled, loss):
    dbname = f"fence_{loss.__name__.strip('_').replace('-', '_')}"
    with postgres_server.connect() as c:
        c.execute(f"DROP DATABASE IF EXISTS {dbname}")
        c.execute(f"CREATE DATABASE {dbname}")
    ledger = pooled(dbname)
    su, ends = single_use(ledger), SessionEnds(ledger, "sessions")
    tokens = [su.mint(b"user=%d" % i, expires_in=300) for i in range(10)]
    for token in tokens[:5]:
        su.redeem(token)
    marks = [ends.new_mark() for _ in range(4)]
    for mark in marks[:2]:
        ends.end(mark, 300)
    loss(postgres_server, dbname)
    # The same ledger object and a new one (another server) both see it.
    for seen_by in (ledger, pooled(dbname)):
        again = single_use(seen_by)
        assert collections.Counter(outcome(lambda t=t, a=again: a.redeem(t)) for t in tokens[:5]) == {"reset": 5}
        assert all(SessionEnds(seen_by, "sessions").ended(mark) for mark in marks)
    fresh = su.mint(b"user=new", expires_in=60)
    assert su.redeem(fresh) == b"user=new"
    assert outcome(lambda: su.redeem(fresh)) == "used"


@pytest.mark.parametrize("remedy", [False, True], ids=["window", "epoch-dropped"])
def test_a_restored_older_dump(postgres_server, pooled, tmp_path, remedy):
    """A dump restored over the live table brings back the epoch it held:
    tokens redeemed after the dump open again (the window), unless the
    epoch row is deleted after the restore, as the docs say."""
    ledger = pooled()
    su, ends = single_use(ledger), SessionEnds(ledger, "sessions")
    tokens = [su.mint(b"user=%d" % i, expires_in=300) for i in range(6)]
    marks = [ends.new_mark() for _ in range(3)]
    su.redeem(tokens[0])
    dump = tmp_path / "ledger.dump"
    connect = ["-h", "127.0.0.1", "-p", str(postgres_server.port), "-U", "postgres", "-d", "postgres"]
    pg = postgres_server.tool
    subprocess.run([pg("pg_dump"), *connect, "-Fc", "-t", "ravezavod_ledger", "-f", str(dump)], check=True, timeout=30)
    for token in tokens[1:]:
        su.redeem(token)
    for mark in marks:
        ends.end(mark, 300)
    subprocess.run([pg("pg_restore"), *connect, "--clean", str(dump)], check=True, timeout=30)
    if remedy:
        with postgres_server.connect() as c:
            c.execute("DELETE FROM ravezavod_ledger WHERE entry = ''")
    seen = collections.Counter(outcome(lambda t=t: su.redeem(t)) for t in tokens)
    ended = sum(ends.ended(mark) for mark in marks)
    if remedy:
        assert seen == {"reset": 6} and ended == 3
    else:
        # The first was in the dump; the five after it open once more.
        assert seen == {"used": 1, "accepted": 5} and ended == 0


# ---- a server that stops answering ---------------------------------------------


def within(seconds, call):
    """What call() raised (None if it returned), run in a thread: a call
    still waiting after |seconds| fails the test instead of hanging it."""
    raised = []

    def run():
        try:
            call()
            raised.append(None)
        except BaseException as error:  # handed to the test
            raised.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail(f"the ledger was still waiting after {seconds} s")
    return raised[0]


class HangingProxy:
    """A TCP proxy to the server that, once hang() is called, passes no
    more bytes either way and closes nothing."""

    def __init__(self, port):
        self.port_to = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.hanging = threading.Event()
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port_to))
            self.socks += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, a, b):
        while True:
            try:
                data = a.recv(65536)
            except OSError:
                return
            if not data:
                return
            while self.hanging.is_set():
                time.sleep(0.05)
            try:
                b.sendall(data)
            except OSError:
                return

    def hang(self):
        self.hanging.set()

    def close(self):
        self.listener.close()
        for s in self.socks:
            s.close()


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("fault", ["stopped", "paused", "hanging-proxy"])
def test_a_server_that_stops_answering_fails_closed_in_bounded_time(postgres_factory, fault, form):
    cluster = postgres_factory()
    proxy = HangingProxy(cluster.port) if fault == "hanging-proxy" else None
    port = proxy.port if proxy else cluster.port
    ledger = PostgresLedger.from_url(f"postgresql://postgres@127.0.0.1:{port}/postgres", timeout=1.0)
    su = single_use(ledger)
    tokens = [su.mint(b"user=%d" % i, expires_in=60) for i in range(3)]
    su.redeem(tokens[0])

    def fail():
        if fault == "stopped":
            cluster.stop()
        elif fault == "paused":
            cluster.pause()
        else:
            proxy.hang()

    def each_sync():
        fail()
        for token in tokens:
            started = time.monotonic()
            raised = within(BOUND + 3, lambda t=token: su.redeem(t))
            yield raised, time.monotonic() - started

    async def each_async():
        try:
            await su.aredeem(tokens[1])  # the async pool open and working
            fail()
            seen = []
            for token in tokens:
                started = time.monotonic()
                try:
                    await su.aredeem(token)
                    seen.append((None, time.monotonic() - started))
                except Exception as error:  # judged below
                    seen.append((error, time.monotonic() - started))
            return seen
        finally:
            await ledger.async_source.close()

    try:
        if form == "sync":
            seen = list(each_sync())
        else:
            seen = []
            assert within(len(tokens) * BOUND + 5, lambda: seen.extend(asyncio.run(each_async()))) is None
        assert [type(raised) for raised, _ in seen] == [LedgerUnavailable] * len(tokens)
        assert max(took for _, took in seen) < BOUND
    finally:
        cluster.resume()
        if proxy:
            proxy.close()
        ledger.close()
    if fault != "hanging-proxy":
        if fault == "stopped":
            cluster.start()
        after = single_use(PostgresLedger.from_url(cluster.url()))
        assert outcome(lambda: after.redeem(tokens[0])) == "used"
        assert after.redeem(tokens[2]) == b"user=2"  # never accepted while it failed
        after.ledger.close()


# ---- what a crash or a failover can forget -------------------------------------


@pytest.mark.parametrize("synchronous_commit", ["on", "off"])
def test_the_loss_window_of_an_immediate_shutdown(postgres_factory, synchronous_commit):
    """Redemptions run until the server is stopped at once (pg_ctl -m
    immediate: no WAL flushed on the way out); after the restart each one
    the ledger accepted is refused as used, except, with synchronous_commit
    off, those of the last moments before the stop: a window bounded by
    the WAL writer (wal_writer_delay, 200 ms by default; 3 of them at most)."""
    cluster = postgres_factory({"synchronous_commit": synchronous_commit})
    ledger = PostgresLedger.from_url(cluster.url())
    su = single_use(ledger)
    tokens = [su.mint(b"user=%d" % i, expires_in=120) for i in range(1000)]
    accepted = {}

    def redeem_all():
        for token in tokens:
            try:
                su.redeem(token)
            except LedgerUnavailable:
                return
            accepted[token] = time.monotonic()

    worker = threading.Thread(target=redeem_all)
    worker.start()
    time.sleep(0.6)
    # A busy machine redeems fewer in that time: run on until there are
    # enough to show a window (bounded).
    deadline = time.monotonic() + 20
    while len(accepted) <= 50 and time.monotonic() < deadline and worker.is_alive():
        time.sleep(0.05)
    stopped = time.monotonic()
    cluster.crash()
    worker.join(10)
    ledger.close()
    cluster.start()
    after = single_use(PostgresLedger.from_url(cluster.url()))
    lost = [accepted[t] for t in accepted if outcome(lambda t=t: after.redeem(t)) == "accepted"]
    after.ledger.close()
    print(
        f"synchronous_commit={synchronous_commit}: {len(lost)} of {len(accepted)} redemptions lost",
        f"the earliest {stopped - min(lost):.3f} s before the stop" if lost else "",
    )
    assert len(accepted) > 50
    if synchronous_commit == "on":
        assert lost == []
    else:
        assert all(stopped - when < 0.6 for when in lost)


def _walsender(primary):
    with primary.connect() as c:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            row = c.execute("SELECT pid, sync_state FROM pg_stat_replication WHERE state = 'streaming'").fetchone()
            if row:
                return row
            time.sleep(0.05)
    pytest.fail("the replica did not start streaming")


@pytest.mark.parametrize("synchronous", [False, True], ids=["async-replica", "synchronous_standby_names"])
def test_a_replica_promoted_after_a_redemption_it_had_not_received(postgres_factory, synchronous):
    """The walsender that feeds the replica is paused, a token is redeemed
    on the primary, the primary dies and the replica is promoted. Without
    synchronous_standby_names the redemption is forgotten and the token
    opens a second time (the window); with it, the redemption waits for the
    replica, fails closed, and the token is accepted once in all."""
    primary = postgres_factory({"synchronous_standby_names": "*" if synchronous else ""})
    replica = primary.replica()
    try:
        ledger = PostgresLedger.from_url(primary.url())
        su = single_use(ledger)
        token = su.mint(b"user=1", expires_in=120)
        pid, state = _walsender(primary)
        assert state == ("sync" if synchronous else "async")
        os.kill(pid, signal.SIGSTOP)
        first = outcome(lambda: su.redeem(token)) if not synchronous else None
        if synchronous:
            with pytest.raises(LedgerUnavailable):
                su.redeem(token)
        ledger.close()
        primary.kill()
        replica.promote()
        with replica.connect() as c:  # no standby of its own to wait for
            c.execute("ALTER SYSTEM SET synchronous_standby_names = ''")
            c.execute("SELECT pg_reload_conf()")
        promoted = single_use(PostgresLedger.from_url(replica.url()))
        second = outcome(lambda: promoted.redeem(token))
        third = outcome(lambda: promoted.redeem(token))
        promoted.ledger.close()
    finally:
        replica.destroy()
    if synchronous:
        assert (second, third) == ("accepted", "used")  # once in all
    else:
        assert (first, second, third) == ("accepted", "accepted", "used")  # twice: the window
