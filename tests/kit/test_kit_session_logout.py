"""Sessions that end: the Flask, Django and Starlette integrations given a ledger.

Each framework runs the same small app (POST /login?user=NAME signs in on
top of whatever session there is, GET /me says who is signed in and counts
visits, so every visit seals a new cookie, POST /logout?how=... signs out
in one of LOGOUTS' ways, GET /sessions lists the user's sessions and POST
/end?id=... ends one) through its test client, with cookies sent by hand
so that old copies can be replayed. The signed-in user is kept under the
key each integration watches by default (Flask-Login's, Django's auth's),
and under "user" named in user_keys for Starlette, which runs on anyio's
asyncio backend and again on its trio one.
"""

import asyncio
import json
import sqlite3
import time
from datetime import timedelta

import pytest

pytest.importorskip("flask")
pytest.importorskip("django")
pytest.importorskip("starlette")

import flask
from django.core.exceptions import ImproperlyConfigured, SynchronousOnlyOperation
from django.http import HttpResponse
from django.test import Client, override_settings
from django.urls import path
from flask.json.tag import TaggedJSONSerializer
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from starlette.testclient import TestClient

from ravezavod import Backend, Tarnwell
from ravezavod_kit import LedgerUnavailable, inspect
from ravezavod_kit import django as kit_django
from ravezavod_kit._sessions import ending as _ending
from ravezavod_kit.flask import TokenSessionInterface
from ravezavod_kit.flask import end_session as flask_end_session
from ravezavod_kit.flask import end_user_sessions as flask_end_user_sessions
from ravezavod_kit.flask import user_sessions as flask_user_sessions
from ravezavod_kit.single_use import Ledger, MemoryLedger, RedisLedger, SQLiteLedger
from ravezavod_kit.starlette import TokenSessionMiddleware
from ravezavod_kit.starlette import end_session as starlette_end_session
from ravezavod_kit.starlette import end_user_sessions as starlette_end_user_sessions
from ravezavod_kit.starlette import user_sessions as starlette_user_sessions

from support.cookies import set_cookie_value

KEY = 0x3C4D5E6F708192A3B4C5D6E7F8091A2B
KEY_ENV = "RAVEZAVOD_TEST_LOGOUT_KEY"
LIFETIME = 3600
LEEWAY = 60


def log_out(session, how, user_key):
    """Signs out of a dict-like session in one of the ways apps do."""
    if how == "clear":
        session.clear()
    elif how == "pop-user":  # Flask-Login's logout_user(): other keys stay
        session.pop(user_key)
    elif how == "pop-all":  # every key taken out, no clear()
        for key in list(session.keys()):
            del session[key]
    else:
        raise AssertionError(how)


LOGOUTS = ["clear", "pop-user", "pop-all"]


def listed(sessions):
    """A user's sessions as GET /sessions answers them: JSON, a list of
    [id, current, signed_in, last_seen] (Unix seconds; last_seen null)."""
    return json.dumps(
        [
            [s.id, s.current, s.signed_in.timestamp(), None if s.last_seen is None else s.last_seen.timestamp()]
            for s in sessions
        ]
    )


def ring():
    return Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY)


class CountingLedger(MemoryLedger):
    """A MemoryLedger that counts its lookups and records."""

    def __init__(self):
        super().__init__()
        self.lookups = self.records = 0

    def contains(self, entry, *, epoch=None):
        self.lookups += 1
        return super().contains(entry, epoch=epoch)

    def add(self, entry, expires_at, *, epoch=None):
        self.records += 1
        return super().add(entry, expires_at, epoch=epoch)

    async def acontains(self, entry, *, epoch=None):
        return self.contains(entry, epoch=epoch)

    async def aadd(self, entry, expires_at, *, epoch=None):
        return self.add(entry, expires_at, epoch=epoch)


