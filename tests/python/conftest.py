"""Fixtures shared by the ravezavod test modules."""

import itertools
import os

import pytest

from ravezavod import Backend, Tarnwell

BACKENDS = [Backend.AES256_GCM, Backend.XCHACHA20_POLY1305]
BACKEND_IDS = ["aes256gcm", "xchacha20poly1305"]

# A fixed, unremarkable key: bits set in every one of the five 30-bit digits
# of a CPython int, so a conversion that drops a digit changes the key.
KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0


@pytest.fixture(params=BACKENDS, ids=BACKEND_IDS)
def backend(request):
    return request.param


@pytest.fixture
def other_backend(backend):
    return next(b for b in BACKENDS if b is not backend)


@pytest.fixture
def tw(backend):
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


def scaled(count):
    """Returns a loop count, lowered where the tests run slowly.

    RAVEZAVOD_TEST_ITERATION_SCALE, a fraction in (0, 1], multiplies the
    count; CI sets it only where the suite runs under emulation. Unset, the
    count stands.
    """
    text = os.environ.get("RAVEZAVOD_TEST_ITERATION_SCALE")
    if text is None:
        return count
    scale = float(text)
    if not 0 < scale <= 1:
        raise ValueError(f"RAVEZAVOD_TEST_ITERATION_SCALE must be in (0, 1], not {text!r}")
    return max(1, round(count * scale))


def import_oracle(name):
    """Imports an independent implementation the tests compare against.

    Locally a missing package skips those tests; under CI (CI=true, where
    the packages are installed on purpose) it is an error, so the oracle
    tests can never be skipped unnoticed.
    """
    if os.environ.get("CI") == "true":
        import importlib

        return importlib.import_module(name)
    return pytest.importorskip(name)
