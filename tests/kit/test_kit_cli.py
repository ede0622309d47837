"""The `ravezavod` command line, run as a user runs it: a separate process, keys in the environment."""

import importlib.metadata
import json
import os
import pathlib
import pty
import signal
import subprocess
import sys
import threading
import time

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import inspect

from support.tokens import AES, EXPIRED, INVALID_BASE64, INVALID_TOKEN, TAMPERED, WRONG_PURPOSE, XCHACHA, b64

OLD, NEW, STRANGER = 0x0123456789ABCDEF, 2**128 - 1, 42
KEY_ENV = {
    "CLI_OLD": str(OLD),
    "CLI_NEW": str(NEW),
    "CLI_STRANGER": str(STRANGER),
    "CLI_NOT_A_KEY": "0x2a",
    "CLI_FROM_FILE": f"{NEW}\n",  # a Secret made from `ravezavod keygen > file`
    "CLI_EMPTY": "",
}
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
    assert shown == {
        "authenticated": False,
        "backend": "aes-256-gcm",
        "purpose": "p\u00e9",
        "expires_at": 1_900_000_000,
        "payload_length": 5,
    }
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


def _token(backend=XCHACHA, key=NEW, **kwargs):
    return Tarnwell(backend, key=key).encrypt(b"x", **kwargs).encode()


def _with_parts(nonce, sealed=None):
    """A token of the default backend, its nonce (and sealed part) replaced."""
    _, context, sealed_text = _token().decode().split(".")
    return ".".join([b64(nonce), context, sealed_text if sealed is None else b64(sealed)]).encode()


DATA_TOO_LONG = "the data on standard input exceeds the 16384-byte limit"
TOKEN_INPUT_TOO_LONG = (
    "standard input exceeds the 33792-byte limit for a token (32768 bytes and 1024 of whitespace around it)"
)

NO_KEY = (
    "the token: it was minted under another key (one dropped from the ring, or one not yet copied to this server), "
    "or it was changed"
)
# The module's message, and what else than tampering it may mean.
TAMPERED_1 = f"{TAMPERED} (the ring's one key does not authenticate {NO_KEY})"
TAMPERED_2 = f"{TAMPERED} (none of the ring's 2 keys authenticates {NO_KEY})"

REFUSED = [
    # (args, stdin, message on stderr); exit status 1, nothing on stdout
    (["decrypt", "--key-env", "CLI_NEW"], _token(key=STRANGER), TAMPERED_1),
    (["decrypt", "--key-env", "CLI_NEW", "--key-env", "CLI_OLD"], _token(key=STRANGER), TAMPERED_2),
    (["decrypt", "--key-env", "CLI_NEW", "--backend", "aes-256-gcm"], _token(), INVALID_TOKEN),
    (["decrypt", "--key-env", "CLI_NEW", "--backend", "xchacha20-poly1305"], _token(AES), INVALID_TOKEN),
    (["decrypt", "--key-env", "CLI_NEW", "--purpose", "other"], _token(purpose="login"), WRONG_PURPOSE),
    (["decrypt", "--key-env", "CLI_NEW"], _token(expires_at=1), EXPIRED),
    (["decrypt", "--key-env", "CLI_NEW"], b"not a token", INVALID_TOKEN),
    # Text whose backend cannot be told is refused as before (a nonce of 16
    # bytes, bad base64); an AES nonce on a sealed part shorter than the tag
    # goes to AES keys, which do not authenticate it.
    (["decrypt", "--key-env", "CLI_NEW"], _with_parts(b"n" * 16), INVALID_TOKEN),
    (["decrypt", "--key-env", "CLI_NEW"], b"a.b.c", INVALID_BASE64),
    (["rotate", "--key-env", "CLI_NEW"], _with_parts(b"n" * 12, sealed=b"s" * 8), TAMPERED_1),
    (["decrypt", "--key-env", "CLI_NEW"], b"\xff\xfe", "the token on standard input is not UTF-8 text"),
    (["rotate", "--key-env", "CLI_NEW"], _token(expires_at=1), EXPIRED),
    (["rotate", "--key-env", "CLI_OLD", "--purpose", "login"], _token(purpose="login"), TAMPERED_1),
    (["inspect"], b"a.b.c", INVALID_BASE64),
    (["inspect"], b"", INVALID_TOKEN),
    (["encrypt", "--key-env", "CLI_NEW"], b"caf\xe9", "the data on standard input is not UTF-8 text (byte 3)"),
    (["encrypt", "--key-env", "CLI_NEW"], b"x" * 16385, DATA_TOO_LONG),
    # A token's input holds at most 32768 bytes of token and 1024 of
    # whitespace around it: exactly that much still reaches the module's
    # checks (its base64 is what fails), one byte more does not.
    (["decrypt", "--key-env", "CLI_NEW"], b"\r\n" * 256 + b"A." * 16384 + b" \t" * 256, INVALID_BASE64),
    (["inspect"], b"A." * 16384 + b"\n" * 1024, INVALID_BASE64),
    (["inspect"], b"A." * 16384 + b"\n" * 1025, TOKEN_INPUT_TOO_LONG),
    (["rotate", "--key-env", "CLI_NEW"], b" " * 33793, TOKEN_INPUT_TOO_LONG),
]


