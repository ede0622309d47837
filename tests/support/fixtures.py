"""The fixtures of the module's tests that the companion's tests use too,
registered for every suite by tests/conftest.py. The module is imported when
a test asks for one of them, not before: the lint (tests/lint) runs where no
module has been built."""

import itertools
import os

import pytest

# The Backend members by name; the ids are those of the tests' own tables.
BACKEND_NAMES = ["AES256_GCM", "XCHACHA20_POLY1305"]
BACKEND_IDS = ["aes256gcm", "xchacha20poly1305"]


@pytest.fixture(params=BACKEND_NAMES, ids=BACKEND_IDS)
def backend(request):
    from ravezavod import Backend

    return getattr(Backend, request.param)


@pytest.fixture
def other_backend(backend):
    from support.tokens import BACKENDS

    return next(b for b in BACKENDS if b is not backend)


@pytest.fixture
def tw(backend):
    from ravezavod import Tarnwell

    from support.tokens import KEY

    return Tarnwell(backend, key=KEY)


_env_names = itertools.count()


@pytest.fixture
def env_var(monkeypatch):
    """Return a setter that places a value in a fresh variable and yields its name.

    The value may be str or bytes (bytes reach the environment unchanged,
    so values that are not UTF-8 can be tried)."""

    def put(value):
        name = f"RAVEZAVOD_TEST_KEY_{os.getpid()}_{next(_env_names)}"
        if isinstance(value, bytes):
            monkeypatch.setitem(os.environb, name.encode(), value)
        else:
            monkeypatch.setenv(name, value)
        return name

    return put


@pytest.fixture
def unset_var(monkeypatch):
    name = f"RAVEZAVOD_TEST_UNSET_{os.getpid()}"
    monkeypatch.delenv(name, raising=False)
    return name
