"""ravezavod_kit.django: the session engine, driven through Django's test client."""

import asyncio
import base64
import json
import logging
import pickle
import re
import subprocess
import sys
import time

import pytest

pytest.importorskip("django")

from django.core.exceptions import ImproperlyConfigured
from django.http import HttpResponse, JsonResponse
from django.test import AsyncClient, Client, override_settings
from django.urls import path

from ravezavod import Tarnwell
from ravezavod_kit import SessionTooLarge, inspect
from ravezavod_kit import django as kit_django
from ravezavod_kit.django import SessionStore

from support.tokens import AES, XCHACHA

KEY_ENV = "RAVEZAVOD_TEST_DJANGO_KEY"
OLD_KEY_ENV = "RAVEZAVOD_TEST_DJANGO_OLD_KEY"
KEY = 0x5A17E0C4D3B2A19F8E7D6C5B4A392817
OLD_KEY = 0x2B3C4D5E6F708192A3B4C5D6E7F80912
PURPOSE = "django-session"
AS_KEYGEN = "a 128-bit integer in decimal, as `ravezavod keygen` prints"
COOKIE = "sessionid"


# Views: what a project does with request.session.


def set_view(request):
    for name, value in request.GET.items():
        request.session[name] = value
    if "ttl" in request.GET:
        request.session.set_expiry(int(request.GET["ttl"]))
    return HttpResponse("set")


def get_view(request):
    return JsonResponse(dict(request.session.items()))


def big_view(request):
    request.session["blob"] = "x" * int(request.GET["n"])
    return HttpResponse("big")


def cycle_view(request):
    request.session.cycle_key()
    return HttpResponse("cycled")


def flush_view(request):
    request.session.flush()
    return HttpResponse("flushed")


async def async_set_view(request):
    await request.session.aset("user", request.GET["user"])
    return HttpResponse("set")


async def async_get_view(request):
    return JsonResponse({"user": await request.session.aget("user")})


async def async_flush_view(request):
    await request.session.aflush()
    return HttpResponse("flushed")


urlpatterns = [
    path("set", set_view),
    path("get", get_view),
    path("big", big_view),
    path("cycle", cycle_view),
    path("flush", flush_view),
    path("aset", async_set_view),
    path("aget", async_get_view),
    path("aflush", async_flush_view),
]

ENGINE_SETTINGS = dict(
    ROOT_URLCONF=__name__,
    MIDDLEWARE=["django.contrib.sessions.middleware.SessionMiddleware"],
    SESSION_ENGINE="ravezavod_kit.django",
    SESSION_COOKIE_AGE=1209600,
    RAVEZAVOD_KEY_ENVS=[KEY_ENV],
    RAVEZAVOD_BACKEND="xchacha20-poly1305",
)


@pytest.fixture(autouse=True)
def engine(monkeypatch):
    monkeypatch.setenv(KEY_ENV, str(KEY))
    monkeypatch.setenv(OLD_KEY_ENV, str(OLD_KEY))
    # Rings are built once per value of the settings; the keys behind the
    # names change between tests, so no ring outlives one.
    kit_django._rings.clear()
    with override_settings(**ENGINE_SETTINGS):
        yield
    kit_django._rings.clear()


@pytest.fixture
def client():
    return Client()


def cookie_of(response):
    """The session cookie a response sets: its value, or "" when it deletes it."""
    morsel = response.cookies[COOKIE]
    return "" if morsel["max-age"] == 0 else morsel.value


def signed_in(client, **data):
    response = client.get("/set", data)
    assert response.status_code == 200
    return cookie_of(response)


def session_seen_with(client, value):
    client.cookies[COOKIE] = value
    response = client.get("/get")
    assert response.status_code == 200
    return response, json.loads(response.content)


def test_round_trip_and_the_cookie_hides_the_content(client):
    cookie = signed_in(client, user="Zoë ✓", secret="marker-7f3a")
    assert client.get("/get").json() == {"user": "Zoë ✓", "secret": "marker-7f3a"}
    assert inspect(cookie).purpose == PURPOSE
    # Nothing of the session is in the cookie, in text or in any segment's bytes.
    seen = cookie.encode() + b"".join(base64.urlsafe_b64decode(part) for part in cookie.split("."))
    for needle in ("marker-7f3a", "user", "secret"):
        assert needle.encode() not in seen
    assert (
        Tarnwell(XCHACHA, key=KEY).decrypt_for(cookie, PURPOSE)
        == b'{"user":"Zo\\u00eb \\u2713","secret":"marker-7f3a"}'
    )