@pytest.mark.parametrize("args, stdin, message", REFUSED, ids=[" ".join(r[0]) + f" <{r[2][:24]}" for r in REFUSED])
def test_refusals_exit_1(args, stdin, message):
    done = run(*args, stdin=stdin)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode("utf-8") == f"ravezavod: {message}\n"


NO_KEY_IN = "the variable does not hold a key (a whole number from 0 to 2**128 - 1, in decimal)"
HEX = "the value looks hexadecimal; the key is read in decimal (str(key))"

KEY_PROBLEMS = [
    # (args, message): a key variable that is unset or holds no key is
    # configuration, not a refused token: exit status 2, as for bad usage;
    # the message says why the value is no key
    (["decrypt", "--key-env", "CLI_UNSET"], "--key-env CLI_UNSET: the variable is not set"),
    (["rotate", "--key-env", "CLI_NEW", "--key-env", "CLI_UNSET"], "--key-env CLI_UNSET: the variable is not set"),
    (["encrypt", "--key-env", "CLI_NOT_A_KEY"], f"--key-env CLI_NOT_A_KEY: {NO_KEY_IN}: {HEX}"),
    (
        ["decrypt", "--key-env", "CLI_NOT_A_KEY", "--backend", "aes-256-gcm"],
        f"--key-env CLI_NOT_A_KEY: {NO_KEY_IN}: {HEX}",
    ),
    (
        ["decrypt", "--key-env", "CLI_FROM_FILE"],
        f"--key-env CLI_FROM_FILE: {NO_KEY_IN}: the value ends with a line end (as `ravezavod keygen > FILE` "
        "writes it); the variable must hold the decimal digits alone",
    ),
    (
        ["encrypt", "--key-env", "CLI_EMPTY"],
        f"--key-env CLI_EMPTY: {NO_KEY_IN}: the environment variable is set but empty",
    ),
]


@pytest.mark.parametrize("args, message", KEY_PROBLEMS, ids=[" ".join(a) for a, _ in KEY_PROBLEMS])
def test_key_variable_problems_exit_2(args, message):
    done = run(*args, stdin=_token())
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode("utf-8") == f"ravezavod: {message}\n"


BOUNDED = [
    # (args, the most standard input may hold, message): one byte more is read, no further
    (["encrypt", "--key-env", "CLI_NEW"], 16384, DATA_TOO_LONG),
    (["decrypt", "--key-env", "CLI_NEW"], 33792, TOKEN_INPUT_TOO_LONG),
    (["inspect"], 33792, TOKEN_INPUT_TOO_LONG),
    (["rotate", "--key-env", "CLI_NEW", "--key-env", "CLI_OLD"], 33792, TOKEN_INPUT_TOO_LONG),
]


@pytest.mark.parametrize("args, limit, message", BOUNDED, ids=[a[0] for a, _, _ in BOUNDED])
def test_standard_input_is_read_one_byte_past_its_limit(args, limit, message, tmp_path):
    # A file shares its offset with the command, which shows what was consumed.
    path = tmp_path / "input"
    path.write_bytes(b"A" * (limit + 1 + 1_000_000))
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
    with path.open("rb") as stdin:
        done = subprocess.run(
            [sys.executable, "-m", "ravezavod_kit", *args], stdin=stdin, capture_output=True, env=env, timeout=60
        )
        consumed = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", f"ravezavod: {message}\n")
    assert consumed == limit + 1


def _feed_endlessly(pipe, fed, cap=32 << 20):
    """Writes zero bytes into the pipe until the reader goes (or `cap` bytes,
    so that a reader without a bound ends too); the count goes into `fed`."""
    chunk = bytes(65536)
    try:
        while fed[0] < cap:
            fed[0] += os.write(pipe, chunk)
    except BrokenPipeError:
        pass
    finally:
        os.close(pipe)


