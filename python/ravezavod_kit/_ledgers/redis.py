"""RedisLedger: the entries as keys of a fleet's Redis, one script a
redemption.
"""

from __future__ import annotations

import hashlib
import math
import os
import secrets
import time
import warnings
from typing import TYPE_CHECKING, Any, cast

from .._errors import (
    LedgerUnavailable,
)

if TYPE_CHECKING:
    from redis import Redis
    from redis.asyncio import Redis as AsyncRedis
    from redis.asyncio.cluster import RedisCluster as AsyncRedisCluster
    from redis.cluster import RedisCluster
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
#
# A user's generation is a key of its own, never expiring ("generation"
# reads it as KEYS[2], "next" increments it; "contains" reads one as KEYS[3]
# with the entry), fenced by the same epoch.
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
elseif mode == 'add' or mode == 'next' then
  redis.call('HSET', KEYS[1], 'seen', evicted .. ' ' .. commands .. ' ' .. saved .. ' ' .. past)
end
if given ~= '' and given ~= live then
  return {'reset', live}
end
if mode == 'add' then
  return {'ok', live, redis.call('SET', KEYS[2], ARGV[4], 'NX', 'GET', 'PX', ARGV[5])}
elseif mode == 'contains' then
  if KEYS[3] then
    return {'ok', live, redis.call('EXISTS', KEYS[2]), redis.call('GET', KEYS[3]) or '0'}
  end
  return {'ok', live, redis.call('EXISTS', KEYS[2])}
elseif mode == 'generation' then
  return {'ok', live, redis.call('GET', KEYS[2]) or '0'}
elseif mode == 'next' then
  return {'ok', live, redis.call('INCR', KEYS[2])}
end
return {'ok', live}
"""
# A user's sessions: a hash (session in hex -> the sign-in time, " ", the
# record in hex) and a sorted set of the same sessions scored by their
# expiry, both expiring with the latest. Each note first drops a bounded
# batch of the expired ones; a session noted again keeps its sign-in time
# and the later expiry, unless it had expired. Not fenced by the epoch: the
# records say which epoch each session is of.
_SESSIONS_SCRIPT = r"""
local mode, now = ARGV[1], tonumber(ARGV[2])
if mode == 'list' then
  local live = redis.call('ZRANGE', KEYS[2], '(' .. ARGV[2], '+inf', 'BYSCORE', 'WITHSCORES')
  return {redis.call('HGETALL', KEYS[1]), live}
elseif mode == 'forget' then
  redis.call('ZREM', KEYS[2], ARGV[3])
  return redis.call('HDEL', KEYS[1], ARGV[3])
end
local gone = redis.call('ZRANGE', KEYS[2], '-inf', ARGV[2], 'BYSCORE', 'LIMIT', 0, 100)
if #gone > 0 then
  redis.call('HDEL', KEYS[1], unpack(gone))
  redis.call('ZREM', KEYS[2], unpack(gone))
end
local session, signed_in, expires = ARGV[3], ARGV[4], tonumber(ARGV[6])
local held = redis.call('HGET', KEYS[1], session)
local score = tonumber(redis.call('ZSCORE', KEYS[2], session))
if held and score and score > now then
  signed_in = string.match(held, '^(%d+) ') or signed_in
  expires = math.max(expires, score)
