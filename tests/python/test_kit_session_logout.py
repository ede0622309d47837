"""Sessions that end: the Flask, Django and Starlette integrations given a ledger.

Each framework runs the same small app (POST /login?user=NAME signs in on
top of whatever session there is, GET /me says who is signed in and counts
visits, so every visit seals a new cookie, POST /logout signs out) through
its test client, with cookies sent by hand so that old copies can be
replayed.
"""

import asyncio
import time
from datetime import timedelta

import pytest

pytest.importorskip("flask")
pytest.importorskip("django")
pytest.importorskip("starlette")

import flask
from django.core.exceptions import ImproperlyConfigured
from django.http import HttpResponse
from django.test import Client, override_settings
from django.urls import path
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from starlette.testclient import TestClient

from ravezavod import Backend, Tarnwell
from ravezavod_kit import LedgerUnavailable
from ravezavod_kit import django as kit_django
from ravezavod_kit.flask import TokenSessionInterface
from ravezavod_kit.single_use import Ledger, MemoryLedger, SQLiteLedger
from ravezavod_kit.starlette import TokenSessionMiddleware

KEY = 0x3C4D5E6F708192A3B4C5D6E7F8091A2B
KEY_ENV = "RAVEZAVOD_TEST_LOGOUT_KEY"
LIFETIME = 3600
LEEWAY = 60


def ring():
    return Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY)


class CountingLedger(MemoryLedger):
    """A MemoryLedger that counts its lookups and records."""

    def __init__(self):
        super().__init__()
        self.lookups = self.records = 0

    def contains(self, entry):
        self.lookups += 1
        return super().contains(entry)

    def add(self, entry, expires_at):
        self.records += 1
        return super().add(entry, expires_at)

    async def acontains(self, entry):
        return self.contains(entry)

    async def aadd(self, entry, expires_at):
        return self.add(entry, expires_at)


class BrokenLedger(Ledger):
    """A ledger whose store is down: for lookups, records, or both."""

    def __init__(self, lookups=True, records=True):
        self.lookups, self.records = lookups, records

    def contains(self, entry):
        if self.lookups:
            raise LedgerUnavailable("down for lookups")
        return False

    def add(self, entry, expires_at):
        if self.records:
            raise LedgerUnavailable("down for records")
        return True


# ---- one app per framework -------------------------------------------------------


class FlaskApp:
    cookie = "session"

    def __init__(self, ledger):
        app = flask.Flask(__name__)
        app.testing = True
        app.permanent_session_lifetime = timedelta(seconds=LIFETIME)
        app.session_interface = TokenSessionInterface(ring(), ledger=ledger)
        session = flask.session

        @app.post("/login")
        def login():
            session.clear()
            session["user"] = flask.request.args["user"]
            session.permanent = True
            return "ok"

        @app.post("/set")
        def set_user():
            session["user"] = flask.request.args["user"]
            return "ok"

        @app.get("/me")
        def me():
            session["visits"] = session.get("visits", 0) + 1
            return session.get("user", "")

        @app.post("/logout")
        def logout():
            session.clear()
            return "bye"

        self.client = app.test_client(use_cookies=False)

    def call(self, method, url, cookie):
        headers = {"Cookie": f"{self.cookie}={cookie}"} if cookie else {}
        response = self.client.open(url, method=method, headers=headers)
        return response.get_data(as_text=True), set_cookie(response.headers.getlist("Set-Cookie"), self.cookie)


def set_cookie(headers, name):
    """The value a response's Set-Cookie headers give the cookie name: ""
    when they delete it, None when they leave it alone."""
    for header in headers:
        pair = header.split(";", 1)[0]
        key, _, value = pair.partition("=")
        if key.strip() == name:
            deleted = "max-age=0" in header.lower() or "1970" in header
            return "" if deleted else value.strip().strip('"')
    return None


class StarletteApp:
    cookie = "session"

    def __init__(self, ledger, max_age=LIFETIME):
        async def login(request):
            request.session.clear()
            request.session["user"] = request.query_params["user"]
            return PlainTextResponse("ok")

        async def set_user(request):
            request.session["user"] = request.query_params["user"]
            return PlainTextResponse("ok")

        async def me(request):
            request.session["visits"] = request.session.get("visits", 0) + 1
            return PlainTextResponse(request.session.get("user", ""))

        async def logout(request):
            request.session.clear()
            return PlainTextResponse("bye")

        app = Starlette(
            routes=[
                Route("/login", login, methods=["POST"]),
                Route("/me", me),
                Route("/set", set_user, methods=["POST"]),
                Route("/logout", logout, methods=["POST"]),
            ]
        )
        app.add_middleware(TokenSessionMiddleware, ring=ring(), max_age=max_age, ledger=ledger)
        self.client = TestClient(app)

    def call(self, method, url, cookie):
        self.client.cookies.clear()
        headers = {"cookie": f"{self.cookie}={cookie}"} if cookie else {}
        response = self.client.request(method, url, headers=headers)
        return response.text, set_cookie(response.headers.get_list("set-cookie"), self.cookie)


