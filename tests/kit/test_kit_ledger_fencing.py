"""Ledgers that lose their records, and a Redis whose clock is off: no token
redeemed before the loss opens again, and new tokens work after it.

Each loss is made for real: a redis-server (started by the fixtures) flushed,
restarted without persistence, evicting under a small maxmemory, its stats
reset; a SQLite file deleted, replaced or corrupted under a second process
that holds it open. A token minted before the loss carries the old epoch and
is refused with LedgerReset.

The skewed Redis runs with clock_shim.c (compiled here with cc) in
LD_PRELOAD, which sets its wall clock 120 s ahead or behind.
"""

import collections
import multiprocessing
import os
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import AlreadyUsed, LedgerReset, LedgerUnavailable, inspect
from ravezavod_kit.single_use import EPOCH_LEN, RedisLedger, SingleUse, SQLiteLedger

from support.ledger_fixtures import REQUIRED
from support.tokens import preload_library

# What the servers do to a ledger: run under the oldest and newest interpreters
# alone (the servers' behaviour is the same under every one).
pytestmark = pytest.mark.servers

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
PURPOSE = "reset-password"


def single_use(ledger, leeway=0):
    return SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose=PURPOSE, leeway=leeway)


def outcomes(su, tokens):
    """How each redemption of |tokens| ended: accepted, AlreadyUsed or LedgerReset."""
    seen = collections.Counter()
    for token in tokens:
        try:
            assert su.redeem(token).startswith(b"user=")
            seen["accepted"] += 1
        except (AlreadyUsed, LedgerReset) as refusal:
            seen[type(refusal).__name__] += 1
    return seen


def mint(su, count, expires_in=300):
    return [su.mint(b"user=%d" % i, expires_in=expires_in) for i in range(count)]


def assert_new_tokens_work(su):
    token = su.mint(b"user=0", expires_in=60)
    assert su.peek(token) == b"user=0"
    assert su.redeem(token) == b"user=0"
    with pytest.raises(AlreadyUsed):
        su.redeem(token)


# ---- a Redis whose clock is off ----------------------------------------------


@pytest.fixture(scope="module")
def clock_shim(tmp_path_factory):
    """clock_shim.c compiled into a shared library for LD_PRELOAD.

    RAVEZAVOD_TEST_CLOCK_SHIM names one built beforehand instead, where the
    tests run on a machine without a compiler (the fresh root)."""
    return preload_library(tmp_path_factory, "clock_shim.c", "RAVEZAVOD_TEST_CLOCK_SHIM", REQUIRED)


@pytest.mark.parametrize("shift", [120, -120], ids=["ahead", "behind"])
def test_redis_clock_skew(redis_factory, clock_shim, shift):
    """The entry is kept for the token's remaining life by this machine's
    clock, whatever Redis's says: a token redeems once, and its key lapses
    when the token does, not two minutes early or late."""
    env = dict(os.environ, LD_PRELOAD=clock_shim, RAVEZAVOD_CLOCK_SHIFT=str(shift))
    server = redis_factory(env=env)
    client = server.client()
    assert abs(client.time()[0] - time.time() - shift) < 10, "the server's clock is not shifted"
    ledger = RedisLedger(client)
    su = single_use(ledger)
    tokens = mint(su, 5, expires_in=30)
    for token in tokens:
        assert outcomes(su, [token] * 5) == {"accepted": 1, "AlreadyUsed": 4}
    key = next(iter(client.scan_iter(match=ledger.prefix + "?" * 64)))
    left = (inspect(tokens[-1]).expires_at - time.time()) * 1000
    assert left - 2000 <= client.pttl(key) <= left + 1000


# ---- Redis losing its records ------------------------------------------------


def test_redis_flushall(redis_server):
    client = redis_server.client()
    su = single_use(RedisLedger(client))
    tokens = mint(su, 50)
    assert outcomes(su, tokens) == {"accepted": 50}
    client.flushall()
    assert outcomes(su, tokens) == {"LedgerReset": 50}
    for token in tokens[:3]:
        with pytest.raises(LedgerReset):
            su.peek(token)
    assert_new_tokens_work(su)


def filler(client, count, size=1024):
    pipe = client.pipeline(transaction=False)
    for i in range(count):
        pipe.set(f"filler:{i}", b"x" * size, ex=3600)
    pipe.execute()


