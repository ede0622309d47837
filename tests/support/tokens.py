"""The module's facts the tests hold it to (a key, the backends, its messages,
verbatim) and the helpers the suites share."""

import base64
import os
import shutil
import subprocess

import pytest

from ravezavod import Backend

AES = Backend.AES256_GCM
XCHACHA = Backend.XCHACHA20_POLY1305
BACKENDS = [AES, XCHACHA]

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


def preload_library(tmp_path_factory, source, prebuilt_variable, required):
    """tests/support/|source| (a C file) compiled into a shared library for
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