def test_aes_backend_setting(client):
    with override_settings(RAVEZAVOD_BACKEND="aes-256-gcm"):
        cookie = signed_in(client, user="alice")
        assert client.get("/get").json() == {"user": "alice"}
    assert inspect(cookie).backend == AES


def test_async_views_round_trip_and_flush():
    async def run():
        client = AsyncClient()
        response = await client.get("/aset", {"user": "bob"})
        assert response.status_code == 200
        assert (await client.get("/aget")).json() == {"user": "bob"}
        response = await client.get("/aflush")
        assert cookie_of(response) == ""
        assert (await client.get("/aget")).json() == {"user": None}

    asyncio.run(run())


def single_character_changes(token):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.="
    for index, old in enumerate(token):
        for new in alphabet:
            if new != old:
                yield token[:index] + new + token[index + 1 :]


def test_every_single_character_change_is_a_new_empty_session(client):
    cookie = signed_in(client, user="alice")
    changed = list(single_character_changes(cookie))
    assert len(changed) == len(cookie) * 65
    # Every change, on the engine itself.
    assert [value for value in changed if SessionStore(value).load() != {}] == []
    # One change at each position, through the middleware: 200, an empty
    # session, and the refused cookie deleted.
    for index in range(len(cookie)):
        value = changed[index * 65 + index % 65]
        response, seen = session_seen_with(client, value)
        assert (seen, cookie_of(response)) == ({}, ""), index


def minted(data, purpose=PURPOSE, expires_at=None, key=KEY, backend=XCHACHA):
    return Tarnwell(backend, key=key).encrypt(data, expires_at, purpose)


REFUSED = {
    "another purpose": lambda: minted(b'{"user":"mallory"}', purpose="flask-session"),
    "default purpose": lambda: minted(b'{"user":"mallory"}', purpose=None),
    "expired": lambda: minted(b'{"user":"mallory"}', expires_at=int(time.time()) - 5),
    "a key not in the list": lambda: minted(b'{"user":"mallory"}', key=0x1234),
    "the other backend": lambda: minted(b'{"user":"mallory"}', backend=AES),
    "authentic, not JSON": lambda: minted(b"user=mallory"),
    "authentic JSON, not an object": lambda: minted(b'["mallory"]'),
    "not a token": lambda: "mallory-was-here",
}


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_refused_cookie_is_a_new_empty_session_deleted_and_never_logged(client, caplog, make):
    value = make()
    caplog.set_level(logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger="django")
    response, seen = session_seen_with(client, value)
    assert seen == {}
    assert cookie_of(response) == ""
    assert value not in caplog.text
    assert value.encode() not in response.content
    # Writing to the refused session starts a new one.
    client.cookies[COOKIE] = value
    fresh = signed_in(client, user="alice")
    assert fresh != value and client.get("/get").json() == {"user": "alice"}


@pytest.mark.parametrize(
    "cookie_age, ttl, lifetime",
    [
        (1209600, None, 1209600),  # Django's default age
        (60, None, 60),  # SESSION_COOKIE_AGE is what binds
        (1209600, 300, 300),  # set_expiry() binds a shorter age
        (1209600, 0, 1209600),  # expire at browser close: the setting's age still binds
    ],
)
def test_the_token_expires_with_the_session(client, cookie_age, ttl, lifetime):
    with override_settings(SESSION_COOKIE_AGE=cookie_age):
        cookie = signed_in(client, user="alice", **({} if ttl is None else {"ttl": ttl}))
    info = inspect(cookie)
    assert info.purpose == PURPOSE
    assert abs(info.expires_at - (time.time() + lifetime)) <= 2


def test_rotation_reseals_an_old_key_cookie_under_the_first_key(client):
    with override_settings(RAVEZAVOD_KEY_ENVS=[OLD_KEY_ENV]):
        old = signed_in(client, user="alice")
    with override_settings(RAVEZAVOD_KEY_ENVS=[KEY_ENV, OLD_KEY_ENV]):
        response, seen = session_seen_with(client, old)
        assert seen == {"user": "alice"}
        new = cookie_of(response)
        assert Tarnwell(XCHACHA, key=KEY).decrypt_for(new, PURPOSE) == b'{"user":"alice"}'
        # A cookie of the first key is read without being sealed again.
        response, seen = session_seen_with(client, new)
        assert seen == {"user": "alice"} and COOKIE not in response.cookies
    # Once the old key leaves the list, its cookies are no session.
    response, seen = session_seen_with(client, old)
    assert seen == {} and cookie_of(response) == ""


