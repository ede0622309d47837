"""Cookie sessions under load: Flask's own signed cookie against ravezavod's sealed one, with each ledger.

Run from the repository root, with the module installed, flask, gunicorn,
redis-py, psycopg and Django at hand, Debian's redis-server and postgresql
installed, and wrk (make bench-sessions does all of it):

    build/venv/bin/python bench/bench_sessions.py [--duration 10] [--rounds 2] [--only KEYS] [--check]

Each configuration is a Flask app under gunicorn (sync workers, 127.0.0.1,
a free port): examples/sessions/flask_app.py on Flask's own
itsdangerous-signed cookie (SESSION_KIND=flask-default), and the same app
through bench/sessions_app.py on ravezavod's TokenSessionInterface: without
a ledger; with a SQLiteLedger durable (synchronous=FULL) and not
(synchronous=NORMAL); a RedisLedger on a redis-server started here (no
persistence: a request only reads the ledger, so the append-only file
would change nothing it measures); a PostgresLedger on a throwaway cluster
(tests/support/local_postgres.py); Django's DatabaseLedger on a SQLite
file; and with idle and absolute timeouts on, without a ledger and with the
Redis one. The MemoryLedger holds one process's sessions only, so it runs
with one worker, next to the ledger-less app with one worker. --only takes
the keys of configs() (flask, ours, timeouts, sqlite, ...) and adds the rows
their ratios need. A full run, 11 configurations of 2 rounds of 10 s,
takes about 5 minutes.

The timeout rows pass idle_timeout= and absolute_timeout= when this build's
TokenSessionInterface takes them (a signature check), and show "not
available on this build" otherwise; so does any row whose parts are
missing, with the reason; under --check a missing part (redis-server,
PostgreSQL, Django, a ledger that cannot be made) fails the run, an option
this build lacks does not.

The configurations are alternated round by round (A B C ... A B C ...) so
that a slow stretch of a shared machine falls on all of them. Each run
signs in with a POST /login, then `wrk -t2 -c32 -d<duration>s` replays
GET / with that cookie: every request opens the session (with a ledger:
one lookup of the session's id) and seals it again (the app counts visits
in it). wrk sends the same cookie every time, so every request does the
same work; its script reads every response and counts the pages that are
not the signed-in one (a cookie that stopped opening serves the signed-out
page, a 200 that seals nothing: it would be cheaper, and is an error here).

Two figures per run: wrk's requests per second, and the gunicorn workers'
CPU time (user + system, from /proc) over wrk's run divided by the requests
it served. On a shared machine the first follows the CPU share the workers
get as much as their cost; the second is the cost itself, in the workers
(a ledger's server, Redis or PostgreSQL, spends its own CPU, not counted).

Each gunicorn worker's resident memory (VmRSS) is read shortly after wrk
starts, halfway through, and when wrk is done. --check exits 1 when a run
saw an error (a response other than 2xx or 3xx, a page not signed in, a
socket error of any kind, a worker replaced) or a worker's memory grew by
more than 20% + 5 MB from its first sample to its last: a check of
correctness and of flat memory, never of speed. The figures and their ratios (to Flask's own cookie, and
to the same configuration without the ledger or the timeouts: what they
cost) are for reading, not for judging: on a small shared machine they move
by tens of percent from run to run.
"""

import argparse
import http.client
import importlib.metadata
import os
import pathlib
import platform
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Redis and PostgreSQL are started as the ledger tests start them: the one
# copy of that lives in tests/support (the tests travel with the sdist,
# bench/ does not).
sys.path.insert(0, str(ROOT / "tests" / "support"))
FLASK_TARGET = "examples.sessions.flask_app:app"
OURS_TARGET = "bench.sessions_app:make_app()"
# Timeouts a team might choose: 15 minutes idle, 8 hours in all (both far
# longer than a run, so that every request is served signed in).
IDLE_S, ABSOLUTE_S = 15 * 60, 8 * 3600


