"""Key directories against other users of the machine: the app and an
intruder are two unprivileged users, each a forked child that dropped
root's privileges; mounts are real tmpfs mounts. Needs root (as CI runs)."""

import contextlib
import fcntl
import io
import logging
import multiprocessing
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from datetime import UTC, datetime

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring, TamperedToken, cli
from ravezavod_kit.keydir import KeyDirectoryError, init_directory, key_text, list_directory

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: runs children as two other users, mounts")

APP = 64010  # the app's uid and its own group's gid
INTRUDER = 64011  # another user of the machine
SHARED = 64012  # a group both are in: the intruder's own group, and one of the app's
FORGED = 0x0123456789ABCDEF0123456789ABCDEF  # the intruder's key


class AsUser:
    """A forked child running body(conn) as uid with group gid and the extra
    groups; conn carries messages both ways and, last, body's result."""

    def __init__(self, uid, gid, groups, body):
        self.conn, theirs = multiprocessing.Pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                self.conn.close()
                os.setgroups(groups)
                os.setgid(gid)
                os.setuid(uid)
                theirs.send(("result", body(theirs)))
                status = 0
            except BaseException as error:
                with contextlib.suppress(BaseException):
                    theirs.send(("failed", f"{type(error).__name__}: {error}"))
            finally:
                os._exit(status)
        theirs.close()

    def receive(self, timeout=30):
        if not self.conn.poll(timeout):
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            raise AssertionError(f"no word from the child within {timeout} s")
        kind, value = self.conn.recv()
        assert kind != "failed", f"the child failed: {value}"
        return value

    def result(self):
        value = self.receive()
        os.waitpid(self.pid, 0)
        return value


def as_app(body):
    return AsUser(APP, APP, [APP, SHARED], body)


def as_intruder(body):
    return AsUser(INTRUDER, SHARED, [SHARED], body).result()


def chown_tree(path, uid, gid):
    for root, dirs, files in os.walk(path):
        for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
            os.lchown(name, uid, gid)


@pytest.fixture
def base():
    """A directory of root's in /tmp that both users can reach, with a
    directory of the intruder's own in it."""
    path = tempfile.mkdtemp(prefix="ravezavod-owners-")
    os.chmod(path, 0o755)
    os.mkdir(os.path.join(path, "intruder"), 0o755)
    os.chown(os.path.join(path, "intruder"), INTRUDER, SHARED)
    yield path
    shutil.rmtree(path)


@pytest.fixture
def keys(base):
    """The app's key directory, as `ravezavod keys init` run by the app makes it."""
    path = os.path.join(base, "keys")
    init_directory(path)
    chown_tree(path, APP, APP)
    return path


def forged_file(path, key_id):
    """What the intruder writes: a key file of a key only it knows, readable by the app's group."""
    with open(os.path.join(path, f"key-{key_id}"), "w") as f:
        f.write(key_text("xchacha20-poly1305", datetime.now(UTC), FORGED))
    os.chmod(os.path.join(path, f"key-{key_id}"), 0o640)


def forged_token():
    return Tarnwell(Backend.XCHACHA20_POLY1305, key=FORGED).encrypt(b"user=admin")


# Each attack: what root (the admin, by mistake) makes of the directory, then
# what the intruder does. Returns the path the refusal must name.


def group_writable(keys, base):
    os.chown(keys, APP, SHARED)
    os.chmod(keys, 0o770)
    as_intruder(lambda conn: forged_file(keys, 9))  # the highest id: the next primary
    return keys, "mode 0770"


def world_writable(keys, base):
    os.chmod(keys, 0o777)
    as_intruder(lambda conn: forged_file(keys, 0))  # a secondary: opens
    return keys, "mode 0777"


def sticky(keys, base):
    os.chmod(keys, 0o1777)
    as_intruder(lambda conn: forged_file(keys, 9))
    return keys, "mode 1777"


def file_of_another_user(keys, base):
    # A copy that kept another user's ownership (cp -a): that user rewrites it.
    os.chmod(keys, 0o755)
    os.chown(os.path.join(keys, "key-2"), INTRUDER, SHARED)
    as_intruder(lambda conn: forged_file(keys, 2))
    return os.path.join(keys, "key-2"), "owner uid 64011"


def data_link_planted(keys, base):
    # The layout of a Kubernetes volume, made up by the intruder.
    os.chmod(keys, 0o1777)

    def plant(conn):
        theirs = os.path.join(base, "intruder", "keys")
        os.mkdir(theirs, 0o750)
        forged_file(theirs, 1)
        os.symlink(theirs, os.path.join(keys, "..data"))

    as_intruder(plant)
    return keys, "mode 1777"