@pytest.mark.parametrize("args, limit, message", BOUNDED, ids=[a[0] for a, _, _ in BOUNDED])
def test_endless_input_ends_promptly(args, limit, message):
    read_end, write_end = os.pipe()
    fed = [0]
    feeder = threading.Thread(target=_feed_endlessly, args=(write_end, fed))
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "ravezavod_kit", *args],
            stdin=read_end,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
    finally:
        os.close(read_end)
    feeder.start()
    out, err = proc.communicate(timeout=60)
    feeder.join(timeout=60)
    assert (proc.returncode, out, err.decode()) == (1, b"", f"ravezavod: {message}\n")
    # What the command read, and at most what a pipe holds beyond it.
    assert fed[0] < limit + (4 << 20)


def test_encrypt_takes_exactly_the_limit():
    data = "\u00e9".encode() * 8192  # 16384 bytes of UTF-8
    token = ok("encrypt", "--key-env", "CLI_NEW", stdin=data)
    assert ok("decrypt", "--key-env", "CLI_NEW", stdin=token) == data


LATEST = str(2**64 - 1)
NOT_LATER = "must be later than the current time (for a lifetime of N seconds, use --expires-in N)"
A_TIME = (
    "is more seconds than the Unix time now, so it reads as an expiry, a Unix time "
    "(for a token that expires at that time, use --expires-at)"
)
USAGE = [
    # (args, the message argparse ends with, or None for argparse's own)
    ([], None),
    (["frobnicate"], None),
    (["encrypt"], None),  # no --key-env
    (["encrypt", "--key", str(NEW)], None),  # keys never on the command line
    (["encrypt", "--key-env", "CLI_NEW", "--expires-at", "5", "--expires-in", "5"], None),
    (["encrypt", "--key-env", "CLI_NEW", "--backend", "aes"], None),
    (["decrypt", "--key-env", "CLI_NEW", "a-token-as-argument"], None),
    (["rotate"], None),
    (["encrypt", "--key-env", "CLI_NEW", "--expires-in", "0"], "argument --expires-in: must be at least 1: '0'"),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-in", LATEST],
        f"argument --expires-in: ends after the latest expiry a token holds ({LATEST} Unix seconds): '{LATEST}'",
    ),
    # a Unix time given as a lifetime
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-in", "4000000000"],
        f"argument --expires-in: {A_TIME}: '4000000000'",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-in", "3000000000"],
        f"argument --expires-in: {A_TIME}: '3000000000'",
    ),
    (["encrypt", "--key-env", "CLI_NEW", "--expires-at", "soon"], "argument --expires-at: not a whole number: 'soon'"),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "-5"],
        f"argument --expires-at: {NOT_LATER}: '-5'",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "0"],
        f"argument --expires-at: {NOT_LATER}: '0'",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-at", "1700000000"],
        f"argument --expires-at: {NOT_LATER}: '1700000000'",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--expires-at", str(2**64)],
        f"argument --expires-at: ends after the latest expiry a token holds ({LATEST} Unix seconds): '{2**64}'",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--purpose", ""],
        'argument --purpose: must not be empty (leave the option out for the default, "session")',
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--purpose", "\u00e9" * 128],
        "argument --purpose: must be at most 255 bytes of UTF-8, not 256",
    ),
    (
        ["decrypt", "--key-env", "CLI_NEW", "--purpose", ""],
        'argument --purpose: must not be empty (leave the option out for the default, "session")',
    ),
    (
        ["rotate", "--key-env", "CLI_NEW", "--purpose", "p" * 256],
        "argument --purpose: must be at most 255 bytes of UTF-8, not 256",
    ),
    (
        ["encrypt", "--key-env", "CLI_NEW", "--purpose", os.fsdecode(b"\xff")],
        "argument --purpose: not UTF-8 text: '\\udcff'",
    ),
    (["encrypt", "--key-env", ""], "argument --key-env: not an environment variable name: ''"),
    (
        ["decrypt", "--key-env", "CLI_NEW", "--key-env", "CLI=NEW"],
        "argument --key-env: not an environment variable name: 'CLI=NEW'",
    ),
]


@pytest.mark.parametrize(
    "args, message", USAGE, ids=[" ".join(a)[:60].encode("ascii", "replace").decode() or "nothing" for a, _ in USAGE]
)
def test_bad_usage_exits_2(args, message):
    done = run(*args, stdin=b"x")
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.startswith(b"usage: ravezavod")
    if message is not None:
        command = f"ravezavod {args[0]}"
        assert done.stderr.decode().splitlines()[-1] == f"{command}: error: {message}"


