"""The `ravezavod` command line, run as a user runs it: a separate process, keys in the environment."""

import importlib.metadata
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import inspect

from conftest import EXPIRED, INVALID_TOKEN, TAMPERED, WRONG_PURPOSE


OLD, NEW, STRANGER = 0x0123456789ABCDEF, 2**128 - 1, 42
KEY_ENV = {"CLI_OLD": str(OLD), "CLI_NEW": str(NEW), "CLI_STRANGER": str(STRANGER)}
BACKENDS = {"aes-256-gcm": Backend.AES256_GCM, "xchacha20-poly1305": Backend.XCHACHA20_POLY1305}


def run(*args, stdin=b"", command=(sys.executable, "-m", "ravezavod_kit")):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
    return subprocess.run([*command, *args], input=stdin, capture_output=True, env=env, timeout=60)


def ok(*args, stdin=b""):
    done = run(*args, stdin=stdin)
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    return done.stdout


def test_keygen_prints_a_fresh_128_bit_key():
    keys = [ok("keygen") for _ in range(2)]
    for out in keys:
        assert out.endswith(b"\n") and out[:-1].isdigit()
        assert 0 <= int(out) < 2**128
    assert keys[0] != keys[1]


@pytest.mark.parametrize("backend", [None, *BACKENDS])
def test_encrypt_then_decrypt(backend):
    chosen = ["--backend", backend] if backend else []
    data = "caf\u00e9\nline two\n".encode()  # bytes kept exactly, newlines included
    before = int(time.time())
    token = ok("encrypt", "--key-env", "CLI_NEW", "--purpose", "login", "--expires-in", "600", *chosen, stdin=data)
    assert token.endswith(b"\n") and token.count(b"\n") == 1
    token = token.decode().strip()
    # The default backend is XChaCha20-Poly1305; the token opens in the module.
    expected = BACKENDS[backend or "xchacha20-poly1305"]
    assert Tarnwell(expected, key=NEW).decrypt_for(token, "login") == data
    info = inspect(token)
    assert info.backend is expected and before + 600 <= info.expires_at <= int(time.time()) + 600
    assert ok("decrypt", "--key-env", "CLI_NEW", "--purpose", "login", *chosen, stdin=token.encode() + b"\n") == data


def test_encrypt_defaults_and_fixed_expiry():
    token = ok("encrypt", "--key-env", "CLI_NEW", stdin=b"").decode().strip()
    assert (inspect(token).purpose, inspect(token).expires_at) == ("session", None)
    assert ok("decrypt", "--key-env", "CLI_NEW", stdin=token.encode()) == b""
    token = ok("encrypt", "--key-env", "CLI_NEW", "--expires-at", "4000000000", stdin=b"x").decode().strip()
    assert inspect(token).expires_at == 4_000_000_000


def test_inspect_prints_json():
    token = Tarnwell(Backend.AES256_GCM, key=STRANGER).encrypt(b"12345", expires_at=1_900_000_000, purpose="p\u00e9")
    shown = json.loads(ok("inspect", stdin=token.encode()))
    assert shown == {"authenticated": False, "backend": "aes-256-gcm", "purpose": "p\u00e9",
                     "expires_at": 1_900_000_000, "payload_length": 5}
    token = Tarnwell(Backend.XCHACHA20_POLY1305, key=STRANGER).encrypt(b"")
    shown = json.loads(ok("inspect", stdin=token.encode()))
    assert (shown["backend"], shown["purpose"], shown["expires_at"]) == ("xchacha20-poly1305", "session", None)


def test_rotate_and_decrypt_with_several_keys():
    old = Tarnwell(Backend.XCHACHA20_POLY1305, key=OLD).encrypt(b"user=7", expires_at=2_000_000_000, purpose="login")
    keys = ["--key-env", "CLI_NEW", "--key-env", "CLI_OLD"]
    assert ok("decrypt", *keys, "--purpose", "login", stdin=old.encode()) == b"user=7"
    rotated = ok("rotate", *keys, "--purpose", "login", stdin=old.encode()).decode().strip()
    assert Tarnwell(Backend.XCHACHA20_POLY1305, key=NEW).decrypt_for(rotated, "login") == b"user=7"
    assert (inspect(rotated).purpose, inspect(rotated).expires_at) == ("login", 2_000_000_000)


