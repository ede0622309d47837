"""The ledgers refuse what they cannot hold, and fail closed fast.

What a caller gets wrong is refused where it is made (a URL where a client
belongs, an async client where a sync one belongs, an expiry past what any
ledger holds, a purpose that is not text), and a Redis that stops answering
(a SIGSTOPped redis-server, started by the tests) is LedgerUnavailable
within seconds, for one request and for a burst of them.
"""

import asyncio
import datetime
import os
import signal
import threading
import time
import warnings

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import LedgerUnavailable, TokenError
from ravezavod_kit._sessions.sealer import SessionSealer
from ravezavod_kit.single_use import MemoryLedger, RedisLedger, SingleUse, _seal, entry_for

from support.ledger_fixtures import need_redis

# What the servers do to a ledger: run under the oldest and newest interpreters
# alone (the servers' behaviour is the same under every one).
pytestmark = pytest.mark.servers

KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0
PURPOSE = "reset-password"
# The last second of year 9999: the latest expiry a single-use token may have.
MAX_EXPIRES_AT = int(datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=datetime.UTC).timestamp())
# A redeem against a server that answers nothing: the default timeouts keep
# it to about two seconds (a one-second read, one retry); this bound only
# tells that from blocking for as long as the server stays paused.
PAUSED_BOUND = 5.0
PAUSE = 12.0


def ring():
    return Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY)


# ---- what a ledger cannot hold ------------------------------------------------


def test_the_latest_expiry_a_ledger_holds_redeems_once(ledger):
    """The last second of year 9999, leeway included, is accepted by every
    ledger, and the token it ends opens once. mint() takes a lifetime no
    longer than the Unix time now, so the token is sealed as mint() seals
    it, with the expiry given as a time."""
    su = SingleUse(ring(), ledger, purpose=PURPOSE)
    token = ring().encrypt(_seal(b"user=42", ledger.epoch()), MAX_EXPIRES_AT - su.leeway, PURPOSE)
    assert su.redeem(token) == b"user=42"
    with pytest.raises(TokenError):
        su.redeem(token)


@pytest.mark.parametrize(
    "expires_in",
    [MAX_EXPIRES_AT, 1e12, 2.0**64, 2**64, 1e300],
    ids=["past-9999", "1e12", "2.0**64", "2**64", "1e300"],
)
def test_mint_refuses_an_expiry_no_ledger_holds(expires_in):
    su = SingleUse(ring(), MemoryLedger(), purpose=PURPOSE)
    with pytest.raises(ValueError, match="9999"):
        su.mint(b"user=42", expires_in=expires_in)


@pytest.mark.parametrize("expires_at", [MAX_EXPIRES_AT + 1, 2**63, 2**64 - 1])
def test_an_authentic_token_past_the_ledgers_range_is_refused_not_unavailable(ledger, expires_at):
    """A token of the purpose minted by the ring itself, with an expiry no
    ledger holds, is refused as a TokenError, never accepted and never
    LedgerUnavailable on every try."""
    su = SingleUse(ring(), ledger, purpose=PURPOSE)
    token = ring().encrypt(b"user=42", expires_at, PURPOSE)
    for _ in range(2):
        with pytest.raises(TokenError, match="expiry"):
            su.redeem(token)


@pytest.mark.parametrize("expires_at", [MAX_EXPIRES_AT + 1, 2**63, 2**64])
def test_ledger_add_refuses_an_expiry_past_its_range(ledger, expires_at):
    entry = entry_for("token", PURPOSE, b"n" * 24)
    with pytest.raises(ValueError, match="expires_at"):
        ledger.add(entry, expires_at)
    assert not ledger.contains(entry)


@pytest.mark.parametrize(
    "make",
    [
        lambda purpose: SingleUse(ring(), MemoryLedger(), purpose=purpose),
        lambda purpose: SessionSealer(ring(), purpose),
    ],
    ids=["SingleUse", "sessions"],
)
@pytest.mark.parametrize("purpose", ["reset\ud800", "\udfff"])
def test_a_purpose_with_a_lone_surrogate_is_refused_at_construction(make, purpose):
    with pytest.raises(ValueError, match="surrogate"):
        make(purpose)


# ---- what a RedisLedger is given ----------------------------------------------


def test_a_url_where_a_client_belongs_names_from_url():
    need_redis()
    for kwargs in ({"client": "redis://127.0.0.1:6379/0"}, {"async_client": "redis://127.0.0.1:6379/0"}):
        with pytest.raises(TypeError, match="from_url"):
            RedisLedger(**kwargs)
    with pytest.raises(TypeError, match="from_url"):
        RedisLedger("redis://127.0.0.1:6379/0")


