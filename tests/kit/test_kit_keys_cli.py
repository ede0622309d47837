"""`ravezavod keys` and the --key-dir and --key-file options, run as a user runs them."""

import fcntl
import json
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import cli
from ravezavod_kit._keys import rotation as key_rotation
from ravezavod_kit.keydir import init_directory

LINE = re.compile(
    r"(\d+) +(primary|staged|secondary) +(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) +"
    r"(aes-256-gcm|xchacha20-poly1305) +([0-9a-f]{12})"
)


def run(*args, stdin=b"", timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "ravezavod_kit", *map(str, args)], input=stdin, capture_output=True, timeout=timeout
    )


def ok(*args, stdin=b""):
    done = run(*args, stdin=stdin)
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    return done.stdout


def listed(out):
    rows = [LINE.fullmatch(line) for line in out.decode().splitlines()]
    assert all(rows), out
    return [(int(row[1]), row[2], row[4]) for row in rows]


def file_keys(directory):
    return {
        name: int(re.search(r"key = (\d+)", open(os.path.join(directory, name)).read()).group(1))
        for name in os.listdir(directory)
        if name.startswith("key-")
    }


@pytest.mark.parametrize("backend", ["aes-256-gcm", "xchacha20-poly1305"])
def test_init_rotate_list(tmp_path, backend):
    keys = tmp_path / "keys"
    out = ok("keys", "init", keys, "--backend", backend)
    assert listed(out) == [(1, "primary", backend), (2, "staged", backend)]
    assert os.stat(keys).st_mode & 0o777 == 0o700
    assert listed(ok("keys", "rotate", keys)) == [
        (1, "secondary", backend),
        (2, "primary", backend),
        (3, "staged", backend),
    ]
    ok("keys", "rotate", keys)
    out = ok("keys", "rotate", keys, "--keep", "2")
    assert listed(out) == [(3, "secondary", backend), (4, "primary", backend), (5, "staged", backend)]
    assert ok("keys", "list", keys) == out
    # Nothing printed holds a key, in decimal or in hexadecimal.
    for key in file_keys(keys).values():
        assert str(key) not in out.decode() and f"{key:x}" not in out.decode()


def test_key_dir_for_encrypt_decrypt_rotate_inspect(tmp_path):
    keys = tmp_path / "keys"
    ok("keys", "init", keys, "--backend", "aes-256-gcm")
    token = ok("encrypt", "--key-dir", keys, "--purpose", "login", stdin=b"user=7")
    primary = Tarnwell(Backend.AES256_GCM, key=file_keys(keys)["key-1"])
    assert primary.decrypt_for(token.decode().strip(), "login") == b"user=7"
    shown = json.loads(ok("inspect", "--key-dir", keys, stdin=token))
    assert (shown["authenticated"], shown["key_id"], shown["key_state"]) == (True, 1, "primary")
    assert json.loads(ok("inspect", stdin=token))["authenticated"] is False
    ok("keys", "rotate", keys)
    # Minted under key 1, now a secondary: opens, and rotate re-mints under key 2.
    assert ok("decrypt", "--key-dir", keys, "--purpose", "login", stdin=token) == b"user=7"
    fresh = ok("rotate", "--key-dir", keys, "--purpose", "login", stdin=token)
    assert json.loads(ok("inspect", "--key-dir", keys, stdin=fresh))["key_id"] == 2
    ok("keys", "rotate", keys, "--keep", "1")  # key 1 leaves
    done = run("decrypt", "--key-dir", keys, "--purpose", "login", stdin=token)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == (
        b"ravezavod: the data has been modified (none of the ring's 2 keys authenticates the token: it was minted "
        b"under another key (one dropped from the ring, or one not yet copied to this server), or it was changed)\n"
    )
    assert run("inspect", "--key-dir", keys, stdin=token).returncode == 1


def test_key_file(tmp_path):
    bare = tmp_path / "bare"
    bare.write_text("987654321\n")
    os.chmod(bare, 0o600)
    keys = tmp_path / "keys"
    ok("keys", "init", keys)
    token = ok("encrypt", "--key-file", bare, stdin=b"hi")
    assert Tarnwell(Backend.XCHACHA20_POLY1305, key=987654321).decrypt(token.decode().strip()) == b"hi"
    aes = ok("encrypt", "--key-file", bare, "--backend", "aes-256-gcm", stdin=b"aes")
    # A bare key takes the token's backend; key files are tried in order.
    assert ok("decrypt", "--key-file", keys / "key-1", "--key-file", bare, stdin=aes) == b"aes"
    assert ok("decrypt", "--key-file", bare, stdin=token) == b"hi"
    assert json.loads(ok("inspect", "--key-file", bare, stdin=aes))["authenticated"] is True


