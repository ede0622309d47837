"""Key directories through the public API: loading, reloading, layouts, permissions, crash safety."""

import fcntl
import io
import logging
import multiprocessing
import os
import re
import shutil
import threading
import time
import traceback
from datetime import UTC, datetime

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import Keyring, TamperedToken, keydir
from ravezavod_kit._keys import directory as _directory
from ravezavod_kit.keydir import KeyDirectoryError, init_directory, list_directory, load_directory, rotate_directory

from support.keydirs import directory_texts, k8s_publish

KEY_FILE = re.compile(r"key = (\d+)")


def file_key(path):
    """The key a key file holds, as the test reads it back."""
    return int(KEY_FILE.search(open(path).read()).group(1))


def minted_by(ring, directory):
    """The id of the directory's key that opens what ring mints now."""
    token = ring.encrypt(b"probe")
    for name in os.listdir(directory):
        if name.startswith("key-"):
            backend = (
                Backend.AES256_GCM
                if "aes" in open(os.path.join(directory, name)).read()
                else Backend.XCHACHA20_POLY1305
            )
            try:
                Tarnwell(backend, key=file_key(os.path.join(directory, name))).decrypt(token)
            except ValueError:
                continue
            return int(name[4:])
    raise AssertionError("no key of the directory opens the token")


def states(directory, **options):
    return {info.id: info.state for info in list_directory(directory, **options)}


@pytest.fixture
def keys(tmp_path):
    directory = tmp_path / "keys"
    init_directory(directory)
    return str(directory)


class Clock:
    def __init__(self, monkeypatch):
        self.now = 1000.0
        monkeypatch.setattr(time, "monotonic", lambda: self.now)


# ---- the directory's life and the ring's order


def test_init_rotate_and_ring_order(keys):
    assert oct(os.stat(keys).st_mode & 0o777) == "0o700"
    assert {
        name: oct(os.stat(os.path.join(keys, name)).st_mode & 0o777)
        for name in os.listdir(keys)
        if name.startswith("key-")
    } == {"key-1": "0o600", "key-2": "0o600"}
    assert states(keys) == {1: "primary", 2: "staged"}
    for _ in range(3):
        rotate_directory(keys, keep=3)
    # 5 is staged, 4 primary, 3 and 2 secondary: 1 went (three non-staged kept).
    assert states(keys) == {2: "secondary", 3: "secondary", 4: "primary", 5: "staged"}
    ring, infos = load_directory(keys)
    assert [info.id for info in infos] == [4, 5, 3, 2]  # primary, staged, then newest first
    assert minted_by(ring, keys) == 4
    # Every key of the directory opens; the first mints.
    for key_id in (2, 3, 4, 5):
        token = Tarnwell(Backend.XCHACHA20_POLY1305, key=file_key(os.path.join(keys, f"key-{key_id}"))).encrypt(b"x")
        assert ring.decrypt(token) == b"x"
    assert len(ring) == 4 and ring.primary is next(iter(ring))


def test_a_single_key_is_the_primary_and_hand_written_files_load(tmp_path):
    (tmp_path / "key-7").write_text(
        "# by hand\n\n  backend=aes-256-gcm  # a comment after a value\n"
        "created = 2026-01-02T03:04:05+00:00\nkey = 0xff #\n"
    )
    os.chmod(tmp_path / "key-7", 0o600)
    (tmp_path / "README").write_text("not a key")  # other names are not keys
    (tmp_path / ".key-8.aB3dE9").write_text("half")  # rsync's temporary file: a dot-entry
    ring = Keyring.from_directory(tmp_path)
    assert len(ring) == 1
    assert ring.decrypt(Tarnwell(Backend.AES256_GCM, key=255).encrypt(b"hand")) == b"hand"
    (info,) = list_directory(tmp_path)
    assert (info.id, info.state, info.backend, info.created.isoformat()) == (
        7,
        "primary",
        "aes-256-gcm",
        "2026-01-02T03:04:05+00:00",
    )
    assert re.fullmatch(r"[0-9a-f]{12}", info.fingerprint)


