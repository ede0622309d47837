"""The example session apps of examples/sessions under their real servers, driven by a real browser.

Flask and Django run under gunicorn with two workers (so a cookie sealed by
one worker is opened by the other), Starlette under uvicorn, each on a free
port of 127.0.0.1 with a fresh key in RAVEZAVOD_SESSION_KEY. Headless
Chromium signs in through the form, reloads, has its session cookie changed
under it, keeps its session across a key rotation, and signs out: with a
ledger (a SQLite file shared by the workers), a cookie copied before the
logout no longer signs in after it.

Needs Chromium and its driver (apt-get install chromium chromium-driver) and
the frameworks, servers and selenium in the interpreter running the tests;
`make web-test` installs all of it. Without them the tests skip, unless
RAVEZAVOD_WEB_STRICT=1 (set by make web-test), which makes a missing part a failure.
"""

import base64
import binascii
import os
import pathlib
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STRICT = os.environ.get("RAVEZAVOD_WEB_STRICT") == "1"
START_TIMEOUT = 30  # seconds for a server to answer its first request
PAGE_TIMEOUT = 10


def missing(reason):
    if STRICT:
        pytest.fail(reason + " (RAVEZAVOD_WEB_STRICT=1)", pytrace=False)
    pytest.skip(reason)


def need_module(name):
    try:
        __import__(name)
    except ImportError:
        missing(f"no {name} in {sys.executable} (make web-test installs it)")


need_module("selenium")
from selenium.common.exceptions import (  # noqa: E402
    NoSuchElementException,
    StaleElementReferenceException,
    WebDriverException,
)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@dataclass(frozen=True)
class App:
    name: str
    framework: str  # the module the app needs
    server: str  # gunicorn or uvicorn
    target: str
    cookie: str  # the framework's default session cookie name

    def command(self, port):
        if self.server == "gunicorn":
            # No control socket: its default path is one per user, shared
            # by every gunicorn running at the time.
            return [
                sys.executable,
                "-m",
                "gunicorn",
                "-w",
                "2",
                "-b",
                f"127.0.0.1:{port}",
                "--no-control-socket",
                "--chdir",
                str(ROOT),
                self.target,
            ]
        return [
            sys.executable,
            "-m",
            "uvicorn",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--app-dir",
            str(ROOT),
            self.target,
        ]


