"""Fixtures shared by the ravezavod test modules."""

import base64
import fnmatch
import itertools
import os
import shutil
import subprocess

import pytest

from ravezavod import Backend, Tarnwell

AES = Backend.AES256_GCM
XCHACHA = Backend.XCHACHA20_POLY1305
BACKENDS = [AES, XCHACHA]
BACKEND_IDS = ["aes256gcm", "xchacha20poly1305"]

# A fixed, unremarkable key: bits set in every one of the five 30-bit digits
# of a CPython int, so a conversion that drops a digit changes the key.
KEY = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0

# The module's messages, verbatim: the error contract every test holds it to.
# Three of them hold an em dash (U+2014).
MISSING_KEY = "the key or key_env must be passed"
INVALID_KEY_ENV = "the value of key_env is invalid"
CONFLICTING_KEY = "key and key_env were both provided \u2014 pass exactly one"
INVALID_TOKEN = "invalid token"
INVALID_BASE64 = "base64 is invalid"
TAMPERED = "the data has been modified"
EXPIRED = "token has expired"
WRONG_PURPOSE = "token was not minted for the expected purpose"
INVALID_UTF8 = "decrypted data was not valid UTF-8"
ZERO_EXPIRY = "expires_at must be greater than zero \u2014 pass None for no expiry"
EMPTY_PURPOSE = "purpose must not be empty \u2014 pass None for the default instead"
PURPOSE_TOO_LONG = "purpose exceeds the 255-byte limit"
PLAINTEXT_TOO_LONG = "plaintext exceeds the 16384-byte limit"
RANDOMNESS_UNAVAILABLE = "operating system randomness is unavailable"
# CPython's own, from its int conversion.
TOO_LARGE_KEY = "Python int larger than 128 bits"
NEGATIVE_KEY = "can't convert negative int to unsigned"


def b64(data):
    """Padded base64url text of |data|, as a token's segments are written."""
    return base64.urlsafe_b64encode(data).decode("ascii")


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


# The tests whose subject is pure Python: the companion ravezavod_kit (its
# files are all named test_kit_*.py), the examples, the documentation's
# examples, the documentation build's offline check and the lint of the C++
# sources. They run the same bytes on every architecture.
# RAVEZAVOD_TEST_SCOPE=module leaves them out, so that an architecture run
# under emulation tests only the compiled module.
# RAVEZAVOD_TEST_SCOPE=binding leaves out as well the tests whose subject is
# the tokens' bytes (the engines and the codec through the module: vectors,
# oracles, properties) and the memory-flatness loops: they depend on the
# architecture, not on the interpreter's version, and an emulated
# architecture runs them once, under one interpreter, while its other
# interpreters run the binding's own tests. Unset (or "all"), every test runs.
PURE_PYTHON = (
    "test_kit_*.py",
    "test_web_example.py",
    "test_doc_examples.py",
    "test_offline_site.py",
    "test_source_lint.py",
)
TOKEN_BYTES = ("test_token_vectors.py", "test_interop.py", "test_properties.py", "test_leaks.py")
LEFT_OUT = {"all": (), "module": PURE_PYTHON, "binding": PURE_PYTHON + TOKEN_BYTES}
SCOPES = tuple(LEFT_OUT)


def _scope():
    scope = os.environ.get("RAVEZAVOD_TEST_SCOPE") or "all"
    if scope not in SCOPES:
        raise pytest.UsageError(f"RAVEZAVOD_TEST_SCOPE must be one of {', '.join(SCOPES)}, not {scope!r}")
    return scope


def pytest_configure(config):
    scope = _scope()
    # Django reads its settings once a process, before its test client and
    # views are imported: the session tests (test_kit_django,
    # test_kit_keydir_sessions, test_kit_session_logout) share these, and
    # each changes what it needs with override_settings. Where Django is
    # missing, those modules' importorskip says so.
    if "test_kit_*.py" in LEFT_OUT[scope]:
        return
    try:
        import django
        from django.conf import settings
    except ImportError:
        return
    if not settings.configured:
        settings.configure(
            DEBUG=False,
            SECRET_KEY="not used by the session engine under test",
            ALLOWED_HOSTS=["testserver"],
            DATABASES={},
            INSTALLED_APPS=[],
            USE_TZ=True,
        )
        django.setup()


def pytest_report_header(config):
    scope = _scope()
    if scope != "all":
        return f"RAVEZAVOD_TEST_SCOPE={scope}: left out {' '.join(LEFT_OUT[scope])}"
    return None


def pytest_ignore_collect(collection_path, config):
    if any(fnmatch.fnmatch(collection_path.name, p) for p in LEFT_OUT[_scope()]):
        return True
    return None


def preload_library(tmp_path_factory, source, prebuilt_variable, required):
    """tests/python/|source| (a C file) compiled into a shared library for
    LD_PRELOAD, or the one |prebuilt_variable| names, built beforehand where
    the tests run on a machine without a compiler (the fresh root, the arm64
    chroot). Without either the test fails when |required|, else skips."""
    prebuilt = os.environ.get(prebuilt_variable)
    if prebuilt:
        assert os.path.isfile(prebuilt), f"{prebuilt_variable} names no file: {prebuilt}"
        return prebuilt
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        message = f"no C compiler (cc) to build {source}"
        if required:
            pytest.fail(message)
        pytest.skip(message)
    stem = os.path.splitext(source)[0]
    library = str(tmp_path_factory.mktemp(stem) / f"{stem}.so")
    path = os.path.join(os.path.dirname(__file__), source)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", library, path, "-ldl"], check=True)
    return library
