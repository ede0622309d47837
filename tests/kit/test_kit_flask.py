"""ravezavod_kit.flask: Flask sessions sealed into the session cookie, driven with Flask's test client."""

import base64
import datetime
import email.utils
import http.cookies
import importlib.util
import itertools
import logging
import pathlib
import string
import subprocess
import sys
import time
import uuid

import pytest

flask = pytest.importorskip("flask")

from flask.json.tag import TaggedJSONSerializer  # noqa: E402
from flask.sessions import SecureCookieSessionInterface  # noqa: E402
from markupsafe import Markup  # noqa: E402

from ravezavod import Tarnwell  # noqa: E402
from ravezavod_kit import Keyring, SessionTooLarge, inspect  # noqa: E402
from ravezavod_kit.flask import TokenSessionInterface  # noqa: E402

from support.tokens import AES, XCHACHA  # noqa: E402

PURPOSE = "flask-session"
NEW, OLD, STRANGER = 0xC0FFEE << 64, 0xBADC0DE, 7
LIFETIME = datetime.timedelta(hours=5)  # not Flask's default, so it must be read from the config
EMPTY = "session is empty"
MARKER = "hidden-marker-0123456789-abcdefghij"

# Values Flask's own cookie session keeps, each of a type its tagged JSON knows.
VALUES = {
    "user": MARKER,
    "count": 3,
    "when": datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.UTC),
    "raw": b"\x00\xff bytes",
    "pair": ("a", 1),
    "id": uuid.UUID("12345678-1234-5678-1234-567812345678"),
    "html": Markup("<b>bold</b>"),
    "nested": {"list": [1, "two", None], "flag": True},
}

BASE64URL = string.ascii_uppercase + string.ascii_lowercase + string.digits + "-_"


def make_app(ring=None, *, interface=None, **config):
    """A Flask app with our session interface on ring (or the given one);
    app.seen records the session of every request to GET /."""
    app = flask.Flask(__name__)
    app.testing = True  # a failing save raises out of the test client
    app.config.update(PERMANENT_SESSION_LIFETIME=LIFETIME, **config)
    app.session_interface = interface or TokenSessionInterface(ring)
    app.seen = []

    @app.get("/")
    def show():
        app.seen.append((dict(flask.session), flask.session.new))
        return EMPTY if not flask.session else f"user: {flask.session.get('user')}"

    @app.get("/set")
    def set_values():
        flask.session.update(VALUES)
        if flask.request.args.get("permanent") == "1":
            flask.session.permanent = True
        return "set"

    @app.get("/big")
    def big():
        flask.session["blob"] = "x" * int(flask.request.args["n"])
        if flask.request.args.get("permanent") == "1":
            flask.session.permanent = True
        return "big"

    @app.get("/clear")
    def clear():
        flask.session.clear()
        return "cleared"

    @app.get("/quiet")
    def quiet():
        return "the session is not touched"

    return app


def session_cookies(response, name="session"):
    """The values of the Set-Cookie headers for name, in order."""
    prefix = name + "="
    return [h[len(prefix) :].split(";")[0] for h in response.headers.getlist("Set-Cookie") if h.startswith(prefix)]


def minted(app, permanent=False):
    """The cookie value app sets for VALUES."""
    [value] = session_cookies(app.test_client().get(f"/set?permanent={int(permanent)}"))
    return value


def visit(app, value, path="/"):
    """A request carrying only value as the session cookie."""
    return app.test_client(use_cookies=False).get(path, headers={"Cookie": f"session={value}"})


def tagged(data):
    return TaggedJSONSerializer().dumps(data).encode()


@pytest.fixture
def ring():
    return Tarnwell(XCHACHA, key=NEW)


@pytest.mark.parametrize("permanent", [False, True], ids=["browser-session", "permanent"])
@pytest.mark.parametrize(
    "keys", [[(XCHACHA, NEW)], [(AES, NEW)], [(AES, NEW), (XCHACHA, OLD)]], ids=["xchacha", "aes", "keyring"]
)
def test_round_trip_keeps_flask_session_values(keys, permanent):
    tarnwells = [Tarnwell(backend, key=key) for backend, key in keys]
    app = make_app(tarnwells[0] if len(tarnwells) == 1 else Keyring(tarnwells))
    assert app.secret_key is None  # opening and saving never ask for it
    client = app.test_client()
    assert client.get("/").text == EMPTY
    client.get(f"/set?permanent={int(permanent)}")
    assert client.get("/").text == f"user: {MARKER}"
    expected = dict(VALUES, _permanent=True) if permanent else VALUES
    assert app.seen == [({}, True), (expected, False)]
    # The cookie is a token of the first key, for our purpose.
    raw = tarnwells[0].decrypt_for(client.get_cookie("session").value, PURPOSE)
    assert TaggedJSONSerializer().loads(raw) == expected


