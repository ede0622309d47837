"""The single-use ledgers against a real redis-server and a real SQLite file:
races between processes, the store failing under them, and entries that
expire.

Redis is started by the tests (tests/support/ledger_fixtures.py). The SQLite faults use a
small tmpfs of their own when the tests run as root (remounted read-only, or
filled up); elsewhere the file is made read-only with chmod and a full disk
is SQLite's max_page_count.
"""

import collections
import math
import multiprocessing
import os
import subprocess
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import AlreadyUsed, LedgerReset, LedgerUnavailable, TokenError
from ravezavod_kit.single_use import RedisLedger, SingleUse, SQLiteLedger

# What the servers do to a ledger: run under the oldest and newest interpreters
# alone (the servers' behaviour is the same under every one).
pytestmark = pytest.mark.servers

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
PURPOSE = "reset-password"
WORKERS = 8
TOKENS = 1000
IS_ROOT = os.geteuid() == 0


def single_use(ledger, leeway=0):
    return SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose=PURPOSE, leeway=leeway)


def mint(ledger, count, expires_in=300):
    """Tokens minted under |ledger|'s epoch, which records nothing else."""
    su = single_use(ledger)
    return [su.mint(b"user=%d" % i, expires_in=expires_in) for i in range(count)]


def make_ledger(store):
    kind, where = store
    if kind == "sqlite":
        return SQLiteLedger(where, timeout=30)
    import redis

    return RedisLedger(redis.Redis.from_url(where, socket_timeout=5))


def redeem_all(store, tokens, barrier, results):
    """A worker process: redeems every token once, in order, and reports
    (accepted indices, AlreadyUsed count, other errors)."""
    su = single_use(make_ledger(store))
    accepted, used, other = [], 0, []
    barrier.wait()
    for i, token in enumerate(tokens):
        try:
            if su.redeem(token) != b"user=%d" % i:
                other.append(f"token {i}: wrong data")
                continue
            accepted.append(i)
        except AlreadyUsed:
            used += 1
        except Exception as error:  # reported, and fails the test
            other.append(f"token {i}: {type(error).__name__}: {error}")
    su.ledger.close()
    results.put((os.getpid(), accepted, used, other))


def race(store, tokens, workers=WORKERS):
    ctx = multiprocessing.get_context("fork")
    barrier, results = ctx.Barrier(workers), ctx.Queue()
    procs = [ctx.Process(target=redeem_all, args=(store, tokens, barrier, results)) for _ in range(workers)]
    for p in procs:
        p.start()
    reports = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(timeout=30)
        assert p.exitcode == 0
    return reports


@pytest.mark.parametrize("kind", ["sqlite", "redis"])
def test_eight_processes_redeem_each_token_exactly_once(kind, tmp_path, request):
    if kind == "sqlite":
        store = ("sqlite", str(tmp_path / "ledger.db"))
    else:
        store = ("redis", request.getfixturevalue("redis_server").url)
    tokens = mint(make_ledger(store), TOKENS)
    started = time.monotonic()
    reports = race(store, tokens)
    elapsed = time.monotonic() - started
    accepted = [i for _, indices, _, _ in reports for i in indices]
    assert [other for *_, other in reports if other] == []
    # Exactly once in total: every token accepted, none twice.
    assert sorted(accepted) == list(range(TOKENS))
    for _, indices, used, _ in reports:
        assert len(indices) + used == TOKENS
    # How the wins fell (on two cores one process may take most of them).
    winners = [len(indices) for _, indices, _, _ in reports]
    print(f"{kind}: {WORKERS} processes x {TOKENS} tokens in {elapsed:.2f} s; accepted per process {winners}")


def redeem_when_told(path, tokens, commands, replies):
    """A worker process with a ledger of its own: redeems tokens[i] for each
    i it is sent, and replies how it went."""
    su = single_use(SQLiteLedger(path, timeout=30))
    for i in iter(commands.get, None):
        try:
            su.redeem(tokens[i])
            replies.put("accepted")
        except AlreadyUsed:
            replies.put("AlreadyUsed")
        except Exception as error:
            replies.put(f"{type(error).__name__}: {error}")
    su.ledger.close()