@dataclass
class Config:
    key: str  # for --only
    label: str  # in the tables
    target: str
    env: dict[str, str]
    # None: --workers; the memory ledger needs the one process
    workers: int | None = None
    # the key of the ledger-less config the ledger's cost is read against
    base: str | None = None
    # why it cannot run here (a part missing, an option this build lacks)
    unavailable: str | None = None
    # a server, a package or a file it needs could not be had (not an
    # option this build lacks): --check fails
    part_missing: bool = False


def configs(work):
    """Every configuration, in the order of a round; work: the folder of the
    SQLite files. The ledgers' URLs are filled in by main()."""

    def ledger(where):
        return {"BENCH_LEDGER": where}

    timeouts = {"BENCH_TIMEOUTS": f"{IDLE_S},{ABSOLUTE_S}"}
    return [
        Config("flask", "Flask's own signed cookie", FLASK_TARGET, {"SESSION_KIND": "flask-default"}),
        Config("ours", "ravezavod, no ledger", OURS_TARGET, {}),
        Config("timeouts", "ravezavod, no ledger, idle + absolute timeouts", OURS_TARGET, timeouts, base="ours"),
        Config(
            "sqlite", "ravezavod, SQLiteLedger (durable)", OURS_TARGET, ledger(f"sqlite:{work}/durable.db"), base="ours"
        ),
        Config(
            "sqlite-normal",
            "ravezavod, SQLiteLedger (durable=False)",
            OURS_TARGET,
            ledger(f"sqlite-normal:{work}/normal.db"),
            base="ours",
        ),
        Config("redis", "ravezavod, RedisLedger", OURS_TARGET, ledger("redis:"), base="ours"),
        Config("postgres", "ravezavod, PostgresLedger", OURS_TARGET, ledger("postgres:"), base="ours"),
        Config(
            "django-sqlite",
            "ravezavod, Django DatabaseLedger (SQLite)",
            OURS_TARGET,
            ledger(f"django-sqlite:{work}/django.db"),
            base="ours",
        ),
        Config(
            "timeouts-redis",
            "ravezavod, RedisLedger, idle + absolute timeouts",
            OURS_TARGET,
            {**ledger("redis:"), **timeouts},
            base="redis",
        ),
        Config("ours-1w", "ravezavod, no ledger (1 worker)", OURS_TARGET, {}, workers=1),
        Config(
            "memory-1w", "ravezavod, MemoryLedger (1 worker)", OURS_TARGET, ledger("memory"), workers=1, base="ours-1w"
        ),
    ]


RSS_GROWTH = 0.20  # of the first sample...
RSS_SLACK_MB = 5.0  # ...plus this: more is a leak