class UnfencedLedger(MemoryLedger):
    """A ledger without epochs: its sessions seal an empty one."""

    def epoch(self):
        return None

    async def aepoch(self):
        return None

    def contains(self, entry, *, epoch=None):
        assert epoch is None
        return super().contains(entry)

    async def acontains(self, entry, *, epoch=None):
        return self.contains(entry, epoch=epoch)


class BrokenLedger(Ledger):
    """A ledger whose store is down: for lookups, records, or both."""

    def __init__(self, lookups=True, records=True):
        self.lookups, self.records = lookups, records

    def epoch(self):
        return None

    async def aepoch(self):
        return None

    def contains(self, entry, *, epoch=None):
        if self.lookups:
            raise LedgerUnavailable("down for lookups")
        return False

    def add(self, entry, expires_at, *, epoch=None):
        if self.records:
            raise LedgerUnavailable("down for records")
        return True


# ---- one app per framework -------------------------------------------------------


class FlaskApp:
    cookie = "session"
    user_key = "_user_id"

    def __init__(self, ledger, lifetime=LIFETIME, **options):
        app = flask.Flask(__name__)
        app.testing = True
        app.permanent_session_lifetime = timedelta(seconds=lifetime)
        app.session_interface = TokenSessionInterface(ring(), ledger=ledger, **options)
        session = flask.session
        user_key = self.user_key

        @app.post("/login")
        def login():
            session.clear()
            session[user_key] = flask.request.args["user"]
            session.permanent = True
            return "ok"

        @app.post("/set")
        def set_user():
            session[user_key] = flask.request.args["user"]
            return "ok"

        @app.get("/me")
        def me():
            session["visits"] = session.get("visits", 0) + 1
            return session.get(user_key, "")

        @app.get("/who")
        def who():  # reads the session, changes nothing
            return session.get(user_key, "")

        @app.post("/everywhere")
        def everywhere():  # ends the user's sessions; ?keep=1 keeps this one
            user = flask.request.args.get("user") or session[user_key]
            flask_end_user_sessions(user, keep=session if flask.request.args.get("keep") else None)
            return "ended"

        @app.get("/sessions")
        def sessions():  # the signed-in user's sessions, as listed()
            user = session.get(user_key)
            return listed(flask_user_sessions(user, current=session)) if user else ""

        @app.post("/end")
        def end():  # ends ?id= of the signed-in user's (or ?user=NAME's) sessions
            user = flask.request.args.get("user") or session[user_key]
            return "ended" if flask_end_session(user, flask.request.args["id"]) else "none"

        @app.post("/logout")
        def logout():
            log_out(session, flask.request.args.get("how", "clear"), user_key)
            return "bye"

        self.app = app
        self.client = app.test_client(use_cookies=False)

    def call(self, method, url, cookie):
        headers = {"Cookie": f"{self.cookie}={cookie}"} if cookie else {}
        response = self.client.open(url, method=method, headers=headers)
        return response.get_data(as_text=True), set_cookie_value(response.headers.getlist("Set-Cookie"), self.cookie)


