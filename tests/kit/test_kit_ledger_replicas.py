"""RedisLedger(replicas=N): a redemption is accepted once N replicas hold it.

Against real replicated redis-servers (tests/support/replication_fixtures.py): a primary
and a replica, the same under a Sentinel, and a Cluster of three primaries
with a replica each. A replica that stops acknowledging makes the ledger
fail closed; a failover to a replica that missed the last writes replays
them without the option (the window the docs state), and never replays a
redemption the option accepted.
"""

import asyncio
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import AlreadyUsed, LedgerUnavailable
from ravezavod_kit.single_use import RedisLedger, SingleUse

from support.replication_fixtures import pause, resume, wait_until

# What the servers do to a ledger: run under the oldest and newest interpreters
# alone (the servers' behaviour is the same under every one).
pytestmark = pytest.mark.servers

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
PURPOSE = "reset-password"
# Long enough that a healthy replica on a loaded machine always answers in
# time, short enough that one that does not costs little; below the clients'
# socket timeout, as RedisLedger requires.
REPLICA_TIMEOUT = 1.0
SOCKET_TIMEOUT = 3


def single_use(ledger):
    return SingleUse(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger, purpose=PURPOSE)


def waiting_ledger(primary):
    """A ledger on |primary| that waits for one replica, with sync and async clients."""
    return RedisLedger(
        primary.client(socket_timeout=SOCKET_TIMEOUT),
        async_client=primary.async_client(socket_timeout=SOCKET_TIMEOUT),
        replicas=1,
        replica_timeout=REPLICA_TIMEOUT,
    )


def outcome(call):
    try:
        return call()
    except (AlreadyUsed, LedgerUnavailable) as error:
        return type(error)


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_replica_that_stops_acknowledging_fails_closed(replica_pair, form):
    primary = replica_pair.primary
    ledger = waiting_ledger(primary)
    su = single_use(ledger)
    before, during, after = (su.mint(b"user=%d" % i, expires_in=60) for i in range(3))

    async def aredeem(token):
        try:
            return await su.aredeem(token)
        finally:
            await ledger.async_client.aclose()

    def redeem(token):
        return su.redeem(token) if form == "sync" else asyncio.run(aredeem(token))

    assert redeem(before) == b"user=0"
    pause(replica_pair.replica)
    try:
        started = time.monotonic()
        with pytest.raises(LedgerUnavailable, match="0 of the 1 replicas") as caught:
            redeem(during)
        assert time.monotonic() - started < REPLICA_TIMEOUT + 1.5
        assert caught.value.__cause__ is not None
        # The write reached the primary: the token reads as used (it fails
        # closed; the user asks for a new link).
        with pytest.raises(AlreadyUsed):
            su.peek(during)
    finally:
        resume(replica_pair.replica)
    assert redeem(after) == b"user=2"


@pytest.mark.parametrize("replicas", [0, 1], ids=["without-wait", "with-wait"])
def test_a_failover_to_a_lagging_replica(replica_pair, replicas):
    """Token A is redeemed while the replica follows; token B after it was
    cut off. The primary dies and the replica takes over. A stays used
    either way. Without the option B was accepted, and opens once more on
    the new primary: the replay window. With it, B's redemption failed
    closed (WAIT counted no replica), so B is accepted once in all."""
    primary, replica = replica_pair.primary, replica_pair.replica
    su = single_use(
        RedisLedger(primary.client(socket_timeout=SOCKET_TIMEOUT), replicas=replicas, replica_timeout=REPLICA_TIMEOUT)
    )
    a, b = su.mint(b"a", expires_in=60), su.mint(b"b", expires_in=60)

    assert su.redeem(a) == b"a"
    key_a = su.ledger.key(su._open(a)[1])
    wait_until("the replica never got A", lambda: replica.client().exists(key_a))
    replica_pair.cut_off_replica()
    first = outcome(lambda: su.redeem(b))
    replica_pair.promote_replica()

    after = single_use(RedisLedger(replica.client(socket_timeout=SOCKET_TIMEOUT)))
    assert outcome(lambda: after.redeem(a)) is AlreadyUsed
    second = outcome(lambda: after.redeem(b))
    if replicas:
        assert (first, second) == (LedgerUnavailable, b"b")
    else:
        assert (first, second) == (b"b", b"b"), "B was expected to open twice: the documented window"