def data_names_a_shared_directory(keys, base):
    # The owner's ..data names a directory other users may write.
    shared = os.path.join(base, "shared")
    os.mkdir(shared)
    for name in ("key-1", "key-2"):
        os.rename(os.path.join(keys, name), os.path.join(shared, name))
    os.chmod(shared, 0o777)
    os.symlink(shared, os.path.join(keys, "..data"))
    as_intruder(lambda conn: forged_file(shared, 9))
    return os.path.join(keys, "..data"), "mode 0777"


def directory_on_the_way(keys, base):
    # The key directory's parent is writable by all: the intruder swaps the
    # whole directory for one of its own.
    os.chmod(base, 0o777)

    def swap(conn):
        os.rename(keys, keys + ".old")
        os.mkdir(keys, 0o750)
        forged_file(keys, 1)
        forged_file(keys, 2)

    as_intruder(swap)
    return base, "mode 0777"


ATTACKS = [
    group_writable,
    world_writable,
    sticky,
    file_of_another_user,
    data_link_planted,
    data_names_a_shared_directory,
    directory_on_the_way,
]


def app_under_attack(keys):
    """The app: a ring of its directory, then, once told, what it makes of
    the directory after the attack."""

    def body(conn):
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append(record.getMessage())
        logging.getLogger("ravezavod_kit").addHandler(handler)
        ring = Keyring.from_directory(keys, refresh=0)
        conn.send(("result", "loaded"))
        token = conn.recv()
        try:
            opened = ring.decrypt(token)  # checks the directory first (refresh=0)
        except TamperedToken:
            opened = None
        try:
            Keyring.from_directory(keys)
            fresh = None
        except KeyDirectoryError as error:
            fresh = str(error)
        return opened, messages, fresh, ring.decrypt(ring.encrypt(b"still works"))

    return body


@pytest.mark.parametrize("attack", ATTACKS)
def test_keys_others_can_change_are_refused(keys, base, attack):
    app = as_app(app_under_attack(keys))
    assert app.receive() == "loaded"
    named, fact = attack(keys, base)
    app.conn.send(forged_token())
    opened, warnings, fresh, works = app.result()
    # The ring neither takes the planted key nor stops working; it says why,
    # and a worker started now refuses to start, naming the path, its mode
    # and owner.
    assert opened is None and works == b"still works"
    assert len(warnings) == 1 and f"{named}: " in warnings[0] and fact in warnings[0], warnings
    assert fresh is not None and f"{named}: " in fresh and fact in fresh and "owner uid" in fresh, fresh


# ---- copies by root's cron (cp -a, rsync -a) to a server whose app is another user


@pytest.mark.parametrize(
    "owner, group, mode, loads",
    [
        (0, APP, 0o640, True),  # root's, readable by the app's group: root may change anything anyway
        (0, 0, 0o600, False),  # rsync -a of root's master copy: the app cannot read it
        (INTRUDER, APP, 0o640, False),  # cp -a of an operator's copy: that user may rewrite it
        (APP, APP, 0o600, True),
    ],
    ids=["root's, group-readable", "root's, 0600", "another user's", "the app's"],
)
def test_copies_owned_by_someone_else_say_how_to_copy(keys, owner, group, mode, loads):
    for name in ("key-1", "key-2"):
        os.chown(os.path.join(keys, name), owner, group)
        os.chmod(os.path.join(keys, name), mode)

    def load(conn):
        try:
            return len(Keyring.from_directory(keys)), None
        except KeyDirectoryError as error:
            return None, str(error)

    size, error = as_app(load).result()
    if loads:
        assert (size, error) == (2, None)
    else:
        assert size is None and os.path.join(keys, "key-1: ") in error
        assert "rsync --chown" in error and "cp without -a" in error, error


def test_init_refuses_a_directory_it_does_not_own(tmp_path):
    path = str(tmp_path / "empty")
    os.mkdir(path, 0o700)
    os.chown(path, APP, APP)
    with pytest.raises(KeyDirectoryError, match=f"{path}: belongs to uid {APP}"):
        init_directory(path)  # as root
    assert os.listdir(path) == [] and os.stat(path).st_uid == APP


# ---- mounts


@pytest.fixture
def tmpfs(tmp_path):
    """A fresh tmpfs of 256 KiB; remount(ro) makes it read-only or writable."""
    mount = str(tmp_path / "mnt")
    os.mkdir(mount)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", mount], check=True)

    def remount(read_only):
        subprocess.run(["mount", "-o", f"remount,{'ro' if read_only else 'rw'}", mount], check=True)

    try:
        yield mount, remount
    finally:
        subprocess.run(["umount", "-l", mount], check=True)