@pytest.mark.parametrize(
    "parent_ledger",
    ["closed", "collected", "kept"],
)
def test_sqlite_ledger_open_in_the_parent_of_a_fork(tmp_path, parent_ledger):
    """The parent's ledger has its connection open when a worker is forked,
    and is then closed (or collected, or kept and used again) while the
    worker goes on redeeming. The two processes still share one set of
    entries: each token is accepted once, whichever of them comes first."""
    import gc

    path = str(tmp_path / "ledger.db")
    ledger = SQLiteLedger(path, timeout=30)
    tokens = mint(ledger, 5)  # the parent's connection is open from here
    ctx = multiprocessing.get_context("fork")
    commands, replies = ctx.Queue(), ctx.Queue()
    worker = ctx.Process(target=redeem_when_told, args=(path, tokens, commands, replies))
    worker.start()
    try:

        def child(i):
            commands.put(i)
            return replies.get(timeout=60)

        assert child(0) == "accepted"  # the worker's connection is open too
        if parent_ledger == "closed":
            ledger.close()
            ledger = SQLiteLedger(path, timeout=30)
        elif parent_ledger == "collected":
            del ledger
            gc.collect()
            ledger = SQLiteLedger(path, timeout=30)
        parent = single_use(ledger)

        def here(i):
            try:
                parent.redeem(tokens[i])
                return "accepted"
            except AlreadyUsed:
                return "AlreadyUsed"

        outcomes = [
            (here(0),),
            (child(1), here(1)),
            (here(2), child(2)),
            (child(3), here(3)),
            (here(4), child(4)),
        ]
        assert outcomes == [
            ("AlreadyUsed",),
            ("accepted", "AlreadyUsed"),
            ("accepted", "AlreadyUsed"),
            ("accepted", "AlreadyUsed"),
            ("accepted", "AlreadyUsed"),
        ]
    finally:
        commands.put(None)
        worker.join(timeout=30)
    assert worker.exitcode == 0


# ---- Redis faults ------------------------------------------------------------


def test_redis_stopped_mid_run_fails_closed(redis_factory):
    """Four processes redeem the same tokens while Redis is killed under
    them: each redemption either is accepted, refused AlreadyUsed or raises
    LedgerUnavailable, and no token is ever accepted twice, not even after
    Redis (append-only, fsync always) comes back."""
    server = redis_factory(persistent=True)
    tokens = mint(RedisLedger(server.client()), 1000)
    ctx = multiprocessing.get_context("fork")
    barrier, results = ctx.Barrier(5), ctx.Queue()
    procs = [ctx.Process(target=redeem_tolerant, args=(server.url, tokens, barrier, results)) for _ in range(4)]
    for p in procs:
        p.start()
    barrier.wait()
    time.sleep(0.3)
    server.kill()
    reports = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(timeout=30)
    accepted = [i for r in reports for i in r["accepted"]]
    unavailable = sum(r["unavailable"] for r in reports)
    assert [r["other"] for r in reports if r["other"]] == []
    assert len(accepted) == len(set(accepted)), "a token accepted twice"
    assert 0 < len(accepted) < len(tokens) and unavailable > 0, (len(accepted), unavailable)

    server.start()
    su = single_use(RedisLedger(server.client()))
    again = []
    for i, token in enumerate(tokens):
        try:
            su.redeem(token)
            again.append(i)
        except AlreadyUsed:
            pass
    # Nothing accepted before the crash is accepted after it; a token that
    # only met LedgerUnavailable may be (it never was), or may be held as
    # used (its SET reached Redis, the reply did not).
    assert set(again).isdisjoint(accepted)
    print(
        f"accepted before the kill: {len(accepted)}, LedgerUnavailable: {unavailable}, "
        f"accepted after the restart: {len(again)} (all of them new)"
    )


