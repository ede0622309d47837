"""A Django project served over ASGI whose async views await request.auser(),
its sessions in ravezavod cookies with a Redis ledger that has only an
async client (redis.asyncio, at RAVEZAVOD_TEST_REDIS_PORT on 127.0.0.1), or
a sync one too when RAVEZAVOD_TEST_LEDGER_CLIENTS is "both", for
test_session_servers.py under uvicorn.

POST /login?user=ID (contrib.auth.User ids are integers) signs in as contrib.auth's alogin does (acycle_key,
then the user's keys), GET /me answers await request.auser(), GET /me-sync
reads request.user synchronously in the async view, GET /ping
touches no session, POST /logout is alogout().
"""

import os

import django
from django.conf import settings

if not settings.configured:
    settings.configure(
        DEBUG=False,
        ALLOWED_HOSTS=["127.0.0.1"],
        ROOT_URLCONF=__name__,
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth"],
        DATABASES={},
        MIDDLEWARE=[
            "django.contrib.sessions.middleware.SessionMiddleware",
            "django.contrib.auth.middleware.AuthenticationMiddleware",
        ],
        AUTHENTICATION_BACKENDS=[f"{__name__}.Backend"],
        SESSION_ENGINE="ravezavod_kit.django",
        RAVEZAVOD_KEY_ENVS=["RAVEZAVOD_SESSION_KEY"],
        RAVEZAVOD_SESSION_LEDGER=f"{__name__}.make_ledger",
        USE_TZ=True,
        # Errors go to the server's stderr, which a failed test shows.
        LOGGING={
            "version": 1,
            "handlers": {"stderr": {"class": "logging.StreamHandler"}},
            "loggers": {"django": {"handlers": ["stderr"], "level": "ERROR"}},
        },
    )
    django.setup()

from django.contrib.auth import BACKEND_SESSION_KEY, SESSION_KEY, alogout
from django.core.asgi import get_asgi_application
from django.http import HttpResponse
from django.urls import path

from ravezavod_kit.single_use import RedisLedger


def make_ledger():
    import redis.asyncio

    port = int(os.environ["RAVEZAVOD_TEST_REDIS_PORT"])
    async_client = redis.asyncio.Redis(host="127.0.0.1", port=port, socket_timeout=10)
    if os.environ.get("RAVEZAVOD_TEST_LEDGER_CLIENTS") == "both":
        return RedisLedger(
            client=redis.Redis(host="127.0.0.1", port=port, socket_timeout=10), async_client=async_client
        )
    return RedisLedger(async_client=async_client)


class User:
    """A user that needs no database."""

    is_authenticated = True

    def __init__(self, pk):
        self.pk = pk


class Backend:
    def get_user(self, user_id):
        return User(user_id)

    async def aget_user(self, user_id):
        return User(user_id)


async def login(request):
    await request.session.acycle_key()
    await request.session.aset(SESSION_KEY, request.GET["user"])
    await request.session.aset(BACKEND_SESSION_KEY, f"{__name__}.Backend")
    return HttpResponse("ok")


async def me(request):
    user = await request.auser()
    return HttpResponse(user.pk if user.is_authenticated else "")


async def me_sync(request):
    user = request.user
    return HttpResponse(user.pk if user.is_authenticated else "")


async def ping(request):
    return HttpResponse("pong")


async def logout(request):
    await alogout(request)
    return HttpResponse("bye")


async def home(request):
    return HttpResponse("up")


urlpatterns = [
    path("", home),
    path("login", login),
    path("me", me),
    path("me-sync", me_sync),
    path("ping", ping),
    path("logout", logout),
]
application = get_asgi_application()