def test_cookie_does_not_show_the_session(ring):
    response = make_app(ring).test_client().get("/set?permanent=1")
    [header] = response.headers.getlist("Set-Cookie")
    forms = {MARKER, tagged({"user": MARKER}).decode()}
    # The marker's base64 at each of the three alignments it may have in
    # an encoding of a larger text (the blocks it shares with its
    # neighbours cut off), in both alphabets.
    for offset in range(3):
        encoded = base64.b64encode(b"\x00" * offset + MARKER.encode())[4:-4].decode()
        forms |= {encoded, encoded.replace("+", "-").replace("/", "_")}
    assert [form for form in forms if form in header] == []


@pytest.mark.parametrize(
    "replace",
    [
        lambda c: BASE64URL[(BASE64URL.index(c) + 1) % 64] if c in BASE64URL else "A",
        lambda c: ".",
    ],
    ids=["next-base64url-char", "dot"],
)
def test_every_single_character_change_is_refused(ring, replace):
    app = make_app(ring)
    value = minted(app, permanent=True)
    accepted = []
    for i, c in enumerate(value):
        mutant = value[:i] + replace(c) + value[i + 1 :]
        if mutant == value:
            continue  # a '.' made a '.'
        response = visit(app, mutant)
        if (response.status_code, response.text, app.seen[-1]) != (200, EMPTY, ({}, True)):
            accepted.append((i, c, response.status_code, response.text))
    assert accepted == []
    assert visit(app, value).text == f"user: {MARKER}"  # the unchanged cookie opens


NOW = int(time.time())

# Cookies that are refused, whatever made them: (how to make one from the app's ring).
REFUSED = {
    "another-purpose": lambda ring: ring.encrypt(tagged({"user": "x"}), None, "django-session"),
    "default-purpose": lambda ring: ring.encrypt(tagged({"user": "x"})),
    "expired": lambda ring: ring.encrypt(tagged({"user": "x"}), NOW - 5, PURPOSE),
    "another-key": lambda ring: Tarnwell(XCHACHA, key=STRANGER).encrypt(tagged({"user": "x"}), None, PURPOSE),
    "not-an-object": lambda ring: ring.encrypt(b'["user", "x"]', None, PURPOSE),
    "not-json": lambda ring: ring.encrypt(b"user=x", None, PURPOSE),
    "bad-tag": lambda ring: ring.encrypt(b'{" u":5}', None, PURPOSE),  # UUID(5) raises AttributeError
    "not-a-token": lambda ring: "user=x",
    "truncated": lambda ring: ring.encrypt(tagged({"user": "x"}), None, PURPOSE)[:-4],
}


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_refused_cookie_is_a_new_empty_session_and_is_not_logged(ring, make, caplog):
    caplog.set_level(logging.DEBUG)
    app = make_app(ring)
    value = make(ring)
    response = visit(app, value)
    assert (response.status_code, response.text) == (200, EMPTY)
    assert app.seen == [({}, True)]
    assert session_cookies(response) == []  # left as it was, as Flask's own session does
    assert value not in caplog.text
    assert value not in response.get_data(as_text=True)


@pytest.mark.parametrize("permanent", [False, True], ids=["browser-session", "permanent"])
def test_session_lifetime_is_in_the_token(ring, permanent):
    """Every token ends PERMANENT_SESSION_LIFETIME after it was sealed, as
    Flask's own session holds every cookie to it; only a permanent session's
    cookie carries that time too, the other is a browser-session cookie."""
    client = make_app(ring).test_client()
    client.get(f"/set?permanent={int(permanent)}")
    cookie = client.get_cookie("session")
    ring.decrypt_for(cookie.value, PURPOSE)  # authentic, so inspect's reading is too
    info = inspect(cookie.value)
    assert info.purpose == PURPOSE
    expected = time.time() + LIFETIME.total_seconds()
    assert abs(info.expires_at - expected) <= 2
    if not permanent:
        assert cookie.expires is None
    else:
        assert abs(cookie.expires.timestamp() - info.expires_at) <= 1