@pytest.mark.parametrize("reset_stats", [False, True], ids=["", "then-resetstat"])
@pytest.mark.parametrize("policy", ["allkeys-lru", "volatile-ttl"])
def test_redis_eviction(redis_factory, policy, reset_stats):
    """Entries evicted to make room, with or without the epoch record: every
    token redeemed before is refused. With then-resetstat, CONFIG RESETSTAT
    wipes evicted_keys back to what the ledger last saw (0) after the
    evictions: refused all the same."""
    server = redis_factory(extra_args=["--maxmemory", "3mb", "--maxmemory-policy", policy])
    client = server.client()
    ledger = RedisLedger(client)
    su = single_use(ledger)
    tokens = mint(su, 300)
    assert outcomes(su, tokens) == {"accepted": 300}
    filler(client, 4000)
    assert client.info("stats")["evicted_keys"] > 0
    left = sum(1 for _ in client.scan_iter(match=ledger.prefix + "?" * 64, count=1000))
    assert left < 300, "no entry was evicted"
    if reset_stats:
        client.config_resetstat()
        assert client.info("stats")["evicted_keys"] == 0
    assert outcomes(su, tokens) == {"LedgerReset": 300}
    # Room again: new tokens work.
    client.delete(*[f"filler:{i}" for i in range(4000)])
    assert_new_tokens_work(su)
    assert outcomes(su, tokens) == {"LedgerReset": 300}


@pytest.mark.parametrize("how", ["killed", "old-dump-put-back"])
def test_redis_restart_from_a_snapshot(redis_factory, how):
    """Snapshots alone (save 3600 1, no append-only file, noeviction: Redis's
    defaults). The snapshot holds the epoch record but none of the 200
    redemptions made after it. Killed and restarted from it, or stopped
    (which saves them all) and restarted on the older dump.rdb put back, the
    server has lost them: every token minted before is refused with
    LedgerReset, none accepted a second time."""
    server = redis_factory(extra_args=["--save", "3600 1"])
    client = server.client()
    assert client.config_get("save") == {"save": "3600 1"}
    assert client.info("persistence")["aof_enabled"] == 0
    su = single_use(RedisLedger(client))
    tokens = mint(su, 200)
    client.save()
    snapshot = (server.dir / "dump.rdb").read_bytes()
    assert outcomes(su, tokens) == {"accepted": 200}
    server.close_clients()
    if how == "killed":
        server.kill()
    else:
        server.stop()
        assert (server.dir / "dump.rdb").read_bytes() != snapshot, "stopping saved no newer snapshot"
        (server.dir / "dump.rdb").write_bytes(snapshot)
    server.start()
    su = single_use(RedisLedger(server.client()))
    assert outcomes(su, tokens) == {"LedgerReset": 200}
    assert_new_tokens_work(su)


@pytest.mark.parametrize(
    ("policy", "kept"),
    [("noeviction", True), ("allkeys-lru", False)],
)
def test_redis_stats_reset_alone(redis_factory, policy, kept):
    """CONFIG RESETSTAT wipes the counters that show evictions, and nothing
    else. A server that cannot evict (noeviction; append-only, fsync always)
    has lost nothing: the epoch stays, the tokens redeemed before stay used
    and the others open. One that can evict (allkeys-lru under a maxmemory it
    is far from) cannot vouch that it evicted nothing before the reset: a
    new epoch."""
    server = redis_factory(persistent=True, extra_args=["--maxmemory", "64mb", "--maxmemory-policy", policy])
    client = server.client()
    su = single_use(RedisLedger(client))
    tokens = mint(su, 40)
    assert outcomes(su, tokens[:20]) == {"accepted": 20}
    client.config_resetstat()
    if kept:
        assert outcomes(su, tokens) == {"AlreadyUsed": 20, "accepted": 20}
    else:
        assert outcomes(su, tokens) == {"LedgerReset": 40}
    assert_new_tokens_work(su)


@pytest.mark.parametrize(("recorded_evictions", "kept"), [("0", True), ("5", False)])
def test_redis_record_of_the_previous_release(redis_factory, recorded_evictions, kept):
    """Upgraded in place, the ledger reads the epoch record the previous
    release wrote (its counts in fields of their own). On an evicting server
    whose eviction count is the one recorded, the epoch stays; a count that
    differs makes a new one."""
    server = redis_factory(extra_args=["--maxmemory", "64mb", "--maxmemory-policy", "allkeys-lru"])
    client = server.client()
    ledger = RedisLedger(client)
    previous = bytes(range(EPOCH_LEN))
    record = {
        "epoch": previous.hex(),
        "run": client.info("server")["run_id"],
        "evicted": recorded_evictions,
        "commands": "1",
        "safe": "0",
    }
    client.hset(ledger.prefix + "epoch", mapping=record)
    assert (ledger.epoch() == previous) is kept


# ---- SQLite files deleted, replaced, corrupted -------------------------------