def test_configuration_errors_exit_2_and_show_no_key(tmp_path):
    keys = tmp_path / "keys"
    ok("keys", "init", keys)
    secret = file_keys(keys)["key-2"]
    cases = []
    cases.append(run("keys", "init", keys))  # not empty
    cases.append(run("keys", "list", tmp_path / "missing"))
    cases.append(run("encrypt", "--key-dir", keys, "--backend", "aes-256-gcm", stdin=b"x"))
    os.chmod(keys / "key-2", 0o644)
    cases.append(run("keys", "list", keys))
    cases.append(run("decrypt", "--key-dir", keys, stdin=b"x"))
    assert run("keys", "list", keys, "--allow-other-readers").returncode == 0
    os.chmod(keys / "key-2", 0o600)
    text = open(keys / "key-2").read()
    (keys / "key-2").write_text(text.replace("key =", "kee ="))
    cases.append(run("keys", "rotate", keys))
    cases.append(run("encrypt", "--key-file", keys / "key-2", stdin=b"x"))
    for done in cases:
        assert done.returncode == 2 and done.stdout == b"", done
        assert done.stderr.startswith(b"ravezavod: ") and str(secret).encode() not in done.stderr
    assert b"not empty" in cases[0].stderr and b"no such directory" in cases[1].stderr
    assert b"holds xchacha20-poly1305 keys" in cases[2].stderr
    assert b"key-2: every user of the machine may read" in cases[3].stderr
    assert b"key-2: line 4 is not one of" in cases[5].stderr
    assert sorted(n for n in os.listdir(keys) if not n.startswith(".")) == ["key-1", "key-2"]  # nothing changed


@pytest.mark.parametrize(
    "args",
    [
        ("keys", "rotate", "DIR", "--keep", "0"),
        ("keys", "rotate", "DIR", "--keep", "two"),
        ("keys", "init", "DIR", "--backend", "rot13"),
        ("decrypt", "--key-dir", "DIR", "--key-env", "X"),
        ("encrypt", "--key-file", "DIR/key-1", "--key-dir", "DIR"),
        # encrypt mints under one key: a second is not silently the one used
        ("encrypt", "--key-env", "X", "--key-env", "Y"),
        ("encrypt", "--key-file", "DIR/key-1", "--key-file", "DIR/key-2"),
        ("decrypt", "--key-dir", "DIR", "--key-dir", "DIR"),
    ],
)
def test_usage_errors(tmp_path, args):
    ok("keys", "init", tmp_path / "keys")
    done = run(*(a.replace("DIR", str(tmp_path / "keys")) for a in args))
    assert (done.returncode, done.stdout) == (2, b"") and b"usage:" in done.stderr


PATH_MISTAKES = [
    # (args, the line on standard error); DIR is a key directory, FILE a plain file
    (("keys", "rotate", "DIR/key-2"), "DIR/key-2: not a directory"),
    (("keys", "list", "DIR/key-1"), "DIR/key-1: not a directory"),
    (("keys", "init", "DIR/key-1/sub"), "DIR/key-1/sub: Not a directory; nothing was made"),
    (("keys", "init", "FILE"), "FILE: exists and is not a directory"),
    (("keys", "init", "FILE/sub"), "FILE/sub: Not a directory; nothing was made"),
    (("keys", "rotate", "DIR/missing"), "DIR/missing: no such directory"),
    (("decrypt", "--key-dir", "DIR/key-1"), "DIR/key-1: not a directory"),
    (("decrypt", "--key-file", "DIR"), "DIR: a directory, not a key file (a regular file)"),
]


@pytest.mark.parametrize("args, line", PATH_MISTAKES, ids=[" ".join(a) for a, _ in PATH_MISTAKES])
def test_a_path_mistake_is_one_line_and_status_2(tmp_path, args, line):
    keys, plain = tmp_path / "keys", tmp_path / "plain"
    ok("keys", "init", keys)
    plain.write_text("not a directory\n")

    def place(text):
        return text.replace("DIR", str(keys)).replace("FILE", str(plain))

    done = run(*map(place, args), stdin=b"x")
    assert (done.returncode, done.stdout, done.stderr.decode()) == (2, b"", f"ravezavod: {place(line)}\n")
    assert sorted(n for n in os.listdir(keys) if not n.startswith(".")) == ["key-1", "key-2"]
    assert plain.read_text() == "not a directory\n"


