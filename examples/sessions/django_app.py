"""A single-file Django project whose sessions live in one encrypted cookie.

Run with:

    export RAVEZAVOD_SESSION_KEY=$(ravezavod keygen)
    gunicorn examples.sessions.django_app:application      # from the repository root
    # or, with no server installed: python -m examples.sessions.django_app

The key is read from RAVEZAVOD_SESSION_KEY (decimal). To rotate it, move the
current key to RAVEZAVOD_SESSION_OLD_KEY and put a new one in
RAVEZAVOD_SESSION_KEY: cookies of the old key still open, and each is sealed
again under the new key on its next response.

RAVEZAVOD_SESSION_LEDGER, when set, is the path of a SQLite file where
logouts are recorded (ravezavod_kit.single_use.SQLiteLedger): a copy of a
cookie taken before a logout no longer signs in after it.

With a ledger, GET /sessions lists the user's sessions (user_sessions()),
each with an "end" button that posts its id to /sessions/end
(end_session()). POST /logout-everywhere signs the user out on every device
(ravezavod_kit's end_user_sessions()); the form at GET / offers it.
RAVEZAVOD_SESSION_IDLE_TIMEOUT and RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT, when
set, are the session's idle and absolute timeouts in seconds.

GET / says who is signed in and counts their visits (kept in the session, so
every visit seals a new cookie); GET /login shows a form that POST /login
answers by signing in; POST /logout signs out.
"""

from __future__ import annotations

import html
import os

import django
from django.conf import settings

from ravezavod_kit.single_use import SQLiteLedger

from .listing import SESSIONS_LINK, sessions_page

KEY_ENVS = ["RAVEZAVOD_SESSION_KEY"] + (
    ["RAVEZAVOD_SESSION_OLD_KEY"] if os.environ.get("RAVEZAVOD_SESSION_OLD_KEY") else []
)

if not settings.configured:
    settings.configure(
        DEBUG=False,
        ALLOWED_HOSTS=["127.0.0.1", "localhost"],
        ROOT_URLCONF=__name__,
        INSTALLED_APPS=[],
        DATABASES={},
        # No CsrfViewMiddleware: this example is about the session engine, and
        # its forms carry no CSRF token. A real project keeps the middleware.
        MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware"],
        SESSION_ENGINE="ravezavod_kit.django",
        RAVEZAVOD_KEY_ENVS=KEY_ENVS,
        RAVEZAVOD_BACKEND="xchacha20-poly1305",
        RAVEZAVOD_SESSION_LEDGER=(
            SQLiteLedger(os.environ["RAVEZAVOD_SESSION_LEDGER"]) if os.environ.get("RAVEZAVOD_SESSION_LEDGER") else None
        ),
        RAVEZAVOD_SESSION_USER_KEYS=["user"],  # where this app keeps the signed-in user
        RAVEZAVOD_SESSION_IDLE_TIMEOUT=float(os.environ.get("RAVEZAVOD_SESSION_IDLE_TIMEOUT") or 0) or None,
        RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT=float(os.environ.get("RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT") or 0) or None,
        USE_TZ=True,
    )
    django.setup()

from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, HttpResponse, HttpResponseRedirect
from django.urls import path
from django.views.decorators.http import require_GET, require_http_methods, require_POST

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Django sessions</title></head>
<body>{body}</body></html>
"""
LOGIN_FORM = (
    '<form method="post" action="/login"><input name="user" id="user">'
    '<button id="submit" type="submit">Sign in</button></form>'
)
LOGOUT_FORM = '<form method="post" action="/logout"><button id="logout" type="submit">Sign out</button></form>'
EVERYWHERE_FORM = (
    '<form method="post" action="/logout-everywhere">'
    '<button id="logout-everywhere" type="submit">Sign out everywhere</button></form>'
)


def page(body: str, status: int = 200) -> HttpResponse:
    return HttpResponse(PAGE.format(body=body), status=status, content_type="text/html; charset=utf-8")


def see_other(location: str) -> HttpResponseRedirect:
    response = HttpResponseRedirect(location)
    response.status_code = 303
    return response


@require_GET
def index(request: HttpRequest) -> HttpResponse:
    user = request.session.get("user")
    if not isinstance(user, str):
        return page('<p>signed out</p><p>visits: 0</p><p><a href="/login">Sign in</a></p>')
    visits = int(request.session.get("visits", 0)) + 1
    request.session["visits"] = visits
    return page(
        f"<p>signed in as {html.escape(user)}</p><p>visits: {visits}</p>{LOGOUT_FORM}{EVERYWHERE_FORM}{SESSIONS_LINK}"
    )


@require_http_methods(["GET", "POST"])
def login(request: HttpRequest) -> HttpResponse:
    if request.method == "GET":
        return page(LOGIN_FORM)
    user = request.POST.get("user", "").strip()
    if not user:
        return page(f"<p>a user name is needed</p>{LOGIN_FORM}", status=400)
    request.session.clear()
    request.session["user"] = user
    request.session["visits"] = 0
    # Lasts SESSION_COOKIE_AGE (two weeks by default), sealed into the token.
    request.session.set_expiry(None)
    return see_other("/")


@require_POST
def logout(request: HttpRequest) -> HttpResponse:
    request.session.flush()
    return see_other("/")


@require_POST
def logout_everywhere(request: HttpRequest) -> HttpResponse:
    from ravezavod_kit.django import end_user_sessions

    user = request.session.get("user")
    if isinstance(user, str):
        end_user_sessions(user)  # every session of the user, this one too
    request.session.flush()
    return see_other("/")


@require_GET
def sessions(request: HttpRequest) -> HttpResponse:
    from ravezavod_kit.django import user_sessions

    user = request.session.get("user")
    if not isinstance(user, str):
        return see_other("/login")
    return page(sessions_page(user_sessions(user, current=request.session)))  # type: ignore[arg-type]


@require_POST
def end_one(request: HttpRequest) -> HttpResponse:
    from ravezavod_kit.django import end_session

    user = request.session.get("user")
    if isinstance(user, str):
        end_session(user, request.POST.get("id", ""))  # only ever one of this user's
    return see_other("/sessions")


urlpatterns = [
    path("", index),
    path("login", login),
    path("logout", logout),
    path("logout-everywhere", logout_everywhere),
    path("sessions", sessions),
    path("sessions/end", end_one),
]

application = get_wsgi_application()


if __name__ == "__main__":
    from wsgiref.simple_server import make_server

    with make_server("127.0.0.1", 8000, application) as server:
        print("serving on http://127.0.0.1:8000/")
        server.serve_forever()