def django_login(request):
    # What django.contrib.auth.login does to the session of a new sign-in.
    request.session.cycle_key()
    request.session["user"] = request.GET["user"]
    return HttpResponse("ok")


def django_set(request):
    request.session["user"] = request.GET["user"]
    return HttpResponse("ok")


def django_me(request):
    request.session["visits"] = request.session.get("visits", 0) + 1
    return HttpResponse(request.session.get("user", ""))


def django_logout(request):
    request.session.flush()  # before anything read the session
    return HttpResponse("bye")


urlpatterns = [
    path("login", django_login),
    path("me", django_me),
    path("set", django_set),
    path("logout", django_logout),
]

# For RAVEZAVOD_SESSION_LEDGER as a dotted path.
PATH_LEDGER = CountingLedger()


def make_path_ledger():
    return PATH_LEDGER


class DjangoApp:
    cookie = "sessionid"

    def __init__(self, ledger):
        self.ledger = ledger
        self.client = Client()

    def settings(self):
        return override_settings(
            ROOT_URLCONF=__name__,
            MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware"],
            SESSION_ENGINE="ravezavod_kit.django",
            SESSION_COOKIE_AGE=LIFETIME,
            RAVEZAVOD_KEY_ENVS=[KEY_ENV],
            RAVEZAVOD_SESSION_LEDGER=self.ledger,
        )

    def call(self, method, url, cookie):
        self.client.cookies.clear()
        extra = {"HTTP_COOKIE": f"{self.cookie}={cookie}"} if cookie else {}
        with self.settings():
            response = self.client.generic(method, url, **extra)
        morsel = response.cookies.get(self.cookie)
        value = None if morsel is None else ("" if morsel["max-age"] == 0 else morsel.value)
        return response.content.decode(), value


FRAMEWORKS = {"flask": FlaskApp, "django": DjangoApp, "starlette": StarletteApp}


@pytest.fixture(autouse=True)
def django_key(monkeypatch):
    monkeypatch.setenv(KEY_ENV, str(KEY))
    kit_django._rings.clear()
    kit_django._ledgers.clear()
    yield
    kit_django._rings.clear()
    kit_django._ledgers.clear()


@pytest.fixture(params=list(FRAMEWORKS))
def framework(request):
    return request.param


class Browser:
    """Keeps the cookie the app last set, and can send any other."""

    def __init__(self, app):
        self.app, self.cookie = app, None

    def call(self, method, url, cookie=...):
        body, value = self.app.call(method, url, self.cookie if cookie is ... else cookie)
        if value is not None and cookie is ...:
            self.cookie = value or None
        return body

    def me(self, cookie=...):
        return self.call("GET", "/me", cookie)

    def login(self, user):
        assert self.call("POST", f"/login?user={user}") == "ok"
        return self.cookie

    def logout(self):
        assert self.call("POST", "/logout") == "bye"


def make_ledger(kind, tmp_path):
    return {"memory": MemoryLedger, "sqlite": lambda: SQLiteLedger(tmp_path / "ledger.db"), "none": lambda: None}[
        kind
    ]()


@pytest.mark.parametrize("kind", ["memory", "sqlite", "none"])
def test_logout_ends_every_copy(framework, kind, tmp_path):
    browser = Browser(FRAMEWORKS[framework](make_ledger(kind, tmp_path)))
    copies = [browser.login("alice")]
    for _ in range(2):
        assert browser.me() == "alice"
        copies.append(browser.cookie)  # every visit seals a new cookie
    assert len(set(copies)) == 3
    browser.logout()
    assert browser.cookie is None
    if kind == "none":
        # Without a ledger a copied cookie outlives the logout: what the
        # ledger is for.
        assert [browser.me(copy) for copy in copies] == ["alice"] * 3
        return
    assert [browser.me(copy) for copy in copies] == [""] * 3
    # The ended session stays ended, and others are not touched: a browser
    # that still sends an ended copy gets a session of its own, whether it
    # signs in (on top of a clear) or merely stores something.
    for how in ("/login?user=bob", "/set?user=bob"):
        browser.cookie = copies[0]
        assert browser.call("POST", how) == "ok"
        assert browser.cookie not in copies
        assert browser.me() == "bob"
        assert browser.me() == "bob"
    assert browser.me(copies[0]) == ""