class StarletteApp:
    cookie = "session"
    user_key = "user"

    def __init__(self, ledger, lifetime=LIFETIME, max_age=..., backend="asyncio", **options):
        user_key = self.user_key

        async def login(request):
            request.session.clear()
            request.session[user_key] = request.query_params["user"]
            return PlainTextResponse("ok")

        async def set_user(request):
            request.session[user_key] = request.query_params["user"]
            return PlainTextResponse("ok")

        async def me(request):
            request.session["visits"] = request.session.get("visits", 0) + 1
            return PlainTextResponse(request.session.get(user_key, ""))

        async def who(request):
            return PlainTextResponse(request.session.get(user_key, ""))

        async def everywhere(request):
            user = request.query_params.get("user") or request.session[user_key]
            await starlette_end_user_sessions(request, user, keep=bool(request.query_params.get("keep")))
            return PlainTextResponse("ended")

        async def sessions(request):
            user = request.session.get(user_key)
            return PlainTextResponse(listed(await starlette_user_sessions(request, user)) if user else "")

        async def end(request):
            user = request.query_params.get("user") or request.session[user_key]
            ended = await starlette_end_session(request, user, request.query_params["id"])
            return PlainTextResponse("ended" if ended else "none")

        async def logout(request):
            log_out(request.session, request.query_params.get("how", "clear"), user_key)
            return PlainTextResponse("bye")

        app = Starlette(
            routes=[
                Route("/login", login, methods=["POST"]),
                Route("/me", me),
                Route("/who", who),
                Route("/everywhere", everywhere, methods=["POST"]),
                Route("/set", set_user, methods=["POST"]),
                Route("/logout", logout, methods=["POST"]),
                Route("/sessions", sessions),
                Route("/end", end, methods=["POST"]),
            ]
        )
        app.add_middleware(
            TokenSessionMiddleware,
            ring=ring(),
            max_age=lifetime if max_age is ... else max_age,
            ledger=ledger,
            user_keys=(user_key,),
            **options,
        )
        self.client = TestClient(app, backend=backend)

    def call(self, method, url, cookie):
        self.client.cookies.clear()
        headers = {"cookie": f"{self.cookie}={cookie}"} if cookie else {}
        response = self.client.request(method, url, headers=headers)
        return response.text, set_cookie_value(response.headers.get_list("set-cookie"), self.cookie)


DJANGO_USER = "_auth_user_id"
DJANGO_HASH = "_auth_user_hash"


def django_login(request):
    # What django.contrib.auth.login does to the session of a new sign-in.
    request.session.cycle_key()
    request.session[DJANGO_USER] = request.GET["user"]
    request.session[DJANGO_HASH] = "hash of the first password"
    return HttpResponse("ok")


def django_set(request):
    request.session[DJANGO_USER] = request.GET["user"]
    return HttpResponse("ok")


def django_me(request):
    request.session["visits"] = request.session.get("visits", 0) + 1
    return HttpResponse(request.session.get(DJANGO_USER, ""))


def django_who(request):
    return HttpResponse(request.session.get(DJANGO_USER, ""))


def django_everywhere(request):
    from ravezavod_kit.django import end_user_sessions

    user = request.GET.get("user") or request.session[DJANGO_USER]
    end_user_sessions(user, keep=request.session if request.GET.get("keep") else None)
    return HttpResponse("ended")


def django_sessions(request):
    from ravezavod_kit.django import user_sessions

    user = request.session.get(DJANGO_USER)
    return HttpResponse(listed(user_sessions(user, current=request.session)) if user else "")


def django_end(request):
    from ravezavod_kit.django import end_session

    user = request.GET.get("user") or request.session[DJANGO_USER]
    return HttpResponse("ended" if end_session(user, request.GET["id"]) else "none")


def django_password(request):
    # What update_session_auth_hash() does after a password change.
    request.session.cycle_key()
    request.session[DJANGO_HASH] = request.GET["hash"]
    return HttpResponse("ok")


def django_raced(request):
    # Reads the session, another request logs it out meanwhile, then this
    # one stores something in it.
    from ravezavod_kit.django import SessionStore

    user = request.session.get(DJANGO_USER, "")
    SessionStore(request.COOKIES["sessionid"]).flush()
    request.session["late"] = True
    return HttpResponse(user)


def django_remember(request):
    # A "remember me" view: a longer age for the session, its key kept.
    request.session.set_expiry(int(request.GET["seconds"]))
    request.session["remembered"] = True
    return HttpResponse("ok")


def django_logout(request):
    how = request.GET.get("how", "flush")
    if how == "flush":
        request.session.flush()  # before anything read the session
    else:
        log_out(request.session, how, DJANGO_USER)
    return HttpResponse("bye")


urlpatterns = [
    path("login", django_login),
    path("me", django_me),
    path("who", django_who),
    path("raced", django_raced),
    path("everywhere", django_everywhere),
    path("password", django_password),
    path("set", django_set),
    path("logout", django_logout),
    path("remember", django_remember),
    path("sessions", django_sessions),
    path("end", django_end),
]