class PickleSerializer:
    """A SESSION_SERIALIZER writing bytes that are not UTF-8 (pickle's protocol
    2 and later start with 0x80)."""

    def dumps(self, obj):
        return pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)

    def loads(self, data):
        return pickle.loads(data)


class NulTextSerializer:
    """A text serializer whose output starts with a NUL: the first byte of
    the form bytes that are not UTF-8 are sealed in."""

    def dumps(self, obj):
        return b"\x00" + json.dumps(obj).encode()

    def loads(self, data):
        assert data[:1] == b"\x00"
        return json.loads(data[1:])


class NulBase64Serializer:
    """Text too: a NUL, then base64url of whatever inner serializer writes."""

    inner = staticmethod(lambda obj: json.dumps(obj).encode())

    def dumps(self, obj):
        return b"\x00" + base64.urlsafe_b64encode(self.inner(obj))

    def loads(self, data):
        assert data[:1] == b"\x00"
        return json.loads(base64.urlsafe_b64decode(data[1:]))


class NulBase64PickleSerializer(NulBase64Serializer):
    inner = staticmethod(pickle.dumps)


SIGNED_COOKIES = "django.contrib.sessions.backends.signed_cookies"


@pytest.mark.parametrize("session_engine", [ENGINE_SETTINGS["SESSION_ENGINE"], SIGNED_COOKIES])
def test_a_serializer_writing_bytes_that_are_not_utf8(client, session_engine):
    assert not PickleSerializer().dumps({}).isascii()
    with override_settings(SESSION_ENGINE=session_engine, SESSION_SERIALIZER=f"{__name__}.PickleSerializer"):
        cookie = signed_in(client, user="Zoë ✓")
        assert client.get("/get").json() == {"user": "Zoë ✓"}
        _, seen = session_seen_with(client, cookie)
        assert seen == {"user": "Zoë ✓"}
    if session_engine == SIGNED_COOKIES:
        return  # Django's own engine, for comparison
    # Sealed as a NUL and the bytes' base64url: UTF-8 text, as a token holds.
    plaintext = Tarnwell(XCHACHA, key=KEY).decrypt_for(cookie, PURPOSE)
    assert plaintext[:1] == b"\x00"
    assert pickle.loads(base64.urlsafe_b64decode(plaintext[1:])) == {"user": "Zoë ✓"}


# Cookies as every earlier version of the engine sealed them: the
# serializer's bytes as they are (UTF-8 text, or they could not be sealed).
OLD_COOKIES = {
    "json": ("django.contrib.sessions.serializers.JSONSerializer", b'{"user":"alice"}'),
    "text-after-a-nul": (f"{__name__}.NulTextSerializer", b'\x00{"user": "alice"}'),
    "base64-after-a-nul": (
        f"{__name__}.NulBase64Serializer",
        b"\x00" + base64.urlsafe_b64encode(b'{"user": "alice"}'),
    ),
}


@pytest.mark.parametrize("serializer, plaintext", OLD_COOKIES.values(), ids=OLD_COOKIES.keys())
def test_cookies_sealed_before_still_open(client, serializer, plaintext):
    with override_settings(SESSION_SERIALIZER=serializer):
        _, seen = session_seen_with(client, minted(plaintext, expires_at=int(time.time()) + 60))
        assert seen == {"user": "alice"}
        # Written again in the same form.
        assert Tarnwell(XCHACHA, key=KEY).decrypt_for(signed_in(client, n="1"), PURPOSE) == (
            SessionStore().serializer().dumps({"user": "alice", "n": "1"})
        )


def test_text_that_would_read_as_bytes_is_refused_at_save(client):
    # The one UTF-8 text no cookie can hold: a NUL and the base64url of
    # bytes that are not UTF-8, which would open as those bytes.
    with override_settings(SESSION_SERIALIZER=f"{__name__}.NulBase64PickleSerializer"):
        with pytest.raises(ValueError, match="SESSION_SERIALIZER"):
            signed_in(client, user="alice")


LEFT = 600  # seconds an old key's cookie has left