@dataclass
class Run:
    config: str
    round: int
    requests_per_s: float = 0.0
    p50_ms: float = float("nan")
    p99_ms: float = float("nan")
    non_2xx_3xx: int = 0
    socket_errors: int = 0
    # 2xx responses that were not the signed-in page: the cookie was refused
    signed_out: int = 0
    # pid -> RSS samples in MB, in order
    rss: dict[int, list[float]] = field(default_factory=dict)
    requests: int = 0
    # the workers' CPU time (user + system) over wrk's run, in seconds
    cpu_s: float = 0.0
    problems: list[str] = field(default_factory=list)

    @property
    def errors(self):
        return self.non_2xx_3xx + self.socket_errors + self.signed_out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, cookie=None):
    """(status, headers, body text); redirects are not followed."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if cookie is not None:
        headers["Cookie"] = cookie
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.headers, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class Server:
    def __init__(self, target, env, workers, log_dir, name):
        self.port = free_port()
        self.log = log_dir / f"{name}.stderr"
        cmd = [
            sys.executable,
            "-m",
            "gunicorn",
            "-w",
            str(workers),
            "-b",
            f"127.0.0.1:{self.port}",
            # the default control socket is one path per user, shared by
            # every gunicorn running at the time
            "--no-control-socket",
            "--chdir",
            str(ROOT),
            target,
        ]
        with open(self.log, "wb") as stderr:
            self.proc = subprocess.Popen(
                cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, start_new_session=True
            )
        try:
            self._wait_ready(timeout=30)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"gunicorn exited {self.proc.returncode}:\n{self.stderr()}")
            try:
                if request(self.port, "GET", "/")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"the app did not answer within {timeout} s:\n{self.stderr()}")
            time.sleep(0.1)

    def workers(self):
        """The pids of the master's children."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # pid (comm) state ppid ...: comm may hold spaces and parentheses
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                pids.append(int(entry))
        return sorted(pids)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def stderr(self):
        return self.log.read_text(errors="replace")[-3000:]


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def cpu_seconds(pids):
    """User + system CPU time of the processes, in seconds."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def sample(server, run):
    pids = server.workers()
    if run.rss and sorted(run.rss) != pids:
        run.problems.append(f"workers {sorted(run.rss)} became {pids}")
    for pid in pids:
        mb = rss_mb(pid)
        if mb is not None:
            run.rss.setdefault(pid, []).append(mb)


def sign_in(port):
    """The Cookie header of a signed-in session."""
    user = "bench" + secrets.token_hex(3)
    status, headers, _ = request(port, "POST", "/login", body=f"user={user}")
    cookies = headers.get_all("Set-Cookie") or []
    if status != 303 or not cookies:
        raise RuntimeError(f"POST /login answered {status} with {len(cookies)} Set-Cookie headers")
    cookie = cookies[0].split(";", 1)[0]
    _, _, text = request(port, "GET", "/", cookie=cookie)
    if f"signed in as {user}" not in text:
        raise RuntimeError("GET / with the new session cookie does not show the user signed in")
    return user, cookie


# wrk's script: every response's body is read for the signed-in page, so a
# session that stopped opening (a refused cookie serves the signed-out page,
# a 200 too, and cheaper: nothing is sealed) is counted, not timed.
SIGNED_IN_LUA = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) signed_out = 0 end
function response(status, headers, body)
  if status == 200 and not string.find(body, "signed in as", 1, true) then signed_out = signed_out + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("signed_out") end
  io.write(string.format("Signed-out responses: %d\\n", n))
end
"""

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise ValueError(f"unreadable wrk duration {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def parse_wrk(out, run):
    m = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    if not m:
        raise RuntimeError(f"no Requests/sec in wrk's output:\n{out}")
    run.requests_per_s = float(m.group(1))
    m = re.search(r"^\s+(\d+) requests in ", out, re.M)
    if not m:
        raise RuntimeError(f"no count of requests in wrk's output:\n{out}")
    run.requests = int(m.group(1))
    for pct, attr in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        if m:
            setattr(run, attr, _ms(m.group(1)))
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    run.non_2xx_3xx = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    run.socket_errors = sum(map(int, m.groups())) if m else 0
    m = re.search(r"^Signed-out responses: (\d+)", out, re.M)
    if not m:
        raise RuntimeError(f"no count of signed-out responses in wrk's output:\n{out}")
    run.signed_out = int(m.group(1))


def one_run(config, env, round_no, args, log_dir):
    run = Run(config.key, round_no)
    server = Server(config.target, env, config.workers or args.workers, log_dir, f"{config.key}-{round_no}")
    try:
        user, cookie = sign_in(server.port)
        cmd = [
            "wrk",
            f"-t{args.threads}",
            f"-c{args.connections}",
            f"-d{args.duration}s",
            "--latency",
            "-s",
            str(log_dir / "signed_in.lua"),
            "-H",
            f"Cookie: {cookie}",
            f"http://127.0.0.1:{server.port}/",
        ]
        pids = server.workers()
        cpu_before = cpu_seconds(pids)
        t0 = time.monotonic()
        wrk = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for at in (min(1.0, args.duration / 10), args.duration / 2):
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            sample(server, run)
        out, _ = wrk.communicate(timeout=args.duration + 60)
        sample(server, run)
        if wrk.returncode != 0:
            raise RuntimeError(f"wrk exited {wrk.returncode}:\n{out}")
        run.cpu_s = cpu_seconds(pids) - cpu_before
        parse_wrk(out, run)
        # The cookie still opens: the 2xx responses were signed-in pages.
        if f"signed in as {user}" not in request(server.port, "GET", "/", cookie=cookie)[2]:
            run.problems.append("the session cookie no longer opens after the run")
        for pid, mbs in run.rss.items():
            if mbs[-1] > mbs[0] * (1 + RSS_GROWTH) + RSS_SLACK_MB:
                run.problems.append(f"worker {pid} grew from {mbs[0]:.1f} to {mbs[-1]:.1f} MB")
        if run.errors:
            run.problems.append(
                f"{run.non_2xx_3xx} responses other than 2xx/3xx, {run.socket_errors} socket errors, "
                f"{run.signed_out} pages not signed in"
            )
    finally:
        server.stop()
    if run.problems:
        run.problems.append("gunicorn's stderr ends with:\n" + server.stderr())
    return run


def rss_cell(run):
    return ", ".join(f"{mbs[0]:.1f} → {mbs[-1]:.1f}" for _, mbs in sorted(run.rss.items()))


def cpu_per_request_us(run):
    return run.cpu_s / run.requests * 1e6 if run.requests else float("nan")


def runs_table(runs):
    lines = [
        "| config | round | requests/s | worker CPU per request (µs) | latency p50 / p99 (ms) | errors "
        "| worker RSS start → end (MB) |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for r in runs:
        lines.append(
            f"| {r.config} | {r.round} | {r.requests_per_s:.0f} | {cpu_per_request_us(r):.0f} "
            f"| {r.p50_ms:.1f} / {r.p99_ms:.1f} | {r.errors} | {rss_cell(r)} |"
        )
    return "\n".join(lines)


def summary_table(all_configs, runs, default_workers):
    """One line per configuration: the medians of its rounds, requests/s and
    the workers' CPU time per request, with their ratios to Flask's own
    cookie (same worker count only) and to its base, the configuration
    without the ledger or the timeouts (what they cost)."""
    rates, cpus = {}, {}
    for c in all_configs:
        mine = [r for r in runs if r.config == c.key]
        if mine:
            rates[c.key] = statistics.median(r.requests_per_s for r in mine)
            cpus[c.key] = statistics.median(cpu_per_request_us(r) for r in mine)
    lines = [
        "| configuration | workers | requests/s | × Flask's own | × its base "
        "| worker CPU per request (µs) | × Flask's own | × its base | errors |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def ratio(values, key, other):
        if other is None or other not in values or other == key:
            return "—"
        return f"{values[key] / values[other]:.2f}"

    for c in all_configs:
        workers = c.workers or default_workers
        if c.key not in rates:
            reason = c.unavailable or "not run (--only)"
            lines.append(f"| {c.label} | {workers} | {reason} | | | | | | |")
            continue
        flask = "flask" if workers == default_workers else None
        errors = sum(r.errors for r in runs if r.config == c.key)
        lines.append(
            f"| {c.label} | {workers} | {rates[c.key]:.0f} | {ratio(rates, c.key, flask)} "
            f"| {ratio(rates, c.key, c.base)} | {cpus[c.key]:.0f} | {ratio(cpus, c.key, flask)} "
            f"| {ratio(cpus, c.key, c.base)} | {errors} |"
        )
    lines.append("")
    lines.append(
        "Requests/s: the median of the rounds (ratios: higher is faster). Worker CPU: the gunicorn "
        "workers' user + system time over the run by the requests served, the ledger's server not "
        "counted (ratios: higher costs more). Its base: the row without the ledger or the timeouts "
        "(for the timeouts with Redis, the Redis row; for the MemoryLedger, ravezavod's with one worker)."
    )
    return "\n".join(lines)


class Parts:
    """The servers and files the ledgers need, made once for the whole run
    and ended by close(): a redis-server, a PostgreSQL cluster, the SQLite
    files' folder and the migrated Django database. Each part that cannot
    be had marks the configurations that need it unavailable."""

    def __init__(self, work):
        self.work = work
        self.redis = None
        self.postgres = None

    def prepare(self, all_configs):
        needs = {c.env.get("BENCH_LEDGER", "").partition(":")[0] for c in all_configs if c.unavailable is None}
        if "redis" in needs:
            self._start_redis(all_configs)
        if "postgres" in needs:
            self._start_postgres(all_configs)
        if "django-sqlite" in needs:
            self._migrate_django(all_configs)
        for c in all_configs:
            where = c.env.get("BENCH_LEDGER", "")
            if c.unavailable is None and where.partition(":")[0] in ("sqlite", "sqlite-normal", "memory"):
                self._probe(c, where)

    @staticmethod
    def _mark(all_configs, kind, reason):
        for c in all_configs:
            if c.unavailable is None and c.env.get("BENCH_LEDGER", "").partition(":")[0] == kind:
                c.unavailable, c.part_missing = reason, True

    @staticmethod
    def _fill(all_configs, kind, url):
        for c in all_configs:
            if c.env.get("BENCH_LEDGER") == kind + ":":
                c.env["BENCH_LEDGER"] = f"{kind}:{url}"

    def _probe(self, config, where):
        """Makes the ledger here, and its file, once before gunicorn's
        workers race to: a ledger that cannot be had marks its row."""
        from sessions_app import make_ledger

        from ravezavod_kit.single_use import entry_for

        try:
            ledger = make_ledger(where)
            ledger.contains(entry_for("session", "flask-session", secrets.token_bytes(16)))
            close = getattr(ledger, "close", None)
            if close is not None:
                close()
        except Exception as e:
            config.unavailable, config.part_missing = f"unavailable: {type(e).__name__}: {e}", True

    def _start_redis(self, all_configs):
        if shutil.which("redis-server") is None:
            self._mark(all_configs, "redis", "unavailable: no redis-server (apt-get install redis-server)")
            return
        try:
            from local_redis import RedisServer

            self.redis = RedisServer(self.work / "redis", persistent=False).start()
        except Exception as e:
            self._mark(all_configs, "redis", f"unavailable: {type(e).__name__}: {e}")
            return
        self._fill(all_configs, "redis", self.redis.url)

    def _start_postgres(self, all_configs):
        try:
            from local_postgres import Cluster

            self.postgres = Cluster().init().start()
            # The table made once, before two workers race to make it.
            where = f"postgres:{self.postgres.url()}"
            from sessions_app import make_ledger

            ledger = make_ledger(where)
            from ravezavod_kit.single_use import entry_for

            ledger.contains(entry_for("session", "flask-session", secrets.token_bytes(16)))
            ledger.source.close()
        except Exception as e:
            self._mark(all_configs, "postgres", f"unavailable: {type(e).__name__}: {e}")
            return
        self._fill(all_configs, "postgres", self.postgres.url())

    def _migrate_django(self, all_configs):
        path = self.work / "django.db"
        code = (
            "import sys; from django.core.management import call_command; "
            "from sessions_app import configure_django; "
            "configure_django(sys.argv[1]); call_command('migrate', verbosity=0)"
        )
        done = subprocess.run(
            [sys.executable, "-c", code, str(path)],
            cwd=ROOT / "bench",
            capture_output=True,
            text=True,
            timeout=120,
        )
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["(no output)"])[-1]
            self._mark(all_configs, "django-sqlite", f"unavailable: migrate failed: {last}")

    def close(self):
        if self.redis is not None:
            self.redis.close_clients()
            self.redis.stop()
        if self.postgres is not None:
            self.postgres.destroy()


def check_timeouts(all_configs):
    """Marks the timeout rows when this build's session interface does not
    take the two options (or refuses them)."""
    wanted = [c for c in all_configs if "BENCH_TIMEOUTS" in c.env and c.unavailable is None]
    if not wanted:
        return
    from sessions_app import timeout_options

    from ravezavod_kit.single_use import MemoryLedger

    for c in wanted:
        # with a ledger of some kind if the row has one: the options may
        # need one
        ledger = MemoryLedger() if c.env.get("BENCH_LEDGER") else None
        try:
            if timeout_options(IDLE_S, ABSOLUTE_S, ledger) is None:
                c.unavailable = "not available on this build (no idle_timeout= / absolute_timeout=)"
        except Exception as e:
            c.unavailable = f"not available on this build: {type(e).__name__}: {e}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--duration", type=int, default=10, help="seconds of each wrk run (10)")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each config, alternated (2)")
    ap.add_argument("--workers", type=int, default=2, help="gunicorn workers, but for the one-worker rows (2)")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads (2)")
    ap.add_argument("--connections", type=int, default=32, help="wrk connections (32)")
    ap.add_argument("--only", metavar="KEYS", help="comma-separated config keys to run (default: all)")
    ap.add_argument("--check", action="store_true", help="exit 1 on any error response, socket error or memory growth")
    args = ap.parse_args()
    if args.duration < 1 or args.rounds < 1:
        ap.error("--duration and --rounds must be at least 1")
    if shutil.which("wrk") is None:
        sys.exit("bench_sessions.py needs wrk (apt-get install wrk)")
    try:
        versions = {name: importlib.metadata.version(name) for name in ("flask", "gunicorn")}
    except importlib.metadata.PackageNotFoundError as e:
        sys.exit(f"bench_sessions.py needs flask and gunicorn (no {e})")

    base_env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("RAVEZAVOD_SESSION_", "BENCH_")) and k not in ("SESSION_KIND", "FLASK_SECRET_KEY")
    }
    base_env["RAVEZAVOD_SESSION_KEY"] = str(secrets.randbits(128))
    base_env["FLASK_SECRET_KEY"] = secrets.token_hex(32)

    with tempfile.TemporaryDirectory(prefix="bench-sessions-") as tmp:
        work = pathlib.Path(tmp)
        all_configs = configs(work)
        keys = [c.key for c in all_configs]
        if args.only:
            chosen = set(args.only.split(","))
            if chosen - set(keys):
                ap.error(f"--only: unknown {', '.join(sorted(chosen - set(keys)))} (known: {', '.join(keys)})")
            # a ratio needs its base, and Flask's own cookie: run them too
            chosen |= {c.base for c in all_configs if c.key in chosen and c.base} | {"flask"}
            all_configs = [c for c in all_configs if c.key in chosen]
        check_timeouts(all_configs)
        parts = Parts(work)
        try:
            parts.prepare(all_configs)
            runs = bench(all_configs, base_env, args, work, versions)
        finally:
            parts.close()

    print()
    print(runs_table(runs))
    print()
    print(summary_table(all_configs, runs, args.workers))
    print(f"\n(load average {os.getloadavg()[0]:.2f} at the end)")

    failed = [r for r in runs if r.problems]
    for r in failed:
        print(f"\n{r.config} round {r.round}:", file=sys.stderr)
        for p in r.problems:
            print("  " + p.replace("\n", "\n    "), file=sys.stderr)
    # A row that could not run for want of a part is a failure of the check
    # (it would pass by leaving the ledger out); one whose options this
    # build lacks is not.
    missing = [c for c in all_configs if c.part_missing]
    for c in missing:
        print(f"\n{c.key}: {c.unavailable}", file=sys.stderr)
    if args.check and (failed or missing):
        sys.exit(1)


def bench(all_configs, base_env, args, work, versions):
    wrk_version = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    print(
        f"# {platform.python_implementation()} {platform.python_version()}, Flask "
        f"{versions['flask']}, gunicorn {versions['gunicorn']} "
        f"({args.workers} sync workers unless said), {wrk_version.split(' Copyright')[0]}; "
        f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start"
    )
    print(
        f"# wrk -t{args.threads} -c{args.connections} -d{args.duration}s, GET / with a signed-in "
        f"session (opened and sealed again on every request), {args.rounds} round(s)"
    )
    runnable = [c for c in all_configs if c.unavailable is None]
    for c in all_configs:
        if c.unavailable is not None:
            print(f"# {c.key}: {c.unavailable}", file=sys.stderr)
    (work / "signed_in.lua").write_text(SIGNED_IN_LUA)
    runs = []
    for round_no in range(1, args.rounds + 1):
        for config in runnable:
            run = one_run(config, dict(base_env, **config.env), round_no, args, work)
            runs.append(run)
            print(
                f"# {config.key} round {round_no}: {run.requests_per_s:.0f} requests/s, {run.errors} errors",
                file=sys.stderr,
                flush=True,
            )
    return runs


if __name__ == "__main__":
    main()
