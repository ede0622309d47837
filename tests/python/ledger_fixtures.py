"""A real redis-server for the ledger tests, started and stopped by the tests.

Debian's redis-server (apt-get install redis-server) runs on 127.0.0.1 on a
free port, with a data directory of its own, and is ended by its PID. Where
redis-server or redis-py is missing the tests skip, except when CI or
RAVEZAVOD_REQUIRE_REDIS is set (make py-test sets the latter, after
installing both): then a missing part is a failure.

Import the fixtures into a test module: `from ledger_fixtures import redis_server`.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

REQUIRED = bool(os.environ.get("CI") or os.environ.get("RAVEZAVOD_REQUIRE_REDIS"))
START_TIMEOUT = 10.0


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """One redis-server; stop() and start() again keep its port and data
    directory. persistent: append-only file, fsync'd on every write."""

    def __init__(self, data_dir, persistent=False):
        self.redis = need_redis()
        self.dir = data_dir
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.persistent = persistent
        self.proc = None
        self._clients = []

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self, persistent=None):
        if persistent is not None:
            self.persistent = persistent
        aof = ["--appendonly", "yes", "--appendfsync", "always"] if self.persistent else ["--appendonly", "no"]
        command = [
            "redis-server",
            "--port",
            str(self.port),
            "--bind",
            "127.0.0.1",
            "--dir",
            str(self.dir),
            "--save",
            "",
            *aof,
            "--daemonize",
            "no",
            "--maxmemory-policy",
            "noeviction",
            "--logfile",
            str(self.dir / "redis.log"),
        ]
        self.proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        probe = self.redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1)
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while True:
                if self.proc.poll() is not None:
                    pytest.fail(f"redis-server exited {self.proc.returncode}: {self.log()}", pytrace=False)
                try:
                    if probe.ping():
                        return self
                except self.redis.exceptions.RedisError:
                    pass
                if time.monotonic() > deadline:
                    self.stop()
                    pytest.fail(
                        f"redis-server did not answer PING within {START_TIMEOUT} s: {self.log()}", pytrace=False
                    )
                time.sleep(0.05)
        finally:
            probe.close()

    def stop(self):
        """Ends the server by its PID (SIGTERM, then SIGKILL after 10 s)."""
        if self.proc is None or self.proc.poll() is not None:
            return
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def kill(self):
        """Ends the server at once, as a crash would (SIGKILL)."""
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def log(self):
        path = self.dir / "redis.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else "(no log)"

    def client(self, **options):
        """A redis.Redis; it retries as redis-py does by default, with shorter waits."""
        from redis.backoff import ExponentialWithJitterBackoff
        from redis.retry import Retry

        options.setdefault("socket_timeout", 2)
        options.setdefault("socket_connect_timeout", 2)
        options.setdefault("retry", Retry(ExponentialWithJitterBackoff(base=0.01, cap=0.05), 3))
        c = self.redis.Redis(host="127.0.0.1", port=self.port, **options)
        self._clients.append(c)
        return c

    def async_client(self, **options):
        import redis.asyncio
        from redis.asyncio.retry import Retry
        from redis.backoff import ExponentialWithJitterBackoff

        options.setdefault("socket_timeout", 2)
        options.setdefault("socket_connect_timeout", 2)
        options.setdefault("retry", Retry(ExponentialWithJitterBackoff(base=0.01, cap=0.05), 3))
        return redis.asyncio.Redis(host="127.0.0.1", port=self.port, **options)

    def close_clients(self):
        for c in self._clients:
            c.close()
        self._clients.clear()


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
    """Servers of this test alone, to stop, kill and restart: factory(persistent=...)."""
    servers = []

    def make(persistent=False):
        server = RedisServer(tmp_path / f"redis-{len(servers)}", persistent=persistent)
        servers.append(server)
        return server.start()

    try:
        yield make
    finally:
        for server in servers:
            server.close_clients()
            server.stop()
