"""examples/web.py, started as a server on 127.0.0.1 and driven with real HTTP requests."""

import http.client
import os
import pathlib
import select
import socket
import subprocess
import sys
import time
import urllib.parse

import pytest

from ravezavod import Tarnwell
from ravezavod_kit import inspect

from support.tokens import EXPIRED, TAMPERED, WRONG_PURPOSE, XCHACHA

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "web.py"
NEW, OLD, STRANGER = 0xC0FFEE << 64, 0xBADC0DE, 7

if not EXAMPLE.is_file():
    pytest.skip("examples/web.py is not next to the tests", allow_module_level=True)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """(port, path of the server's standard error, where its request log goes)."""
    env = dict(os.environ, APP_TOKEN_KEY=str(NEW), APP_TOKEN_KEY_OLD=str(OLD))
    log = tmp_path_factory.mktemp("web") / "stderr.txt"
    with open(log, "wb") as stderr:
        proc = subprocess.Popen(
            [sys.executable, str(EXAMPLE), "--port", "0"], env=env, stdout=subprocess.PIPE, stderr=stderr
        )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        line = proc.stdout.readline().decode() if ready else ""
        assert line.startswith("serving on http://127.0.0.1:"), (line, log.read_text())
        yield int(line.rsplit(":", 1)[1].strip(" /\n")), log
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stdout.close()


@pytest.fixture(scope="module")
def server(served):
    return served[0]