def _bad_options():
    import redis
    import redis.asyncio.cluster

    plain = {"client": redis.Redis(socket_timeout=1)}
    return [
        ({**plain, "replicas": -1}, "replicas"),
        ({**plain, "replicas": True}, "replicas"),
        ({**plain, "replicas": 1, "replica_timeout": 0}, "replica_timeout"),
        ({**plain, "replicas": 1, "replica_timeout": float("nan")}, "replica_timeout"),
        # WAIT would outlast the read: every redemption a timeout.
        ({"client": redis.Redis(socket_timeout=0.5), "replicas": 1, "replica_timeout": 0.5}, "socket_timeout"),
        (
            {
                "async_client": redis.asyncio.cluster.RedisCluster(host="127.0.0.1", port=7000, max_connections=16),
                "prefix": "{ledger}:",
                "replicas": 1,
            },
            "sync",
        ),
    ]


def test_replica_options_that_cannot_work_are_refused_at_construction():
    need_redis()
    for options, named in _bad_options():
        with pytest.raises(ValueError, match=named):
            RedisLedger(**options)
    for options in ({"timeout": 0}, {"timeout": -1.0}, {"max_connections": 0}, {"replicas": -1}):
        with pytest.raises(ValueError):
            RedisLedger.from_url("redis://127.0.0.1:6379/0", **options)


def test_a_client_of_the_other_kind_is_refused(redis_server):
    """An async client given as the sync one would hand back coroutines (a
    redemption read as AlreadyUsed, never awaited): refused at construction,
    as is a sync client given as the async one."""
    with pytest.raises(TypeError, match="async_client"):
        RedisLedger(redis_server.async_client())
    with pytest.raises(TypeError, match="async_client"):
        RedisLedger(async_client=redis_server.client())


# ---- a server that stops answering --------------------------------------------


@pytest.fixture
def paused(redis_factory):
    """A server, and pause(): SIGSTOP it for PAUSE seconds at most (it is
    continued at the end of the test in any case)."""
    server = redis_factory()
    state = {"stopped": False}
    timers = []

    def resume():
        if state["stopped"]:
            os.kill(server.proc.pid, signal.SIGCONT)
            state["stopped"] = False

    def pause():
        os.kill(server.proc.pid, signal.SIGSTOP)
        state["stopped"] = True
        timer = threading.Timer(PAUSE, resume)
        timer.daemon = True
        timer.start()
        timers.append(timer)

    server.pause = pause
    try:
        yield server
    finally:
        for timer in timers:
            timer.cancel()
        resume()


def timed(call):
    started = time.monotonic()
    try:
        return call(), time.monotonic() - started
    except BaseException as error:
        return error, time.monotonic() - started


def own_clients(server):
    """A ledger on clients of one's own, made as docs/single-use.md shows
    them: one-second timeouts and a single retry without backoff."""
    import redis
    import redis.asyncio
    from redis.asyncio.retry import Retry as AsyncRetry
    from redis.backoff import NoBackoff
    from redis.retry import Retry

    options = {"host": "127.0.0.1", "port": server.port, "socket_timeout": 1, "socket_connect_timeout": 1}
    return RedisLedger(
        redis.Redis(**options, retry=Retry(NoBackoff(), 1)),
        async_client=redis.asyncio.Redis(**options, retry=AsyncRetry(NoBackoff(), 1)),
    )


@pytest.mark.parametrize(
    "make", [lambda server: RedisLedger.from_url(server.url), own_clients], ids=["from_url", "own"]
)
@pytest.mark.parametrize("form", ["sync", "async"])
def test_from_url_fails_closed_fast_on_a_paused_server(paused, form, make):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # neither can hold a call long enough to be warned of
        ledger = make(paused)
    su = SingleUse(ring(), ledger, purpose=PURPOSE)
    warm, cold = su.mint(b"warm", expires_in=60), su.mint(b"user=42", expires_in=60)

    async def aredeem_both():
        assert await su.aredeem(warm) == b"warm"  # a connection in the pool
        paused.pause()
        return await su.aredeem(cold)

    if form == "sync":
        assert su.redeem(warm) == b"warm"
        paused.pause()
        outcome, elapsed = timed(lambda: su.redeem(cold))
    else:
        outcome, elapsed = timed(lambda: asyncio.run(aredeem_both()))
    assert isinstance(outcome, LedgerUnavailable), outcome
    assert outcome.__cause__ is not None
    assert elapsed < PAUSED_BOUND, f"redeem took {elapsed:.1f} s against a paused server"
    print(f"{form}: LedgerUnavailable after {elapsed:.2f} s")


