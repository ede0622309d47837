"""Replicated Redis for the ledger tests: a primary with a replica, the same
watched by a Sentinel, and a Cluster of three primaries with a replica each.

Every process is a real redis-server (or redis-sentinel) of Debian's on
127.0.0.1, on a free port, with a data directory of its own, ended by its
PID (ledger_fixtures.RedisServer). Replicas sync at once (a diskless sync
with no delay), so a pair is up in well under a second; the Cluster takes a
few seconds and is made once per session. A missing binary skips, or fails
under CI and RAVEZAVOD_REQUIRE_REDIS (ledger_fixtures.missing).

tests/conftest.py registers the fixtures for every suite: a test asks for
redis_cluster, replica_pair or sentinel_group by name.
"""

import os
import shutil
import signal
import subprocess
import time

import pytest

from support import local_redis
from support.ledger_fixtures import RedisServer, missing, need_redis

SYNC_TIMEOUT = 15.0
# Options of every replicated server: a replica syncs over the socket at
# once, rather than after redis-server's default five seconds.
REPLICATION = ["--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "0"]


def wait_until(what, predicate, timeout=SYNC_TIMEOUT, interval=0.02):
    """Polls predicate() until it is true; fails the test naming |what| after
    timeout (a callable |what| is asked then, for a log read at the end)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return
        except local_redis.RedisServerError:
            raise
        except Exception:  # not up yet: a refused connection, a node still joining
            pass
        if time.monotonic() > deadline:
            pytest.fail(f"{what() if callable(what) else what} within {timeout} s", pytrace=False)
        time.sleep(interval)


def info(server, section="replication"):
    c = server.redis.Redis(host="127.0.0.1", port=server.port, socket_timeout=1, socket_connect_timeout=1)
    try:
        return c.info(section)
    finally:
        c.close()


def pause(server):
    """SIGSTOPs a server: it holds its connections and answers nothing."""
    os.kill(server.proc.pid, signal.SIGSTOP)


def resume(server):
    if server.proc is not None and server.proc.poll() is None:
        os.kill(server.proc.pid, signal.SIGCONT)


class ReplicaPair:
    """A primary and one replica; kill, pause and promote them at will."""

    def __init__(self, data_dir):
        self.dir = data_dir
        self.servers = []

    def start(self):
        self.primary = RedisServer(self.dir / "primary", extra_args=REPLICATION)
        self.servers.append(self.primary)
        self.primary.start()
        self.replica = RedisServer(
            self.dir / "replica", extra_args=[*REPLICATION, "--replicaof", "127.0.0.1", str(self.primary.port)]
        )
        self.servers.append(self.replica)
        self.replica.start()
        wait_until("the replica did not sync", lambda: info(self.replica)["master_link_status"] == "up")
        return self

    def cut_off_replica(self):
        """The replica stops receiving: paused, its link closed by the primary
        (it cannot reconnect while paused). It keeps what it had."""
        pause(self.replica)
        c = self.primary.client()
        # The command itself: older redis-py (Debian's) knows the type only
        # by its former name, "slave", and refuses "replica".
        c.execute_command("CLIENT", "KILL", "TYPE", "replica")
        wait_until("the primary still counts its replica", lambda: info(self.primary)["connected_slaves"] == 0)

    def promote_replica(self):
        """The primary is gone for good: the replica, continued, becomes the
        primary (REPLICAOF NO ONE), as a failover does."""
        self.primary.kill()
        resume(self.replica)
        self.replica.client().execute_command("REPLICAOF", "NO", "ONE")
        wait_until("the replica was not promoted", lambda: info(self.replica)["role"] == "master")

    def stop(self):
        for server in self.servers:
            resume(server)
            server.close_clients()
            server.stop()


@pytest.fixture
def replica_pair(tmp_path):
    need_redis()
    pair = ReplicaPair(tmp_path)
    try:
        yield pair.start()
    finally:
        pair.stop()


class Sentinel:
    """One redis-sentinel watching |primary| under the name "ledger", quorum 1,
    quick to call it down (half a second)."""

    NAME = "ledger"

    def __init__(self, data_dir, primary):
        self.dir = data_dir
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = local_redis.free_port()
        config = self.dir / "sentinel.conf"
        config.write_text(
            f"port {self.port}\nbind 127.0.0.1\ndir {self.dir}\nlogfile {self.dir / 'sentinel.log'}\n"
            f"daemonize no\nsentinel monitor {self.NAME} 127.0.0.1 {primary.port} 1\n"
            f"sentinel down-after-milliseconds {self.NAME} 500\n"
            f"sentinel failover-timeout {self.NAME} 5000\n"
        )
        self.proc = subprocess.Popen(
            ["redis-sentinel", str(config)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

    def primary_port(self):
        import redis

        c = redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1, socket_connect_timeout=1)
        try:
            # The command itself: the reply's parsing differs between
            # redis-py's versions (Debian's is older).
            _host, port = c.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.NAME)
            return int(port)
        finally:
            c.close()

    def replicas_known(self):
        import redis

        c = redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1, socket_connect_timeout=1)
        try:
            replicas = c.sentinel_slaves(self.NAME)
            return [r for r in replicas if not r["is_disconnected"] and r.get("master-link-status") == "ok"]
        finally:
            c.close()

    def stop(self):
        if self.proc.poll() is None:
            local_redis.stop_process(self.proc)

    def log(self):
        path = self.dir / "sentinel.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else "(no log)"


@pytest.fixture
def sentinel_group(tmp_path):
    """(pair, sentinel): a ReplicaPair watched by a Sentinel that knows the replica."""
    need_redis()
    if shutil.which("redis-sentinel") is None:
        missing("no redis-sentinel on PATH (apt-get install redis-sentinel)")
    pair = ReplicaPair(tmp_path)
    sentinel = None
    try:
        pair.start()
        sentinel = Sentinel(tmp_path / "sentinel", pair.primary)
        wait_until("the Sentinel did not find the replica", lambda: sentinel.replicas_known())
        yield pair, sentinel
    finally:
        if sentinel is not None:
            sentinel.stop()
        pair.stop()


class Cluster:
    """Three primaries with a replica each, made by redis-cli --cluster create."""

    def __init__(self, data_dir):
        self.dir = data_dir
        self.nodes = []

    def start(self):
        data_dir = self.dir
        for i in range(6):
            node = RedisServer(
                data_dir / f"node-{i}",
                extra_args=[
                    *REPLICATION,
                    "--cluster-enabled",
                    "yes",
                    "--cluster-config-file",
                    str(data_dir / f"node-{i}" / "nodes.conf"),
                    "--cluster-node-timeout",
                    "5000",
                    # The bus on a free port of its own (by default it is the
                    # port plus 10000, which may be taken or past 65535).
                    "--cluster-port",
                    str(local_redis.free_port()),
                ],
            )
            self.nodes.append(node)
            node.start()
        created = subprocess.run(
            [
                "redis-cli",
                "--cluster",
                "create",
                *(f"127.0.0.1:{node.port}" for node in self.nodes),
                "--cluster-replicas",
                "1",
                "--cluster-yes",
            ],
            capture_output=True,
            text=True,
            timeout=60,
        )
        if created.returncode != 0:
            pytest.fail(f"redis-cli --cluster create: {created.stdout[-2000:]} {created.stderr[-2000:]}", pytrace=False)
        for node in self.nodes:
            wait_until(f"cluster node {node.port} is not ok", lambda n=node: self._ok(n))
        wait_until("the cluster's replicas did not sync", self._replicas_up)
        return self

    @staticmethod
    def _ok(node):
        c = node.redis.Redis(host="127.0.0.1", port=node.port, socket_timeout=1)
        try:
            return c.execute_command("CLUSTER INFO")["cluster_state"] == "ok"
        finally:
            c.close()

    def _replicas_up(self):
        roles = [info(node) for node in self.nodes]
        return sum(r["role"] == "slave" and r["master_link_status"] == "up" for r in roles) == 3

    def by_port(self, port):
        return next(node for node in self.nodes if node.port == int(port))

    def replica_of(self, primary):
        return next(
            node
            for node in self.nodes
            if info(node)["role"] == "slave" and int(info(node)["master_port"]) == primary.port
        )

    def stop(self):
        for node in self.nodes:
            resume(node)
            node.close_clients()
            node.stop()


@pytest.fixture(scope="session")
def redis_cluster(tmp_path_factory):
    need_redis()
    if shutil.which("redis-cli") is None:
        missing("no redis-cli on PATH (apt-get install redis-server)")
    cluster = Cluster(tmp_path_factory.mktemp("redis-cluster"))
    try:
        yield cluster.start()
    finally:
        cluster.stop()