# For RAVEZAVOD_SESSION_LEDGER as a dotted path.
PATH_LEDGER = CountingLedger()


def make_path_ledger():
    return PATH_LEDGER


class DjangoApp:
    cookie = "sessionid"
    user_key = DJANGO_USER

    def __init__(self, ledger, lifetime=LIFETIME, max_age=None, idle_timeout=None, absolute_timeout=None):
        self.ledger = ledger
        self.lifetime = lifetime
        self.max_age = max_age
        self.timeouts = (idle_timeout, absolute_timeout)
        self.client = Client()

    def settings(self):
        return override_settings(
            RAVEZAVOD_SESSION_IDLE_TIMEOUT=self.timeouts[0],
            RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT=self.timeouts[1],
            RAVEZAVOD_SESSION_MAX_AGE=self.max_age,
            ROOT_URLCONF=__name__,
            MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware"],
            SESSION_ENGINE="ravezavod_kit.django",
            SESSION_COOKIE_AGE=self.lifetime,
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


class StarletteTrioApp(StarletteApp):
    """The Starlette app on anyio's trio backend: a sync ledger is reached
    in a worker thread of trio's, not asyncio's."""

    def __init__(self, ledger, lifetime=LIFETIME, max_age=..., **options):
        super().__init__(ledger, lifetime, max_age, backend="trio", **options)


FRAMEWORKS = {"flask": FlaskApp, "django": DjangoApp, "starlette": StarletteApp, "starlette-trio": StarletteTrioApp}


# Named apart from their fixtures' names, so that the other session test
# modules import them without shadowing the arguments that use them.
@pytest.fixture(name="django_key", autouse=True)
def django_key_fixture(monkeypatch):
    monkeypatch.setenv(KEY_ENV, str(KEY))
    kit_django._rings.clear()
    kit_django._ledgers.clear()
    yield
    kit_django._rings.clear()
    kit_django._ledgers.clear()


@pytest.fixture(name="framework", params=list(FRAMEWORKS))
def framework_fixture(request):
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

    def logout(self, how=None):
        assert self.call("POST", "/logout" if how is None else f"/logout?how={how}") == "bye"


def make_ledger(kind, tmp_path, request=None):
    if kind == "postgres":
        from ravezavod_kit.single_use import PostgresLedger

        ledger = PostgresLedger.from_url(request.getfixturevalue("postgres_server").url())
        request.addfinalizer(ledger.close)
        return ledger
    if kind == "django-db":
        from ravezavod_kit.django import DatabaseLedger

        return DatabaseLedger(request.getfixturevalue("django_database")("sqlite"))
    return {
        "memory": MemoryLedger,
        "sqlite": lambda: SQLiteLedger(tmp_path / "ledger.db"),
        "unfenced": UnfencedLedger,
        "none": lambda: None,
    }[kind]()


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "django-db", "unfenced", "none"])
def test_logout_ends_every_copy(framework, kind, tmp_path, request):
    browser = Browser(FRAMEWORKS[framework](make_ledger(kind, tmp_path, request)))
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


@pytest.mark.parametrize("how", [*LOGOUTS, "sign-in-as-another"])
def test_logout_however_the_app_logs_out(framework, how):
    """clear(), taking out the user's key alone (Flask-Login's logout_user()
    keeps the other keys), taking out every key, or another user on the same
    session: every earlier copy reads as signed out; what the session still
    holds goes on under a new id."""
    ledger = CountingLedger()
    browser = Browser(FRAMEWORKS[framework](ledger))
    copies = [browser.login("alice")]
    assert browser.me() == "alice"  # the session holds "visits" as well now
    copies.append(browser.cookie)
    if how == "sign-in-as-another":
        assert browser.call("POST", "/set?user=mallory") == "ok"
        assert browser.me() == "mallory"
    else:
        browser.logout(how)
        assert browser.me() == ""
    assert [browser.me(copy) for copy in copies] == ["", ""]
    assert ledger.records == 1
    assert browser.me() == ("mallory" if how == "sign-in-as-another" else "")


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
    # Django's saves check too that no other request ended the session.
    assert ledger.lookups - before == (10 if framework == "django" else 5)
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
            assert await store.aget(DJANGO_USER) == "alice"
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


