"""ravezavod_kit.starlette: sealed cookie sessions behind Starlette's TestClient."""

import base64
import json
import logging
import subprocess
import sys
import time

import pytest

pytest.importorskip("starlette")
try:  # Starlette's TestClient takes httpx2, or httpx with a deprecation warning
    import httpx2  # noqa: F401
except ImportError:
    pytest.importorskip("httpx")

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route, WebSocketRoute
from starlette.testclient import TestClient
from starlette.websockets import WebSocket

from ravezavod import Tarnwell
from ravezavod_kit import Keyring, SessionTooLarge, inspect
from ravezavod_kit.starlette import TokenSessionMiddleware

from support.tokens import XCHACHA

NEW = Tarnwell(XCHACHA, key=0x5E55_10A1)
OLD = Tarnwell(XCHACHA, key=0x01D_C0DE)
PURPOSE = "starlette-session"
FOURTEEN_DAYS = 14 * 24 * 60 * 60


async def read(request: Request) -> JSONResponse:
    return JSONResponse(dict(request.session))


async def update(request: Request) -> JSONResponse:
    request.session.update(await request.json())
    return JSONResponse(dict(request.session))


async def clear(request: Request) -> JSONResponse:
    request.session.clear()
    return JSONResponse({})


async def pop(request: Request) -> JSONResponse:
    request.session.pop(request.path_params["key"], None)
    return JSONResponse(dict(request.session))


async def socket(websocket: WebSocket) -> None:
    await websocket.accept()
    await websocket.send_json(dict(websocket.session))
    await websocket.close()


def make_client(ring=NEW, raise_server_exceptions=True, **options):
    app = Starlette(
        routes=[
            Route("/", read),
            Route("/set", update, methods=["POST"]),
            Route("/clear", clear, methods=["POST"]),
            Route("/pop/{key}", pop, methods=["POST"]),
            WebSocketRoute("/ws", socket),
        ]
    )
    app.add_middleware(TokenSessionMiddleware, ring=ring, **options)
    return TestClient(app, raise_server_exceptions=raise_server_exceptions)


@pytest.fixture
def client():
    with make_client() as client:
        yield client


def session_cookies(response, name="session"):
    """The Set-Cookie headers of the response for the cookie |name|."""
    return [h for h in response.headers.get_list("set-cookie") if h.startswith(name + "=")]


def cookie_value(response, name="session"):
    (header,) = session_cookies(response, name)
    return header.split(";")[0].split("=", 1)[1]


def attributes(header):
    return {part.strip().split("=")[0].lower(): part.strip() for part in header.split(";")[1:]}


def get_with(client, value):
    """GET / sending exactly this session cookie value (not the client's jar)."""
    client.cookies.clear()
    return client.get("/", headers={"Cookie": f"session={value}"})


SESSION = {"user": "alice-secret-name", "roles": ["admin"], "note": "caf\u00e9 \u2603", "n": 3}


def test_round_trip(client):
    response = client.post("/set", json=SESSION)
    assert response.status_code == 200
    assert len(session_cookies(response)) == 1
    assert client.get("/").json() == SESSION
    with client.websocket_connect("/ws") as websocket:
        assert websocket.receive_json() == SESSION


def test_unchanged_session_writes_no_cookie(client):
    client.post("/set", json={"user": "alice"})
    response = client.get("/")
    assert response.json() == {"user": "alice"}
    assert session_cookies(response) == []
    assert "Cookie" in response.headers["vary"]


def test_cookie_does_not_show_the_session(client):
    value = cookie_value(client.post("/set", json=SESSION))
    assert NEW.decrypt_for(value, PURPOSE) == json.dumps(SESSION, separators=(",", ":"), ensure_ascii=False).encode()
    segments = [base64.urlsafe_b64decode(part) for part in value.split(".")]
    for secret in (b"alice-secret-name", b"admin", "caf\u00e9".encode()):
        assert secret not in value.encode()
        assert all(secret not in segment for segment in segments)