@pytest.mark.parametrize(
    "overrides, view, left, lifetime",
    [
        ({}, "/get", LEFT, LEFT),
        ({"SESSION_COOKIE_AGE": 60}, "/get", LEFT, 60),
        # Saves Django makes anyway give a whole lifetime, as under one key.
        ({"SESSION_SAVE_EVERY_REQUEST": True}, "/get", LEFT, 1209600),
        ({}, "/set?n=1", LEFT, 1209600),
    ],
    ids=["read", "capped-by-cookie-age", "save-every-request", "modified"],
)
def test_sealing_again_under_the_first_key_keeps_the_time_left(client, overrides, view, left, lifetime):
    expires_at = int(time.time()) + left
    old = minted(b'{"user":"alice"}', expires_at=expires_at, key=OLD_KEY)
    with override_settings(RAVEZAVOD_KEY_ENVS=[KEY_ENV, OLD_KEY_ENV], **overrides):
        client.cookies[COOKIE] = old
        response = client.get(view)
    value = cookie_of(response)
    assert json.loads(Tarnwell(XCHACHA, key=KEY).decrypt_for(value, PURPOSE))["user"] == "alice"
    if lifetime == left:
        assert inspect(value).expires_at == expires_at
    else:
        assert abs(inspect(value).expires_at - (time.time() + lifetime)) <= 2
    # The cookie ends with its token.
    assert abs(response.cookies[COOKIE]["max-age"] - (inspect(value).expires_at - time.time())) <= 2


@pytest.mark.parametrize(
    "length, limit",
    [
        (16384, "16384"),  # the serialised session is over a token's limit
        (4000, "4093"),  # the session fits a token, the token does not fit a cookie
    ],
)
def test_too_large_a_session_fails_at_save_naming_both_sizes(client, length, limit):
    serialised = len(json.dumps({"blob": "x" * length}, separators=(",", ":")))
    with pytest.raises(SessionTooLarge) as raised:
        client.get("/big", {"n": length})
    message = str(raised.value)
    assert f"session of {serialised} bytes" in message and limit in message


def test_the_largest_session_that_fits_a_cookie_is_kept(client):
    cookie = signed_in(client, blob="x" * 2900)
    assert len(cookie) <= 4093
    assert client.get("/get").json() == {"blob": "x" * 2900}


def test_cycle_key_keeps_the_data_and_flush_empties_and_deletes(client):
    first = signed_in(client, user="alice")
    second = cookie_of(client.get("/cycle"))
    assert second not in ("", first)
    assert client.get("/get").json() == {"user": "alice"}
    response = client.get("/flush")
    assert cookie_of(response) == ""
    assert client.get("/get").json() == {}


def test_another_purpose_in_a_subclass_opens_only_its_own():
    class AdminSessionStore(SessionStore):
        purpose = "django-admin-session"

    stores = {cls: cls() for cls in (SessionStore, AdminSessionStore)}
    for cls, store in stores.items():
        store["user"] = cls.__name__
        store.save()
    for cls, store in stores.items():
        assert cls(store.session_key).load() == {"user": cls.__name__}
        other = AdminSessionStore if cls is SessionStore else SessionStore
        assert other(store.session_key).load() == {}