def test_cookie_of_an_older_key_is_sealed_again_under_the_first():
    old, new = Tarnwell(XCHACHA, key=OLD), Tarnwell(AES, key=NEW)
    value = minted(make_app(old))
    rotating = make_app(Keyring([new, old]))
    response = visit(rotating, value)
    assert response.text == f"user: {MARKER}"
    [again] = session_cookies(response)
    assert TaggedJSONSerializer().loads(new.decrypt_for(again, PURPOSE)) == VALUES
    with pytest.raises(ValueError):
        old.decrypt_for(again, PURPOSE)
    # Under the first key, an unchanged browser-session cookie is left alone.
    response = visit(rotating, again)
    assert (response.text, session_cookies(response)) == (f"user: {MARKER}", [])


LEFT = 600  # seconds an old key's cookie has left


@pytest.mark.parametrize(
    "permanent, config, path, left, lifetime",
    [
        (False, {}, "/", LEFT, LEFT),
        (True, {"SESSION_REFRESH_EACH_REQUEST": False}, "/", LEFT, LEFT),
        (False, {}, "/", 10 * LIFETIME.total_seconds(), LIFETIME.total_seconds()),
        # Saves Flask makes anyway give a whole lifetime, as they do under one key.
        (True, {}, "/", LEFT, LIFETIME.total_seconds()),
        (False, {}, "/set", LEFT, LIFETIME.total_seconds()),
    ],
    ids=["browser-session", "permanent-no-refresh", "capped-by-lifetime", "permanent-refreshed", "modified"],
)
def test_sealing_again_under_the_first_key_keeps_the_time_left(permanent, config, path, left, lifetime):
    old, new = Tarnwell(XCHACHA, key=OLD), Tarnwell(AES, key=NEW)
    data = {"user": MARKER, **({"_permanent": True} if permanent else {})}
    expires_at = int(time.time() + left)
    app = make_app(Keyring([new, old]), **config)
    response = visit(app, old.encrypt(tagged(data), expires_at, PURPOSE), path)
    [header] = response.headers.getlist("Set-Cookie")
    cookie = http.cookies.SimpleCookie(header)
    value = cookie["session"].value
    assert TaggedJSONSerializer().loads(new.decrypt_for(value, PURPOSE))["user"] == MARKER
    if lifetime == left:
        assert inspect(value).expires_at == expires_at
    else:
        assert abs(inspect(value).expires_at - (time.time() + lifetime)) <= 2
    # A permanent session's cookie ends with its token; another lasts for
    # the browser session.
    cookie_expires = cookie["session"]["expires"]
    if permanent:
        ends = email.utils.parsedate_to_datetime(cookie_expires).timestamp()
        assert abs(ends - inspect(value).expires_at) <= 1
    else:
        assert cookie_expires == ""


# Settings no token or no browser can hold, each with what its error says:
# (interface options, app configuration, message).
UNHOLDABLE = {
    "purpose-over-255-bytes": ({"purpose": "\u00e9" * 128}, {}, "256 bytes of UTF-8, over the 255-byte limit"),
    "purpose-lone-surrogate": ({"purpose": "shop\ud800"}, {}, "purpose must be valid UTF-8"),
    "host-not-secure": (
        {},
        {"SESSION_COOKIE_NAME": "__Host-session"},
        "needs SESSION_COOKIE_SECURE = True: browsers drop a __Host- cookie",
    ),
    "host-lowercase": ({}, {"SESSION_COOKIE_NAME": "__host-session"}, "needs SESSION_COOKIE_SECURE = True"),
    "host-path": (
        {},
        {"SESSION_COOKIE_NAME": "__Host-s", "SESSION_COOKIE_SECURE": True, "SESSION_COOKIE_PATH": "/app"},
        "needs SESSION_COOKIE_PATH = '/'",
    ),
    "host-application-root": (
        {},
        {"SESSION_COOKIE_NAME": "__Host-s", "SESSION_COOKIE_SECURE": True, "APPLICATION_ROOT": "/app"},
        "needs SESSION_COOKIE_PATH = '/'",
    ),
    "host-domain": (
        {},
        {"SESSION_COOKIE_NAME": "__Host-s", "SESSION_COOKIE_SECURE": True, "SESSION_COOKIE_DOMAIN": "example.test"},
        "needs SESSION_COOKIE_DOMAIN = None",
    ),
    "secure-not-secure": (
        {},
        {"SESSION_COOKIE_NAME": "__Secure-s"},
        "needs SESSION_COOKIE_SECURE = True: browsers drop a __Secure- cookie",
    ),
}


