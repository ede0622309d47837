"""The session integrations with a ring from a key directory: a rotation is taken without a restart."""

import os
import re
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring, inspect
from ravezavod_kit.keydir import init_directory, rotate_directory

pytest.importorskip("flask")
pytest.importorskip("starlette")
pytest.importorskip("django")

from django.core.exceptions import ImproperlyConfigured
from django.http import HttpResponse
from django.test import Client, override_settings
from django.urls import path as url
from flask import Flask, session
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
from starlette.testclient import TestClient

from ravezavod_kit import django as kit_django
from ravezavod_kit.flask import TokenSessionInterface
from ravezavod_kit.starlette import TokenSessionMiddleware


def flask_client(ring, keys):
    app = Flask(__name__)
    app.session_interface = TokenSessionInterface(ring)

    @app.get("/set")
    def set_():
        session["user"] = "ada"
        return "set"

    @app.get("/get")
    def get():
        return session.get("user", "-")

    return FlaskAdapter(app.test_client(use_cookies=False), "session")


class FlaskAdapter:
    def __init__(self, client, cookie):
        self.client, self.cookie = client, cookie

    def get(self, path, value=None):
        headers = {"Cookie": f"{self.cookie}={value}"} if value else {}
        response = self.client.get(path, headers=headers)
        return response.get_data(as_text=True), _cookie(response.headers.getlist("Set-Cookie"), self.cookie)


def _cookie(headers, name):
    for header in headers:
        match = re.match(rf"{name}=([^;]*)", header)
        if match and match.group(1):
            return match.group(1)
    return None


def starlette_client(ring, keys):
    async def set_(request):
        request.session["user"] = "ada"
        return PlainTextResponse("set")

    async def get(request):
        return PlainTextResponse(request.session.get("user", "-"))

    app = Starlette(routes=[Route("/set", set_), Route("/get", get)])
    app.add_middleware(TokenSessionMiddleware, ring=ring)
    return StarletteAdapter(TestClient(app))


class StarletteAdapter:
    def __init__(self, client):
        self.client = client

    def get(self, path, value=None):
        self.client.cookies.clear()
        response = self.client.get(path, headers={"Cookie": f"session={value}"} if value else {})
        return response.text, _cookie(response.headers.get_list("set-cookie"), "session")


def django_set(request):
    request.session["user"] = "ada"
    return HttpResponse("set")


def django_get(request):
    return HttpResponse(request.session.get("user", "-"))


urlpatterns = [url("set", django_set), url("get", django_get)]


class DjangoAdapter:
    def get(self, path, value=None):
        client = Client()
        if value:
            client.cookies["sessionid"] = value
        response = client.get(path)
        morsel = response.cookies.get("sessionid")
        return response.content.decode(), (morsel.value or None) if morsel else None


@pytest.fixture
def django_settings(tmp_path):
    kit_django._directory_rings.clear()
    with override_settings(
        ROOT_URLCONF=__name__,
        MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware"],
        SESSION_ENGINE="ravezavod_kit.django",
        RAVEZAVOD_KEY_DIR=str(tmp_path / "keys"),
    ):
        yield
    kit_django._directory_rings.clear()


def django_client(ring, keys):
    return DjangoAdapter()


def key_of(keys, key_id):
    return int(re.search(r"key = (\d+)", open(os.path.join(keys, f"key-{key_id}")).read()).group(1))


def sealed_under(keys, value, key_id):
    try:
        Tarnwell(Backend.XCHACHA20_POLY1305, key=key_of(keys, key_id)).decrypt_for(value, inspect(value).purpose)
    except ValueError:
        return False
    return True


@pytest.mark.parametrize("make", [flask_client, starlette_client, django_client], ids=["flask", "starlette", "django"])
def test_a_worker_takes_a_rotation_without_a_restart(tmp_path, django_settings, make, monkeypatch):
    real_monotonic, skipped = time.monotonic, [0.0]
    monkeypatch.setattr(time, "monotonic", lambda: real_monotonic() + skipped[0])
    keys = str(tmp_path / "keys")
    init_directory(keys)
    client = make(Keyring.from_directory(keys, refresh=0), keys)
    _, first = client.get("/set")
    assert sealed_under(keys, first, 1)
    rotate_directory(keys)
    skipped[0] += 31  # Django's ring checks every 30 seconds
    # The old cookie opens and comes back under the new primary; new ones are under it.
    text, again = client.get("/get", first)
    assert text == "ada" and again is not None and sealed_under(keys, again, 2)
    _, fresh = client.get("/set")
    assert sealed_under(keys, fresh, 2)
    rotate_directory(keys, keep=1)
    rotate_directory(keys, keep=1)  # key 1 and key 2 have left
    skipped[0] += 31
    assert client.get("/get", first)[0] == "-" and client.get("/get", fresh)[0] == "-"


def test_django_key_dir_settings(tmp_path, django_settings):
    with override_settings(RAVEZAVOD_KEY_ENVS=["SOME_KEY"]):
        with pytest.raises(ImproperlyConfigured, match="not both"):
            Client().get("/get")
    with pytest.raises(ImproperlyConfigured, match=r"RAVEZAVOD_KEY_DIR: .*no such directory"):
        Client().get("/get")
    init_directory(tmp_path / "keys")
    os.chmod(tmp_path / "keys" / "key-1", 0o644)
    with pytest.raises(ImproperlyConfigured, match="key-1: every user of the machine may read"):
        Client().get("/get")
    with override_settings(RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS=True):
        assert Client().get("/set").content == b"set"