@pytest.mark.parametrize("backend", BACKENDS)
def test_decrypt_and_rotate_tell_the_backend_by_the_token(backend):
    old = Tarnwell(BACKENDS[backend], key=OLD).encrypt(b"user=7", expires_at=2_000_000_000, purpose="login")
    # One key, then a keyring: each key is built for the token's backend.
    assert ok("decrypt", "--key-env", "CLI_OLD", "--purpose", "login", stdin=old.encode()) == b"user=7"
    keys = ["--key-env", "CLI_NEW", "--key-env", "CLI_OLD"]
    assert ok("decrypt", *keys, "--purpose", "login", stdin=old.encode()) == b"user=7"
    rotated = ok("rotate", *keys, "--purpose", "login", stdin=old.encode()).decode().strip()
    assert Tarnwell(BACKENDS[backend], key=NEW).decrypt_for(rotated, "login") == b"user=7"
    assert json.loads(ok("inspect", stdin=rotated.encode()))["backend"] == backend


def _sigint_default():
    # A test runner started in the background may ignore SIGINT; a user's
    # shell gives the tool the default disposition.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _blocked_reading(pid, timeout=60):
    """Waits until the process sleeps in a read of a pipe (Linux's /proc)."""
    deadline = time.monotonic() + timeout
    read_syscall = {"x86_64": "0", "aarch64": "63"}.get(os.uname().machine)
    while time.monotonic() < deadline:
        try:
            wchan = pathlib.Path(f"/proc/{pid}/wchan").read_text()
            syscall = pathlib.Path(f"/proc/{pid}/syscall").read_text().split(" ", 1)[0]
        except OSError:
            pytest.skip("/proc does not show where the process waits")
        if wchan.endswith("pipe_read") or (wchan in ("", "0") and syscall == read_syscall):
            return
        time.sleep(0.01)
    pytest.fail("the command never blocked reading standard input")


@pytest.mark.parametrize("args", [["decrypt", "--key-env", "CLI_NEW"], ["encrypt", "--key-env", "CLI_NEW"]])
def test_ctrl_c_exits_130_quietly(args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
    proc = subprocess.Popen(
        [sys.executable, "-m", "ravezavod_kit", *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        preexec_fn=_sigint_default,
    )
    try:
        _blocked_reading(proc.pid)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out, err) == (130, b"", b"")


@pytest.mark.parametrize("args, stdin", [(["keygen"], b""), (["encrypt", "--key-env", "CLI_NEW"], b"x" * 16384)])
def test_a_closed_output_pipe_exits_141_quietly(args, stdin):
    # The pipe's reading end is closed before the command starts: its write
    # fails with EPIPE, as under `| head -c 0` once head has gone.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
        done = subprocess.run(
            [sys.executable, "-m", "ravezavod_kit", *args],
            input=stdin,
            stdout=write_end,
            stderr=subprocess.PIPE,
            env=env,
            timeout=60,
        )
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (141, b"")


def _a_child_sees_a_terminal():
    """Whether a child process takes a pseudo-terminal for a terminal: under
    qemu-user's emulation (the arm64 chroot) it does not, and there is no
    terminal to test with."""
    controller, terminal = pty.openpty()
    try:
        probe = subprocess.run(
            [sys.executable, "-c", "import sys; print(sys.stdin.isatty())"],
            stdin=terminal,
            capture_output=True,
            timeout=60,
        )
    finally:
        os.close(controller)
        os.close(terminal)
    return probe.stdout.strip() == b"True"


@pytest.mark.parametrize("command, what", [("encrypt", "the data"), ("decrypt", "the token"), ("inspect", "the token")])
def test_a_terminal_on_standard_input_gets_a_hint(command, what):
    if not _a_child_sees_a_terminal():
        pytest.skip("a pseudo-terminal is no terminal to a child process here (emulation)")
    token = Tarnwell(Backend.XCHACHA20_POLY1305, key=NEW).encrypt(b"typed")
    typed = b"typed\n" if command == "encrypt" else token.encode() + b"\n"
    keys = [] if command == "inspect" else ["--key-env", "CLI_NEW"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("CLI_")} | KEY_ENV
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "ravezavod_kit", command, *keys],
            stdin=terminal,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        os.close(terminal)
        terminal = None
        os.write(controller, typed + b"\x04")  # a line, then Ctrl-D
        out, err = proc.communicate(timeout=60)
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)
    assert (proc.returncode, err) == (0, f"ravezavod: reading {what} from standard input (end with Ctrl-D)\n".encode())
    if command == "encrypt":
        assert Tarnwell(Backend.XCHACHA20_POLY1305, key=NEW).decrypt(out.decode().strip()) == b"typed\n"
    elif command == "decrypt":
        assert out == b"typed"
    else:
        assert json.loads(out)["payload_length"] == 5