def test_through_sentinel_a_redemption_outlives_the_failover(sentinel_group):
    """Through redis-py's Sentinel client: a redemption acknowledged by the
    replica stays used after Sentinel promotes it; the new primary has no
    replica, so a redemption there fails closed."""
    from redis.sentinel import Sentinel

    pair, sentinel = sentinel_group
    watcher = Sentinel([("127.0.0.1", sentinel.port)], socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=1)
    client = watcher.master_for(sentinel.NAME, socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=1)
    su = single_use(RedisLedger(client, replicas=1, replica_timeout=REPLICA_TIMEOUT))
    a, b = su.mint(b"a", expires_in=60), su.mint(b"b", expires_in=60)
    assert su.redeem(a) == b"a"

    pair.primary.kill()
    wait_until(
        lambda: f"Sentinel did not promote the replica: {sentinel.log()}",
        lambda: sentinel.primary_port() == pair.replica.port,
        timeout=30,
    )
    # The client finds the new primary through Sentinel on its next call.
    wait_until("the client never reached the new primary", lambda: outcome(lambda: su.peek(a)) is AlreadyUsed)
    assert outcome(lambda: su.redeem(a)) is AlreadyUsed
    assert outcome(lambda: su.redeem(b)) is LedgerUnavailable
    client.close()


def test_in_a_cluster_the_wait_is_on_the_writing_connection(redis_cluster):
    """Through redis.cluster.RedisCluster, with a hash tag keeping a ledger's
    keys on one slot. WAIT counts the replicas that hold the last write of
    the connection it is sent on: with the key's replica paused it counts
    none and the redemption fails closed. (Sent on another connection of the
    pool, whose last write, "before", had reached the replica, it would
    count the paused replica.)"""
    from redis.cluster import RedisCluster

    first = redis_cluster.nodes[0]
    client = RedisCluster(host="127.0.0.1", port=first.port, socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=1)
    ledger = RedisLedger(client, prefix="ravezavod:{ledger}:", replicas=1, replica_timeout=REPLICA_TIMEOUT)
    su = single_use(ledger)
    before, during = su.mint(b"before", expires_in=60), su.mint(b"during", expires_in=60)
    assert su.redeem(before) == b"before"
    assert outcome(lambda: su.redeem(before)) is AlreadyUsed

    owner = client.get_node_from_key(ledger.key(su._open(during)[1]))
    replica = redis_cluster.replica_of(redis_cluster.by_port(owner.port))
    pause(replica)
    try:
        assert outcome(lambda: su.redeem(during)) is LedgerUnavailable
    finally:
        resume(replica)
    assert outcome(lambda: su.redeem(during)) is AlreadyUsed
    fresh = su.mint(b"fresh", expires_in=60)
    assert su.redeem(fresh) == b"fresh"
    client.close()


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_waited_redemption_sends_the_script_and_its_wait_alone(replica_pair, form):
    """With replicas=1 a redemption is the script and its WAIT in one
    pipeline, and nothing before it: no SCRIPT EXISTS (which redis-py's
    script objects send ahead of every pipeline). A server that lost its
    scripts (SCRIPT FLUSH, a restart) has the script loaded once more, and
    each token is still accepted exactly once."""
    primary = replica_pair.primary
    ledger = waiting_ledger(primary)
    su = single_use(ledger)
    tokens = [su.mint(b"user=%d" % i, expires_in=60) for i in range(20)]
    admin = primary.client()
    admin.script_flush()
    admin.config_resetstat()

    async def aoutcome(token):
        try:
            return await su.aredeem(token)
        except (AlreadyUsed, LedgerUnavailable) as error:
            return type(error)

    async def aredeem_all():
        try:
            return [await aoutcome(token) for token in [*tokens, tokens[0]]]
        finally:
            await ledger.async_client.aclose()

    if form == "sync":
        outcomes = [outcome(lambda t=token: su.redeem(t)) for token in [*tokens, tokens[0]]]
    else:
        outcomes = asyncio.run(aredeem_all())
    assert outcomes == [b"user=%d" % i for i in range(20)] + [AlreadyUsed]
    stats = admin.info("commandstats")
    assert "cmdstat_script|exists" not in stats, stats["cmdstat_script|exists"]
    assert stats["cmdstat_script|load"]["calls"] == 1
    assert stats["cmdstat_wait"]["calls"] >= 21