def test_fingerprints_tell_keys_apart_and_show_nothing_of_them(keys):
    infos = list_directory(keys)
    assert len({info.fingerprint for info in infos}) == 2
    for info in infos:
        key = file_key(os.path.join(keys, f"key-{info.id}"))
        assert info.fingerprint not in (f"{key:032x}", str(key)) and info.fingerprint not in f"{key:032x}"
        assert str(key) not in repr(info) and str(key) not in repr(load_directory(keys))


# ---- reloading


def test_refresh_picks_up_a_rotation_within_its_time(keys, monkeypatch):
    clock = Clock(monkeypatch)
    ring = Keyring.from_directory(keys, refresh=30.0)
    never = Keyring.from_directory(keys, refresh=None)
    every = Keyring.from_directory(keys, refresh=0)
    old = ring.encrypt(b"before")
    rotate_directory(keys)
    clock.now += 29
    assert minted_by(ring, keys) == 1  # not yet checked
    assert minted_by(every, keys) == 2  # checked on this use
    clock.now += 2
    assert minted_by(ring, keys) == 2 and len(ring) == 3
    assert ring.decrypt(old) == b"before"
    clock.now += 10_000
    assert minted_by(never, keys) == 1 and len(never) == 2


def test_threads_keep_minting_and_opening_while_the_ring_reloads(keys):
    ring = Keyring.from_directory(keys, refresh=0)
    stop = threading.Event()
    failures = []

    def use():
        while not stop.is_set():
            try:
                token = ring.encrypt(b"x")
                assert ring.decrypt(token) == b"x"
                assert ring.rotate(token, "session")
            except Exception as error:  # any failure: reported below
                failures.append(error)

    threads = [threading.Thread(target=use) for _ in range(3)]
    for thread in threads:
        thread.start()
    for _ in range(10):
        # A token minted just before a reload opens after it: its key is
        # still in the set, as a secondary, until two more rotations.
        rotate_directory(keys)
        time.sleep(0.05)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []


BAD_FILES = {
    "half-written": ("backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\n", "no 'key = ...' line"),
    "key out of range": (
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\nkey = {big}\n",
        "key must be a whole number",
    ),
    "a bare key on a line": (
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\n{key}\n",
        "line 3 is not one of",
    ),
    "key on the backend line": ("backend = {key}\ncreated = 2026-12-13T10:00:00Z\nkey = {key}\n", "backend must be"),
    "local time": (
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00\nkey = {key}\n",
        "created must be a UTC time",
    ),
    "a time before any UTC time": (
        "backend = xchacha20-poly1305\ncreated = 0001-01-01T00:00:00+01:00\nkey = {key}\n",
        "created must be a UTC time",
    ),
    "another backend": (
        "backend = aes-256-gcm\ncreated = 2026-12-13T10:00:00Z\nkey = {key}\n",
        "keys of two backends in one directory",
    ),
    "not text": (b"\xff\xfe", "not UTF-8 text"),
}


@pytest.mark.parametrize("content, fault", BAD_FILES.values(), ids=BAD_FILES)
def test_a_bad_file_keeps_the_last_good_set_and_warns_once(keys, caplog, content, fault):
    ring = Keyring.from_directory(keys, refresh=0)
    before = ring.encrypt(b"kept")
    secret = 2**127 + 12345678901234567
    path = os.path.join(keys, "key-3")
    if isinstance(content, str):
        content = content.format(key=secret, big=2**128 + secret).encode()
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o600)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        for _ in range(5):
            assert ring.decrypt(before) == b"kept"
            assert minted_by(ring, keys) == 1
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1, [r.getMessage() for r in warnings]
    message = warnings[0].getMessage()
    assert path in message and fault in message and warnings[0].name.startswith("ravezavod_kit")
    assert str(secret) not in message and str(secret)[:12] not in message
    # The same fault when loading from scratch: an error naming the file, no key.
    with pytest.raises(KeyDirectoryError) as raised:
        Keyring.from_directory(keys)
    assert path in str(raised.value) and str(secret) not in str(raised.value)
    # Mended: the next check takes the new set.
    with open(path, "w") as f:
        f.write(keydir.key_text("xchacha20-poly1305", datetime.now(UTC), secret))
    assert minted_by(ring, keys) == 2 and ring.decrypt(before) == b"kept"


