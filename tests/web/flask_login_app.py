"""A Flask app that signs in and out with Flask-Login, its session in a
ravezavod cookie with a SQLite ledger (RAVEZAVOD_SESSION_KEY,
RAVEZAVOD_SESSION_LEDGER), for test_session_servers.py under gunicorn.
RAVEZAVOD_SESSION_IDLE_TIMEOUT and RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT, when
set, are the session's timeouts in seconds; the remember cookie is sealed
(seal_remember_cookies).

POST /login?user=NAME is login_user() (&remember=1: remember=True), GET
/me says who is signed in and counts visits in the session, GET /who only
says who, POST /logout is logout_user(), which pops Flask-Login's keys and
leaves the visits, and POST /everywhere ends every session of the signed-in
user (end_user_sessions(), &keep=1 keeps this one).
"""

import os

from flask import Flask, request, session
from flask_login import LoginManager, UserMixin, current_user, login_user, logout_user

from ravezavod import Backend, Tarnwell
from ravezavod_kit.flask import TokenSessionInterface, end_user_sessions, seal_remember_cookies
from ravezavod_kit.single_use import SQLiteLedger


def seconds(name):
    value = os.environ.get(name)
    return None if value is None else float(value)


app = Flask(__name__)
app.session_interface = TokenSessionInterface(
    Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_KEY"),
    ledger=SQLiteLedger(os.environ["RAVEZAVOD_SESSION_LEDGER"]),
    idle_timeout=seconds("RAVEZAVOD_SESSION_IDLE_TIMEOUT"),
    absolute_timeout=seconds("RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT"),
)
login_manager = LoginManager(app)
seal_remember_cookies(login_manager)


class User(UserMixin):
    def __init__(self, user_id):
        self.id = user_id


@login_manager.user_loader
def load_user(user_id):
    return User(user_id)


@app.get("/")
def home():
    return "up"


@app.post("/login")
def login():
    login_user(User(request.args["user"]), remember=bool(request.args.get("remember")))
    return "ok"


@app.get("/me")
def me():
    session["visits"] = session.get("visits", 0) + 1
    return current_user.get_id() if current_user.is_authenticated else ""


@app.get("/who")
def who():
    return current_user.get_id() if current_user.is_authenticated else ""


@app.post("/logout")
def logout():
    logout_user()
    return "bye"


@app.post("/everywhere")
def everywhere():
    end_user_sessions(current_user.get_id(), keep=session if request.args.get("keep") else None)
    return "ended"