def retrying(kind, socket_timeout, retries, cap=0.0, **timeouts):
    """A client of |kind| with a redis-py retry of its own: |retries| more
    tries, exponential backoff (from 10 ms) capped at |cap| seconds."""
    import redis
    import redis.asyncio
    from redis.asyncio.retry import Retry as AsyncRetry
    from redis.backoff import ExponentialBackoff
    from redis.retry import Retry

    backoff = ExponentialBackoff(cap=cap, base=0.01)
    if kind == "client":
        return redis.Redis(port=1, socket_timeout=socket_timeout, retry=Retry(backoff, retries), **timeouts)
    return redis.asyncio.Redis(port=1, socket_timeout=socket_timeout, retry=AsyncRetry(backoff, retries), **timeouts)


@pytest.mark.parametrize(
    ("options", "named"),
    [
        # redis-py 8's own retry behind the one-second timeouts of a hand-made
        # client: 11 tries of 1 + 1 s, and backoffs of min(1, 0.01 * 2**n)
        # for n = 1..10, 5.26 s in all.
        ({"socket_timeout": 1, "socket_connect_timeout": 1, "retries": 10, "cap": 1.0}, "up to 27.3 s"),
        ({"socket_timeout": 3, "socket_connect_timeout": 3, "retries": 0}, "up to 6.0 s"),
        ({"socket_timeout": None, "retries": 0}, "forever"),
        # Within the bound: no warning.
        ({"socket_timeout": 1, "socket_connect_timeout": 1, "retries": 1}, None),
        ({"socket_timeout": 2.5, "socket_connect_timeout": 2.5, "retries": 0}, None),
    ],
    ids=["ten-retries", "three-second-timeouts", "no-timeout", "one-retry", "bounded"],
)
@pytest.mark.parametrize("kind", ["client", "async_client"])
def test_a_client_that_can_hold_a_call_past_five_seconds_is_warned_of(kind, options, named):
    """Made with a client whose timeouts and retries can hold one call
    more than 5 s on a server that stops answering, the ledger warns once,
    naming the worst case; from_url's clients and bounded ones pass quietly."""
    need_redis()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        RedisLedger(**{kind: retrying(kind, **options)})
        RedisLedger.from_url("redis://127.0.0.1:1/0")
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    if named is None:
        assert said == []
    else:
        assert len(said) == 1, said
        assert named in said[0] and "retry" in said[0], said[0]


def test_a_ledger_of_two_slow_clients_warns_once_of_the_slower():
    need_redis()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        RedisLedger(
            retrying("client", socket_timeout=3, retries=0, socket_connect_timeout=3),
            async_client=retrying("async_client", socket_timeout=4, retries=0, socket_connect_timeout=4),
        )
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(said) == 1 and "up to 8.0 s" in said[0], said


def burst(su, tokens, form):
    """Redeems every token at once (threads, or tasks of one loop); returns
    the outcome of each: the data, or the exception."""
    if form == "async":

        async def all_at_once():
            outcomes = await asyncio.gather(*(su.aredeem(t) for t in tokens), return_exceptions=True)
            await su.ledger.async_client.aclose()
            return outcomes

        return asyncio.run(all_at_once())
    outcomes = [None] * len(tokens)
    start = threading.Barrier(len(tokens))

    def one(i):
        start.wait()
        try:
            outcomes[i] = su.redeem(tokens[i])
        except Exception as error:
            outcomes[i] = error

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(tokens))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def tally(outcomes):
    counts = {}
    for outcome in outcomes:
        name = "accepted" if isinstance(outcome, bytes) else type(outcome).__name__
        counts[name] = counts.get(name, 0) + 1
    return counts


@pytest.mark.parametrize(("form", "size"), [("sync", 150), ("async", 300)])
def test_a_burst_through_from_url_waits_for_the_pool(paused, form, size):
    """More concurrent redemptions than the pool holds: against a server
    that answers, every one is accepted (they wait their turn for a
    connection); against a paused one, every one is LedgerUnavailable
    within the bound, and nothing else is raised."""
    su = SingleUse(ring(), RedisLedger.from_url(paused.url), purpose=PURPOSE)
    tokens = [su.mint(b"user=%d" % i, expires_in=60) for i in range(size)]
    outcomes = burst(su, tokens, form)
    assert tally(outcomes) == {"accepted": size}, tally(outcomes)
    assert outcomes == [b"user=%d" % i for i in range(size)]

    su = SingleUse(ring(), RedisLedger.from_url(paused.url), purpose=PURPOSE)
    tokens = [su.mint(b"user=%d" % i, expires_in=60) for i in range(size)]
    paused.pause()
    outcomes, elapsed = timed(lambda: burst(su, tokens, form))
    assert tally(outcomes) == {"LedgerUnavailable": size}, tally(outcomes)
    assert elapsed < PAUSED_BOUND, f"the burst took {elapsed:.1f} s against a paused server"
    print(f"{form} burst of {size}: all LedgerUnavailable within {elapsed:.2f} s")
