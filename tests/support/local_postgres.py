"""A PostgreSQL cluster of its own: Debian's server (apt-get install
postgresql) in a temporary directory, on 127.0.0.1 and a free port, made
with initdb and run with pg_ctl, and stopped afterwards.

The server refuses to run as root: as root, the cluster belongs to the
postgres user that Debian's package makes, and initdb, pg_ctl and
pg_basebackup run as that user (runuser); as anyone else, as oneself. The
ledger tests (through ledger_fixtures.py) and bench/bench_single_use.py
both start PostgreSQL this way. A cluster that does not come up raises
PostgresError, which the fixtures turn into a failure. psycopg 3 must be
installed for connect().
"""

import atexit
import glob
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile

START_TIMEOUT = 20
# The data directory of this process's first initdb, which later clusters copy.
_template = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresError(RuntimeError):
    """initdb or pg_ctl failed; the message ends with the server's log."""


def bin_dir():
    """The newest installed version's bin folder, or None (they are not on PATH)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


def _owner():
    """(uid, gid, prefix of the commands) the cluster runs as."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid(), []
    user = pwd.getpwnam("postgres")
    return user.pw_uid, user.pw_gid, ["runuser", "-u", "postgres", "--"]


class Cluster:
    """One cluster: init() once, then start(), stop(), crash(), pause() and
    resume() as a test needs. settings: server settings (name: value) put
    in its postgresql.conf."""

    def __init__(self, settings=None, parent=None):
        self.bin = bin_dir()
        if self.bin is None:
            raise PostgresError("no initdb (apt-get install postgresql)")
        self.uid, self.gid, self.prefix = _owner()
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="ravezavod-pg-", dir=parent))
        os.chown(self.root, self.uid, self.gid)
        self.data = self.root / "data"
        self.port = free_port()
        self.settings = dict(settings or {})

    @property
    def log_path(self):
        return self.root / "server.log"

    def url(self, dbname="postgres"):
        return f"postgresql://postgres@127.0.0.1:{self.port}/{dbname}"

    def run(self, *command, check=True):
        done = subprocess.run(
            [*self.prefix, *command],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
            cwd=self.root,
        )
        if check and done.returncode != 0:
            raise PostgresError(f"{command[0]} exited {done.returncode}: {done.stderr[-2000:]}\n{self.log()}")
        return done

    def tool(self, name):
        return os.path.join(self.bin, name)

    def init(self):
        """initdb, once a process: later clusters copy that first one's
        data directory, made before any setting was added (a second of
        initdb each, otherwise)."""
        global _template
        if _template is None:
            first = Cluster()
            first.run(
                first.tool("initdb"), "-D", str(first.data), "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8"
            )
            _template = first.data
            atexit.register(shutil.rmtree, first.root, True)
        shutil.copytree(_template, self.data, symlinks=True)
        for folder, _, files in os.walk(self.data):
            os.chown(folder, self.uid, self.gid)
            for name in files:
                os.chown(os.path.join(folder, name), self.uid, self.gid)
        os.chmod(self.data, 0o700)
        self.configure(self.settings)
        return self

    def configure(self, settings):
        lines = [f"{name} = '{value}'" for name, value in settings.items()]
        conf = self.data / "postgresql.conf"
        with open(conf, "a") as f:
            f.write("\n".join(["", *lines, ""]))

    def start(self):
        options = f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1"
        self.run(
            self.tool("pg_ctl"),
            "-D",
            str(self.data),
            "-l",
            str(self.log_path),
            "-w",
            "-t",
            str(START_TIMEOUT),
            "-o",
            options,
            "start",
        )
        return self

    def replica(self):
        """A streaming replica of this cluster (pg_basebackup -R), started on
        a port of its own."""
        other = Cluster(parent=self.root.parent)
        self.run(
            self.tool("pg_basebackup"),
            "-D",
            str(other.data),
            "-R",
            "-c",
            "fast",
            "--no-sync",
            "-h",
            "127.0.0.1",
            "-p",
            str(self.port),
            "-U",
            "postgres",
        )
        return other.start()

    def promote(self):
        self.run(self.tool("pg_ctl"), "-D", str(self.data), "-w", "promote")

    def kill(self):
        """Every process of the server killed at once (SIGKILL): a crash of
        the machine as far as the server can tell, short of its disk."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        (self.data / "postmaster.pid").unlink(missing_ok=True)

    def stop(self, mode="fast"):
        """Stops the server (mode "immediate": at once, as a crash would)."""
        if (self.data / "postmaster.pid").exists():
            self.resume()
            self.run(self.tool("pg_ctl"), "-D", str(self.data), "-m", mode, "-w", "stop", check=False)

    def crash(self):
        self.stop("immediate")

    def pids(self):
        """The postmaster's PID and its children's."""
        main = int((self.data / "postmaster.pid").read_text().split()[0])
        children = subprocess.run(["pgrep", "-P", str(main)], capture_output=True, text=True).stdout.split()
        return [main, *map(int, children)]

    def pause(self):
        """Every process of the server stopped (SIGSTOP): it answers nothing
        and closes nothing."""
        self._paused = self.pids()
        for pid in self._paused:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass  # a child that had just exited

    def resume(self):
        for pid in getattr(self, "_paused", []):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self._paused = []

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")[-2000:]
        except OSError:
            return "(no log)"

    def connect(self, dbname="postgres", **options):
        import psycopg

        options.setdefault("autocommit", True)
        options.setdefault("connect_timeout", 5)
        return psycopg.connect(self.url(dbname), **options)

    def destroy(self):
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