def redeem_tolerant(url, tokens, barrier, results):
    """A worker of the kill test: redeems until the ledger has been
    unavailable five times."""
    import redis
    from redis.backoff import ExponentialWithJitterBackoff
    from redis.retry import Retry

    client = redis.Redis.from_url(
        url,
        socket_timeout=1,
        socket_connect_timeout=1,
        retry=Retry(ExponentialWithJitterBackoff(base=0.01, cap=0.05), 3),
    )
    su = single_use(RedisLedger(client))
    report = {"accepted": [], "used": 0, "unavailable": 0, "other": []}
    barrier.wait()
    for i, token in enumerate(tokens):
        if report["unavailable"] >= 5:
            break
        try:
            su.redeem(token)
            report["accepted"].append(i)
        except AlreadyUsed:
            report["used"] += 1
        except LedgerUnavailable as error:
            if isinstance(error, TokenError) or error.__cause__ is None:
                report["other"].append(f"token {i}: a LedgerUnavailable without its cause")
            report["unavailable"] += 1
        except Exception as error:
            report["other"].append(f"token {i}: {type(error).__name__}: {error}")
    results.put(report)


@pytest.mark.parametrize("persistent", [True, False], ids=["appendonly-always", "no-persistence"])
@pytest.mark.parametrize("how", ["stop", "kill"])
def test_redis_restart(redis_factory, persistent, how):
    """With appendonly yes and appendfsync always, redemptions survive a
    restart, graceful or a crash. Without persistence the restart forgets
    them, and the epoch with them: every token minted before is refused
    with LedgerReset, and new ones work."""
    server = redis_factory(persistent=persistent)
    su = single_use(RedisLedger(server.client()))
    tokens = mint(su.ledger, 200)
    for token in tokens:
        su.redeem(token)
    server.close_clients()
    server.stop() if how == "stop" else server.kill()
    with pytest.raises(LedgerUnavailable):
        su.redeem(tokens[0])
    server.start()
    su = single_use(RedisLedger(server.client()))
    refused = collections.Counter()
    for token in tokens:
        with pytest.raises((AlreadyUsed, LedgerReset)) as caught:
            su.redeem(token)
        refused[caught.type] += 1
    assert refused == {AlreadyUsed if persistent else LedgerReset: len(tokens)}
    token = su.mint(b"new", expires_in=60)
    assert su.redeem(token) == b"new"
    with pytest.raises(AlreadyUsed):
        su.redeem(token)


def test_redis_refusing_writes_is_unavailable(redis_server):
    """Redis out of memory under noeviction answers SET with an OOM error: the
    token is not accepted, and is accepted once Redis has room again."""
    client = redis_server.client()
    su = single_use(RedisLedger(client))
    token = mint(su.ledger, 1)[0]
    client.config_set("maxmemory", "1")
    try:
        with pytest.raises(LedgerUnavailable, match="maxmemory"):
            su.redeem(token)
    finally:
        client.config_set("maxmemory", "0")
    assert su.redeem(token) == b"user=0"


def test_redis_async_unavailable(redis_factory):
    import asyncio

    server = redis_factory()
    ledger = RedisLedger(async_client=server.async_client(socket_timeout=1, socket_connect_timeout=1))
    su = single_use(ledger)

    async def attempt():
        token = await su.amint(b"user=0", expires_in=300)
        server.stop()
        with pytest.raises(LedgerUnavailable):
            await su.aredeem(token)
        with pytest.raises(LedgerUnavailable):
            await su.apeek(token)
        await ledger.async_client.aclose()

    asyncio.run(attempt())


# ---- SQLite faults -----------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 1 MiB tmpfs of its own (root only), unmounted afterwards."""
    if not IS_ROOT:
        yield None
        return
    mount = tmp_path / "disk"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", str(mount)], check=True)
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def test_sqlite_read_only(small_disk, tmp_path):
    where = small_disk or tmp_path
    ledger = SQLiteLedger(where / "ledger.db")
    su = single_use(ledger)
    first, second = mint(su.ledger, 2)
    su.redeem(first)
    ledger.close()
    if small_disk is not None:
        subprocess.run(["mount", "-o", "remount,ro", str(small_disk)], check=True)
    else:
        for path in where.glob("ledger.db*"):
            path.chmod(0o444)
        where.chmod(0o555)
    try:
        with pytest.raises(LedgerUnavailable, match=r"readonly|read-only|unable to open") as caught:
            su.redeem(second)
        assert not isinstance(caught.value, TokenError)
    finally:
        if small_disk is not None:
            subprocess.run(["mount", "-o", "remount,rw", str(small_disk)], check=True)
        else:
            where.chmod(0o755)
    # Writable again: the refused token was never recorded, the first one was.
    ledger.close()
    assert su.redeem(second) == b"user=1"
    with pytest.raises(AlreadyUsed):
        su.redeem(first)


