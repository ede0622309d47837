"""A Flask app whose session lives in a ravezavod token in its cookie.

Run with, from the repository root:

    export RAVEZAVOD_SESSION_KEY=$(ravezavod keygen)
    flask --app examples.sessions.flask_app run          # or
    gunicorn examples.sessions.flask_app:app

GET / says who is signed in and counts that user's visits, POST /login
(from the form at GET /login) signs in for PERMANENT_SESSION_LIFETIME, and
POST /logout signs out. RAVEZAVOD_SESSION_OLD_KEY, when set, names the key
RAVEZAVOD_SESSION_KEY replaced: its cookies are still read and go back
sealed under the new key.

RAVEZAVOD_SESSION_LEDGER, when set, is the path of a SQLite file where
logouts are recorded (ravezavod_kit.single_use.SQLiteLedger): a copy of a
cookie taken before a logout no longer signs in after it.

With a ledger, POST /logout-everywhere signs the user out on every device
(ravezavod_kit's end_user_sessions()); the form at GET / offers it.
GET /sessions lists the user's sessions (user_sessions()), each with an
"end" button that posts its id to /sessions/end (end_session()).
RAVEZAVOD_SESSION_IDLE_TIMEOUT and RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT, when
set, are the session's idle and absolute timeouts in seconds.

SESSION_KIND=flask-default runs the same app on Flask's own signed cookie
session instead (key: FLASK_SECRET_KEY), to compare the two.
"""

from __future__ import annotations

import os
from html import escape

from flask import Flask, redirect, request, session
from werkzeug.wrappers import Response

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring
from ravezavod_kit.flask import TokenSessionInterface, end_session, end_user_sessions, user_sessions
from ravezavod_kit.single_use import SQLiteLedger

from .listing import SESSIONS_LINK, sessions_page

KEY_ENVS = ("RAVEZAVOD_SESSION_KEY", "RAVEZAVOD_SESSION_OLD_KEY")
EVERYWHERE_FORM = (
    '<form method="post" action="/logout-everywhere">'
    '<button id="logout-everywhere" type="submit">Sign out everywhere</button></form>'
)


def seconds(name: str) -> float | None:
    value = os.environ.get(name)
    return float(value) if value else None


app = Flask(__name__)

_kind = os.environ.get("SESSION_KIND", "ravezavod")
if _kind == "flask-default":
    app.secret_key = os.environ.get("FLASK_SECRET_KEY", "dev only: not a secret")
elif _kind == "ravezavod":
    if not os.environ.get(KEY_ENVS[0]):
        raise RuntimeError(f"set {KEY_ENVS[0]} to a key, in decimal (ravezavod keygen makes one)")
    _keys = [
        Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name)
        for name in KEY_ENVS
        if name == KEY_ENVS[0] or name in os.environ
    ]
    _ledger = os.environ.get("RAVEZAVOD_SESSION_LEDGER")
    app.session_interface = TokenSessionInterface(
        _keys[0] if len(_keys) == 1 else Keyring(_keys),
        ledger=SQLiteLedger(_ledger) if _ledger else None,
        user_keys=("user",),  # where this app keeps the signed-in user
        idle_timeout=seconds("RAVEZAVOD_SESSION_IDLE_TIMEOUT"),
        absolute_timeout=seconds("RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT"),
    )
else:
    raise RuntimeError(f"SESSION_KIND is {_kind!r}: use 'ravezavod' (the default) or 'flask-default'")


def page(body: str) -> str:
    return f"<!doctype html><html><head><title>sessions</title></head><body>{body}</body></html>"


@app.get("/")
def home() -> str:
    user = session.get("user")
    if user is None:
        return page('<p>signed out</p><p>visits: 0</p><p><a href="/login">sign in</a></p>')
    session["visits"] = visits = session.get("visits", 0) + 1
    return page(
        f"<p>signed in as {escape(user)}</p><p>visits: {visits}</p>"
        '<form method="post" action="/logout"><button id="logout" type="submit">Sign out</button></form>'
        + EVERYWHERE_FORM
        + SESSIONS_LINK
    )


@app.get("/login")
def login_form() -> str:
    return page(
        '<form method="post" action="/login"><input name="user" id="user">'
        '<button id="submit" type="submit">Sign in</button></form>'
    )


@app.post("/login")
def login() -> Response | tuple[str, int]:
    user = request.form.get("user", "").strip()
    if not user:
        return page("<p>a user name is required</p>"), 400
    session.clear()
    session["user"] = user
    session["visits"] = 0
    session.permanent = True
    return redirect("/", code=303)


@app.post("/logout")
def logout() -> Response:
    session.clear()
    return redirect("/", code=303)


@app.post("/logout-everywhere")
def logout_everywhere() -> Response:
    user = session.get("user")
    if isinstance(user, str):
        end_user_sessions(user)  # every session of the user, this one too
    session.clear()
    return redirect("/", code=303)


@app.get("/sessions")
def sessions() -> Response | str:
    user = session.get("user")
    if not isinstance(user, str):
        return redirect("/login", code=303)
    return page(sessions_page(user_sessions(user, current=session)))


@app.post("/sessions/end")
def end_one() -> Response:
    user = session.get("user")
    if isinstance(user, str):
        end_session(user, request.form.get("id", ""))  # only ever one of this user's
    return redirect("/sessions", code=303)