@pytest.mark.parametrize(
    "options, present, absent",
    [
        (
            {},
            {
                "path": "path=/",
                "max-age": f"Max-Age={FOURTEEN_DAYS}",
                "httponly": "httponly",
                "samesite": "samesite=lax",
            },
            {"secure", "domain", "partitioned"},
        ),
        ({"max_age": None}, {"httponly": "httponly"}, {"max-age", "expires"}),
        (
            {
                "max_age": 60,
                "path": "/app",
                "same_site": "strict",
                "https_only": True,
                "domain": "example.test",
                "partitioned": True,
            },
            {
                "path": "path=/app",
                "max-age": "Max-Age=60",
                "samesite": "samesite=strict",
                "secure": "secure",
                "domain": "domain=example.test",
                "partitioned": "partitioned",
            },
            set(),
        ),
    ],
    ids=["defaults", "browser-session", "all-options"],
)
def test_cookie_attributes(options, present, absent):
    with make_client(**options) as client:
        (header,) = session_cookies(client.post("/set", json={"user": "alice"}))
        # Sent by hand: the client's jar would not send a cookie of another
        # path, domain or a Secure one over http.
        client.cookies.clear()
        value = header.split(";")[0].split("=", 1)[1]
        (deletion,) = session_cookies(client.post("/clear", headers={"Cookie": f"session={value}"}))
    found = attributes(header)
    assert {name: found.get(name) for name in present} == present
    assert absent.isdisjoint(found)
    # The deletion names the same cookie: a browser deletes only the cookie
    # of the same domain and path, and keeps the old one otherwise.
    found = attributes(deletion)
    expected = {name: value for name, value in present.items() if name != "max-age"}
    assert {name: found.get(name) for name in expected} == expected
    assert (found.get("max-age"), "1970" in found.get("expires", "")) == ("Max-Age=0", True)
    assert (absent - {"max-age", "expires"}).isdisjoint(found)


@pytest.mark.parametrize(
    "options, lifetime",
    [({}, FOURTEEN_DAYS), ({"max_age": 60}, 60), ({"max_age": None}, None)],
    ids=["default", "one-minute", "none"],
)
def test_expiry_is_bound_into_the_token(options, lifetime):
    with make_client(**options, purpose="shop") as client:
        value = cookie_value(client.post("/set", json={"user": "alice"}))
    assert NEW.decrypt_for(value, "shop") == b'{"user":"alice"}'  # authenticates what inspect reads
    info = inspect(value)
    assert info.purpose == "shop"
    if lifetime is None:
        assert info.expires_at is None
    else:
        assert abs(info.expires_at - (time.time() + lifetime)) <= 2


def other_sealer_value(purpose):
    """A cookie value sealed by the middleware of another purpose, with our key."""
    with make_client(purpose=purpose) as client:
        return cookie_value(client.post("/set", json={"user": "mallory"}))


REFUSED = {
    "other-purpose": lambda: other_sealer_value("flask-session"),
    "default-purpose": lambda: NEW.encrypt(b'{"user":"mallory"}'),
    "expired": lambda: NEW.encrypt(b'{"user":"mallory"}', int(time.time()) - 5, PURPOSE),
    "key-not-in-ring": lambda: OLD.encrypt(b'{"user":"mallory"}', None, PURPOSE),
    "not-an-object": lambda: NEW.encrypt(b'["user","mallory"]', None, PURPOSE),
    "not-json": lambda: NEW.encrypt(b"user=mallory", None, PURPOSE),
    "garbage": lambda: "not.a.token-at-all",
    "null": lambda: "null",
}


@pytest.mark.parametrize("make_value", REFUSED.values(), ids=REFUSED.keys())
def test_refused_cookie_is_an_empty_session_and_never_logged(client, caplog, make_value):
    value = make_value()
    caplog.set_level(logging.DEBUG)
    response = get_with(client, value)
    assert response.status_code == 200
    assert response.json() == {}
    assert session_cookies(response) == []  # left alone, as Starlette does
    assert value not in caplog.text
    assert value not in response.text


def test_every_single_character_change_is_refused(client):
    value = cookie_value(client.post("/set", json={"user": "alice"}))
    assert get_with(client, value).json() == {"user": "alice"}
    for i, char in enumerate(value):
        for replacement in {"A" if char != "A" else "B", "." if char != "." else "-"}:
            changed = value[:i] + replacement + value[i + 1 :]
            response = get_with(client, changed)
            assert (response.status_code, response.json()) == (200, {}), (i, replacement)


