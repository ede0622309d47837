"""Flask-Login's remember cookie, sealed by seal_remember_cookies(): it
ends at logout_user(), with end_user_sessions(), and with a ledger that
lost its records, on each ledger.

The app signs in with login_user(remember=True); cookies are sent by hand,
so that a remember cookie can be sent alone, as a browser whose session
cookie is gone (or a thief holding a copy) would.
"""

import flask
import flask_login
import pytest
from test_kit_session_everywhere import LEDGERS, ledger_of
from test_kit_session_logout import django_key_fixture  # noqa: F401

from ravezavod import Backend, Tarnwell
from ravezavod_kit.flask import TokenSessionInterface, end_user_sessions, seal_remember_cookies
from ravezavod_kit.single_use import MemoryLedger

from support.cookies import set_cookie_value

KEY = 0x5E6F708192A3B4C5D6E7F8091A2B3C4D
REMEMBER = "remember_token"
SESSION = "session"


class User(flask_login.UserMixin):
    def __init__(self, user_id):
        self.id = user_id


class App:
    def __init__(self, ledger, sealed=True, **config):
        app = flask.Flask(__name__)
        app.testing = True
        app.secret_key = "for Flask-Login's own cookie digest"
        app.config.update(config)
        app.session_interface = TokenSessionInterface(Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY), ledger=ledger)
        manager = flask_login.LoginManager(app)
        manager.user_loader(User)
        if sealed:
            seal_remember_cookies(manager)

        @app.post("/login")
        def login():
            flask_login.login_user(User(flask.request.args["user"]), remember=True)
            return "ok"

        @app.get("/me")
        def me():
            user = flask_login.current_user
            return user.get_id() if user.is_authenticated else ""

        @app.post("/logout")
        def logout():
            flask_login.logout_user()
            return "bye"

        @app.post("/everywhere")
        def everywhere():
            end_user_sessions(flask_login.current_user.get_id())
            flask_login.logout_user()
            return "bye"

        self.client = app.test_client(use_cookies=False)

    def call(self, method, url, **cookies):
        """(body, {name: new value}) for a request carrying |cookies|."""
        header = "; ".join(f"{name}={value}" for name, value in cookies.items() if value)
        response = self.client.open(url, method=method, headers={"Cookie": header} if header else {})
        sets = response.headers.getlist("Set-Cookie")
        new = {name: set_cookie_value(sets, name) for name in (SESSION, REMEMBER)}
        return response.get_data(as_text=True), {name: value for name, value in new.items() if value is not None}


class Browser:
    def __init__(self, app):
        self.app, self.cookies = app, {}

    def call(self, method, url):
        body, new = self.app.call(method, url, **self.cookies)
        self.cookies.update(new)
        self.cookies = {name: value for name, value in self.cookies.items() if value}
        return body


def remembered(app, user="alice"):
    browser = Browser(app)
    assert browser.call("POST", f"/login?user={user}") == "ok"
    assert REMEMBER in browser.cookies
    return browser


@pytest.mark.parametrize("kind", LEDGERS)
def test_the_remember_cookie_alone_signs_nobody_in_after_logout(kind, tmp_path, request):
    app = App(ledger_of(kind, tmp_path, request))
    browser = remembered(app)
    # The remember cookie alone signs in, once, and is replaced.
    first = browser.cookies.pop(REMEMBER)
    del browser.cookies[SESSION]
    body, new = app.call("GET", "/me", remember_token=first)
    assert body == "alice"
    assert new[REMEMBER] != first
    browser.cookies.update(new)
    assert browser.call("GET", "/me") == "alice"
    copy = browser.cookies[REMEMBER]
    assert browser.call("POST", "/logout") == "bye"
    assert REMEMBER not in browser.cookies
    signed_in = [app.call("GET", "/me", remember_token=remember)[0] for remember in [first, copy] * 8]
    assert signed_in == [""] * 16


def test_flask_logins_own_remember_cookie_outlives_logout():
    """What seal_remember_cookies() is for: Flask-Login's own remember
    cookie, copied before logout_user(), signs its user in again after."""
    app = App(MemoryLedger(), sealed=False)
    browser = remembered(app)
    copy = browser.cookies[REMEMBER]
    assert browser.call("POST", "/logout") == "bye"
    assert app.call("GET", "/me", remember_token=copy)[0] == "alice"


def test_each_remember_cookie_signs_in_once():
    app = App(MemoryLedger())
    remember = remembered(app).cookies[REMEMBER]
    assert app.call("GET", "/me", remember_token=remember)[0] == "alice"
    assert app.call("GET", "/me", remember_token=remember)[0] == ""


def test_end_user_sessions_ends_every_remember_cookie_of_the_user():
    app = App(MemoryLedger())
    here, there, bob = remembered(app), remembered(app), remembered(app, "bob")
    kept = there.cookies[REMEMBER]
    assert here.call("POST", "/everywhere") == "bye"
    assert app.call("GET", "/me", remember_token=kept)[0] == ""
    assert app.call("GET", "/me", **there.cookies)[0] == ""
    assert app.call("GET", "/me", remember_token=bob.cookies[REMEMBER])[0] == "bob"


def test_a_ledger_that_lost_its_records_signs_nobody_in_from_a_remember_cookie():
    ledger = MemoryLedger()
    app = App(ledger)
    remember = remembered(app).cookies[REMEMBER]
    ledger._start()  # as after a restart: no records, a new epoch
    assert app.call("GET", "/me", remember_token=remember)[0] == ""


def test_a_remember_cookie_refreshed_on_each_request_keeps_its_id():
    """With REMEMBER_COOKIE_REFRESH_EACH_REQUEST every response sets it
    again; logout_user() still ends every copy."""
    app = App(MemoryLedger(), REMEMBER_COOKIE_REFRESH_EACH_REQUEST=True)
    browser = remembered(app)
    copies = [browser.cookies[REMEMBER]]
    for _ in range(2):
        assert browser.call("GET", "/me") == "alice"
        copies.append(browser.cookies[REMEMBER])
    assert len(set(copies)) == 3
    assert browser.call("POST", "/logout") == "bye"
    assert [app.call("GET", "/me", remember_token=copy)[0] for copy in copies] == ["", "", ""]
