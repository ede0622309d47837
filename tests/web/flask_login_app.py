"""A Flask app that signs in and out with Flask-Login, its session in a
ravezavod cookie with a SQLite ledger (RAVEZAVOD_SESSION_KEY,
RAVEZAVOD_SESSION_LEDGER), for test_session_servers.py under gunicorn.

POST /login?user=NAME is login_user(), GET /me says who is signed in and
counts visits in the session, POST /logout is logout_user(), which pops
Flask-Login's keys and leaves the visits.
"""

import os

from flask import Flask, request, session
from flask_login import LoginManager, UserMixin, current_user, login_user, logout_user

from ravezavod import Backend, Tarnwell
from ravezavod_kit.flask import TokenSessionInterface
from ravezavod_kit.single_use import SQLiteLedger

app = Flask(__name__)
app.session_interface = TokenSessionInterface(
    Tarnwell(Backend.XCHACHA20_POLY1305, key_env="RAVEZAVOD_SESSION_KEY"),
    ledger=SQLiteLedger(os.environ["RAVEZAVOD_SESSION_LEDGER"]),
)
login_manager = LoginManager(app)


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
    login_user(User(request.args["user"]))
    return "ok"


@app.get("/me")
def me():
    session["visits"] = session.get("visits", 0) + 1
    return current_user.get_id() if current_user.is_authenticated else ""


@app.post("/logout")
def logout():
    logout_user()
    return "bye"