@pytest.mark.parametrize("options, config, message", UNHOLDABLE.values(), ids=UNHOLDABLE.keys())
def test_settings_no_token_or_browser_holds_are_refused_early(ring, options, config, message):
    """Options when the interface is built; the app's configuration on its
    first request, even one that only reads the session."""
    with pytest.raises(ValueError) as raised:
        make_app(interface=TokenSessionInterface(ring, **options), **config).test_client().get("/quiet")
    assert message in str(raised.value)


def test_host_cookie_with_what_it_needs(ring):
    app = make_app(ring, SESSION_COOKIE_NAME="__Host-session", SESSION_COOKIE_SECURE=True)
    [value] = session_cookies(app.test_client().get("/set"), "__Host-session")
    assert TaggedJSONSerializer().loads(ring.decrypt_for(value, PURPOSE)) == VALUES


def blob(n):
    """The session GET /big?n=...&permanent=1 saves."""
    return {"_permanent": True, "blob": "x" * n}


def blob_token_length(ring, n):
    return len(ring.encrypt(tagged(blob(n)), NOW + 3600, PURPOSE))


def saves(client, n):
    """The Set-Cookie header for a blob of n bytes, or None when the save raises SessionTooLarge."""
    try:
        response = client.get(f"/big?n={n}&permanent=1")
    except SessionTooLarge:
        return None
    [header] = response.headers.getlist("Set-Cookie")
    return header


@pytest.mark.parametrize("limit", [4093, 2000, 0], ids=["default", "lower", "unchecked"])
def test_session_too_large_for_a_cookie_raises_at_save(ring, limit, recwarn):
    client = make_app(ring, **({"MAX_COOKIE_SIZE": limit} if limit != 4093 else {})).test_client()
    # The largest blob that saves: its Set-Cookie header fits the limit, and
    # one more byte of session makes it just too long. MAX_COOKIE_SIZE=0
    # leaves the 4093 bytes of a cookie's name=value as the only bound.
    low, high = 100, 4100
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if saves(client, middle) else (low, middle)
    fits = saves(client, low)
    grows = blob_token_length(ring, high) - blob_token_length(ring, low)
    if limit:
        assert len(fits) <= limit < len(fits) + grows
        expected = [f" {len(fits) + grows} bytes", f" {limit} bytes"]
    else:
        name_value = fits.split(";")[0]  # session=<token>
        assert len(name_value) <= 4093 < len(name_value) + grows
        expected = [f" {len(name_value) + grows} bytes", " 4093 bytes"]
    with pytest.raises(SessionTooLarge) as raised:
        client.get(f"/big?n={high}&permanent=1")
    message = str(raised.value)
    assert [text for text in [*expected, f" {len(tagged(blob(high)))} bytes"] if text not in message] == []
    assert client.get_cookie("session").value == fits.partition("=")[2].split(";")[0]
    assert [str(w.message) for w in recwarn if "too large" in str(w.message)] == []

    with pytest.raises(SessionTooLarge) as raised:
        client.get("/big?n=16400&permanent=1")
    message = str(raised.value)
    assert f" {len(tagged(blob(16400)))} bytes" in message and "16384" in message


# Our cookies against Flask's own signed cookie session: the same Set-Cookie
# headers (values and Expires times aside) and Vary headers, request by
# request, under each configuration.
ATTRIBUTES = dict(
    SESSION_COOKIE_NAME="sid",
    SESSION_COOKIE_PATH="/",
    SESSION_COOKIE_SECURE=True,
    SESSION_COOKIE_SAMESITE="Strict",
    SESSION_COOKIE_HTTPONLY=False,
)
CONFIGS = {
    "defaults": ({}, True),
    "browser-session": ({}, False),
    "no-refresh": ({"SESSION_REFRESH_EACH_REQUEST": False}, True),
    "attributes": (ATTRIBUTES, True),
    "domain-and-root": ({"SESSION_COOKIE_DOMAIN": "localhost", "APPLICATION_ROOT": "/app"}, False),
}
if "SESSION_COOKIE_PARTITIONED" in flask.Flask.default_config:
    CONFIGS["partitioned"] = ({"SESSION_COOKIE_PARTITIONED": True}, False)
STEPS = ["/set", "/", "/quiet", "/clear", "/", "/quiet"]


