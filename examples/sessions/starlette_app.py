"""A Starlette app keeping its sessions in ravezavod tokens (TokenSessionMiddleware).

Run from the repository root with:

    export RAVEZAVOD_SESSION_KEY=$(ravezavod keygen)
    uvicorn examples.sessions.starlette_app:app --host 127.0.0.1 --port 8000

GET / says who is signed in and counts their visits, GET /login shows the
form, POST /login signs in and POST /logout signs out. To rotate keys, set
RAVEZAVOD_SESSION_OLD_KEY to the key being retired and RAVEZAVOD_SESSION_KEY
to the new one: sessions of the old key still open and are sealed again under
the new key on their next response.

RAVEZAVOD_SESSION_LEDGER, when set, is the path of a SQLite file where
logouts are recorded (ravezavod_kit.single_use.SQLiteLedger): a copy of a
cookie taken before a logout no longer signs in after it.

With a ledger, POST /logout-everywhere signs the user out on every device
(ravezavod_kit's end_user_sessions()); the form at GET / offers it.
GET /sessions lists the user's sessions (user_sessions()), each with an
"end" button that posts its id to /sessions/end (end_session()).
RAVEZAVOD_SESSION_IDLE_TIMEOUT and RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT, when
set, are the session's idle and absolute timeouts in seconds.

The form body is parsed here with urllib.parse, so the example needs no
python-multipart (which Starlette's Request.form() would).
"""

from __future__ import annotations

import html
import os
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response
from starlette.routing import Route

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring
from ravezavod_kit.single_use import SQLiteLedger
from ravezavod_kit.starlette import TokenSessionMiddleware, end_session, end_user_sessions, user_sessions

from .listing import SESSIONS_LINK, sessions_page

MAX_FORM_BYTES = 4096

LOGIN_FORM = (
    '<form method="post" action="/login"><input name="user" id="user">'
    '<button id="submit" type="submit">Sign in</button></form>'
)
LOGOUT_FORM = '<form method="post" action="/logout"><button id="logout" type="submit">Sign out</button></form>'
EVERYWHERE_FORM = (
    '<form method="post" action="/logout-everywhere">'
    '<button id="logout-everywhere" type="submit">Sign out everywhere</button></form>'
)


def session_ring() -> Tarnwell | Keyring:
    new = Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_KEY")
    if "RAVEZAVOD_SESSION_OLD_KEY" not in os.environ:
        return new
    return Keyring([new, Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_OLD_KEY")])


def page(title: str, body: str) -> HTMLResponse:
    return HTMLResponse(f"<!doctype html><html><head><title>{title}</title></head><body>{body}</body></html>")


async def index(request: Request) -> Response:
    session = request.session
    user = session.get("user")
    if not isinstance(user, str):
        return page("Signed out", '<p>signed out</p><p><a href="/login">Sign in</a></p>')
    visits = session.get("visits", 0)
    session["visits"] = visits = (visits if isinstance(visits, int) else 0) + 1
    return page(
        "Signed in",
        f"<p>signed in as {html.escape(user)}</p><p>visits: {visits}</p>{LOGOUT_FORM}{EVERYWHERE_FORM}{SESSIONS_LINK}",
    )


async def login_form(request: Request) -> Response:
    return page("Sign in", LOGIN_FORM)


async def login(request: Request) -> Response:
    body = await request.body()
    if len(body) > MAX_FORM_BYTES:
        return Response("form too large", status_code=413)
    fields = parse_qs(body.decode("utf-8", "replace"))
    user = fields.get("user", [""])[0].strip()
    if not user:
        return RedirectResponse("/login", status_code=303)
    request.session["user"] = user  # lives for the middleware's max_age
    return RedirectResponse("/", status_code=303)


async def logout(request: Request) -> Response:
    request.session.clear()  # an emptied session deletes the cookie
    return RedirectResponse("/", status_code=303)


async def logout_everywhere(request: Request) -> Response:
    user = request.session.get("user")
    if isinstance(user, str):
        await end_user_sessions(request, user)  # every session of the user, this one too
    request.session.clear()
    return RedirectResponse("/", status_code=303)


async def sessions(request: Request) -> Response:
    user = request.session.get("user")
    if not isinstance(user, str):
        return RedirectResponse("/login", status_code=303)
    return page("Your sessions", sessions_page(await user_sessions(request, user)))


async def end_one(request: Request) -> Response:
    body = await request.body()
    if len(body) > MAX_FORM_BYTES:
        return Response("form too large", status_code=413)
    user = request.session.get("user")
    if isinstance(user, str):
        session_id = parse_qs(body.decode("utf-8", "replace")).get("id", [""])[0]
        await end_session(request, user, session_id)  # only ever one of this user's
    return RedirectResponse("/sessions", status_code=303)


def seconds(name: str) -> float | None:
    value = os.environ.get(name)
    return float(value) if value else None


app = Starlette(
    routes=[
        Route("/", index, methods=["GET"]),
        Route("/login", login_form, methods=["GET"]),
        Route("/login", login, methods=["POST"]),
        Route("/logout", logout, methods=["POST"]),
        Route("/logout-everywhere", logout_everywhere, methods=["POST"]),
        Route("/sessions", sessions, methods=["GET"]),
        Route("/sessions/end", end_one, methods=["POST"]),
    ]
)
_ledger = os.environ.get("RAVEZAVOD_SESSION_LEDGER")
app.add_middleware(
    TokenSessionMiddleware,
    ring=session_ring(),
    ledger=SQLiteLedger(_ledger) if _ledger else None,
    user_keys=("user",),  # where this app keeps the signed-in user
    idle_timeout=seconds("RAVEZAVOD_SESSION_IDLE_TIMEOUT"),
    absolute_timeout=seconds("RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT"),
)