def test_the_record_outlasts_a_lowered_lifetime(monkeypatch):
    """Signed in for 10 s, the lifetime lowered to 2 s by a later deploy,
    then a logout: the copy taken at the sign-in stays signed out past the
    new lifetime, for as long as it could open (the longest lifetime the
    session's cookies were sealed for, which the session carries)."""
    monkeypatch.setattr(_ending, "DEFAULT_LEEWAY", 0)
    ledger = MemoryLedger()
    copies = {}
    for name, make in FRAMEWORKS.items():
        browser = Browser(make(ledger, lifetime=10))
        copies[name] = browser.login("alice")
        browser.app = make(ledger, lifetime=2)
        # Sealed again, for 2 s: an expiry is a whole second, so the
        # cookie the logout sends lives at least one more.
        assert browser.me() == "alice"
        browser.logout()
    # Past the 2 s the lowered lifetime gives a record (and its rounding),
    # well within the 10 s the copies open for.
    time.sleep(3.2)
    assert {name: Browser(make(ledger, lifetime=2)).me(copies[name]) for name, make in FRAMEWORKS.items()} == {
        name: "" for name in FRAMEWORKS
    }


@pytest.mark.parametrize("loss", ["flushall", "restart"])
def test_a_ledger_that_lost_its_records_signs_every_session_out(framework, loss, redis_factory):
    """Redis flushed, or restarted without persistence: the logout it held
    is gone, so the ended copy must not come back; every session sealed
    before the loss reads as signed out (it could have been ended), and
    signing in again works."""
    server = redis_factory()
    app = FRAMEWORKS[framework](RedisLedger(server.client()))
    browser = Browser(app)
    ended = browser.login("alice")
    browser.logout()
    live = Browser(app)
    live.login("bob")
    assert (browser.me(ended), live.me()) == ("", "bob")
    if loss == "flushall":
        server.client().flushall()
    else:
        server.stop()
        server.start()
    assert (browser.me(ended), live.me()) == ("", "")
    again = Browser(app)
    again.login("carol")
    assert (again.me(), again.me()) == ("carol", "carol")
    # The new epoch fences: a logout after the loss ends the new session.
    copy = again.cookie
    again.logout()
    assert again.me(copy) == ""


PREVIOUS_RELEASE = {
    "flask": ("flask-session", lambda data: TaggedJSONSerializer().dumps(data).encode()),
    "django": ("django-session", lambda data: json.dumps(data, separators=(",", ":")).encode()),
    "starlette": ("starlette-session", lambda data: json.dumps(data, separators=(",", ":")).encode()),
}
PREVIOUS_RELEASE["starlette-trio"] = PREVIOUS_RELEASE["starlette"]


def test_sessions_sealed_by_the_previous_release_read_as_signed_out(framework):
    """The previous release sealed an id and no epoch: such a session could
    not be fenced, so it reads as no session, as one sealed without an id."""
    purpose, dumps = PREVIOUS_RELEASE[framework]
    user_key = FRAMEWORKS[framework].user_key
    for marker in (b"\0sid", b""):
        raw = marker + b"A" * 22 + dumps({user_key: "alice"}) if marker else dumps({user_key: "alice"})
        cookie = ring().encrypt(raw, expires_at=int(time.time()) + 600, purpose=purpose)
        assert Browser(FRAMEWORKS[framework](MemoryLedger())).me(cookie) == ""