def _token(key=NEW, **kwargs):
    return Tarnwell(Backend.XCHACHA20_POLY1305, key=key).encrypt(b"x", **kwargs).encode()


REFUSED = [
    # (args, stdin, message on stderr); exit status 1, nothing on stdout
    (["decrypt", "--key-env", "CLI_NEW"], _token(key=STRANGER), TAMPERED),
    (["decrypt", "--key-env", "CLI_NEW", "--key-env", "CLI_OLD"], _token(key=STRANGER), TAMPERED),
    (["decrypt", "--key-env", "CLI_NEW", "--backend", "aes-256-gcm"], _token(), INVALID_TOKEN),
    (["decrypt", "--key-env", "CLI_NEW", "--purpose", "other"], _token(purpose="login"), WRONG_PURPOSE),
    (["decrypt", "--key-env", "CLI_NEW"], _token(expires_at=1), EXPIRED),
    (["decrypt", "--key-env", "CLI_NEW"], b"not a token", INVALID_TOKEN),
    (["decrypt", "--key-env", "CLI_NEW"], b"\xff\xfe", "the token on standard input is not UTF-8 text"),
    (["decrypt", "--key-env", "CLI_UNSET"], _token(), "--key-env CLI_UNSET: the value of key_env is invalid"),
    (["rotate", "--key-env", "CLI_NEW"], _token(expires_at=1), EXPIRED),
    (["rotate", "--key-env", "CLI_OLD", "--purpose", "login"], _token(purpose="login"), TAMPERED),
    (["inspect"], b"a.b.c", "base64 is invalid"),
    (["inspect"], b"", INVALID_TOKEN),
    (["encrypt", "--key-env", "CLI_NEW"], b"caf\xe9", "incomplete utf-8 byte sequence from index 3"),
    (["encrypt", "--key-env", "CLI_NEW"], b"x" * 16385, "plaintext exceeds the 16384-byte limit"),
    (["encrypt", "--key-env", "CLI_NEW", "--purpose", ""], b"x",
     "purpose must not be empty \u2014 pass None for the default instead"),
    (["encrypt", "--key-env", "CLI_NEW", "--expires-at", "0"], b"x",
     "expires_at must be greater than zero \u2014 pass None for no expiry"),
    (["encrypt", "--key-env", "CLI_NEW", "--expires-at", str(2**64)], b"x",
     "int too big to convert (while processing 'expires_at')"),
]


@pytest.mark.parametrize("args, stdin, message", REFUSED, ids=[" ".join(r[0]) + f" <{r[2][:24]}" for r in REFUSED])
def test_refusals_exit_1(args, stdin, message):
    done = run(*args, stdin=stdin)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode("utf-8") == f"ravezavod: {message}\n"


USAGE = [
    [],
    ["frobnicate"],
    ["encrypt"],  # no --key-env
    ["encrypt", "--key", str(NEW)],  # keys never on the command line
    ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "5", "--expires-in", "5"],
    ["encrypt", "--key-env", "CLI_NEW", "--expires-in", "0"],
    ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "-5"],
    ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "soon"],
    ["encrypt", "--key-env", "CLI_NEW", "--backend", "aes"],
    ["decrypt", "--key-env", "CLI_NEW", "a-token-as-argument"],
    ["rotate"],
]


@pytest.mark.parametrize("args", USAGE, ids=[" ".join(a) or "nothing" for a in USAGE])
def test_bad_usage_exits_2(args):
    done = run(*args, stdin=b"x")
    assert (done.returncode, done.stdout) == (2, b"")
    assert b"usage: ravezavod" in done.stderr


def test_the_console_script():
    try:
        importlib.metadata.distribution("ravezavod")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("ravezavod is on the path but not installed as a distribution (no console script)")
    script = pathlib.Path(sys.executable).parent / "ravezavod"
    assert script.is_file(), "pip installs the ravezavod script beside the interpreter"
    token = run("encrypt", "--key-env", "CLI_NEW", stdin=b"hi", command=[str(script)])
    assert token.returncode == 0
    assert run("decrypt", "--key-env", "CLI_NEW", stdin=token.stdout, command=[str(script)]).stdout == b"hi"
    assert run("decrypt", "--key-env", "CLI_OLD", stdin=token.stdout, command=[str(script)]).returncode == 1