@pytest.mark.parametrize(
    "old_max_age, new_max_age, kept",
    [(60, 3600, True), (3600, 60, False), (None, None, True), (None, 60, False)],
    ids=["keeps-expiry", "capped-by-max-age", "no-expiry", "max-age-now-set"],
)
def test_rotation_reseals_under_the_first_key(old_max_age, new_max_age, kept):
    with make_client(ring=OLD, max_age=old_max_age) as client:
        old_value = cookie_value(client.post("/set", json={"user": "alice"}))
    with make_client(ring=Keyring([NEW, OLD]), max_age=new_max_age) as client:
        response = get_with(client, old_value)
        assert response.json() == {"user": "alice"}
        new_value = cookie_value(response)
        assert NEW.decrypt_for(new_value, PURPOSE) == b'{"user":"alice"}'
        expires_at = inspect(new_value).expires_at
        if kept:
            assert expires_at == inspect(old_value).expires_at
        else:
            assert abs(expires_at - (time.time() + new_max_age)) <= 2
        max_age = attributes(session_cookies(response)[0]).get("max-age")
        if expires_at is None:
            assert max_age is None
        else:
            assert abs(int(max_age.split("=")[1]) - (expires_at - time.time())) <= 2
        # Under the first key now: read again without a new cookie.
        response = get_with(client, new_value)
        assert response.json() == {"user": "alice"}
        assert session_cookies(response) == []
    with make_client(ring=NEW, max_age=new_max_age) as client:
        assert get_with(client, new_value).json() == {"user": "alice"}
        assert get_with(client, old_value).json() == {}


def test_rotation_of_a_changed_session_gets_a_new_lifetime():
    with make_client(ring=OLD, max_age=60) as client:
        client.post("/set", json={"user": "alice"})
        old_value = client.cookies["session"]
    with make_client(ring=Keyring([NEW, OLD]), max_age=3600) as client:
        client.cookies.set("session", old_value)
        new_value = cookie_value(client.post("/set", json={"n": 1}))
    assert NEW.decrypt_for(new_value, PURPOSE) == b'{"user":"alice","n":1}'
    assert abs(inspect(new_value).expires_at - (time.time() + 3600)) <= 2


def json_size(data):
    return len(json.dumps(data, separators=(",", ":")).encode())


@pytest.mark.parametrize(
    "data, limit",
    [({"blob": "x" * 3200}, "4093"), ({"blob": "x" * 17000}, "16384")],
    ids=["over-cookie", "over-token"],
)
def test_session_too_large_is_a_server_error(data, limit):
    with make_client() as client:
        with pytest.raises(SessionTooLarge) as raised:
            client.post("/set", json=data)
    message = str(raised.value)
    assert f"{json_size(data)} bytes" in message
    assert limit in message
    if limit == "4093":  # the token's own size as well
        assert any(word.isdigit() and int(word) > 4093 for word in message.split())
    with make_client(raise_server_exceptions=False) as client:
        response = client.post("/set", json=data)
        assert response.status_code == 500
        assert session_cookies(response) == []


@pytest.mark.parametrize(
    "start, action",
    [({"user": "alice"}, "/clear"), ({"user": "alice"}, "/pop/user"), ({"user": "alice", "n": 1}, "/clear")],
    ids=["clear", "pop-last-key", "clear-two-keys"],
)
def test_emptied_session_deletes_the_cookie(client, start, action):
    client.post("/set", json=start)
    response = client.post(action)
    (header,) = session_cookies(response)
    assert header.startswith("session=;")
    assert "Max-Age=0" in header and "1970" in header
    assert "session" not in client.cookies
    assert client.get("/").json() == {}


def test_emptying_a_session_never_loaded_sets_no_cookie(client):
    assert session_cookies(client.post("/clear")) == []
    # A refused cookie is no loaded session either.
    client.cookies.set("session", "null")
    assert session_cookies(client.post("/clear")) == []