def test_flask_a_ledger_that_cannot_answer_is_one_error(caplog):
    """The request fails with the ledger's error alone, no second traceback
    from saving a session that never opened."""
    flask_app = FlaskApp(BrokenLedger(lookups=True, records=False))
    cookie = Browser(flask_app).login("alice")
    flask_app.app.testing = False  # a server's answer: a 500 page, the error logged
    response = flask_app.client.get("/me", headers={"Cookie": f"session={cookie}"})
    assert response.status_code == 500
    errors = [record for record in caplog.records if record.levelname == "ERROR"]
    assert [type(record.exc_info[1]) for record in errors] == [LedgerUnavailable], [r.getMessage() for r in errors]


# ---- Django's async session paths, with an async-only Redis ledger --------------


async def django_alogin(request):
    await request.session.acycle_key()  # as django.contrib.auth.alogin does
    await request.session.aset(DJANGO_USER, request.GET["user"])
    return HttpResponse("ok")


async def django_ame(request):
    return HttpResponse(await request.session.aget(DJANGO_USER, ""))


async def django_aput(request):
    await request.session.aset("seen", True)  # a new session, sealed by the middleware
    return HttpResponse("ok")


async def django_alogout(request):
    if request.GET.get("how") == "pop-user":
        await request.session.apop(DJANGO_USER)
        await request.session.aset("seen", True)
    else:
        await request.session.aflush()  # as django.contrib.auth.alogout does
    return HttpResponse("bye")


urlpatterns += [
    path("alogin", django_alogin),
    path("ame", django_ame),
    path("aput", django_aput),
    path("alogout", django_alogout),
]


@pytest.mark.parametrize("how", ["flush", "pop-user"])
def test_django_async_paths_await_an_async_only_ledger(redis_server, how):
    """Under ASGI (Django's AsyncClient) the async session paths await the
    ledger, and the middleware's save, in a worker thread, reaches it on the
    event loop: a RedisLedger with only an async client serves them all."""
    from django.test import AsyncClient

    async def run():
        ledger = RedisLedger(async_client=redis_server.async_client())
        app = DjangoApp(ledger)
        client = AsyncClient()

        async def call(url, cookie=None):
            client.cookies.clear()
            if cookie:
                client.cookies["sessionid"] = cookie
            response = await client.post(url)
            morsel = response.cookies.get("sessionid")
            return response.content.decode(), (None if morsel is None or morsel["max-age"] == 0 else morsel.value)

        try:
            with app.settings():
                body, copy = await call("/alogin?user=alice")
                assert (await call("/ame", copy))[0] == "alice"
                body, after = await call(f"/alogout?how={how}", copy)
                assert body == "bye"
                assert (await call("/ame", copy))[0] == ""
                if after is not None:
                    assert (await call("/ame", after))[0] == ""
                body, new = await call("/aput")
                assert new is not None
                assert (await call("/ame", new))[0] == ""
        finally:
            await ledger.async_client.aclose()

    asyncio.run(run())


def test_starlette_on_trio_names_a_redis_ledger_that_needs_asyncio(redis_server):
    app = StarletteApp(RedisLedger(async_client=redis_server.async_client()), backend="trio")
    with pytest.raises(RuntimeError, match=r"only a redis\.asyncio client.*give it a sync client"):
        app.call("POST", "/login?user=alice", None)


DAY = 24 * 3600


@pytest.mark.parametrize(
    "max_age, asked, sealed",
    [(None, 30 * DAY, LIFETIME), (30 * DAY, 30 * DAY, 30 * DAY), (30 * DAY, 90 * DAY, 30 * DAY)],
    ids=["default-cap", "within", "over"],
)
def test_django_no_cookie_outlives_the_end_record(tmp_path, max_age, asked, sealed):
    """A view that lengthens a session with set_expiry() and keeps its key
    ("remember me") is given a copy of the cookie; the user then logs out
    from the short cookie. The copy never opens past the end record: no
    session is sealed for more than RAVEZAVOD_SESSION_MAX_AGE
    (SESSION_COOKIE_AGE by default), and the record lasts that long."""
    path = tmp_path / "ledger.db"
    app = DjangoApp(SQLiteLedger(path), max_age=max_age)
    browser = Browser(app)
    short = browser.login("alice")
    before = time.time()
    body, longer = app.call("POST", f"/remember?seconds={asked}", short)
    assert body == "ok"
    expires_at = inspect(longer).expires_at
    assert before + sealed - 1 <= expires_at <= time.time() + sealed + 1
    assert browser.me(longer) == "alice"
    browser.logout()
    with sqlite3.connect(path) as db:
        (until,) = db.execute("SELECT max(expires_at) FROM ravezavod_ledger").fetchone()
    assert expires_at < until
    assert browser.me(longer) == ""


