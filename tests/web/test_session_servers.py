"""Sessions with a ledger under real servers, driven over HTTP.

Flask-Login on gunicorn (two workers, a SQLite ledger): logout_user() pops
its keys and leaves the rest of the session, and a cookie copied before it
no longer signs in. Django on uvicorn, its ledger a real redis-server
reached through a local proxy that holds every reply 200 ms, with only an
async client: requests awaiting request.auser() wait on the ledger, and
requests that carry no cookie do not wait behind them.

Needs the frameworks, flask-login, gunicorn, uvicorn, redis-py and
redis-server (make web-test installs them); without them the tests skip,
unless RAVEZAVOD_WEB_STRICT=1 or CI is set.
"""

import asyncio
import http.client
import os
import pathlib
import secrets
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.cookies import set_cookie_value

HERE = pathlib.Path(__file__).resolve().parent

STRICT = os.environ.get("RAVEZAVOD_WEB_STRICT") == "1" or bool(os.environ.get("CI"))
START_TIMEOUT = 30
DELAY = 0.2  # seconds the proxy holds each reply of Redis
CONCURRENT = 20
TOKENS = 16


def need_module(name):
    try:
        __import__(name)
    except ImportError:
        if STRICT:
            pytest.fail(f"no {name} in {sys.executable} (RAVEZAVOD_WEB_STRICT=1 or CI)", pytrace=False)
        pytest.skip(f"no {name} in {sys.executable} (make web-test installs it)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, cookie=None, name="session", status=200):
    """(body, the cookie's new value: None when not set, "" when deleted)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, headers={"Cookie": f"{name}={cookie}"} if cookie else {})
        response = conn.getresponse()
        text = response.read().decode()
        value = set_cookie_value(response.headers.get_all("Set-Cookie") or [], name)
        assert response.status == status, (response.status, text)
        return text, value
    finally:
        conn.close()


def gunicorn_on(target, *options):
    """The command of two gunicorn workers serving |target| on a port.
    No control socket: its default path is one per user, shared by every
    gunicorn running at the time."""
    return lambda port: ["gunicorn", "-w", "2", *options, "-b", f"127.0.0.1:{port}", "--no-control-socket", target]


class Served:
    """A server as a subprocess of its own session, ended by its PID."""

    def __init__(self, command, env, log):
        self.port = free_port()
        self.log = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", *command(self.port)],
                cwd=HERE,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
                start_new_session=True,
            )
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                pytest.fail(f"{command(self.port)[0]} exited {self.proc.returncode}:\n{self.stderr()}", pytrace=False)
            try:
                request(self.port, "GET", "/")
                return
            except (OSError, AssertionError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"no answer within {START_TIMEOUT} s:\n{self.stderr()}", pytrace=False)
            time.sleep(0.1)

    def stderr(self):
        return self.log.read_text(errors="replace")[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAVEZAVOD_SESSION_")}
    env["RAVEZAVOD_SESSION_KEY"] = str(secrets.randbits(128))
    # The servers run in this folder: the apps import from it, and a
    # relative path this run was given still names the same place.
    paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *paths])
    env.update(extra)
    return env


def test_flask_login_logout_user_ends_copied_cookies(tmp_path):
    for name in ("flask", "flask_login", "gunicorn"):
        need_module(name)
    env = environment(RAVEZAVOD_SESSION_LEDGER=str(tmp_path / "ledger.db"))
    server = Served(
        gunicorn_on("flask_login_app:app"),
        env,
        tmp_path / "gunicorn.log",
    )
    try:
        port = server.port
        _, cookie = request(port, "POST", "/login?user=alice")
        copies = [cookie]
        for _ in range(2):  # each visit seals a new cookie, in either worker
            body, cookie = request(port, "GET", "/me", cookie)
            assert body == "alice", server.stderr()
            copies.append(cookie)
        body, after = request(port, "POST", "/logout", cookie)
        assert body == "bye"
        assert after, "logout_user() keeps the visits: the session goes on, signed out"
        assert [request(port, "GET", "/me", copy)[0] for copy in copies] == ["", "", ""], server.stderr()
        assert request(port, "GET", "/me", after)[0] == ""
        # Signing in again works, on top of the signed-out session.
        _, cookie = request(port, "POST", "/login?user=alice", after)
        assert request(port, "GET", "/me", cookie)[0] == "alice"
    finally:
        server.stop()


def exchange(port, method, path, cookies):
    """(body, {cookie: new value}) of a request carrying |cookies| (a dict)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        header = "; ".join(f"{name}={value}" for name, value in cookies.items() if value)
        conn.request(method, path, headers={"Cookie": header} if header else {})
        response = conn.getresponse()
        text = response.read().decode()
        assert response.status == 200, (response.status, text)
        sets = response.headers.get_all("Set-Cookie") or []
        new = {name: set_cookie_value(sets, name) for name in ("session", "remember_token")}
        return text, {name: value for name, value in new.items() if value is not None}
    finally:
        conn.close()


class Device:
    """A browser's cookies for one server."""

    def __init__(self, port):
        self.port, self.cookies = port, {}

    def call(self, method, path):
        text, new = exchange(self.port, method, path, self.cookies)
        self.cookies = {name: value for name, value in {**self.cookies, **new}.items() if value}
        return text


def gunicorn_flask_login(tmp_path, **env):
    for name in ("flask", "flask_login", "gunicorn"):
        need_module(name)
    return Served(
        gunicorn_on("flask_login_app:app"),
        environment(RAVEZAVOD_SESSION_LEDGER=str(tmp_path / "ledger.db"), **env),
        tmp_path / "gunicorn.log",
    )


def test_flask_login_ends_everywhere_and_its_remember_cookie_under_gunicorn(tmp_path):
    """Two workers, one SQLite ledger: the remember cookie alone signs
    nobody in after logout_user(), and end_user_sessions() ends every copy
    of every session and remember cookie of the user but the one kept."""
    server = gunicorn_flask_login(tmp_path)
    try:
        here, there, bob = (Device(server.port) for _ in range(3))
        for device, user in ((here, "alice"), (there, "alice"), (bob, "bob")):
            assert device.call("POST", f"/login?user={user}&remember=1") == "ok", server.stderr()
            assert device.call("GET", "/me") == user
        remember = here.cookies["remember_token"]
        assert here.call("POST", "/logout") == "bye"
        alone = [exchange(server.port, "GET", "/me", {"remember_token": remember})[0] for _ in range(16)]
        assert alone == [""] * 16, server.stderr()

        copies = dict(there.cookies)
        assert there.call("POST", "/everywhere?keep=1") == "ended"
        assert there.call("GET", "/me") == "alice"
        assert exchange(server.port, "GET", "/me", copies)[0] == ""
        assert exchange(server.port, "GET", "/me", {"remember_token": copies["remember_token"]})[0] == ""
        assert there.call("POST", "/everywhere") == "ended"
        assert [exchange(server.port, "GET", "/me", {name: value})[0] for name, value in there.cookies.items()] == [
            "",
            "",
        ]
        assert bob.call("GET", "/me") == "bob"
    finally:
        server.stop()


def test_idle_and_absolute_timeouts_under_gunicorn(tmp_path):
    """Idle 2 s, absolute 4 s, two workers: a session used every 0.3 s
    stays signed in until its absolute limit, then is signed out however
    active; one left alone for 3 s is signed out (times are whole seconds,
    rounded down: a session may end up to a second early, never late)."""
    server = gunicorn_flask_login(tmp_path, RAVEZAVOD_SESSION_IDLE_TIMEOUT="2", RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT="4")
    try:
        active, idle = Device(server.port), Device(server.port)
        start = time.time()
        for device in (active, idle):
            assert device.call("POST", "/login?user=alice") == "ok", server.stderr()
        seen, sealed = [], 0
        while time.time() < start + 2.9:
            before = active.cookies["session"]
            seen.append(active.call("GET", "/who"))
            sealed += active.cookies["session"] != before
            time.sleep(0.3)
        assert set(seen) == {"alice"}, server.stderr()
        assert 1 <= sealed <= 3  # sealed again once per half window, not on every request
        time.sleep(max(0.0, start + 3.05 - time.time()))
        assert idle.call("GET", "/who") == ""
        while time.time() < start + 4.05:
            active.call("GET", "/who")
            time.sleep(0.3)
        assert active.call("GET", "/who") == ""
    finally:
        server.stop()


def post_form(port, path, fields, cookie=None):
    """(status, the session cookie's new value) of a form POST to an example app."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie:
            headers["Cookie"] = f"session={cookie}"
        conn.request("POST", path, body=fields, headers=headers)
        response = conn.getresponse()
        response.read()
        return response.status, set_cookie_value(response.headers.get_all("Set-Cookie") or [], "session")
    finally:
        conn.close()


def who(port, cookie):
    text = request(port, "GET", "/", cookie)[0]
    return "signed out" if "signed out" in text else text.split("signed in as ", 1)[1].split("<", 1)[0]


def test_starlette_under_uvicorn_with_two_workers(tmp_path):
    """The Starlette example under uvicorn --workers 2, a SQLite ledger,
    idle timeout 2 s: sign out everywhere ends another device's session in
    either worker, and a session left alone for 3 s is signed out while one
    in use is not."""
    for name in ("starlette", "uvicorn"):
        need_module(name)
    root = HERE.parents[1]
    server = Served(
        lambda port: [
            "uvicorn",
            "--workers",
            "2",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--app-dir",
            str(root),
            "examples.sessions.starlette_app:app",
        ],
        environment(RAVEZAVOD_SESSION_LEDGER=str(tmp_path / "ledger.db"), RAVEZAVOD_SESSION_IDLE_TIMEOUT="2"),
        tmp_path / "uvicorn.log",
    )
    try:
        port = server.port
        devices = [post_form(port, "/login", "user=alice")[1] for _ in range(3)]
        bob = post_form(port, "/login", "user=bob")[1]
        assert all(devices) and bob, server.stderr()
        assert [who(port, cookie) for cookie in devices * 2] == ["alice"] * 6, server.stderr()
        status, cleared = post_form(port, "/logout-everywhere", "", devices[0])
        assert (status, cleared) == (303, ""), server.stderr()
        assert [who(port, cookie) for cookie in devices * 2] == ["signed out"] * 6, server.stderr()

        active = post_form(port, "/login", "user=carol")[1]
        started = time.time()
        while time.time() < started + 3.05:
            assert who(port, active) == "carol", server.stderr()
            active = request(port, "GET", "/", active)[1] or active
            time.sleep(0.3)
        assert who(port, active) == "carol"
        assert who(port, bob) == "signed out"  # idle since before the loop
    finally:
        server.stop()


@pytest.mark.parametrize("preload", [False, True], ids=["own-ledger", "preload"])
def test_a_memory_ledger_redeems_each_token_once_across_gunicorn_workers(tmp_path, preload):
    """Two gunicorn workers, the MemoryLedger made in each or, with
    --preload, in the master before the fork: a token opens at most once,
    whichever worker each request reaches."""
    need_module("gunicorn")
    server = Served(
        gunicorn_on("memory_ledger_app:app", *(["--preload"] if preload else [])),
        environment(),
        tmp_path / "gunicorn.log",
    )
    try:
        accepted, both_workers = [], 0
        with ThreadPoolExecutor(2) as pool:
            for _ in range(TOKENS):
                token = request(server.port, "POST", "/mint")[0].split()[0]
                # Held 0.2 s in the app: a sync worker takes one request at a
                # time, so the two are in both workers at once, unless a busy
                # machine starts the second after the first is done. No
                # round may accept the token twice; the rounds that reach
                # both workers are counted.
                url = f"/redeem?token={token}&hold=0.2"
                replies = pool.map(lambda url: request(server.port, "POST", url)[0].split(), [url, url])
                answers, pids = zip(*replies, strict=True)
                both_workers += len(set(pids)) == 2
                accepted.append(answers.count("accepted"))
        assert max(accepted) == 1, (accepted, server.stderr())
        assert both_workers >= TOKENS // 2, (both_workers, server.stderr())
    finally:
        server.stop()


class DelayProxy:
    """A TCP proxy on 127.0.0.1 that holds every chunk the upstream server
    sends back for `delay` seconds; runs an event loop in a thread."""

    def __init__(self, upstream_port, delay):
        self.upstream_port, self.delay = upstream_port, delay
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._handle, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _handle(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)

        async def pipe(source, sink, delay):
            try:
                while data := await source.read(65536):
                    if delay:
                        await asyncio.sleep(delay)
                    sink.write(data)
                    await sink.drain()
            except OSError:
                pass
            finally:
                sink.close()

        await asyncio.gather(pipe(reader, up_writer, 0), pipe(up_reader, writer, self.delay))

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def test_django_async_sessions_do_not_stall_the_event_loop(redis_server, tmp_path):
    for name in ("django", "uvicorn"):
        need_module(name)
    proxy = DelayProxy(redis_server.port, DELAY)
    env = environment(RAVEZAVOD_TEST_REDIS_PORT=str(proxy.port))
    server = Served(
        lambda port: ["uvicorn", "--host", "127.0.0.1", "--port", str(port), "django_async_app:application"],
        env,
        tmp_path / "uvicorn.log",
    )
    try:
        port = server.port
        _, cookie = request(port, "POST", "/login?user=42", name="sessionid")
        assert request(port, "GET", "/me", cookie, name="sessionid")[0] == "42", server.stderr()

        def me():
            return request(port, "GET", "/me", cookie, name="sessionid")[0]

        def ping():
            started = time.monotonic()
            assert request(port, "GET", "/ping", name="sessionid")[0] == "pong"
            return time.monotonic() - started

        with ThreadPoolExecutor(2 * CONCURRENT) as pool:
            users = [pool.submit(me) for _ in range(CONCURRENT)]
            time.sleep(0.05)  # the ledger lookups under way
            pings = [pool.submit(ping) for _ in range(CONCURRENT)]
            assert [f.result() for f in users] == ["42"] * CONCURRENT, server.stderr()
            latencies = [f.result() for f in pings]
        # Blocking lookups would queue the pings behind 20 x 200 ms.
        assert statistics.median(latencies) < 1.0, (latencies, server.stderr())
        median = statistics.median(latencies)
        print(f"cookie-less requests beside {CONCURRENT} awaiting the ledger: median {median:.3f} s")

        # alogout() ends the session through the same slow ledger.
        assert request(port, "POST", "/logout", cookie, name="sessionid")[0] == "bye"
        assert me() == ""
    finally:
        server.stop()
        proxy.close()


@pytest.mark.parametrize("clients", ["async", "both"])
def test_django_refuses_a_synchronous_session_read_in_an_async_view(redis_server, tmp_path, clients):
    """request.user read synchronously in an async view under uvicorn, with
    the ledger 200 ms away: the lookup would hold the event loop (a sync
    client) or cannot run there (an async one alone). Refused as Django
    refuses its database there; await request.auser() serves."""
    for name in ("django", "uvicorn"):
        need_module(name)
    proxy = DelayProxy(redis_server.port, DELAY)
    env = environment(RAVEZAVOD_TEST_REDIS_PORT=str(proxy.port), RAVEZAVOD_TEST_LEDGER_CLIENTS=clients)
    server = Served(
        lambda port: ["uvicorn", "--host", "127.0.0.1", "--port", str(port), "django_async_app:application"],
        env,
        tmp_path / "uvicorn.log",
    )
    try:
        _, cookie = request(server.port, "POST", "/login?user=42", name="sessionid")
        request(server.port, "GET", "/me-sync", cookie, name="sessionid", status=500)
        assert "SynchronousOnlyOperation" in server.stderr()
        assert request(server.port, "GET", "/me", cookie, name="sessionid")[0] == "42", server.stderr()
    finally:
        server.stop()
        proxy.close()


def test_flask_example_lists_a_users_sessions_and_ends_another_under_gunicorn(tmp_path):
    """The Flask example under gunicorn -w 2, a SQLite ledger: alice signs
    in on two devices, each request on either worker; the sessions page of
    the first lists both, this device marked; ending the other signs it
    out (a copy of its cookie too) and leaves one listed; the id of one of
    bob's sessions, posted by alice, ends nothing."""
    import re

    for name in ("flask", "gunicorn"):
        need_module(name)
    root = HERE.parents[1]
    server = Served(
        gunicorn_on("examples.sessions.flask_app:app", "--chdir", str(root)),
        environment(RAVEZAVOD_SESSION_LEDGER=str(tmp_path / "ledger.db")),
        tmp_path / "gunicorn.log",
    )

    def listed(cookie):
        page = request(server.port, "GET", "/sessions", cookie)[0]
        ids = re.findall(r'name="id" value="([^"]+)"', page)
        return page.count('class="session"'), page.count("(this device)"), ids

    try:
        port = server.port
        here, there = (post_form(port, "/login", "user=alice")[1] for _ in range(2))
        bob, bob_elsewhere = (post_form(port, "/login", "user=bob")[1] for _ in range(2))
        assert here and there and bob and bob_elsewhere, server.stderr()
        copy = there
        there = request(port, "GET", "/", there)[1] or there  # a visit: sealed again
        assert [who(port, cookie) for cookie in (here, there, copy)] == ["alice"] * 3, server.stderr()
        assert listed(here)[:2] == (2, 1), server.stderr()
        [other] = listed(here)[2]
        [bobs] = listed(bob)[2]  # the id of bob's other session
        assert post_form(port, "/sessions/end", f"id={bobs}", here)[0] == 303
        assert who(port, bob_elsewhere) == "bob"
        assert post_form(port, "/sessions/end", f"id={other}", here)[0] == 303
        assert [who(port, cookie) for cookie in (there, copy)] == ["signed out"] * 2, server.stderr()
        assert who(port, here) == "alice"
        assert listed(here) == (1, 1, []), server.stderr()
    finally:
        server.stop()