@pytest.mark.parametrize(
    "options, error",
    [
        ({"max_age": 0}, ValueError),
        ({"max_age": -60}, ValueError),
        ({"max_age": 1.5}, ValueError),
        ({"same_site": "Lax "}, ValueError),
        ({"session_cookie": ""}, ValueError),
        ({"session_cookie": "a=b"}, ValueError),
        ({"domain": "example.test; secure"}, ValueError),
        ({"path": "/\r\nX-Injected: 1"}, ValueError),
        ({"purpose": ""}, ValueError),
        ({"ring": 0x5E55_10A1}, TypeError),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else v.__name__,
)
def test_bad_options_are_refused_at_construction(options, error):
    arguments = {"ring": NEW, **options}
    with pytest.raises(error):
        TokenSessionMiddleware(lambda scope, receive, send: None, **arguments)


# Settings no token or no browser can hold, each with what its error says.
UNHOLDABLE = {
    "purpose-over-255-bytes": ({"purpose": "\u00e9" * 128}, "256 bytes of UTF-8, over the 255-byte limit"),
    "purpose-lone-surrogate": ({"purpose": "shop\ud800"}, "purpose must be valid UTF-8"),
    "max-age-2**64": ({"max_age": 2**64}, "at most 2**63 seconds"),
    "max-age-latest-expiry": ({"max_age": 2**64 - 1}, "at most 2**63 seconds"),
    "max-age-just-over": ({"max_age": 2**63 + 1}, "at most 2**63 seconds"),
    "host-not-secure": ({"session_cookie": "__Host-session"}, "needs https_only=True: browsers drop"),
    "host-lowercase": ({"session_cookie": "__host-session"}, "needs https_only=True: browsers drop"),
    "host-path": ({"session_cookie": "__Host-s", "https_only": True, "path": "/app"}, "needs path='/'"),
    "host-domain": ({"session_cookie": "__Host-s", "https_only": True, "domain": "example.test"}, "needs domain=None"),
    "host-all": (
        {"session_cookie": "__Host-s", "path": "/app", "domain": "example.test"},
        "needs https_only=True, path='/', domain=None: browsers drop a __Host- cookie",
    ),
    "secure-not-secure": ({"session_cookie": "__Secure-s"}, "needs https_only=True: browsers drop a __Secure- cookie"),
}


@pytest.mark.parametrize("options, message", UNHOLDABLE.values(), ids=UNHOLDABLE.keys())
def test_settings_no_token_or_browser_holds_are_refused_at_construction(options, message):
    with pytest.raises(ValueError) as raised:
        TokenSessionMiddleware(lambda scope, receive, send: None, ring=NEW, **options)
    assert message in str(raised.value)


@pytest.mark.parametrize(
    "options",
    [
        {"max_age": 2**63},
        {"purpose": "\u00e9" * 127 + "p"},
        {"session_cookie": "__Host-session", "https_only": True},
        {"session_cookie": "__Secure-session", "https_only": True, "path": "/", "domain": "testserver"},
    ],
    ids=["max-age-2**63", "purpose-255-bytes", "host", "secure"],
)
def test_the_limits_themselves_are_taken(options):
    with make_client(**options) as client:
        value = cookie_value(client.post("/set", json={"user": "alice"}), options.get("session_cookie", "session"))
    assert NEW.decrypt_for(value, options.get("purpose", PURPOSE)) == b'{"user":"alice"}'
    if "max_age" in options:
        assert abs(inspect(value).expires_at - (time.time() + 2**63)) <= 2


def raw_app(session_update):
    """A bare ASGI app whose response start has no "headers" key (ASGI makes
    it optional), after putting session_update into the session."""

    async def app(scope, receive, send):
        scope["session"].update(session_update)
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"hi"})

    return app


@pytest.mark.parametrize(
    "ring, sent, update, cookie",
    [
        (NEW, None, {}, False),
        (NEW, None, {"user": "alice"}, True),
        (Keyring([NEW, OLD]), lambda: OLD.encrypt(b'{"user":"alice"}', None, PURPOSE), {}, True),
    ],
    ids=["untouched", "written", "resealed-after-rotation"],
)
def test_response_start_without_headers(ring, sent, update, cookie):
    client = TestClient(TokenSessionMiddleware(raw_app(update), ring=ring))
    headers = {} if sent is None else {"Cookie": f"session={sent()}"}
    response = client.get("/", headers=headers)
    assert (response.status_code, response.text) == (200, "hi")
    values = [h.split(";")[0].split("=", 1)[1] for h in session_cookies(response)]
    assert len(values) == int(cookie)
    if cookie:
        assert NEW.decrypt_for(values[0], PURPOSE) == b'{"user":"alice"}'


def test_fastapi_request_session():
    fastapi = pytest.importorskip("fastapi")
    app = fastapi.FastAPI()
    app.add_middleware(TokenSessionMiddleware, ring=NEW)

    @app.post("/count")
    def count(request: fastapi.Request) -> dict[str, int]:
        request.session["n"] = request.session.get("n", 0) + 1
        return {"n": request.session["n"]}

    with TestClient(app) as client:
        assert [client.post("/count").json()["n"] for _ in range(3)] == [1, 2, 3]
        assert NEW.decrypt_for(client.cookies["session"], PURPOSE) == b'{"n":3}'


def test_kit_import_leaves_starlette_unloaded():
    code = (
        "import sys, ravezavod_kit\n"
        "loaded = sorted(m for m in sys.modules if m.split('.')[0] in ('starlette', 'fastapi', 'anyio'))\n"
        "print(loaded)\n"
        "import ravezavod_kit.starlette\n"
        "print('starlette' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.split("\n")[:2] == ["[]", "True"]