@pytest.mark.parametrize("owner", [0, INTRUDER], ids=["root's", "another user's"])
def test_a_read_only_mount_waives_the_mode_bits_never_the_owner(tmpfs, keys, owner):
    mount, remount = tmpfs
    secret = os.path.join(mount, "keys")
    shutil.copytree(keys, secret)
    # What a Secret volume can look like: a directory all may write, files
    # its group may write.
    os.chmod(secret, 0o1777)
    chown_tree(secret, owner, SHARED)
    for name in ("key-1", "key-2"):
        os.chmod(os.path.join(secret, name), 0o660)
    with pytest.raises(KeyDirectoryError, match="mode 1777"):
        Keyring.from_directory(secret)
    remount(True)
    if owner == 0:
        assert [info.id for info in list_directory(secret)] == [1, 2]
        ring = Keyring.from_directory(secret)
        assert ring.decrypt(ring.encrypt(b"x")) == b"x" and len(ring) == 2
    else:
        # The owner may change it wherever it is writable (the source of a
        # bind mount, a remount): the owner rule holds on a read-only mount.
        with pytest.raises(KeyDirectoryError, match=f"{secret}: .*owner uid {INTRUDER}.*read-only mount"):
            Keyring.from_directory(secret)


@pytest.fixture
def bind_read_only(base):
    """mount(source, target): source bind-mounted read-only at target (as
    Docker's -v SOURCE:TARGET:ro does), unmounted after the test."""
    mounted = []

    def mount(source, target):
        os.mkdir(target, 0o755)
        subprocess.run(["mount", "--bind", source, target], check=True)
        mounted.append(target)
        subprocess.run(["mount", "-o", "remount,ro,bind", target], check=True)

    try:
        yield mount
    finally:
        for target in reversed(mounted):
            subprocess.run(["umount", "-l", target], check=True)


def test_a_read_only_bind_mount_is_only_as_safe_as_its_source(base, keys, bind_read_only):
    source = os.path.join(base, "intruder", "src")
    shutil.copytree(keys, source)
    chown_tree(source, INTRUDER, SHARED)
    os.chmod(source, 0o750)
    for name in ("key-1", "key-2"):
        os.chmod(os.path.join(source, name), 0o640)
    mnt = os.path.join(base, "mnt")
    bind_read_only(source, mnt)
    as_intruder(lambda conn: forged_file(source, 9))  # written where the intruder may: shows at mnt

    def load(conn):
        try:
            ring = Keyring.from_directory(mnt)
        except KeyDirectoryError as error:
            return None, str(error)
        try:
            ring.decrypt(forged_token())
            return "the forged token opened", None
        except TamperedToken:
            return "loaded", None

    outcome, error = as_app(load).result()
    assert outcome is None, outcome
    assert f"{mnt}: " in error and f"owner uid {INTRUDER}" in error and "read-only mount" in error, error


# ---- links of another user in a sticky directory on the way


def sticky_shared(base, mode):
    """A directory all (1777) or a group both users are in (1770) may add to."""
    shared = os.path.join(base, "shared")
    os.mkdir(shared)
    os.chown(shared, 0, SHARED)
    os.chmod(shared, mode)
    return shared


def old_copy(keys, base):
    """The app's copy of its directory from before a rotation (whose keys
    may have leaked since)."""
    old = os.path.join(base, "keys.old")
    shutil.copytree(keys, old)
    chown_tree(old, APP, APP)
    return old


@pytest.mark.parametrize(
    "mode, target",
    [(0o1777, "old copy"), (0o1770, "old copy"), (0o1777, "current"), (0o1770, "current")],
    ids=["1777-old copy", "1770-old copy", "1777-current", "1770-current"],
)
def test_a_link_of_another_user_on_the_way_is_refused(base, keys, mode, target):
    shared = sticky_shared(base, mode)
    old = old_copy(keys, base)
    configured = os.path.join(shared, "keys")
    as_intruder(lambda conn: os.symlink(old if target == "old copy" else keys, configured))

    def load(conn):
        try:
            return len(Keyring.from_directory(configured)), None
        except KeyDirectoryError as error:
            return None, str(error)

    size, error = as_app(load).result()
    assert size is None, "the ring loaded through the intruder's link"
    assert error.startswith(f"{configured}: a symbolic link of uid {INTRUDER}"), error