def test_signing_in_again_ends_the_earlier_session(framework):
    browser = Browser(FRAMEWORKS[framework](MemoryLedger()))
    first = browser.login("alice")
    assert browser.me() == "alice"
    second = browser.login("mallory")  # on top of alice's session
    assert browser.me(first) == ""
    assert browser.me(second) == "mallory"


def test_one_lookup_per_request_with_a_session(framework):
    ledger = CountingLedger()
    browser = Browser(FRAMEWORKS[framework](ledger))
    browser.me(cookie=None)
    assert ledger.lookups == 0  # no cookie, no lookup
    browser.login("alice")
    before = ledger.lookups
    for _ in range(5):
        assert browser.me() == "alice"
    assert ledger.lookups - before == 5
    assert ledger.records == 0  # nothing is recorded until a logout
    browser.logout()
    assert ledger.records == 1


def test_the_record_lasts_as_long_as_any_cookie(framework):
    ledger = MemoryLedger()
    browser = Browser(FRAMEWORKS[framework](ledger))
    browser.login("alice")
    before = time.time()
    browser.logout()
    [until] = ledger._entries.values()
    assert before + LIFETIME + LEEWAY <= until <= time.time() + LIFETIME + LEEWAY + 2


def test_cookies_of_the_other_kind_are_no_session(framework):
    """A cookie sealed without a ledger could not be ended, so an app with
    one reads it as no session; the other way round it does not load."""
    plain, ending = FRAMEWORKS[framework](None), FRAMEWORKS[framework](MemoryLedger())
    for sealer, reader in [(plain, ending), (ending, plain)]:
        cookie = Browser(sealer).login("alice")
        assert Browser(reader).me(cookie) == ""


@pytest.mark.parametrize("lookups, records", [(True, False), (False, True)], ids=["lookup", "record"])
def test_a_ledger_that_cannot_answer_fails_the_request(framework, lookups, records):
    browser = Browser(FRAMEWORKS[framework](BrokenLedger(lookups=lookups, records=records)))
    cookie = browser.login("alice")
    if lookups:
        with pytest.raises(LedgerUnavailable):
            browser.me(cookie)
    else:
        # The logout could not be recorded: it fails rather than look done.
        with pytest.raises(LedgerUnavailable):
            browser.logout()


def test_starlette_refuses_cookies_that_never_expire_with_a_ledger():
    with pytest.raises(ValueError, match="max_age=None"):
        StarletteApp(MemoryLedger(), max_age=None).call("GET", "/me", None)
    assert StarletteApp(None, max_age=None).call("GET", "/me", None)[0] == ""


@pytest.mark.parametrize("framework_class", [FlaskApp, StarletteApp], ids=["flask", "starlette"])
def test_a_ledger_of_the_wrong_type(framework_class):
    with pytest.raises(TypeError, match="Ledger"):
        framework_class("ledger.db").call("GET", "/me", None)


@pytest.mark.parametrize(
    "setting",
    [PATH_LEDGER, make_path_ledger, f"{__name__}.PATH_LEDGER", f"{__name__}.make_path_ledger"],
    ids=["instance", "callable", "path", "path-to-callable"],
)
def test_django_ledger_setting(setting):
    PATH_LEDGER._entries.clear()
    browser = Browser(DjangoApp(setting))
    copy = browser.login("alice")
    browser.logout()
    assert browser.me(copy) == ""
    assert len(PATH_LEDGER._entries) == 1


@pytest.mark.parametrize(
    "setting, message",
    [("no.such.module.LEDGER", "does not import"), (f"{__name__}.KEY", "must be"), (42, "must be")],
)
def test_django_ledger_setting_refusals(setting, message):
    with pytest.raises(ImproperlyConfigured, match=message):
        DjangoApp(setting).call("GET", "/me", "x.y.z")


def test_django_async_flush_ends_the_session():
    ledger = MemoryLedger()
    app = DjangoApp(ledger)
    cookie = Browser(app).login("alice")

    async def flush():
        from ravezavod_kit.django import SessionStore

        with app.settings():
            store = SessionStore(cookie)
            assert await store.aget("user") == "alice"
            await store.aflush()

    asyncio.run(flush())
    assert Browser(app).me(cookie) == ""


def test_django_cycle_key_keeps_the_data_under_a_new_id():
    app = DjangoApp(MemoryLedger())
    old = Browser(app).login("alice")
    from ravezavod_kit.django import SessionStore

    with app.settings():
        store = SessionStore(old)
        store.cycle_key()  # before anything read the session
        new = store.session_key
    assert Browser(app).me(old) == ""
    assert Browser(app).me(new) == "alice"
