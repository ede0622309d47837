"""A redis-server of its own: Debian's (apt-get install redis-server) on
127.0.0.1, on a free port, with a data directory of its own, ended by its PID.

The ledger tests (through ledger_fixtures.py) and bench/bench_single_use.py
both start Redis this way. Nothing here needs pytest: a server that does not
come up raises RedisServerError, which the fixtures turn into a failure and
the benchmark into its exit message. redis-py must be installed.
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

START_TIMEOUT = 10.0


class RedisServerError(RuntimeError):
    """redis-server exited or did not answer PING in time; the message ends with its log."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """One redis-server; stop() and start() again keep its port and data
    directory. persistent: append-only file, fsync'd on every write;
    extra_args: more of redis-server's options (["--replicaof", ...]);
    env: the server's environment (LD_PRELOAD for a shifted clock), None
    for this process's."""

    def __init__(self, data_dir, persistent=False, extra_args=(), env=None):
        import redis

        self.redis = redis
        self.dir = pathlib.Path(data_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.persistent = persistent
        self.extra_args = list(extra_args)
        self.env = env
        self.proc = None
        self._clients = []

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self, persistent=None):
        """Starts the server and returns once it answers PING."""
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
            *self.extra_args,
        ]
        self.proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env
        )
        probe = self.redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1)
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while True:
                if self.proc.poll() is not None:
                    raise RedisServerError(f"redis-server exited {self.proc.returncode}: {self.log()}")
                try:
                    if probe.ping():
                        return self
                except self.redis.exceptions.RedisError:
                    pass
                if time.monotonic() > deadline:
                    self.stop()
                    raise RedisServerError(f"redis-server did not answer PING within {START_TIMEOUT} s: {self.log()}")
                time.sleep(0.05)
        finally:
            probe.close()

    def stop(self):
        """Ends the server by its PID (SIGTERM, then SIGKILL after 10 s)."""
        if self.proc is None or self.proc.poll() is not None:
            return
        stop_process(self.proc)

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


def stop_process(proc):
    """Ends a server process: SIGTERM, then SIGKILL after 10 s."""
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