def test_init_through_a_link_of_another_user_writes_nothing(base):
    shared = sticky_shared(base, 0o1777)
    home = os.path.join(base, "home")
    os.mkdir(home, 0o700)
    os.chown(home, APP, APP)
    configured = os.path.join(shared, "keys")
    as_intruder(lambda conn: os.symlink(home, configured))

    def init(conn):
        sys.stderr = io.TextIOWrapper(io.BytesIO())
        status = cli.main(["keys", "init", configured])
        return status, sys.stderr.buffer.getvalue()

    status, stderr = as_app(init).result()
    assert status == 2 and f"{configured}: a symbolic link of uid {INTRUDER}".encode() in stderr, stderr
    assert os.listdir(home) == [] and stat.S_IMODE(os.stat(home).st_mode) == 0o700


def test_a_rotation_lock_a_group_member_can_hold_is_refused(keys):
    # chmod -R g+rX, for a group that may read the keys (which is allowed):
    # the lock file becomes 0640, and a member of the group can hold it.
    chown_tree(keys, APP, SHARED)
    for root, _, files in os.walk(keys):
        os.chmod(root, 0o750)
        for name in files:
            os.chmod(os.path.join(root, name), 0o640)
    lock = os.path.join(keys, ".lock")

    def hold(conn):
        fd = os.open(lock, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        conn.send(("result", "held"))
        conn.recv()
        return "released"

    holder = AsUser(INTRUDER, SHARED, [SHARED], hold)
    try:
        assert holder.receive() == "held"

        def rotate(conn):
            sys.stderr = io.TextIOWrapper(io.BytesIO())
            status = cli.main(["keys", "rotate", keys])
            return status, sys.stderr.buffer.getvalue()

        rotation = as_app(rotate)
        status, stderr = rotation.receive(timeout=5)  # waiting on the lock for good fails here
        os.waitpid(rotation.pid, 0)
    finally:
        holder.conn.send("done")
        holder.result()
    assert (status, stderr.count(b"\n")) == (2, 1), stderr
    assert stderr.startswith(f"ravezavod: {lock}: other users may open the rotation lock (mode 0640".encode()), stderr
    assert sorted(os.listdir(keys)) == [".lock", "key-1", "key-2"]  # nothing rotated


def keys_command(*args):
    return subprocess.run(
        [sys.executable, "-m", "ravezavod_kit", "keys", *args], capture_output=True, timeout=60, check=False
    )


def fill(mount):
    with open(os.path.join(mount, "filler"), "wb", buffering=0) as f, contextlib.suppress(OSError):
        while True:
            f.write(b"\0" * 65536)


def assert_one_line_exit_2(done, *fragments):
    assert done.returncode == 2 and done.stdout == b"", done
    assert done.stderr.startswith(b"ravezavod: ") and done.stderr.count(b"\n") == 1, done.stderr
    assert b"Traceback" not in done.stderr
    for fragment in fragments:
        assert fragment in done.stderr, done.stderr


def test_init_and_rotate_on_a_full_disk(tmpfs):
    mount, _ = tmpfs
    rotated = os.path.join(mount, "rotated")
    assert keys_command("init", rotated).returncode == 0
    fill(mount)
    fresh = os.path.join(mount, "fresh")
    assert_one_line_exit_2(keys_command("init", fresh), b"No space left on device")
    assert not os.path.exists(fresh)  # nothing left behind
    before = sorted(os.listdir(rotated))
    assert_one_line_exit_2(keys_command("rotate", rotated), b"No space left on device")
    assert sorted(os.listdir(rotated)) == before
    assert [info.state for info in list_directory(rotated)] == ["primary", "staged"]


def test_init_and_rotate_on_a_read_only_disk(tmpfs):
    mount, remount = tmpfs
    keys = os.path.join(mount, "keys")
    assert keys_command("init", keys).returncode == 0
    os.unlink(os.path.join(keys, ".lock"))
    remount(True)
    assert_one_line_exit_2(keys_command("rotate", keys), b"Read-only file system")
    assert_one_line_exit_2(keys_command("init", os.path.join(mount, "other")), b"Read-only file system")
    assert len(list_directory(keys)) == 2


def test_rotate_of_a_key_file_the_user_cannot_read(keys):
    os.chown(os.path.join(keys, "key-1"), 0, 0)
    os.chmod(os.path.join(keys, "key-1"), 0o600)

    def rotate(conn):
        sys.stderr = io.TextIOWrapper(io.BytesIO())
        status = cli.main(["keys", "rotate", keys])
        return status, sys.stderr.buffer.getvalue()

    status, stderr = as_app(rotate).result()
    assert (status, stderr.count(b"\n")) == (2, 1), stderr
    assert stderr.startswith(f"ravezavod: {keys}/key-1: cannot be opened (Permission denied)".encode()), stderr
    assert b"chown" in stderr
    assert sorted(os.listdir(keys)) == [".lock", "key-1", "key-2"]  # nothing rotated
