"""Sign-in cookies and email-verification links with ravezavod, on the standard library only.

Run with:

    export APP_TOKEN_KEY=$(ravezavod keygen)
    python examples/web.py --port 8000

then, for instance:

    curl -i -d user=alice http://127.0.0.1:8000/login        # Set-Cookie: login=...
    curl -b 'login=...' http://127.0.0.1:8000/me               # signed in as alice
    curl -d email=alice@example.com http://127.0.0.1:8000/signup   # prints the link
    curl 'http://127.0.0.1:8000/verify?token=...'              # verified alice@example.com

Keys come from the environment, in decimal: APP_TOKEN_KEY mints every new
token; APP_TOKEN_KEY_OLD, when set, names the key it replaced. Tokens of the
old key are still accepted, and a sign-in cookie minted under it is
re-minted under the new key (same expiry) on its next visit, so the old key
can be dropped once its last tokens have expired (one hour for cookies, one
day for links).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from collections.abc import Iterable
from urllib.parse import parse_qs, quote
from wsgiref.simple_server import WSGIRequestHandler, make_server
from wsgiref.types import StartResponse, WSGIEnvironment
from wsgiref.util import application_uri

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring

LOGIN_SECONDS = 3600  # a sign-in lasts one hour
VERIFY_SECONDS = 86400  # a verification link works for one day

# A query string, up to the next blank: a verification link carries its
# token there, and a token is a credential that must not reach the log.
QUERY = re.compile(r"\?\S*")


def keyring_from_environment() -> Keyring:
    names = ["APP_TOKEN_KEY"] + (["APP_TOKEN_KEY_OLD"] if "APP_TOKEN_KEY_OLD" in os.environ else [])
    return Keyring(Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name) for name in names)


def cookie(environ: WSGIEnvironment, name: str) -> str | None:
    header: str = environ.get("HTTP_COOKIE", "")
    for pair in header.split(";"):
        key, sep, value = pair.strip().partition("=")
        if sep and key == name:
            return value  # a token's "=" padding stays in the value
    return None


def form(environ: WSGIEnvironment) -> dict[str, str]:
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        length = 0
    body: bytes = environ["wsgi.input"].read(min(length, 4096)) if length > 0 else b""
    return {k: v[0] for k, v in parse_qs(body.decode("utf-8", "replace")).items()}


class App:
    def __init__(self, ring: Keyring) -> None:
        self.ring = ring

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO", "/")
        routes = {
            ("POST", "/login"): self.login,
            ("GET", "/me"): self.me,
            ("POST", "/signup"): self.signup,
            ("GET", "/verify"): self.verify,
        }
        handler = routes.get((method, path))
        if handler is None:
            return respond(start_response, "404 Not Found", "no such page")
        return handler(environ, start_response)

    # ---- sign-in cookie: purpose "login", one hour
    def login(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        user = form(environ).get("user", "")
        if not user:
            return respond(start_response, "400 Bad Request", "user is required")
        # (A real application checks a password here.)
        token = self.ring.encrypt(user.encode(), expires_at=int(time.time()) + LOGIN_SECONDS, purpose="login")
        return respond(start_response, "303 See Other", f"signed in as {user}", [("Location", "/me"), set_login(token)])

    def me(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        token = cookie(environ, "login")
        if token is None:
            return respond(start_response, "401 Unauthorized", "not signed in")
        headers: list[tuple[str, str]] = []
        try:
            try:
                user = self.ring.primary.decrypt_for(token, "login")
            except ValueError:
                # Perhaps minted under the retired key: the ring opens it and
                # re-mints it under the current one with the same expiry (or
                # raises the refusal, worded as one key would).
                token = self.ring.rotate(token, "login")
                user = self.ring.primary.decrypt_for(token, "login")
                headers.append(set_login(token))
        except ValueError as refusal:
            return respond(start_response, "401 Unauthorized", f"not signed in: {refusal}")
        return respond(start_response, "200 OK", f"signed in as {user.decode()}", headers)

    # ---- email verification link: purpose "verify-email", one day
    def signup(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        email = form(environ).get("email", "")
        if "@" not in email:
            return respond(start_response, "400 Bad Request", "email is required")
        token = self.ring.encrypt(email.encode(), expires_at=int(time.time()) + VERIFY_SECONDS, purpose="verify-email")
        # Tokens end their segments with "=" padding: quote it for the URL.
        link = f"{application_uri(environ)}verify?token={quote(token, safe='')}"
        # (A real application e-mails the link instead of showing it.)
        return respond(start_response, "200 OK", f"verification link: {link}")

    def verify(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        tokens = parse_qs(environ.get("QUERY_STRING", "")).get("token", [])
        if len(tokens) != 1:
            return respond(start_response, "400 Bad Request", "verification refused: no token")
        try:
            email = self.ring.decrypt_for(tokens[0], "verify-email")
        except ValueError as refusal:
            return respond(start_response, "400 Bad Request", f"verification refused: {refusal}")
        return respond(start_response, "200 OK", f"verified {email.decode()}")


def set_login(token: str) -> tuple[str, str]:
    return ("Set-Cookie", f"login={token}; Max-Age={LOGIN_SECONDS}; Path=/; HttpOnly; SameSite=Lax")


def respond(
    start_response: StartResponse, status: str, text: str, headers: Iterable[tuple[str, str]] = ()
) -> list[bytes]:
    body = (text + "\n").encode()
    start_response(
        status, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(body))), *headers]
    )
    return [body]


class RequestHandler(WSGIRequestHandler):
    """Logs every request with its query string left out."""

    def log_message(self, format: str, *args: object) -> None:
        # The request line is logged as it arrived, in the line of each
        # request and in the message of a malformed one. The line is written
        # here rather than by the base class, which from Python 3.15 on
        # rebuilds a request's line from the raw request line itself.
        message = QUERY.sub("?[query not logged]", format % args)
        escapes = getattr(self, "_control_char_table", None)
        if escapes is not None:
            message = message.translate(escapes)
        sys.stderr.write(f"{self.address_string()} - - [{self.log_date_time_string()}] {message}\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0] if __doc__ else None)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000, help="0 picks a free port")
    args = parser.parse_args()
    try:
        ring = keyring_from_environment()
    except ValueError as error:
        raise SystemExit(f"web.py: set APP_TOKEN_KEY (and optionally APP_TOKEN_KEY_OLD) to a key: {error}") from error
    with make_server(args.host, args.port, App(ring), handler_class=RequestHandler) as server:
        host, port = server.server_address[:2]
        print(f"serving on http://{host!s}:{port}/", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