APPS = [
    App("flask", "flask", "gunicorn", "examples.sessions.flask_app:app", "session"),
    App("django", "django", "gunicorn", "examples.sessions.django_app:application", "sessionid"),
    App("starlette", "starlette", "uvicorn", "examples.sessions.starlette_app:app", "session"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_key():
    return str(secrets.randbits(128))


class Server:
    """One app under its server; start() and stop() may be called again (a
    restart keeps the port, so the browser's cookie still applies)."""

    def __init__(self, app, log_dir):
        self.app = app
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_dir = log_dir
        self.proc = None
        self.runs = 0

    def start(self, key, old_key=None, ledger=None):
        self.key = key
        env = {k: v for k, v in os.environ.items() if not k.startswith("RAVEZAVOD_SESSION_")}
        env["RAVEZAVOD_SESSION_KEY"] = key
        if ledger is not None:
            env["RAVEZAVOD_SESSION_LEDGER"] = str(ledger)
        if old_key is not None:
            env["RAVEZAVOD_SESSION_OLD_KEY"] = old_key
        self.runs += 1
        self.log = self.log_dir / f"{self.app.name}-{self.runs}.stderr"
        with open(self.log, "wb") as stderr:
            # A session of its own: stop() can end the workers along with
            # their master.
            self.proc = subprocess.Popen(
                self.app.command(self.port),
                cwd=ROOT,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=stderr,
                stderr=stderr,
                start_new_session=True,
            )
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                pytest.fail(f"{self.app.server} exited {self.proc.returncode}:\n{self.stderr()}", pytrace=False)
            try:
                with urllib.request.urlopen(self.url + "/", timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail(
                    f"{self.app.name} did not answer on {self.url} within {START_TIMEOUT} s:\n{self.stderr()}",
                    pytrace=False,
                )
            time.sleep(0.1)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        # gunicorn's graceful stop (SIGTERM) waits for a worker held by an idle
        # connection the browser opened ahead of need; SIGQUIT stops at once.
        self.proc.send_signal(signal.SIGQUIT if self.app.server == "gunicorn" else signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stderr(self):
        """The current run's stderr (its end)."""
        return self.log.read_text(errors="replace")[-4000:]

    def all_stderr(self):
        """Every run's stderr, for a failure's report (see conftest.py)."""
        return "\n".join(
            f"--- {log.name}\n{log.read_text(errors='replace')[-4000:]}"
            for log in sorted(self.log_dir.glob(f"{self.app.name}-*.stderr"))
        )


@pytest.fixture(scope="module")
def browser(chromium):
    # No connections opened ahead of need: a gunicorn sync worker waits on
    # one until it times out, and two such connections hold both workers.
    return chromium(PAGE_TIMEOUT, prefs={"net.network_prediction_options": 2})


@pytest.fixture(params=APPS, ids=[a.name for a in APPS])
def server(request, browser, tmp_path):
    app = request.param
    need_module(app.framework)
    need_module(app.server)
    # Cookies ignore the port: another app's "session" on 127.0.0.1 must not
    # reach this one.
    browser.execute_cdp_cmd("Network.clearBrowserCookies", {})
    srv = Server(app, tmp_path)
    try:
        srv.start(new_key())
        yield srv
    finally:
        srv.stop()


def wait(browser):
    """A wait that looks again at an element the page replaced while it was
    being read, or that is not there yet, instead of failing."""
    return WebDriverWait(
        browser, PAGE_TIMEOUT, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
    )


def body(browser):
    """The text of the page shown, read from its current document (every
    page of the apps has some)."""
    return wait(browser).until(lambda d: d.find_element(By.TAG_NAME, "body").text)


def navigate(browser, go):
    """Runs go() (a click that submits, a reload) and returns once a new
    document has replaced the one shown and has its text: what is read
    next is never the page being left. The page being left is marked by a
    property of its document object, which the next document does not have;
    no element of the old page is held, since asking the driver about one
    while its document goes away fails in more ways than one (a stale
    element, or Chromium's "Node with given id does not belong to the
    document")."""
    browser.execute_script("document.ravezavodLeft = true")
    go()
    WebDriverWait(browser, PAGE_TIMEOUT, ignored_exceptions=(WebDriverException,)).until(
        lambda d: d.execute_script("return !document.ravezavodLeft && document.readyState === 'complete'")
    )
    body(browser)


def reload(browser):
    navigate(browser, browser.refresh)


def page(browser, srv):
    """(user or None, visits or None) of the page shown, which must be the app's /."""
    text = body(browser)
    signed_in = re.search(r"signed in as (\S+)", text)
    assert signed_in or "signed out" in text, (text, srv.stderr())
    visits = re.search(r"visits: (\d+)", text)
    return (signed_in.group(1) if signed_in else None, int(visits.group(1)) if visits else None)


def sign_in(browser, srv, user):
    browser.get(srv.url + "/login")
    field = browser.find_element(By.ID, "user")
    field.clear()
    field.send_keys(user)
    navigate(browser, browser.find_element(By.ID, "submit").click)
    wait(browser).until(lambda d: d.current_url.rstrip("/") == srv.url and "signed" in body(d))
    assert page(browser, srv)[0] == user


def session_cookie(browser, srv):
    cookie = browser.get_cookie(srv.app.cookie)
    assert cookie is not None, (browser.get_cookies(), srv.stderr())
    return cookie


def segments(value):
    """The bytes of each base64url segment of a cookie value, as far as they
    decode. (Django puts a value holding "=" in double quotes.)"""
    out = []
    for part in re.split(r"[.:]", value.strip('"')):
        try:
            out.append(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        except (binascii.Error, ValueError):
            pass
    return out


def changed_in_the_middle(value):
    """value with one base64url character near its middle replaced by another.
    The last character of a segment is passed over: some of its bits may be
    padding that a decoder ignores."""
    alphabet = re.compile(r"[A-Za-z0-9_-]")
    for i in range(len(value) // 2, len(value) - 1):
        if alphabet.fullmatch(value[i]) and alphabet.fullmatch(value[i + 1]):
            return value[:i] + ("B" if value[i] == "A" else "A") + value[i + 1 :]
    raise AssertionError(f"no base64url run in the second half of a {len(value)}-character value")


def replace_cookie(browser, cookie, value):
    browser.delete_cookie(cookie["name"])
    browser.add_cookie(
        {
            "name": cookie["name"],
            "value": value,
            "path": cookie.get("path", "/"),
            "httpOnly": cookie.get("httpOnly", False),
        }
    )


def test_sign_in_reload_and_a_changed_cookie(browser, server):
    user = "mallory" + secrets.token_hex(4)
    browser.get(server.url + "/")
    assert page(browser, server)[0] is None

    sign_in(browser, server, user)
    first = session_cookie(browser, server)
    visits = page(browser, server)[1]
    assert visits is not None, body(browser)
    # Sealed, not merely signed: the name is nowhere in the value, nor in any
    # part of it read as base64.
    assert user not in first["value"]
    assert not any(user.encode() in raw for raw in segments(first["value"])), (
        f"{user!r} readable in the base64 of the session cookie"
    )
    # A session cookie that page scripts could read would be a fault.
    assert first.get("httpOnly") is True, first

    # Every visit of a signed-in session is sealed again (the counter), and
    # a reload, possibly served by the other worker, opens it.
    for _ in range(2):
        reload(browser)
        user_now, visits_now = page(browser, server)
        assert (user_now, visits_now) == (user, visits + 1), body(browser)
        visits = visits_now
        value = session_cookie(browser, server)["value"]
        assert value != first["value"]
        first = session_cookie(browser, server)

    bad = changed_in_the_middle(first["value"])
    replace_cookie(browser, first, bad)
    assert session_cookie(browser, server)["value"] == bad
    reload(browser)
    assert page(browser, server)[0] is None, body(browser)
    # A refused cookie is never logged or echoed.
    assert bad not in server.stderr()
    assert bad not in browser.page_source

    sign_in(browser, server, user)
    reload(browser)
    assert page(browser, server)[0] == user


def test_key_rotation_keeps_the_session(browser, server):
    user = "rotor" + secrets.token_hex(4)
    sign_in(browser, server, user)
    old_value = session_cookie(browser, server)["value"]

    # The new key mints, the old one still opens: the session survives and
    # its cookie is sealed again...
    old, new = server.key, new_key()
    server.stop()
    server.start(new, old_key=old)
    reload(browser)
    assert page(browser, server)[0] == user, body(browser)
    assert session_cookie(browser, server)["value"] != old_value

    # ...under the new key: with the old key gone, it still opens.
    server.stop()
    server.start(new)
    reload(browser)
    assert page(browser, server)[0] == user, body(browser)

    # A cookie of a key the server no longer holds is no session.
    server.stop()
    server.start(new_key())
    reload(browser)
    assert page(browser, server)[0] is None, body(browser)


def sign_out(browser, srv):
    navigate(browser, browser.find_element(By.ID, "logout").click)
    wait(browser).until(lambda d: d.current_url.rstrip("/") == srv.url and "signed out" in body(d))


def test_logout_ends_copied_cookies(browser, server, tmp_path):
    """A cookie copied before the logout (as a thief would) signs in after it
    without a ledger, and not with one; nor does any older copy."""
    user = "copied" + secrets.token_hex(4)
    sign_in(browser, server, user)
    stolen = session_cookie(browser, server)
    sign_out(browser, server)
    replace_cookie(browser, stolen, stolen["value"])
    reload(browser)
    assert page(browser, server)[0] == user, "without a ledger a copied cookie outlives the logout"

    ledger = tmp_path / "ledger.db"
    server.stop()
    server.start(server.key, ledger=ledger)
    browser.execute_cdp_cmd("Network.clearBrowserCookies", {})
    sign_in(browser, server, user)
    copies = [session_cookie(browser, server)]
    for _ in range(2):  # each visit seals a new cookie, possibly in the other worker
        reload(browser)
        copies.append(session_cookie(browser, server))
    assert len({c["value"] for c in copies}) == 3
    sign_out(browser, server)
    for copy in copies:
        replace_cookie(browser, copy, copy["value"])
        reload(browser)
        assert page(browser, server)[0] is None, body(browser)
    assert ledger.stat().st_size > 0
    # Signing in again works, under a session of its own.
    sign_in(browser, server, user)
    reload(browser)
    assert page(browser, server)[0] == user


def test_sign_out_everywhere_ends_the_other_devices(browser, server, tmp_path):
    """Two devices signed in as one user (the second a fresh cookie jar, the
    first's cookie kept aside): "sign out everywhere" on the second signs the
    first out too, whichever worker serves it."""
    server.stop()
    server.start(server.key, ledger=tmp_path / "ledger.db")
    user = "everywhere" + secrets.token_hex(4)
    sign_in(browser, server, user)
    reload(browser)
    other_device = session_cookie(browser, server)
    browser.execute_cdp_cmd("Network.clearBrowserCookies", {})
    sign_in(browser, server, user)
    navigate(browser, browser.find_element(By.ID, "logout-everywhere").click)
    wait(browser).until(lambda d: d.current_url.rstrip("/") == server.url and "signed out" in body(d))
    replace_cookie(browser, other_device, other_device["value"])
    reload(browser)
    assert page(browser, server)[0] is None, body(browser)
    sign_in(browser, server, user)  # signing in again works
    reload(browser)
    assert page(browser, server)[0] == user


def test_your_sessions_lists_two_devices_and_ends_the_other(browser, server, tmp_path):
    """Two devices signed in as one user: "Your sessions" on the second
    lists both, this one marked; its "End" button signs the first out,
    whichever worker serves it, and leaves this one listed alone."""
    server.stop()
    server.start(server.key, ledger=tmp_path / "ledger.db")
    user = "listed" + secrets.token_hex(4)
    sign_in(browser, server, user)
    other_device = session_cookie(browser, server)
    browser.execute_cdp_cmd("Network.clearBrowserCookies", {})
    sign_in(browser, server, user)
    navigate(browser, browser.find_element(By.ID, "sessions").click)
    wait(browser).until(lambda d: d.find_elements(By.ID, "session-list"))
    assert len(browser.find_elements(By.CSS_SELECTOR, "li.session")) == 2, body(browser)
    assert len(browser.find_elements(By.CSS_SELECTOR, "li.session .current")) == 1, body(browser)
    navigate(browser, browser.find_element(By.CSS_SELECTOR, "button.end").click)
    wait(browser).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "li.session")) == 1)
    assert not browser.find_elements(By.CSS_SELECTOR, "button.end"), body(browser)
    replace_cookie(browser, other_device, other_device["value"])
    browser.get(server.url + "/")
    assert page(browser, server)[0] is None, body(browser)
