"""A real redis-server for the ledger tests, started and stopped by the tests.

Debian's redis-server (apt-get install redis-server) runs on 127.0.0.1 on a
free port, with a data directory of its own, and is ended by its PID
(local_redis.py, which bench/bench_single_use.py uses too). Where
redis-server or redis-py is missing the tests skip, except when CI or
RAVEZAVOD_REQUIRE_REDIS is set (make py-test sets the latter, after
installing both): then a missing part is a failure.

PostgreSQL likewise: Debian's server (apt-get install postgresql) in a
throwaway cluster (local_postgres.py), made once per test session (per
xdist worker) and stopped at its end; each test that asks for it gets it
with the ledger's table dropped. Where the server or psycopg is missing
the tests skip, except when RAVEZAVOD_REQUIRE_POSTGRES is set (make
py-test sets it, where postgresql is installed): then it is a failure.

tests/conftest.py registers the fixtures for every suite: a test asks for
redis_server, redis_factory, postgres_server or postgres_factory by name,
or for ledger: each kind of ledger in turn.
"""

import itertools
import os
import shutil

import pytest

from support import local_postgres, local_redis

REQUIRED = bool(os.environ.get("CI") or os.environ.get("RAVEZAVOD_REQUIRE_REDIS"))
# Not CI alone: the roots and wheel stages of CI that install no postgresql
# skip these tests.
REQUIRED_POSTGRES = bool(os.environ.get("RAVEZAVOD_REQUIRE_POSTGRES"))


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


def need_postgres():
    """psycopg and psycopg_pool, and initdb where Debian puts it."""
    reason = None
    try:
        import psycopg
        import psycopg_pool  # noqa: F401
    except ImportError:
        reason = 'no psycopg here (pip install "ravezavod[postgres]")'
    if reason is None and local_postgres.bin_dir() is None:
        reason = "no PostgreSQL server here (apt-get install postgresql)"
    if reason is not None:
        if REQUIRED_POSTGRES:
            pytest.fail(f"{reason} (RAVEZAVOD_REQUIRE_POSTGRES is set: PostgreSQL is required)", pytrace=False)
        pytest.skip(reason)
    return psycopg


def make_cluster(settings=None):
    """A started cluster of local_postgres, or the test failed with its log."""
    need_postgres()
    cluster = None
    try:
        cluster = local_postgres.Cluster(settings)
        return cluster.init().start()
    except local_postgres.PostgresError as e:
        if cluster is not None:
            cluster.destroy()
        pytest.fail(str(e), pytrace=False)


@pytest.fixture(scope="session")
def _shared_postgres():
    # fsync off: this cluster serves the ledgers' behaviour, not their
    # durability (postgres_factory's clusters keep the defaults).
    cluster = make_cluster({"fsync": "off", "max_connections": "200"})
    try:
        yield cluster
    finally:
        cluster.destroy()


@pytest.fixture
def postgres_server(_shared_postgres):
    """The shared cluster, its database "postgres" without the ledger's table."""
    with _shared_postgres.connect() as c:
        c.execute("DROP TABLE IF EXISTS ravezavod_ledger")
    return _shared_postgres


@pytest.fixture
def postgres_factory():
    """Clusters of this test alone, to stop, crash and pause:
    factory(settings={name: value}), initialised and started."""
    clusters = []

    def make(settings=None):
        cluster = make_cluster(settings)
        clusters.append(cluster)
        return cluster

    try:
        yield make
    finally:
        for cluster in clusters:
            cluster.destroy()


_django_aliases = itertools.count()


@pytest.fixture
def django_database(request, tmp_path):
    """factory(vendor): the alias of a new Django database ("sqlite": a file
    of this test; "postgresql": the shared cluster's database "postgres"),
    with the ledger's app migrated into it; closed afterwards."""
    pytest.importorskip("django")
    from django.core.management import call_command
    from django.db import connections

    aliases = []

    def make(vendor):
        alias = f"ledger{next(_django_aliases)}"
        if vendor == "sqlite":
            config = {"ENGINE": "django.db.backends.sqlite3", "NAME": str(tmp_path / f"{alias}.db")}
        else:
            server = request.getfixturevalue("postgres_server")
            with server.connect() as c:
                c.execute("DROP TABLE IF EXISTS ravezavod_django_ledger, django_migrations")
            config = {
                "ENGINE": "django.db.backends.postgresql",
                "NAME": "postgres",
                "USER": "postgres",
                "HOST": "127.0.0.1",
                "PORT": str(server.port),
            }
        connections.settings[alias] = connections.configure_settings({"default": {}, alias: config})[alias]
        aliases.append(alias)
        call_command("migrate", "ravezavod_ledger", database=alias, verbosity=0)
        return alias

    try:
        yield make
    finally:
        for alias in aliases:
            connections[alias].close()
            del connections[alias]
            del connections.settings[alias]


@pytest.fixture(params=["memory", "sqlite", "redis", "postgres", "django-sqlite", "django-postgresql"])
def ledger(request, tmp_path):
    """Each kind of ledger in turn: a MemoryLedger, a SQLiteLedger on a file
    of this test, a RedisLedger (with an async client too) on the shared
    server, a PostgresLedger (with an async pool) on the shared cluster, and
    Django's DatabaseLedger on a SQLite file and on the shared cluster."""
    from ravezavod_kit.single_use import MemoryLedger, PostgresLedger, RedisLedger, SQLiteLedger

    if request.param == "memory":
        yield MemoryLedger()
        return
    if request.param.startswith("django-"):
        if request.param == "django-postgresql":
            need_postgres()
        alias = request.getfixturevalue("django_database")(request.param.removeprefix("django-"))
        from ravezavod_kit.django import DatabaseLedger

        yield DatabaseLedger(alias)
        return
    if request.param == "sqlite":
        made = SQLiteLedger(tmp_path / "ledger.db")
    elif request.param == "postgres":
        server = request.getfixturevalue("postgres_server")
        made = PostgresLedger.from_url(server.url())
    else:
        server = request.getfixturevalue("redis_server")
        made = RedisLedger(server.client(), async_client=server.async_client())
    try:
        yield made
    finally:
        made.close()


def outcome(call):
    """What one redemption came to: "accepted", "used" (AlreadyUsed) or
    "reset" (LedgerReset); anything else is raised."""
    from ravezavod_kit import AlreadyUsed, LedgerReset

    try:
        call()
    except AlreadyUsed:
        return "used"
    except LedgerReset:
        return "reset"
    return "accepted"