def finishes(call, seconds=10):
    """What call returns or raises, run on a thread that must end within seconds."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except Exception as error:
            outcome.append(("raised", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still blocked after {seconds} s"
    return outcome[0]


def test_a_fifo_for_a_key_file_is_refused_without_blocking(keys, caplog):
    ring = Keyring.from_directory(keys, refresh=0)
    token = ring.encrypt(b"kept")
    fifo = os.path.join(keys, "key-3")
    os.mkfifo(fifo, 0o600)
    try:
        with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
            assert finishes(lambda: ring.decrypt(token)) == ("returned", b"kept")
            assert finishes(lambda: minted_by(ring, keys)) == ("returned", 1)
        (warning,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert f"{fifo}: a FIFO" in warning
        for load in (Keyring.from_directory, list_directory, lambda path: Keyring.from_files([fifo])):
            kind, error = finishes(lambda load=load: load(keys))
            assert kind == "raised" and isinstance(error, KeyDirectoryError) and f"{fifo}: a FIFO" in str(error)
        # The ring still reloads: the FIFO replaced by a key is taken.
        os.unlink(fifo)
        rotate_directory(keys)
        assert minted_by(ring, keys) == 2
    finally:
        # Lets a reader blocked on the FIFO go (the code before this check).
        with open(os.open(fifo, os.O_RDWR | os.O_NONBLOCK), "wb") if os.path.exists(fifo) else open(os.devnull):
            pass


def test_any_error_while_reloading_keeps_the_ring_working(keys, monkeypatch, caplog):
    ring = Keyring.from_directory(keys, refresh=0)
    token = ring.encrypt(b"kept")

    def fails(*args):
        raise RuntimeError("not a fault of the directory's own making")

    rotate_directory(keys)
    monkeypatch.setattr(_directory, "_read_directory", fails)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        assert ring.decrypt(token) == b"kept" and ring.decrypt(token) == b"kept"
    (warning,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert keys in warning and "RuntimeError" in warning
    monkeypatch.undo()
    assert minted_by(ring, keys) == 2


SECRET = 2**127 + 0x5EC12E7


@pytest.mark.parametrize(
    "content",
    [
        "backend = xchacha20-poly1305\ncreated = 0001-01-01T00:00:00+01:00\nkey = {key}\n",
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\nkey = {key}\n\xff\n",
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\n{key}\n",
        "backend = xchacha20-poly1305\ncreated = 2026-12-13T10:00:00Z\nkey = {key}{key}\n",
        "backend = xchacha20-poly1305\nkey = {key}\n",
    ],
    ids=["no UTC time", "not UTF-8", "a bare key on a line", "key out of range", "half-written"],
)
@pytest.mark.parametrize("load", ["from_directory", "from_files", "rotate_directory"])
def test_a_traceback_that_captures_locals_shows_no_key(keys, content, load):
    path = os.path.join(keys, "key-2")
    with open(path, "wb") as f:
        f.write(content.format(key=SECRET).encode("utf-8", "surrogateescape").replace(b"\xc3\xbf", b"\xff"))
    loads = {
        "from_directory": lambda: Keyring.from_directory(keys),
        "from_files": lambda: Keyring.from_files([path]),
        "rotate_directory": lambda: rotate_directory(keys),
    }
    with pytest.raises(KeyDirectoryError) as raised:
        loads[load]()
    assert path in str(raised.value)
    shown = []
    error = raised.value
    while error is not None:  # the error and whatever it was raised during or from
        shown.append("".join(traceback.TracebackException.from_exception(error, capture_locals=True).format()))
        error = error.__cause__ or error.__context__
    for text in shown:
        for form in (str(SECRET), f"{SECRET:x}", str(SECRET)[:20]):
            assert form not in text, text


def rotate_during_the_read(keys, monkeypatch):
    """A rotation that removes the oldest key while the ring reads the files."""
    real = _directory._read_file
    pending = [True]

    def read(name, *rest):
        if pending and name == "key-1":
            pending.clear()
            rotate_directory(keys)
        return real(name, *rest)

    monkeypatch.setattr(_directory, "_read_file", read)


def mend_after_the_read(keys, monkeypatch):
    """A bad file, put right just after the ring failed to read it."""
    path = os.path.join(keys, "key-5")
    with open(path, "w") as f:
        f.write("half a file")
    os.chmod(path, 0o600)
    real = _directory._read_directory

    def read(path_, allow_other_readers):
        try:
            return real(path_, allow_other_readers)
        finally:
            os.replace(os.path.join(keys, "key-4"), path)

    monkeypatch.setattr(_directory, "_read_directory", read)


def after_the_listing(monkeypatch, change):
    """Calls change(the listing) just after the ring listed the directory
    for a read, before it looked at each file."""
    real = _directory._key_names
    calls = []

    def listing(*args):
        found = real(*args)
        calls.append(args)
        if len(calls) == 2:  # the listing of the read itself, after the reload's own look
            change(found)
        return found

    monkeypatch.setattr(_directory, "_key_names", listing)


def prune_after_the_listing(keys, monkeypatch):
    """A rotation's prune that removes the oldest key just after the ring
    listed the directory, before it looked at each file."""
    after_the_listing(monkeypatch, lambda found: os.unlink(os.path.join(keys, found[0][1])))


def rename_in_after_the_listing(keys, monkeypatch):
    """A key written under a temporary name and renamed in just after the
    ring listed the directory: the directory's signature, taken after
    the rename, must not pass for that of the listing."""
    temporary = os.path.join(keys, ".tmp-5")
    with open(temporary, "w") as f:
        f.write(keydir.key_text("xchacha20-poly1305", datetime.now(UTC), 0x55))
    os.chmod(temporary, 0o600)
    after_the_listing(monkeypatch, lambda found: os.rename(temporary, os.path.join(keys, "key-5")))


@pytest.mark.parametrize(
    "meanwhile", [rotate_during_the_read, mend_after_the_read, prune_after_the_listing, rename_in_after_the_listing]
)
def test_a_change_while_the_ring_reads_is_never_missed(keys, monkeypatch, caplog, meanwhile):
    # A ring that stayed on the set it read before such a change would mint
    # under a key the directory has since dropped, past its window.
    rotate_directory(keys)
    ring = Keyring.from_directory(keys, refresh=None)
    rotate_directory(keys)
    meanwhile(keys, monkeypatch)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        ring.reload()
    monkeypatch.undo()
    # No key file is said to be unopenable because a rotation removed it.
    assert not [r for r in caplog.records if "cannot be opened" in r.getMessage()]
    ring.reload()
    primary = next(info.id for info in list_directory(keys) if info.state == "primary")
    assert minted_by(ring, keys) == primary


def test_a_directory_that_goes_away_keeps_the_ring_working(keys, caplog):
    ring = Keyring.from_directory(keys, refresh=0)
    token = ring.encrypt(b"x")
    moved = keys + ".moved"
    os.rename(keys, moved)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        assert ring.decrypt(token) == b"x" and ring.decrypt(token) == b"x"
    assert len([r for r in caplog.records if r.levelno == logging.WARNING]) == 1
    os.rename(moved, keys)
    rotate_directory(keys)
    assert minted_by(ring, keys) == 2


@pytest.mark.parametrize("refresh", [-1, float("nan"), float("inf"), True, "30"])
def test_refresh_must_be_seconds_or_none(keys, refresh):
    with pytest.raises(ValueError, match="refresh must be"):
        Keyring.from_directory(keys, refresh=refresh)


@pytest.mark.parametrize(
    "setup, fault",
    [
        (lambda d: None, "no such directory"),
        (lambda d: os.mkdir(d), "no key files"),
        (lambda d: open(d, "w").close(), "not a directory"),
    ],
)
def test_a_directory_that_does_not_load(tmp_path, setup, fault):
    path = str(tmp_path / "keys")
    setup(path)
    with pytest.raises(KeyDirectoryError, match=fault):
        Keyring.from_directory(path)


def write_key_file(directory, name, key):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(keydir.key_text("xchacha20-poly1305", datetime.now(UTC), key))
    os.chmod(path, 0o600)


HIGHEST = 2**63 - 1
IDS = {
    # names in the directory, whether a rotation runs, then the ids listed or the error
    "ten digits": (["key-1765700000", "key-1765800000"], False, [1765700000, 1765800000]),
    "rotated past nine digits": (["key-999999998", "key-999999999"], True, [999999998, 999999999, 1000000000]),
    "rotated at the highest id": ([f"key-{HIGHEST - 1}", f"key-{HIGHEST}"], True, "the highest id a key may have"),
    "an id past the highest": (["key-1", f"key-{HIGHEST + 1}"], False, f"key-{HIGHEST + 1}: an id over"),
}


@pytest.mark.parametrize("names, rotate, expected", IDS.values(), ids=IDS)
def test_the_loader_and_a_rotation_take_the_same_ids(tmp_path, names, rotate, expected):
    directory = str(tmp_path / "keys")
    os.mkdir(directory, 0o700)
    for number, name in enumerate(names, 1):
        write_key_file(directory, name, number)
    if isinstance(expected, str):
        with pytest.raises(KeyDirectoryError, match=re.escape(expected)):
            rotate_directory(directory) if rotate else list_directory(directory)
        assert sorted(n for n in os.listdir(directory) if n.startswith("key-")) == sorted(names)
        return
    if rotate:
        rotate_directory(directory)
    assert [info.id for info in list_directory(directory)] == expected
    ring = Keyring.from_directory(directory)
    assert [key.id for key in ring.status().keys][:2] == [expected[-2], expected[-1]]


def test_a_relative_path_stays_the_directory_it_named(keys, monkeypatch):
    monkeypatch.chdir(os.path.dirname(keys))
    ring = Keyring.from_directory("keys", refresh=0)
    monkeypatch.chdir("/")
    rotate_directory(keys)
    assert ring.status().fault is None and minted_by(ring, keys) == 2
    assert repr(ring).endswith(f"from the directory {keys!r}>")


PATH_FORMS = {
    "bytes": (os.fsencode, None),
    "a NUL": (lambda path: path + "\0x", "a NUL character in the path"),
    "empty": (lambda path: "", "an empty path"),
    "a lone surrogate": (lambda path: path + "\ud800", "a character no file name of this system can hold"),
}
PATH_CALLS = {
    "from_directory": lambda path: Keyring.from_directory(path),
    "list_directory": list_directory,
    "rotate_directory": rotate_directory,
    "from_files": lambda path: Keyring.from_files([path]),
}


@pytest.mark.parametrize("form, refused", PATH_FORMS.values(), ids=PATH_FORMS)
@pytest.mark.parametrize("call", PATH_CALLS.values(), ids=PATH_CALLS)
def test_a_path_is_str_or_bytes_and_any_mistake_in_it_a_key_directory_error(keys, form, refused, call):
    path = os.path.join(keys, "key-1") if call is PATH_CALLS["from_files"] else keys
    if refused is None:
        assert call(form(path))
    else:
        with pytest.raises(KeyDirectoryError, match=refused):
            call(form(path))


def test_a_name_that_is_not_utf8_reaches_the_log_and_status(tmp_path):
    keys = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"keys-\xff"))
    init_directory(keys)
    ring = Keyring.from_directory(keys, refresh=0)
    with open(os.path.join(keys, "key-3"), "w") as f:
        f.write("half a file")
    os.chmod(os.path.join(keys, "key-3"), 0o600)
    written = io.BytesIO()
    handler = logging.StreamHandler(io.TextIOWrapper(written, encoding="utf-8", write_through=True))  # strict
    logger = logging.getLogger("ravezavod_kit")
    logger.addHandler(handler)
    try:
        status = ring.status()
    finally:
        logger.removeHandler(handler)
    shown = os.path.join(str(tmp_path), "keys-\\xff", "key-3")
    assert status.fault is not None and status.fault.startswith(f"{shown}: "), ascii(status.fault)
    assert written.getvalue().decode("utf-8").startswith(f"{shown}: "), written.getvalue()


# ---- permissions


@pytest.mark.parametrize(
    "mode, allowed, refused",
    [
        (0o600, True, True),
        (0o640, True, True),  # group-readable (a Kubernetes fsGroup, a Docker secret's gid): accepted
        (0o644, True, False),  # every user may read it: only when allowed
        (0o444, True, False),
        (0o660, False, False),  # others may change it: never
        (0o646, False, False),
    ],
)
def test_key_file_permissions(keys, mode, allowed, refused):
    os.chmod(os.path.join(keys, "key-2"), mode)
    for allow, loads in ((True, allowed), (False, refused)):
        if loads:
            assert len(Keyring.from_directory(keys, allow_other_readers=allow)) == 2
        else:
            with pytest.raises(KeyDirectoryError, match=f"key-2: .*mode {mode:04o}"):
                Keyring.from_directory(keys, allow_other_readers=allow)


# ---- where directories come from


def test_a_kubernetes_secret_volume_loads_and_reloads(keys, tmp_path):
    mount = str(tmp_path / "mount")
    os.mkdir(mount)
    k8s_publish(mount, 1, directory_texts(keys))
    with pytest.raises(KeyDirectoryError, match="every user of the machine may read"):
        Keyring.from_directory(mount)  # mode 0644, as the volume gives it by default
    ring = Keyring.from_directory(mount, refresh=0, allow_other_readers=True)
    old = ring.encrypt(b"old")
    assert minted_by(ring, keys) == 1
    with pytest.raises(KeyDirectoryError, match="read-only"):
        rotate_directory(mount, allow_other_readers=True)
    versions = [directory_texts(keys)]
    for _ in range(2):
        rotate_directory(keys, keep=1)
        versions.append(directory_texts(keys))
    # The Secret is updated again and again while the ring reloads: every set
    # it takes is one version, never a mix of two.
    done = threading.Event()

    reads = [0]

    def publish():
        # Each version stays until the ring has been used at least twice
        # (once across the swap, once after it), so the reader sees every
        # version whatever the scheduler does.
        for number in range(40):
            k8s_publish(mount, number + 2, versions[number % len(versions)])
            seen_at = reads[0]
            deadline = time.monotonic() + 5
            while reads[0] < seen_at + 2 and time.monotonic() < deadline:
                time.sleep(0.001)
        done.set()

    known = {}
    for version in versions:
        for name, text in version.items():
            known[int(name[4:])] = Tarnwell(Backend.XCHACHA20_POLY1305, key=int(KEY_FILE.search(text).group(1)))

    def ids_in_use():
        ids = []
        for member in list(ring):  # one key set
            token = member.encrypt(b"x")
            ids.append(next(i for i, t in known.items() if _opens(t, token)))
        return tuple(ids)

    publisher = threading.Thread(target=publish)
    publisher.start()
    seen = set()
    while not done.is_set():
        seen.add(ids_in_use())
        reads[0] += 1
    publisher.join()
    assert seen <= {(1, 2), (2, 3), (3, 4)} and len(seen) > 1, seen
    k8s_publish(mount, 99, versions[-1])
    assert ids_in_use() == (3, 4)
    with pytest.raises(TamperedToken):
        ring.decrypt(old)  # key 1 is gone from the last version


def test_a_secret_swapped_while_it_is_read_is_read_again(keys, tmp_path, monkeypatch, caplog):
    # The kubelet removes the old version's directory right after a swap: a
    # reload that was reading that directory reads the new version instead of
    # failing (or warning) over files that went away under it.
    mount = str(tmp_path / "mount")
    os.mkdir(mount)
    k8s_publish(mount, 1, directory_texts(keys))
    ring = Keyring.from_directory(mount, refresh=0, allow_other_readers=True)
    rotate_directory(keys, keep=1)
    second = directory_texts(keys)
    rotate_directory(keys, keep=1)
    third = directory_texts(keys)
    k8s_publish(mount, 2, second)
    swapped = []
    read_file = _directory._read_file

    def swap_once(*args):
        # The reload of version 2 has listed its files: version 3 comes.
        if not swapped:
            swapped.append(True)
            k8s_publish(mount, 3, third)
        return read_file(*args)

    monkeypatch.setattr(_directory, "_read_file", swap_once)
    with caplog.at_level(logging.WARNING, logger="ravezavod_kit"):
        token = ring.encrypt(b"x")
    assert swapped
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert minted_by(ring, keys) == 3
    assert ring.decrypt(token) == b"x"


def _opens(tarnwell, token):
    try:
        tarnwell.decrypt(token)
    except ValueError:
        return False
    return True


def test_an_rsync_copy_loads_as_the_old_or_the_new_set_at_every_step(keys, tmp_path):
    server = str(tmp_path / "server")
    shutil.copytree(keys, server)
    ring = Keyring.from_directory(server, refresh=0)
    rotate_directory(keys, keep=1)  # adds key-3, removes key-1
    steps = []
    # rsync -a --delete-after: each new or changed file goes to a dot-named
    # temporary file first, renamed into place when complete; deletions last.
    with open(os.path.join(server, ".key-3.Xy12Ab"), "w") as f:
        f.write(open(os.path.join(keys, "key-3")).read()[:20])  # half-copied
    steps.append((minted_by(ring, server), len(ring)))
    with open(os.path.join(server, ".key-3.Xy12Ab"), "w") as f:
        f.write(open(os.path.join(keys, "key-3")).read())
    os.chmod(os.path.join(server, ".key-3.Xy12Ab"), 0o600)
    os.rename(os.path.join(server, ".key-3.Xy12Ab"), os.path.join(server, "key-3"))
    steps.append((minted_by(ring, server), len(ring)))
    os.unlink(os.path.join(server, "key-1"))
    steps.append((minted_by(ring, server), len(ring)))
    assert steps == [(1, 2), (2, 3), (2, 2)]


def test_key_files_build_a_ring(tmp_path, keys, monkeypatch):
    bare = tmp_path / "bare"
    bare.write_text("  1234567890\n")
    os.chmod(bare, 0o600)
    monkeypatch.setenv("APP_KEY_FILE", str(bare))
    monkeypatch.setenv("APP_KEY_OLD_FILE", os.path.join(keys, "key-1"))
    ring = Keyring.from_files([os.environ["APP_KEY_FILE"], os.environ["APP_KEY_OLD_FILE"]])
    old = Tarnwell(Backend.XCHACHA20_POLY1305, key=file_key(os.path.join(keys, "key-1"))).encrypt(b"old")
    assert ring.decrypt(old) == b"old"
    assert Tarnwell(Backend.XCHACHA20_POLY1305, key=1234567890).decrypt(ring.encrypt(b"new")) == b"new"
    aes = Keyring.from_files([bare], backend="aes-256-gcm")
    assert Tarnwell(Backend.AES256_GCM, key=1234567890).decrypt(aes.encrypt(b"a")) == b"a"
    bare.write_text("0x499602d2\n")
    assert Keyring.from_files([bare]).decrypt(ring.encrypt(b"hex")) == b"hex"
    bare.write_text("1234 5678\n")
    with pytest.raises(KeyDirectoryError, match="neither"):
        Keyring.from_files([bare])
    with pytest.raises(ValueError, match="at least one key file"):
        Keyring.from_files([])


# ---- rotation: crashes and races

OS_STEPS = ["open", "write", "fsync", "close", "link", "unlink", "listdir", "fstat", "read"]


class Steps:
    """Counts the system calls a rotation makes; at step fail_at it fails."""

    def __init__(self, monkeypatch, fail_at, crash):
        self.count, self.fail_at, self.crash = 0, fail_at, crash
        self.names = []
        for name in OS_STEPS:
            monkeypatch.setattr(os, name, self.wrap(name, getattr(os, name)))
        monkeypatch.setattr(fcntl, "flock", self.wrap("flock", fcntl.flock))

    def wrap(self, name, real):
        def step(*args, **kwargs):
            self.count += 1
            self.names.append(name)
            if self.count == self.fail_at:
                if self.crash:
                    real_exit(70)  # the process dies here: nothing cleans up
                raise OSError(5, f"injected fault at step {self.count} ({name})")
            return real(*args, **kwargs)

        return step


real_exit = os._exit


def grown(keys):
    for _ in range(3):
        rotate_directory(keys, keep=10)
    return {info.id: info.fingerprint for info in list_directory(keys)}  # ids 1..5


def rotation_steps(tmp_path):
    keys = str(tmp_path / "count")
    init_directory(keys)
    grown(keys)
    with pytest.MonkeyPatch.context() as mp:
        steps = Steps(mp, fail_at=None, crash=False)
        rotate_directory(keys, keep=2)
    return steps.names


def assert_old_or_new(keys, before):
    """The directory loads with the old primary and staged key (4, 5) or the
    new ones (5, 6), every key of the new set is there, and no key changed."""
    _, infos = load_directory(keys)
    found = {info.id: info.fingerprint for info in infos}
    pair = (infos[0].id, infos[1].id)
    assert pair in ((4, 5), (5, 6)), pair
    assert set(found) <= set(before) | {6}
    assert all(found[i] == before[i] for i in found if i in before)
    if pair == (5, 6):
        assert {4, 5, 6} <= set(found)
    return pair


@pytest.mark.parametrize("crash", [False, True], ids=["error", "killed"])
def test_a_rotation_failing_at_any_step_leaves_the_old_or_the_new_set(tmp_path, crash):
    names = rotation_steps(tmp_path)
    assert {"link", "fsync", "flock", "unlink"} <= set(names)
    outcomes = set()
    for fail_at in range(1, len(names) + 1):
        keys = str(tmp_path / f"run{int(crash)}-{fail_at}")
        init_directory(keys)
        before = grown(keys)
        if crash:
            pid = os.fork()
            if pid == 0:
                with pytest.MonkeyPatch.context() as mp:
                    Steps(mp, fail_at, crash=True)
                    try:
                        rotate_directory(keys, keep=2)
                    except BaseException:
                        real_exit(71)
                real_exit(0)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            assert status == 70, f"step {fail_at} ({names[fail_at - 1]}): the child ended with {status}"
        else:
            with pytest.MonkeyPatch.context() as mp:
                Steps(mp, fail_at, crash=False)
                # While the directory is read, the fault is a key file that cannot be opened.
                with pytest.raises((OSError, KeyDirectoryError), match="injected"):
                    rotate_directory(keys, keep=2)
            # An error is cleaned up after, unless the clean-up is what failed.
            if names[fail_at - 1] != "unlink":
                assert not [n for n in os.listdir(keys) if n.startswith(".tmp-key-")], fail_at
        outcomes.add(assert_old_or_new(keys, before))
        # The next rotation recovers whatever was left.
        rotate_directory(keys, keep=2)
        infos = list_directory(keys)
        assert [n for n in os.listdir(keys) if n.startswith(".tmp-key-")] == []
        assert infos[-1].state == "staged" and len(infos) == 3
    assert outcomes == {(4, 5), (5, 6)}


def _rotate_many(keys, start, times, locked, results):
    if not locked:
        fcntl.flock = lambda fd, op: None  # this process only: the O_EXCL link must hold alone
    start.wait()
    done = refused = 0
    for _ in range(times):
        try:
            rotate_directory(keys, keep=1000)
            done += 1
        except KeyDirectoryError:
            refused += 1
    results.put((done, refused))


@pytest.mark.parametrize("locked", [True, False], ids=["locked", "lock-bypassed"])
def test_rotations_at_once_take_unique_ids(keys, locked):
    ctx = multiprocessing.get_context("fork")
    start, results = ctx.Event(), ctx.Queue()
    workers = [ctx.Process(target=_rotate_many, args=(keys, start, 5, locked, results)) for _ in range(3)]
    for worker in workers:
        worker.start()
    start.set()
    outcomes = [results.get(timeout=60) for _ in workers]
    for worker in workers:
        worker.join(timeout=60)
        assert worker.exitcode == 0
    done = sum(d for d, _ in outcomes)
    refused = sum(r for _, r in outcomes)
    infos = list_directory(keys)
    # Every rotation that succeeded took its own id; none replaced a key.
    ids = [info.id for info in infos]
    assert ids == list(range(1, len(ids) + 1))
    assert len({info.fingerprint for info in infos}) == len(infos)
    if locked:
        assert outcomes == [(5, 0)] * 3
        assert len(ids) == 2 + done
    else:
        # Without the lock, a rotation clearing what it takes for a crashed
        # one's leftovers, or reading the set back, can meet another's work
        # after linking its own key: it is refused, and its key stays, under
        # an id of its own.
        assert 2 + done <= len(ids) <= 2 + done + refused, (done, refused, ids)
    assert [info.state for info in infos][-2:] == ["primary", "staged"]