def request(port, method, path, body=None, cookie=None):
    """(status, body text, headers) of one request; redirects are not followed."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    if cookie is not None:
        headers["Cookie"] = f"login={cookie}"
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode(), response.headers
    finally:
        conn.close()


def login_cookie(headers):
    (value,) = [v for k, v in headers.items() if k.lower() == "set-cookie"]
    name_value, *attributes = value.split("; ")
    assert name_value.startswith("login=")
    assert {"Max-Age=3600", "Path=/", "HttpOnly", "SameSite=Lax"} <= set(attributes)
    return name_value.removeprefix("login=")


def mint(key, data, purpose, expires_at):
    return Tarnwell(XCHACHA, key=key).encrypt(data, expires_at=expires_at, purpose=purpose)


def tampered(token):
    i = len(token) // 2 + 20  # inside the sealed segment
    return token[:i] + ("A" if token[i] != "A" else "B") + token[i + 1 :]


def test_sign_in_cookie(server):
    status, text, headers = request(server, "POST", "/login", body="user=alice")
    assert (status, headers["Location"]) == (303, "/me")
    token = login_cookie(headers)
    info = inspect(token)
    assert info.purpose == "login" and abs(info.expires_at - (time.time() + 3600)) < 120
    assert Tarnwell(XCHACHA, key=NEW).decrypt_for(token, "login") == b"alice"
    status, text, headers = request(server, "GET", "/me", cookie=token)
    assert (status, text) == (200, "signed in as alice\n")
    assert "Set-Cookie" not in headers  # minted under the current key: nothing to renew


def test_verification_link(server):
    status, text, _ = request(server, "POST", "/signup", body="email=bob%40example.com")
    assert status == 200 and text.startswith("verification link: http://127.0.0.1:")
    link = urllib.parse.urlsplit(text.removeprefix("verification link: ").strip())
    # The token's "=" padding is quoted; the query holds no raw "=" past the name.
    assert link.query.startswith("token=") and "=" not in link.query[len("token=") :]
    assert "%3D" in link.query
    token = urllib.parse.unquote(link.query[len("token=") :])
    assert (inspect(token).purpose, Tarnwell(XCHACHA, key=NEW).decrypt_for(token, "verify-email")) == (
        "verify-email",
        b"bob@example.com",
    )
    assert abs(inspect(token).expires_at - (time.time() + 86400)) < 120
    assert request(server, "GET", f"{link.path}?{link.query}")[:2] == (200, "verified bob@example.com\n")


def _link(token):
    return "/verify?token=" + urllib.parse.quote(token, safe="")


HOUR, DAY = time.time() + 3600, time.time() + 86400
REFUSED = [
    # (what is sent, token, expected status and text)
    ("cookie", mint(NEW, b"alice", "login", 1), 401, f"not signed in: {EXPIRED}"),
    ("cookie", mint(OLD, b"alice", "login", int(time.time()) - 1), 401, f"not signed in: {EXPIRED}"),
    ("cookie", tampered(mint(NEW, b"alice", "login", int(HOUR))), 401, f"not signed in: {TAMPERED}"),
    ("cookie", mint(STRANGER, b"alice", "login", int(HOUR)), 401, f"not signed in: {TAMPERED}"),
    ("cookie", mint(NEW, b"bob@example.com", "verify-email", int(DAY)), 401, f"not signed in: {WRONG_PURPOSE}"),
    ("cookie", None, 401, "not signed in"),
    (
        "link",
        mint(NEW, b"bob@example.com", "verify-email", int(time.time()) - 1),
        400,
        f"verification refused: {EXPIRED}",
    ),
    (
        "link",
        tampered(mint(NEW, b"bob@example.com", "verify-email", int(DAY))),
        400,
        f"verification refused: {TAMPERED}",
    ),
    ("link", mint(NEW, b"alice", "login", int(HOUR)), 400, f"verification refused: {WRONG_PURPOSE}"),
    ("link", mint(OLD, b"alice", "login", int(HOUR)), 400, f"verification refused: {WRONG_PURPOSE}"),
]


@pytest.mark.parametrize(
    "via, token, status, text",
    REFUSED,
    ids=[
        "expired",
        "expired, old key",
        "tampered",
        "unknown key",
        "a link as cookie",
        "no cookie",
        "expired link",
        "tampered link",
        "a cookie as link",
        "a cookie of the old key as link",
    ],
)
def test_refusals(server, via, token, status, text):
    if via == "cookie":
        got = request(server, "GET", "/me", cookie=token)
    else:
        got = request(server, "GET", _link(token))
    assert got[:2] == (status, text + "\n")
    assert "Set-Cookie" not in got[2]


def test_old_key_cookie_is_renewed_under_the_new_key(server):
    expires_at = int(time.time()) + 1800
    old = mint(OLD, b"carol", "login", expires_at)
    status, text, headers = request(server, "GET", "/me", cookie=old)
    assert (status, text) == (200, "signed in as carol\n")
    renewed = login_cookie(headers)
    assert Tarnwell(XCHACHA, key=NEW).decrypt_for(renewed, "login") == b"carol"
    assert (inspect(renewed).purpose, inspect(renewed).expires_at) == ("login", expires_at)  # same expiry
    assert request(server, "GET", "/me", cookie=renewed)[:2] == (200, "signed in as carol\n")
    # A link minted under the old key still verifies.
    link = _link(mint(OLD, b"dan@example.com", "verify-email", int(DAY)))
    assert request(server, "GET", link)[:2] == (200, "verified dan@example.com\n")


def test_the_request_log_holds_no_token(served):
    port, log = served
    token = mint(NEW, b"erin@example.com", "verify-email", int(DAY))
    assert request(port, "GET", _link(token))[:2] == (200, "verified erin@example.com\n")
    # The token unquoted, and on a request line too malformed to parse.
    assert request(port, "GET", "/verify?token=" + token)[0] == 200
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET /verify?token={token} extra HTTP/1.1\r\n\r\n".encode())
        assert b"Error code: 400" in sock.makefile("rb").read()
    logged = ['"GET /verify?[query not logged] HTTP/1.1" 200', "Bad request syntax ('GET /verify?[query not logged]"]
    deadline = time.monotonic() + 30  # each line is written once its response has gone
    while time.monotonic() < deadline:
        text = log.read_text()
        if text.count(logged[0]) >= 2 and logged[1] in text:
            break
        time.sleep(0.05)
    assert text.count(logged[0]) >= 2 and logged[1] in text, text
    # Not the token, nor its nonce, context or sealed part, quoted or not.
    for part in [token, *token.split(".")]:
        assert part not in text and urllib.parse.quote(part, safe="") not in text