end
redis.call('HSET', KEYS[1], session, signed_in .. ' ' .. ARGV[5])
redis.call('ZADD', KEYS[2], expires, session)
local last = redis.call('ZRANGE', KEYS[2], -1, -1, 'WITHSCORES')[2]
redis.call('EXPIREAT', KEYS[1], last)
redis.call('EXPIREAT', KEYS[2], last)
return 1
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
        self._lists = None if client is None else cast(Any, client).register_script(_SESSIONS_SCRIPT)
        self._alists = None if async_client is None else cast(Any, async_client).register_script(_SESSIONS_SCRIPT)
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
        _check_pool_options(url, timeout, max_connections, "max_connections")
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

    def generation_key(self, user: bytes) -> str:
        """The Redis key of a user's generation."""
        return self.prefix + "generation:" + user.hex()

    def _generation_call(self, mode: str, keys: list[str], epoch: bytes | None) -> tuple[list[str], list[object]]:
        given = "" if epoch is None else epoch.hex()
        return [self.prefix + "epoch", *keys], [mode, secrets.token_hex(EPOCH_LEN), given]

    @staticmethod
    def _generation_of(value: object) -> int:
        try:
            generation = int(_text(value))
        except (TypeError, ValueError) as error:
            raise LedgerUnavailable(f"the Redis ledger holds the generation {value!r}") from error
        if not 0 <= generation < 2**63:
            raise LedgerUnavailable(f"the Redis ledger holds the generation {generation}")
        return generation

    def _run_generation(self, mode: str, keys: list[str], epoch: bytes | None) -> list[Any]:
        client = self._sync()
        keys, args = self._generation_call(mode, keys, epoch)
        try:
            if mode == "next" and self.replicas:
                reply, acknowledged = self._replicated_call(client, keys, args)
            else:
                reply = self._call_script(self._script, client, keys, args)
        except self._errors as error:
            raise self._unavailable(error) from error
        self._answer(reply)
        if mode == "next" and self.replicas:
            self._acknowledged(acknowledged)
        return list(reply)

    async def _arun_generation(self, mode: str, keys: list[str], epoch: bytes | None) -> list[Any]:
        keys, args = self._generation_call(mode, keys, epoch)
        target = cast(Any, self.async_client)
        try:
            if mode == "next" and self.replicas:
                reply, acknowledged = await self._areplicated_call(target, keys, args)
            else:
                reply = await self._call_script(self._ascript, target, keys, args)
        except self._errors as error:
            raise self._unavailable(error) from error
        self._answer(reply)
        if mode == "next" and self.replicas:
            self._acknowledged(acknowledged)
        return list(reply)

    @staticmethod
    def _call_script(script: Any, target: Any, keys: list[str], args: list[object]) -> Any:
        return script(keys=keys, args=args, client=target)

    def _replicated_call(self, client: Any, keys: list[str], args: list[object]) -> tuple[Any, Any]:
        from redis.exceptions import NoScriptError

        target = self._node(client, keys[1])
        for attempt in (0, 1):
            pipeline = target.pipeline(transaction=False)
            pipeline.evalsha(_SCRIPT_SHA, len(keys), *keys, *args)
            self._wait(pipeline)
            replies = self._replies(pipeline.execute(raise_on_error=False), NoScriptError, attempt)
            if replies is not None:
                return replies
            target.script_load(_SCRIPT)
        raise AssertionError("unreachable: the second attempt returns or raises")

    async def _areplicated_call(self, target: Any, keys: list[str], args: list[object]) -> tuple[Any, Any]:
        from redis.exceptions import NoScriptError

        for attempt in (0, 1):
            pipeline = target.pipeline(transaction=False)
            pipeline.evalsha(_SCRIPT_SHA, len(keys), *keys, *args)
            self._wait(pipeline)
            replies = self._replies(await pipeline.execute(raise_on_error=False), NoScriptError, attempt)
            if replies is not None:
                return replies
            await target.script_load(_SCRIPT)
        raise AssertionError("unreachable: the second attempt returns or raises")

    def generation(self, user: bytes, *, epoch: bytes | None = None) -> int:
        _check_entry(user)
        _check_epoch(epoch)
        return self._generation_of(self._run_generation("generation", [self.generation_key(user)], epoch)[2])

    def next_generation(self, user: bytes) -> int:
        _check_entry(user)
        return self._generation_of(self._run_generation("next", [self.generation_key(user)], None)[2])

    def contains_and_generation(self, entry: bytes, user: bytes, *, epoch: bytes | None = None) -> tuple[bool, int]:
        _check_entry(entry)
        _check_entry(user)
        _check_epoch(epoch)
        reply = self._run_generation("contains", [self.key(entry), self.generation_key(user)], epoch)
        return bool(reply[2]), self._generation_of(reply[3])

    async def ageneration(self, user: bytes, *, epoch: bytes | None = None) -> int:
        if self.async_client is None or not self._native_async():
            return await super().ageneration(user, epoch=epoch)
        _check_entry(user)
        _check_epoch(epoch)
        reply = await self._arun_generation("generation", [self.generation_key(user)], epoch)
        return self._generation_of(reply[2])

    async def anext_generation(self, user: bytes) -> int:
        if self.async_client is None or not self._native_async():
            return await super().anext_generation(user)
        _check_entry(user)
        return self._generation_of((await self._arun_generation("next", [self.generation_key(user)], None))[2])

    async def acontains_and_generation(
        self, entry: bytes, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        if self.async_client is None or not self._native_async():
            return await super().acontains_and_generation(entry, user, epoch=epoch)
        _check_entry(entry)
        _check_entry(user)
        _check_epoch(epoch)
        reply = await self._arun_generation("contains", [self.key(entry), self.generation_key(user)], epoch)
        return bool(reply[2]), self._generation_of(reply[3])

    def sessions_keys(self, user: bytes) -> list[str]:
        """The Redis keys of a user's sessions: the hash and the sorted set."""
        return [self.prefix + "sessions:" + user.hex(), self.prefix + "sessions-expiry:" + user.hex()]

    @staticmethod
    def _note_args(user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> list[object]:
        _check_noted(user, session, signed_in, record, expires_at)
        now = time.time()
        _ttl_ms(expires_at, now)
        return ["note", str(int(now)), session.hex(), str(signed_in), record.hex(), str(expires_at)]

    @staticmethod
    def _listed(reply: Any) -> list[NotedSession]:
        try:
            fields, scored = list(reply[0]), list(reply[1])
            expiry = {_text(scored[i]): int(float(_text(scored[i + 1]))) for i in range(0, len(scored), 2)}
            noted = []
            for i in range(0, len(fields), 2):
                name = _text(fields[i])
                if name not in expiry:
                    continue  # expired, not yet dropped
                signed_in, record = _text(fields[i + 1]).split(" ", 1)
                noted.append(NotedSession(bytes.fromhex(name), int(signed_in), bytes.fromhex(record), expiry[name]))
        except (TypeError, ValueError, IndexError) as error:
            raise LedgerUnavailable(f"the Redis ledger holds a session list it cannot read: {error}") from error
        return noted

    def _run_lists(self, user: bytes, args: list[object]) -> Any:
        client = self._sync()
        try:
            return cast(Any, self._lists)(keys=self.sessions_keys(user), args=args, client=client)
        except self._errors as error:
            raise self._unavailable(error) from error

    async def _arun_lists(self, user: bytes, args: list[object]) -> Any:
        try:
            return await cast(Any, self._alists)(keys=self.sessions_keys(user), args=args, client=self.async_client)
        except self._errors as error:
            raise self._unavailable(error) from error

    def note_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        self._run_lists(user, self._note_args(user, session, signed_in, record, expires_at))

    def sessions_of(self, user: bytes) -> list[NotedSession]:
        _check_entry(user)
        return self._listed(self._run_lists(user, ["list", str(int(time.time()))]))

    def forget_session(self, user: bytes, session: bytes) -> bool:
        _check_entry(user)
        _check_entry(session)
        return bool(self._run_lists(user, ["forget", "0", session.hex()]))

    async def anote_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        if not self._native_async():
            return await super().anote_session(user, session, signed_in, record, expires_at)
        await self._arun_lists(user, self._note_args(user, session, signed_in, record, expires_at))

    async def asessions_of(self, user: bytes) -> list[NotedSession]:
        if not self._native_async():
            return await super().asessions_of(user)
        _check_entry(user)
        return self._listed(await self._arun_lists(user, ["list", str(int(time.time()))]))

    async def aforget_session(self, user: bytes, session: bytes) -> bool:
        if not self._native_async():
            return await super().aforget_session(user, session)
        _check_entry(user)
        _check_entry(session)
        return bool(await self._arun_lists(user, ["forget", "0", session.hex()]))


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