def test_version():
    try:
        expected = importlib.metadata.version("ravezavod")
    except importlib.metadata.PackageNotFoundError:
        expected = "(version unknown: not installed)"
    done = run("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"ravezavod {expected}\n".encode(), b"")
    # Run from a source tree, with no distribution installed:
    uninstalled = (
        "import importlib.metadata as m, sys\n"
        "def missing(name): raise m.PackageNotFoundError(name)\n"
        "m.version = missing\n"
        "from ravezavod_kit.cli import main\n"
        "sys.exit(main(['--version']))\n"
    )
    done = run(command=(sys.executable, "-c", uninstalled))
    assert (done.returncode, done.stdout, done.stderr) == (0, b"ravezavod (version unknown: not installed)\n", b"")


@pytest.mark.parametrize("installed", [True, False], ids=["installed", "source tree"])
def test_the_kit_has_a_version(installed):
    # Looked up in a fresh process, where nothing has read it yet.
    program = (
        "import importlib.metadata as m\n"
        + ("" if installed else "def missing(name): raise m.PackageNotFoundError(name)\nm.version = missing\n")
        + "import ravezavod_kit\n"
        "assert '__version__' not in vars(ravezavod_kit)  # read on first use, not at import\n"
        "from ravezavod_kit import __version__\n"
        "print(__version__, ravezavod_kit.__version__)\n"
    )
    done = run(command=(sys.executable, "-c", program))
    assert (done.returncode, done.stderr) == (0, b"")
    try:
        expected = importlib.metadata.version("ravezavod") if installed else "0+unknown"
    except importlib.metadata.PackageNotFoundError:
        expected = "0+unknown"
    assert done.stdout.decode().split() == [expected, expected]


HELP = [
    # (command, words its help holds); words are compared with the help's line breaks undone
    ("keygen", ["Print a new random 128-bit key in decimal"]),
    (
        "encrypt",
        [
            "Mint a token from the data on standard input (UTF-8 text of at most 16384 bytes",
            "purpose label, UTF-8, 1 to 255 bytes",
            "(default xchacha20-poly1305)",
        ],
    ),
    (
        "decrypt",
        [
            "exactly as it was minted (UTF-8 text of at most 16384 bytes)",
            "repeat for a keyring (each is tried in order)",
            "default: the one the token's nonce names",
            "expected purpose, UTF-8, 1 to 255 bytes",
        ],
    ),
    ("inspect", ["NOT AUTHENTICATED"]),
    (
        "rotate",
        [
            "repeat for a keyring (the first one mints, each opens)",
            "expected purpose, UTF-8, 1 to 255 bytes",
            "same data, purpose, expiry and backend",
        ],
    ),
]


@pytest.mark.parametrize("command, words", HELP, ids=[c for c, _ in HELP])
def test_help_describes_each_command(command, words):
    done = run(command, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    text = " ".join(done.stdout.decode().split())
    assert text.startswith(f"usage: ravezavod {command} [-h]")
    for said in words:
        assert said in text
    if command == "decrypt":
        assert "mints" not in text  # decrypt mints nothing


KEY_SOURCES = (
    "Keys come from one source, never from the command line: --key-env NAME (an environment variable holding the "
    "key in decimal), --key-file PATH (a key file, or a file holding just the decimal key) or --key-dir DIR (a key "
    "directory, see `ravezavod keys`)."
)
EXIT_STATUS = (
    "2 bad usage or keys that do not load (a key variable unset or holding no key; a key file or key directory "
    "missing or refused; a path that is not a directory)"
)


@pytest.mark.parametrize(
    "command", [[], ["encrypt"], ["decrypt"], ["rotate"]], ids=["ravezavod", "encrypt", "decrypt", "rotate"]
)
def test_help_names_every_key_source(command):
    done = run(*command, "--help")
    assert (done.returncode, done.stderr) == (0, b"")
    # Compared without blanks: argparse may break a line after any hyphen.
    text = "".join(done.stdout.decode().split())
    assert "".join(KEY_SOURCES.split()) in text
    assert "onlyfrom" not in text
    if not command:
        assert "".join(EXIT_STATUS.split()) in text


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
