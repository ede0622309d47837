"""A real redis-server for the ledger tests, started and stopped by the tests.

Debian's redis-server (apt-get install redis-server) runs on 127.0.0.1 on a
free port, with a data directory of its own, and is ended by its PID
(local_redis.py, which bench/bench_single_use.py uses too). Where
redis-server or redis-py is missing the tests skip, except when CI or
RAVEZAVOD_REQUIRE_REDIS is set (make py-test sets the latter, after
installing both): then a missing part is a failure.

tests/conftest.py registers the fixtures for every suite: a test asks for
redis_server or redis_factory by name, or for ledger: each kind of ledger
in turn.
"""

import os
import shutil

import pytest

from support import local_redis

REQUIRED = bool(os.environ.get("CI") or os.environ.get("RAVEZAVOD_REQUIRE_REDIS"))


def missing(reason):
    if REQUIRED:
        pytest.fail(f"{reason} (CI or RAVEZAVOD_REQUIRE_REDIS is set: Redis is required)", pytrace=False)
    pytest.skip(reason)


def need_redis():
    """The redis module; the server binary must be on PATH too."""
    try:
        import redis
        import redis.asyncio
    except ImportError:
        missing('no redis-py here (pip install "ravezavod[redis]")')
    if shutil.which("redis-server") is None:
        missing("no redis-server on PATH (apt-get install redis-server)")
    return redis


class RedisServer(local_redis.RedisServer):
    """local_redis.RedisServer, with a missing part skipped (or failed, see
    above) and a server that does not start failing the test."""

    def __init__(self, data_dir, persistent=False, extra_args=(), env=None):
        need_redis()
        super().__init__(data_dir, persistent, extra_args, env)

    def start(self, persistent=None):
        try:
            return super().start(persistent)
        except local_redis.RedisServerError as e:
            pytest.fail(str(e), pytrace=False)


@pytest.fixture(scope="session")
def _shared_redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis-shared")).start()
    try:
        yield server
    finally:
        server.close_clients()
        server.stop()


@pytest.fixture
def redis_server(_shared_redis):
    """A running server, emptied for each test (do not stop it: see redis_factory)."""
    c = _shared_redis.client()
    c.flushall()
    c.close()
    yield _shared_redis
    _shared_redis.close_clients()


@pytest.fixture
def redis_factory(tmp_path):
    """Servers of this test alone, to stop, kill and restart:
    factory(persistent=..., extra_args=[redis-server options], env=...)."""
    servers = []

    def make(persistent=False, extra_args=(), env=None):
        server = RedisServer(tmp_path / f"redis-{len(servers)}", persistent, extra_args, env)
        servers.append(server)
        return server.start()

    try:
        yield make
    finally:
        for server in servers:
            server.close_clients()
            server.stop()


@pytest.fixture(params=["memory", "sqlite", "redis"])
def ledger(request, tmp_path):
    """Each kind of ledger in turn: a MemoryLedger, a SQLiteLedger on a file
    of this test, and a RedisLedger (with an async client too) on the
    shared server."""
    from ravezavod_kit.single_use import MemoryLedger, RedisLedger, SQLiteLedger

    if request.param == "memory":
        yield MemoryLedger()
        return
    if request.param == "sqlite":
        made = SQLiteLedger(tmp_path / "ledger.db")
    else:
        server = request.getfixturevalue("redis_server")
        made = RedisLedger(server.client(), async_client=server.async_client())
    try:
        yield made
    finally:
        made.close()