def test_sqlite_disk_full(small_disk, tmp_path):
    where = small_disk or tmp_path
    ledger = SQLiteLedger(where / "ledger.db", durable=False)
    su = single_use(ledger)
    tokens = mint(su.ledger, 3000)
    filler = where / "filler"
    if small_disk is not None:
        su.redeem(tokens[0])
        # Everything the file system has left goes to a filler file.
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
    else:
        ledger._connection().execute("PRAGMA max_page_count=8")
    accepted, failed = [], None
    for i, token in enumerate(tokens[1:], 1):
        try:
            su.redeem(token)
            accepted.append(i)
        except LedgerUnavailable as error:
            assert "full" in str(error), error
            failed = i
            break
    assert failed is not None, "the ledger never filled up"
    # Room again: the token that met the full disk was not recorded, and
    # the ones before it stay used.
    ledger.close()
    if small_disk is not None:
        filler.unlink()
    assert su.redeem(tokens[failed]) == b"user=%d" % failed
    for i in [0, *accepted][-50:]:
        with pytest.raises(AlreadyUsed):
            su.redeem(tokens[i])


def test_sqlite_locked_past_its_timeout(tmp_path):
    import sqlite3

    path = tmp_path / "ledger.db"
    su = single_use(SQLiteLedger(path, timeout=0.2))
    first, second = mint(su.ledger, 2)
    su.redeem(first)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        started = time.monotonic()
        with pytest.raises(LedgerUnavailable, match="locked"):
            su.redeem(second)
        assert time.monotonic() - started >= 0.2
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert su.redeem(second) == b"user=1"


# ---- expiry ------------------------------------------------------------------


def wait_past(token_expiry_seconds):
    time.sleep(token_expiry_seconds + 1.1)


def test_sqlite_entries_expire_and_the_file_stays_bounded(tmp_path):
    path = tmp_path / "ledger.db"
    ledger = SQLiteLedger(path, durable=False, prune_interval=0.2)
    sizes, counts = [], []
    for _ in range(3):
        # Entries added straight to the ledger, not through redeemed tokens
        # of a second's lifetime, which a busy machine lets expire unredeemed.
        expires_at = math.ceil(time.time()) + 2
        entries = [os.urandom(32) for _ in range(1500)]
        for entry in entries:
            assert ledger.add(entry, expires_at)
        counts.append(ledger.count())
        assert ledger.contains(entries[0])
        # Measured with every page in the main file (the WAL's size depends
        # on when SQLite last checkpointed).
        ledger._connection().execute("PRAGMA wal_checkpoint(TRUNCATE)")
        sizes.append(path.stat().st_size)
        wait_past(2)
    # After expiry the entries read as absent at once, and the next add
    # prunes them.
    assert ledger.prune() == counts[-1]
    assert ledger.count() == 0
    # Each round holds its own 1,500 entries and little more: the earlier
    # rounds' were pruned, and the file reuses their pages.
    assert all(1500 <= c <= 1500 + 10 for c in counts), counts
    assert max(sizes) <= min(sizes) * 1.2, sizes
    print(f"entries per round {counts}, file bytes per round {sizes}")


def test_redis_entries_expire_with_their_tokens(redis_server):
    client = redis_server.client()
    ledger = RedisLedger(client)
    su = single_use(ledger)
    sizes = []
    for _ in range(3):
        tokens = mint(su.ledger, 1000, expires_in=1)
        for token in tokens:
            su.redeem(token)
        sizes.append(client.dbsize())
        ttl = client.ttl(next(iter(client.scan_iter(match=ledger.prefix + "?" * 64))))
        assert 0 <= ttl <= 2, ttl
        wait_past(1)
    # Redis drops expired keys itself (its active expiry samples them ten
    # times a second); a few may wait for a lookup.
    deadline = time.monotonic() + 5
    while client.dbsize() > 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    # Each round's keys are gone, or nearly, before the next round's come.
    assert all(1000 <= s <= 1500 for s in sizes), sizes
    assert client.dbsize() == 1  # the epoch record, which never expires
    print(f"keys after each round {sizes}, after expiry {client.dbsize()}")