@pytest.mark.parametrize("command", ["encrypt", "decrypt", "inspect"])
def test_a_key_file_of_another_backend_than_told_is_refused(tmp_path, command):
    keys = tmp_path / "keys"
    ok("keys", "init", keys)  # xchacha20-poly1305 keys
    token = ok("encrypt", "--key-file", keys / "key-1", stdin=b"x")
    done = run(
        command, "--key-file", keys / "key-1", "--backend", "aes-256-gcm", stdin=b"x" if command == "encrypt" else token
    )
    assert (done.returncode, done.stdout) == (2, b""), done
    assert (
        done.stderr
        == f"ravezavod: --backend aes-256-gcm: the key file {keys / 'key-1'} holds a xchacha20-poly1305 key\n".encode()
    )


@pytest.mark.parametrize(
    "args",
    [
        ("keys", "list", "DIR"),
        ("keys", "rotate", "DIR"),
        ("encrypt", "--key-dir", "DIR"),
        ("encrypt", "--key-file", "DIR/key-3"),
    ],
)
def test_a_fifo_for_a_key_file_ends_the_command_at_once(tmp_path, args):
    keys = tmp_path / "keys"
    ok("keys", "init", keys)
    os.mkfifo(keys / "key-3", 0o600)
    done = run(*(str(a).replace("DIR", str(keys)) for a in args), stdin=b"x", timeout=20)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr == f"ravezavod: {keys / 'key-3'}: a FIFO, not a key file (a regular file)\n".encode()


def test_rotate_follows_no_link_for_its_lock(tmp_path):
    keys = tmp_path / "keys"
    ok("keys", "init", keys)
    os.unlink(keys / ".lock")
    os.symlink(tmp_path / "elsewhere", keys / ".lock")
    done = run("keys", "rotate", keys)
    assert (done.returncode, done.stdout) == (2, b"") and b".lock: cannot be opened" in done.stderr, done
    assert not os.path.lexists(tmp_path / "elsewhere")
    assert [key_id for key_id, _, _ in listed(ok("keys", "list", keys))] == [1, 2]


def test_the_shell_examples_of_the_keys_page_run(tmp_path):
    """The ```sh blocks of docs/keys.md, in order, in one shell, with `ravezavod` this module."""
    page = pathlib.Path(__file__).resolve().parents[2] / "docs" / "keys.md"
    blocks = re.findall(r"^```sh\n(.*?)^```$", page.read_text(encoding="utf-8"), re.S | re.M)
    assert len(blocks) >= 4
    script = 'ravezavod() { "$PYTHON" -m ravezavod_kit "$@"; }\n' + "\n".join(blocks)
    done = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", script],
        cwd=tmp_path,
        capture_output=True,
        env=os.environ | {"PYTHON": sys.executable},
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    out = done.stdout.decode()
    # The leak recipe leaves two keys made after the leak (4 and 3 were in the
    # directory); its second rotation and the list print just them.
    rows = [row[:2] for row in listed(out.split("user=42")[0].encode())]
    assert rows[-4:] == [(5, "primary"), (6, "staged")] * 2
    assert out.endswith("hi")


def test_a_key_file_that_is_a_pipe_is_named_as_one(tmp_path):
    # --key-file <(cat key-1): the shell hands over /dev/fd/N, a pipe.
    ok("keys", "init", tmp_path / "keys")
    read, write = os.pipe()
    os.write(write, (tmp_path / "keys" / "key-1").read_bytes())
    os.close(write)
    done = subprocess.run(
        [sys.executable, "-m", "ravezavod_kit", "decrypt", "--key-file", f"/dev/fd/{read}"],
        input=b"x",
        pass_fds=(read,),
        capture_output=True,
        timeout=60,
    )
    os.close(read)
    assert (done.returncode, done.stdout, done.stderr.count(b"\n")) == (2, b"", 1), done.stderr
    assert re.fullmatch(rb"ravezavod: /proc/\d+/fd/\d+: a pipe, not a file .*\n", done.stderr), done.stderr


def test_a_rotation_waits_a_bounded_time_for_a_held_lock(tmp_path, monkeypatch, capfd):
    keys = tmp_path / "keys"
    init_directory(keys)
    monkeypatch.setattr(key_rotation, "LOCK_WAIT", 0.5)
    held = os.open(keys / ".lock", os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX)  # a rotation that hangs, or a copy of the lock in use
    status = []
    rotation = threading.Thread(target=lambda: status.append(cli.main(["keys", "rotate", str(keys)])), daemon=True)
    try:
        rotation.start()
        rotation.join(5)
        waited = rotation.is_alive()
    finally:
        os.close(held)  # lets a rotation that waits for good go on
        rotation.join(5)
    assert not waited, "the rotation still waited for the lock after 5 s"
    err = capfd.readouterr().err
    assert status == [2] and err == (
        f"ravezavod: {keys}/.lock: another process held the rotation lock for 0.5 seconds "
        "(a rotation still running, or one stuck); nothing was rotated\n"
    ), err
    assert sorted(os.listdir(keys)) == [".lock", "key-1", "key-2"]