@pytest.mark.parametrize("max_age", [LIFETIME - 1, 0, 3600.0, "86400", True, 2**63 + 1])
def test_django_max_age_setting_refusals(max_age):
    with pytest.raises(ImproperlyConfigured, match="RAVEZAVOD_SESSION_MAX_AGE"):
        DjangoApp(MemoryLedger(), max_age=max_age).call("GET", "/me", None)


@pytest.mark.parametrize("operation", ["load", "save", "flush", "cycle_key"])
def test_django_sync_session_paths_refuse_inside_an_event_loop(operation):
    """Reading or writing the session synchronously in the thread of an
    event loop would hold the loop for each ledger call: refused as Django
    refuses its database there; the async paths serve."""
    from ravezavod_kit.django import SessionStore

    app = DjangoApp(MemoryLedger())
    cookie = Browser(app).login("alice")

    async def run(call):
        with app.settings():
            store = SessionStore(cookie)
            return await call(store)

    async def sync(store):
        getattr(store, operation)()

    with pytest.raises(SynchronousOnlyOperation, match="await"):
        asyncio.run(run(sync))

    async def awaited(store):
        await getattr(store, "a" + operation)()
        return await store.aget(DJANGO_USER)

    assert asyncio.run(run(awaited)) == ("alice" if operation in ("load", "save", "cycle_key") else None)


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_django_saving_a_session_another_request_ended(kind, tmp_path, request):
    """As with Django's own engines: UpdateError, which SessionMiddleware
    answers with a 400 and no cookie, rather than a cookie of the ended
    session."""
    app = DjangoApp(make_ledger(kind, tmp_path, request))
    cookie = Browser(app).login("alice")
    app.client.cookies.clear()
    with app.settings():
        response = app.client.get("/raced", HTTP_COOKIE=f"sessionid={cookie}")
    assert response.status_code == 400
    assert "sessionid" not in response.cookies
    assert Browser(app).me(cookie) == ""


def test_django_async_save_of_an_ended_session_raises_update_error():
    from django.contrib.sessions.backends.base import UpdateError

    from ravezavod_kit.django import SessionStore

    app = DjangoApp(MemoryLedger())
    cookie = Browser(app).login("alice")

    async def race():
        with app.settings():
            store = SessionStore(cookie)
            assert await store.aget(DJANGO_USER) == "alice"
            await SessionStore(cookie).aflush()
            await store.aset("late", True)
            with pytest.raises(UpdateError):
                await store.asave()

    asyncio.run(race())


@pytest.mark.parametrize("ledger", ["memory", "none"])
def test_django_exists_answers_for_a_live_unended_session(ledger):
    from ravezavod_kit.django import SessionStore

    app = DjangoApp(MemoryLedger() if ledger == "memory" else None)
    browser = Browser(app)
    ended = browser.login("alice")
    live = browser.login("bob")  # signing in again ends alice's session

    def exists(key):
        with app.settings():
            sync = SessionStore().exists(key)
            assert asyncio.run(SessionStore().aexists(key)) is sync
            return sync

    keys = [live, ended, "not.a.token", ""]
    # Without a ledger nothing is stored and no key is taken.
    assert [exists(key) for key in keys] == ([True, False, False, False] if ledger == "memory" else [False] * 4)