def worker(path, commands, replies):
    """A process of the app: holds its ledger open and mints or redeems what it is sent."""
    su = single_use(SQLiteLedger(path))
    while True:
        command, argument = commands.get()
        if command == "stop":
            return
        try:
            if command == "mint":
                replies.put(("token", su.mint(argument, expires_in=300)))
            else:
                replies.put(("accepted", su.redeem(argument)))
        except Exception as error:
            replies.put((type(error).__name__, str(error)))


class Worker:
    def __init__(self, path):
        ctx = multiprocessing.get_context("fork")
        self.commands, self.replies = ctx.Queue(), ctx.Queue()
        self.process = ctx.Process(target=worker, args=(str(path), self.commands, self.replies))
        self.process.start()

    def ask(self, command, argument):
        self.commands.put((command, argument))
        return self.replies.get(timeout=60)

    def mint(self):
        kind, token = self.ask("mint", b"user=0")
        assert kind == "token", token
        return token

    def redeem(self, token):
        return self.ask("redeem", token)[0]

    def stop(self):
        self.commands.put(("stop", None))
        self.process.join(timeout=30)
        assert self.process.exitcode == 0


def remove(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{path}{suffix}"):
            os.unlink(f"{path}{suffix}")


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_sqlite_file_gone_under_a_running_worker(tmp_path, how):
    """Worker A holds the file open; it is deleted (with its -wal and -shm),
    or another ledger file is moved over it; worker B then opens the path.
    Both refuse the tokens of the old file, and agree on the new ones."""
    path = tmp_path / "ledger.db"
    a = Worker(path)
    try:
        old = [a.mint() for _ in range(5)]
        assert [a.redeem(token) for token in old] == ["accepted"] * 5
        remove(path)
        if how == "replaced":
            # Another ledger's file (closed, so without -wal and -shm) in its place.
            other = SQLiteLedger(tmp_path / "other.db")
            other.count()  # made, with its table
            other.close()
            os.replace(tmp_path / "other.db", path)
        b = Worker(path)
        try:
            for token in old:
                assert (a.redeem(token), b.redeem(token)) == ("LedgerReset", "LedgerReset")
            for minter, first, second in ((b, a, b), (a, b, a)):
                token = minter.mint()
                assert (first.redeem(token), second.redeem(token)) == ("accepted", "AlreadyUsed")
        finally:
            b.stop()
    finally:
        a.stop()


def test_sqlite_corrupted_file(tmp_path):
    """A file found overwritten with garbage (here when the app opens it
    again) fails closed; moved away, it is replaced by a new file whose
    epoch refuses the old tokens."""
    path = tmp_path / "ledger.db"
    ledger = SQLiteLedger(path)
    su = single_use(ledger)
    tokens = mint(su, 20)
    assert outcomes(su, tokens) == {"accepted": 20}
    ledger.close()
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.write(os.urandom(size))
    for attempt in (lambda: su.redeem(tokens[0]), lambda: su.peek(tokens[1])):
        with pytest.raises(LedgerUnavailable, match=r"not a database|malformed"):
            attempt()
    # The recovery the docs give: move the file away.
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{path}{suffix}"):
            os.rename(f"{path}{suffix}", f"{path}{suffix}.corrupt")
    assert outcomes(su, tokens) == {"LedgerReset": 20}
    assert_new_tokens_work(su)


# ---- Redis Cluster -----------------------------------------------------------


def test_redis_cluster_needs_a_hash_tag(redis_cluster):
    """The script's keys (the epoch record and the entry) must share a slot:
    a cluster client with a prefix that has no hash tag is refused when the
    ledger is made. With one, the primary holding the slot flushed refuses
    the tokens redeemed before."""
    import redis.asyncio.cluster
    from redis.cluster import RedisCluster

    port = redis_cluster.nodes[0].port
    client = RedisCluster(host="127.0.0.1", port=port, socket_timeout=1, socket_connect_timeout=1)
    # max_connections: older redis-py (Debian's) defaults it to 2**31, which
    # its own deque refuses on a 32-bit interpreter.
    async_client = redis.asyncio.cluster.RedisCluster(host="127.0.0.1", port=port, max_connections=16)
    for prefix in ("ravezavod:ledger:", "ravezavod:{}:", "ledger}{x"):
        for clients in ({"client": client}, {"async_client": async_client}):
            with pytest.raises(ValueError, match="hash tag"):
                RedisLedger(**clients, prefix=prefix)
    ledger = RedisLedger(client, prefix="{ravezavod}:ledger:")
    su = single_use(ledger)
    tokens = mint(su, 20)
    assert outcomes(su, tokens) == {"accepted": 20}
    owner = client.get_node_from_key(ledger.prefix + "epoch")
    client.get_redis_connection(owner).flushall()
    assert outcomes(su, tokens) == {"LedgerReset": 20}
    assert_new_tokens_work(su)
    client.close()
