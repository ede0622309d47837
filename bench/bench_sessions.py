"""Cookie sessions under load: Flask's own signed cookie against ravezavod's sealed one.

Run from the repository root, with the module installed and flask, gunicorn
and wrk at hand (make bench-sessions does all of it):

    build/venv/bin/python bench/bench_sessions.py [--duration 30] [--rounds 2] [--check]

The example app examples/sessions/flask_app.py runs under gunicorn (two sync
workers, 127.0.0.1, a free port), once with SESSION_KIND=flask-default
(Flask's itsdangerous-signed cookie) and once with ravezavod's
TokenSessionInterface, the two alternated round by round (A B A B ...) so
that a slow stretch of a shared machine falls on both. Each run signs in
with a POST /login, then `wrk -t2 -c32 -d<duration>s` replays GET / with that
cookie: every request opens the session and seals it again (the app counts
visits in it). wrk sends the same cookie every time, so every request does
the same work.

Each gunicorn worker's resident memory (VmRSS) is read shortly after wrk
starts (both workers have served by then), halfway through, and when wrk is
done. --check exits 1 when a run saw an error (a response other than 2xx or
3xx, a socket error of any kind, a worker replaced) or a worker's memory grew
by more than 20% + 5 MB from its first sample to its last: a check of
correctness and of flat memory, never of speed. The requests/s figures are
shown, and their ratio, for reading, not for judging: on a small shared
machine they move by tens of percent from run to run.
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
TARGET = "examples.sessions.flask_app:app"
CONFIGS = [
    # (name in the table, environment of the app)
    ("flask-default", {"SESSION_KIND": "flask-default"}),
    ("ravezavod", {}),
]
BASELINE, OURS = CONFIGS[0][0], CONFIGS[1][0]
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
    # pid -> RSS samples in MB, in order
    rss: dict[int, list[float]] = field(default_factory=dict)
    problems: list[str] = field(default_factory=list)

    @property
    def errors(self):
        return self.non_2xx_3xx + self.socket_errors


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
    def __init__(self, env, workers, log_dir, name):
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
            TARGET,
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
    for pct, attr in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        if m:
            setattr(run, attr, _ms(m.group(1)))
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    run.non_2xx_3xx = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    run.socket_errors = sum(map(int, m.groups())) if m else 0


def one_run(config, env, round_no, args, log_dir):
    run = Run(config, round_no)
    server = Server(env, args.workers, log_dir, f"{config}-{round_no}")
    try:
        user, cookie = sign_in(server.port)
        cmd = [
            "wrk",
            f"-t{args.threads}",
            f"-c{args.connections}",
            f"-d{args.duration}s",
            "--latency",
            "-H",
            f"Cookie: {cookie}",
            f"http://127.0.0.1:{server.port}/",
        ]
        t0 = time.monotonic()
        wrk = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for at in (min(1.0, args.duration / 10), args.duration / 2):
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            sample(server, run)
        out, _ = wrk.communicate(timeout=args.duration + 60)
        sample(server, run)
        if wrk.returncode != 0:
            raise RuntimeError(f"wrk exited {wrk.returncode}:\n{out}")
        parse_wrk(out, run)
        # The cookie still opens: the 2xx responses were signed-in pages.
        if f"signed in as {user}" not in request(server.port, "GET", "/", cookie=cookie)[2]:
            run.problems.append("the session cookie no longer opens after the run")
        for pid, mbs in run.rss.items():
            if mbs[-1] > mbs[0] * (1 + RSS_GROWTH) + RSS_SLACK_MB:
                run.problems.append(f"worker {pid} grew from {mbs[0]:.1f} to {mbs[-1]:.1f} MB")
        if run.errors:
            run.problems.append(f"{run.non_2xx_3xx} responses other than 2xx/3xx, {run.socket_errors} socket errors")
    finally:
        server.stop()
    if run.problems:
        run.problems.append("gunicorn's stderr ends with:\n" + server.stderr())
    return run


def rss_cell(run):
    return ", ".join(f"{mbs[0]:.1f} → {mbs[-1]:.1f}" for _, mbs in sorted(run.rss.items()))


def table(runs):
    lines = [
        "| config | round | requests/s | latency p50 / p99 (ms) | errors | worker RSS start → end (MB) |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for r in runs:
        lines.append(
            f"| {r.config} | {r.round} | {r.requests_per_s:.0f} | {r.p50_ms:.1f} / {r.p99_ms:.1f} "
            f"| {r.errors} | {rss_cell(r)} |"
        )
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--duration", type=int, default=30, help="seconds of each wrk run (30)")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each config, alternated (2)")
    ap.add_argument("--workers", type=int, default=2, help="gunicorn workers (2)")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads (2)")
    ap.add_argument("--connections", type=int, default=32, help="wrk connections (32)")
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
        if not k.startswith("RAVEZAVOD_SESSION_") and k not in ("SESSION_KIND", "FLASK_SECRET_KEY")
    }
    base_env["RAVEZAVOD_SESSION_KEY"] = str(secrets.randbits(128))
    base_env["FLASK_SECRET_KEY"] = secrets.token_hex(32)

    wrk_version = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    print(
        f"# {platform.python_implementation()} {platform.python_version()}, Flask "
        f"{versions['flask']}, gunicorn {versions['gunicorn']} "
        f"({args.workers} sync workers), {wrk_version.split(' Copyright')[0]}; "
        f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start"
    )
    print(
        f"# wrk -t{args.threads} -c{args.connections} -d{args.duration}s, GET / with a signed-in "
        f"session (opened and sealed again on every request), {args.rounds} round(s)"
    )

    runs = []
    with tempfile.TemporaryDirectory(prefix="bench-sessions-") as tmp:
        for round_no in range(1, args.rounds + 1):
            for config, extra in CONFIGS:
                run = one_run(config, dict(base_env, **extra), round_no, args, pathlib.Path(tmp))
                runs.append(run)
                print(
                    f"# {config} round {round_no}: {run.requests_per_s:.0f} requests/s, {run.errors} errors",
                    file=sys.stderr,
                    flush=True,
                )

    print()
    print(table(runs))
    medians = {c: statistics.median(r.requests_per_s for r in runs if r.config == c) for c, _ in CONFIGS}
    print()
    print(
        f"median requests/s: {BASELINE} {medians[BASELINE]:.0f}, {OURS} {medians[OURS]:.0f}; "
        f"ratio {OURS} / {BASELINE} = {medians[OURS] / medians[BASELINE]:.2f} "
        f"(load average {os.getloadavg()[0]:.2f} at the end)"
    )

    failed = [r for r in runs if r.problems]
    for r in failed:
        print(f"\n{r.config} round {r.round}:", file=sys.stderr)
        for p in r.problems:
            print("  " + p.replace("\n", "\n    "), file=sys.stderr)
    if args.check and failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