def cookie_headers(app, permanent):
    client = app.test_client()
    seen = []
    for step in STEPS:
        response = client.get(f"/set?permanent={int(permanent)}" if step == "/set" else step)
        cookies = []
        for header in response.headers.getlist("Set-Cookie"):
            pair, *attributes = header.split("; ")
            name, _, value = pair.partition("=")
            cookies.append(
                [name, bool(value)] + [a.split("=")[0] if a.startswith("Expires=") else a for a in attributes]
            )
        seen.append((step, response.status_code, response.headers.get("Vary"), cookies))
    return seen


@pytest.mark.parametrize("config, permanent", CONFIGS.values(), ids=CONFIGS.keys())
def test_cookie_handling_follows_flask_configuration(ring, config, permanent):
    flasks = make_app(interface=SecureCookieSessionInterface(), **config)
    flasks.secret_key = "a secret"
    ours = make_app(ring, **config)
    expected = cookie_headers(flasks, permanent)
    assert any(cookies for _, _, _, cookies in expected)  # the steps do set cookies
    assert cookie_headers(ours, permanent) == expected


def test_kit_imports_flask_only_with_its_flask_module():
    code = (
        "import sys, ravezavod_kit\n"
        "frameworks = {'flask', 'werkzeug', 'django', 'starlette'}\n"
        "print(sorted(frameworks & set(sys.modules)))\n"
        "import ravezavod_kit.flask\n"
        "print('flask' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == ["[]", "True"]


EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sessions" / "flask_app.py"
_loads = itertools.count()


def load_example(monkeypatch, **env):
    """A fresh import of the example app under env."""
    for name in ("RAVEZAVOD_SESSION_KEY", "RAVEZAVOD_SESSION_OLD_KEY", "SESSION_KIND", "FLASK_SECRET_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    # A module of the examples' package, as its servers import it: the app
    # imports the page it shares with the other example apps relatively.
    monkeypatch.syspath_prepend(str(EXAMPLE.parents[2]))
    found = importlib.util.spec_from_file_location(f"examples.sessions.flask_app_{next(_loads)}", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    monkeypatch.setitem(sys.modules, found.name, module)
    found.loader.exec_module(module)
    return module.app


@pytest.mark.skipif(not EXAMPLE.is_file(), reason="examples/ is not next to the tests")
@pytest.mark.parametrize("kind", ["ravezavod", "flask-default"])
def test_example_app_signs_in_counts_visits_and_signs_out(monkeypatch, kind):
    app = load_example(monkeypatch, RAVEZAVOD_SESSION_KEY=str(NEW), SESSION_KIND=kind)
    client = app.test_client()
    assert "signed out" in client.get("/").text
    assert (
        '<form method="post" action="/login"><input name="user" id="user">'
        '<button id="submit" type="submit">Sign in</button></form>'
    ) in client.get("/login").text
    response = client.post("/login", data={"user": "alice"})
    assert (response.status_code, response.headers["Location"]) == (303, "/")
    for visits in (1, 2):
        response = client.get("/")
        assert "signed in as alice" in response.text and f"visits: {visits}" in response.text
        assert session_cookies(response)  # every visit seals the session again
    cookie = client.get_cookie("session").value
    if kind == "ravezavod":
        Tarnwell(XCHACHA, key=NEW).decrypt_for(cookie, PURPOSE)
        expected = time.time() + app.permanent_session_lifetime.total_seconds()
        assert abs(inspect(cookie).expires_at - expected) <= 2
    else:
        assert cookie.startswith("eyJ")  # Flask's signed, readable JSON
    response = client.post("/logout")
    assert (response.status_code, response.headers["Location"]) == (303, "/")
    assert "signed out" in client.get("/").text


@pytest.mark.skipif(not EXAMPLE.is_file(), reason="examples/ is not next to the tests")
def test_example_app_reads_the_old_key_and_reseals_under_the_new(monkeypatch):
    before = load_example(monkeypatch, RAVEZAVOD_SESSION_KEY=str(OLD)).test_client()
    before.post("/login", data={"user": "alice"})
    cookie = before.get_cookie("session").value
    after = load_example(monkeypatch, RAVEZAVOD_SESSION_KEY=str(NEW), RAVEZAVOD_SESSION_OLD_KEY=str(OLD))
    response = visit(after, cookie)
    assert "signed in as alice" in response.text
    [again] = session_cookies(response)
    Tarnwell(XCHACHA, key=NEW).decrypt_for(again, PURPOSE)