@pytest.mark.parametrize(
    "overrides, environment, message",
    [
        ({"RAVEZAVOD_KEY_ENVS": []}, {}, "RAVEZAVOD_KEY_ENVS must be a non-empty list"),
        ({"RAVEZAVOD_KEY_ENVS": None}, {}, "RAVEZAVOD_KEY_ENVS must be a non-empty list"),
        ({"RAVEZAVOD_KEY_ENVS": KEY_ENV}, {}, "RAVEZAVOD_KEY_ENVS must be a non-empty list"),
        ({"RAVEZAVOD_KEY_ENVS": [KEY_ENV, ""]}, {}, "RAVEZAVOD_KEY_ENVS holds ''"),
        ({"RAVEZAVOD_BACKEND": "chacha20"}, {}, "RAVEZAVOD_BACKEND is 'chacha20'; it must be"),
        ({"RAVEZAVOD_BACKEND": None}, {}, "RAVEZAVOD_BACKEND is None; it must be"),
        ({}, {KEY_ENV: None}, f"names the environment variable {KEY_ENV}, which is not set"),
        ({"RAVEZAVOD_KEY_ENVS": [KEY_ENV, OLD_KEY_ENV]}, {OLD_KEY_ENV: None}, f"{OLD_KEY_ENV}, which is not set"),
        ({}, {KEY_ENV: "0x5a17e0c4"}, f"the environment variable {KEY_ENV} does not hold a key"),
        ({}, {KEY_ENV: str(1 << 128)}, f"the environment variable {KEY_ENV} does not hold a key"),
        # The cause, in the same line: never the value.
        (
            {},
            {KEY_ENV: f"{KEY}\n"},
            f"{KEY_ENV} does not hold a key ({AS_KEYGEN}): the value ends with a line end",
        ),
        (
            {},
            {KEY_ENV: "0x5a17e0c4"},
            f"does not hold a key ({AS_KEYGEN}): the value looks hexadecimal",
        ),
        (
            {},
            {KEY_ENV: ""},
            f"{KEY_ENV} does not hold a key ({AS_KEYGEN}): the environment variable is set but empty",
        ),
        # What no token or no browser can hold, refused before any session is read or written.
        ({"SESSION_COOKIE_AGE": 2**64}, {}, "SESSION_COOKIE_AGE must be at most 2**63 seconds"),
        ({"SESSION_COOKIE_AGE": 2**63 + 1}, {}, "SESSION_COOKIE_AGE must be at most 2**63 seconds"),
        (
            {"SESSION_COOKIE_NAME": "__Host-sessionid"},
            {},
            "needs SESSION_COOKIE_SECURE = True: browsers drop a __Host- cookie",
        ),
        ({"SESSION_COOKIE_NAME": "__host-sessionid"}, {}, "needs SESSION_COOKIE_SECURE = True"),
        (
            {"SESSION_COOKIE_NAME": "__Host-s", "SESSION_COOKIE_SECURE": True, "SESSION_COOKIE_PATH": "/app"},
            {},
            "needs SESSION_COOKIE_PATH = '/'",
        ),
        (
            {"SESSION_COOKIE_NAME": "__Host-s", "SESSION_COOKIE_SECURE": True, "SESSION_COOKIE_DOMAIN": "example.test"},
            {},
            "needs SESSION_COOKIE_DOMAIN = None",
        ),
        ({"SESSION_COOKIE_NAME": "__Secure-s"}, {}, "needs SESSION_COOKIE_SECURE = True: browsers drop a __Secure-"),
    ],
)
def test_bad_settings_are_improperly_configured(client, monkeypatch, overrides, environment, message):
    for name, value in environment.items():
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value)
    with override_settings(**overrides):
        with pytest.raises(ImproperlyConfigured, match=re.escape(message)) as raised:
            client.get("/get")
    for value in environment.values():
        if value:
            assert value not in str(raised.value)


@pytest.mark.parametrize(
    "entry, message",
    [
        (str(KEY), "RAVEZAVOD_KEY_ENVS holds a name that looks like a key (all digits), not like the name of an"),
        ("x" * 4096, "RAVEZAVOD_KEY_ENVS holds a name that looks like a key (longer than any variable's name in the"),
        (KEY, "RAVEZAVOD_KEY_ENVS holds an int, which looks like a key and is not shown"),
        (b"APP_KEY", "RAVEZAVOD_KEY_ENVS holds a bytes: each entry is the name of an environment variable"),
    ],
    ids=["digits", "too long", "int", "bytes"],
)
def test_a_key_given_for_a_variable_name_is_not_shown(client, entry, message):
    with override_settings(RAVEZAVOD_KEY_ENVS=[entry]):
        with pytest.raises(ImproperlyConfigured) as raised:
            client.get("/get")
    assert str(raised.value).startswith(message)
    assert str(KEY) not in str(raised.value) and "xxxx" not in str(raised.value)


@pytest.mark.parametrize(
    "purpose, message",
    [("\u00e9" * 128, "256 bytes of UTF-8, over the 255-byte limit"), ("shop\ud800", "purpose must be valid UTF-8")],
    ids=["over-255-bytes", "lone-surrogate"],
)
def test_a_purpose_no_token_holds_is_improperly_configured(purpose, message):
    class Store(SessionStore):
        pass

    Store.purpose = purpose
    with pytest.raises(ImproperlyConfigured, match=re.escape(message)):
        Store()


def test_the_limits_themselves_are_taken(client):
    # On the engine itself: Django's middleware cannot write a cookie date
    # 2**63 seconds ahead, whatever the engine.
    with override_settings(SESSION_COOKIE_AGE=2**63):
        store = SessionStore()
        store["user"] = "alice"
        store.save()
    assert abs(inspect(store.session_key).expires_at - (time.time() + 2**63)) <= 2
    with override_settings(SESSION_COOKIE_NAME="__Host-sessionid", SESSION_COOKIE_SECURE=True):
        value = client.get("/set", {"user": "alice"}).cookies["__Host-sessionid"].value
    for token in (store.session_key, value):
        assert Tarnwell(XCHACHA, key=KEY).decrypt_for(token, PURPOSE) == b'{"user":"alice"}'


def test_importing_the_kit_does_not_import_django():
    code = "import sys, ravezavod_kit; print(sorted(m for m in sys.modules if m.partition('.')[0] == 'django'))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"
