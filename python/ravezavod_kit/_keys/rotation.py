"""Key directories made, listed and rotated: init_directory, list_directory,
load_directory, rotate_directory, each under a rotation's lock. The public
module keydir exports them, and its docstring describes key directories
in full; the ring reads and reloads a directory without this module.
"""

from __future__ import annotations

import contextlib
import fcntl
import math
import os
import secrets
import stat
import time
from collections.abc import Iterator
from dataclasses import dataclass
from datetime import UTC, datetime

from .._backends import BACKENDS, DEFAULT_BACKEND
from .._errors import KeyDirectoryError
from .directory import K8S_DATA, MAX_ID, Snapshot, directory_faults, key_states, load_at, load_snapshot, snapshot_pairs
from .files import HiddenText, PathArgument, key_text, open_directory, path_text, read_key_file, resolve, user_text
from .ring import DirectoryKeyring as DirectoryKeyring  # built by Keyring.from_directory
from .ring import Keyring

__all__ = [
    "DEFAULT_KEEP",
    "KeyDirectoryError",
    "KeyInfo",
    "init_directory",
    "list_directory",
    "load_directory",
    "read_key_file",
    "rotate_directory",
]

# Non-staged keys a rotation keeps: the new primary and two former ones. A
# token minted under a key opens while the key is in the directory, which
# is KEEP - 1 rotations after the key stopped minting: with the default, a
# token may live up to twice the time between rotations.
DEFAULT_KEEP = 3

STATES = ("primary", "staged", "secondary")
LOCK_NAME = ".lock"
TEMP_PREFIX = ".tmp-key-"
LOCK_WAIT = 10.0  # seconds a rotation waits for another one to end before it gives up
LOCK_POLL = 0.05


@dataclass(frozen=True)
class KeyInfo:
    """What list_directory tells of a key: never the key itself."""

    id: int
    state: str  # primary, staged or secondary
    created: datetime  # UTC
    backend: str
    fingerprint: str  # 12 hex digits that tell keys apart and reveal nothing of them


def list_directory(path: PathArgument, *, allow_other_readers: bool = False) -> list[KeyInfo]:
    """The keys of a directory by id, with state, creation time, backend and
    fingerprint. Raises KeyDirectoryError when the directory does not load."""
    return _infos(load_snapshot(path_text(path), allow_other_readers))


def _infos(snapshot: Snapshot) -> list[KeyInfo]:
    """What list_directory tells of a snapshot's keys, by id."""
    states = {key.id: state for key, state in key_states(sorted(snapshot.keys, key=lambda k: k.id))}
    return [
        KeyInfo(key.id, states[key.id], key.created, key.backend, key.fingerprint())
        for key in sorted(snapshot.keys, key=lambda k: k.id)
    ]


def load_directory(path: PathArgument, *, allow_other_readers: bool = False) -> tuple[Keyring, list[KeyInfo]]:
    """A fixed ring of a directory's keys and what list_directory tells of
    each, both in ring order (primary, staged, secondaries newest first),
    from one reading of the directory."""
    snapshot = load_snapshot(path_text(path), allow_other_readers)
    ring = Keyring(snapshot_pairs(snapshot))
    states = dict((key.id, state) for key, state in key_states(sorted(snapshot.keys, key=lambda k: k.id)))
    return ring, [KeyInfo(key.id, states[key.id], key.created, key.backend, key.fingerprint()) for key in snapshot.keys]


# ---- making and rotating directories


def _new_key_file(directory: int, path: str, key_id: int, backend: str) -> None:
    """Writes key-ID in the directory whose descriptor is directory (path as
    shown) in full or not at all: a temporary file (a dot-entry, never
    read as a key), written and synced, then linked under its name, which
    fails if another rotation took the id."""
    temp = f"{TEMP_PREFIX}{key_id}-{secrets.token_hex(4)}"
    text = HiddenText(key_text(backend, datetime.now(UTC), secrets.randbits(128)).encode("ascii"))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(temp, flags, 0o600, dir_fd=directory)
    except OSError as error:
        raise KeyDirectoryError(f"{path}: cannot write key-{key_id} ({error.strerror}); it was not made") from None
    try:
        try:
            written = 0
            while written < len(text.data):
                written += os.write(fd, text.data[written:])
            os.fsync(fd)
        finally:
            os.close(fd)
        try:
            os.link(temp, f"key-{key_id}", src_dir_fd=directory, dst_dir_fd=directory)
        except (FileExistsError, FileNotFoundError):
            # Taken, or the temporary file removed: another rotation that
            # does not hold the lock (a copy of the directory over NFS).
            raise KeyDirectoryError(
                f"{path}: another rotation took key-{key_id} meanwhile; this one changed nothing"
            ) from None
    except OSError as error:  # a full or failing disk
        raise KeyDirectoryError(f"{path}: cannot write key-{key_id} ({error.strerror}); it was not made") from None
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp, dir_fd=directory)


def _check_lock(lock: str, status: os.stat_result) -> None:
    """Refuses a lock file others may open: whoever can open it can hold it,
    and every rotation would wait on them."""
    if not stat.S_ISREG(status.st_mode):
        raise KeyDirectoryError(f"{lock}: not a regular file; the lock is one")
    if status.st_uid not in (os.geteuid(), 0) or status.st_mode & 0o066:
        raise KeyDirectoryError(
            f"{lock}: other users may open the rotation lock (mode {stat.S_IMODE(status.st_mode):04o}, "
            f"owner {user_text(status.st_uid)}) and so hold it, stopping every rotation; "
            f"chown it to {user_text(os.geteuid())} and chmod 600 it"
        )


@contextlib.contextmanager
def _locked(directory: int, path: str) -> Iterator[None]:
    """Holds the lock file of the directory whose descriptor is directory
    (path as shown): rotations in one directory take turns. The lock is a
    regular file of mode 0600, never a link followed nor a FIFO waited on,
    and is waited for LOCK_WAIT seconds at most."""
    lock = os.path.join(path, LOCK_NAME)
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(LOCK_NAME, flags, 0o600, dir_fd=directory)
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: no such directory") from None
    except PermissionError:
        raise KeyDirectoryError(f"{path}: permission denied (a rotation writes into the directory)") from None
    except OSError as error:
        raise KeyDirectoryError(f"{lock}: cannot be opened ({error.strerror}); the lock is a regular file") from None
    try:
        _check_lock(lock, os.fstat(fd))
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise KeyDirectoryError(
                        f"{lock}: another process held the rotation lock for {LOCK_WAIT:g} seconds "
                        "(a rotation still running, or one stuck); nothing was rotated"
                    ) from None
                time.sleep(LOCK_POLL)
        try:
            yield
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


def init_directory(path: PathArgument, *, backend: str = DEFAULT_BACKEND) -> list[KeyInfo]:
    """Makes a key directory (mode 0700) with a primary key (key-1) and a
    staged one (key-2). An existing directory must be empty and this
    process's user's, and a link to it the user's or root's. On any
    failure, what it made is removed again."""
    path = path_text(path)
    if backend not in BACKENDS:
        raise ValueError(f"backend must be {' or '.join(BACKENDS)}, not {backend!r}")
    try:
        resolve(os.path.dirname(os.path.abspath(path)))
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: the directory above it does not exist") from None
    except OSError as error:
        raise KeyDirectoryError(f"{path}: {error.strerror or error}") from None
    made: list[str] = []  # what to remove again on a failure, last made first
    try:
        try:
            os.mkdir(path, 0o700)
            made.append(path)
        except FileExistsError:
            status = os.stat(resolve(path))  # a link on the way is this user's or root's
            if not stat.S_ISDIR(status.st_mode):
                raise KeyDirectoryError(f"{path}: exists and is not a directory") from None
            if status.st_uid != os.geteuid():
                raise KeyDirectoryError(
                    f"{path}: belongs to {user_text(status.st_uid)}, not to the user this runs as "
                    f"({user_text(os.geteuid())}); init makes a key directory of its own user"
                ) from None
            if any(not name.startswith(".") for name in os.listdir(path)):
                raise KeyDirectoryError(f"{path}: not empty; init makes a new key directory") from None
        os.chmod(path, 0o700)  # whatever the umask
        directory, _ = open_directory(path, path)
        try:
            if not os.path.lexists(os.path.join(path, LOCK_NAME)):
                made.append(os.path.join(path, LOCK_NAME))
            with _locked(directory, path):
                for key_id in (1, 2):
                    _new_key_file(directory, path, key_id, backend)
                    made.append(os.path.join(path, f"key-{key_id}"))
                os.fsync(directory)
            return _infos(load_at(directory, path, False))
        finally:
            os.close(directory)
    except (KeyDirectoryError, OSError) as error:
        for name in reversed(made):
            with contextlib.suppress(OSError):
                if name == path:
                    os.rmdir(name)
                else:
                    os.unlink(name)
        if isinstance(error, KeyDirectoryError):
            raise
        raise KeyDirectoryError(f"{path}: {error.strerror or error}; nothing was made") from None


def _check_staged_age(path: str, snapshot: Snapshot, min_age: float) -> None:
    if len(snapshot.keys) < 2:
        return  # no staged key: a rotation promotes nothing
    staged = snapshot.keys[1]
    age = (datetime.now(UTC) - staged.created).total_seconds()
    if age >= min_age:
        return
    seconds = math.floor(age) if age >= 0 else math.ceil(-age)
    span = f"{seconds} second{'' if seconds == 1 else 's'}"
    told = f"made {span} ago" if age >= 0 else f"dated {span} ahead of this machine's clock"
    raise KeyDirectoryError(
        f"{os.path.join(path, f'key-{staged.id}')}: the staged key was {told}, under the minimum age of "
        f"{min_age:g} seconds; it may not have reached every server yet, and nothing was rotated"
    )


def rotate_directory(
    path: PathArgument,
    *,
    keep: int = DEFAULT_KEEP,
    allow_other_readers: bool = False,
    min_age: float | None = None,
) -> list[KeyInfo]:
    """The staged key becomes primary, a new staged key is made, and only
    the keep newest keys that are not staged stay.

    min_age (seconds) refuses, changing nothing, to promote a staged key
    made less than that long ago (by its created line): a second rotation
    before the copies of the first reached every server would have some
    of them mint under a key others have never seen.

    Safe against crashes and against rotations at once: the new key is
    written to a temporary file, synced, and linked into place under the
    next id, which fails rather than replaces; then the directory is
    synced and the oldest keys are removed, oldest first. At every point
    the directory loads with the old primary and staged key or the new
    ones, and holds every key of the new set.
    """
    path = path_text(path)
    if isinstance(keep, bool) or not isinstance(keep, int) or keep < 1:
        raise ValueError(f"keep must be a whole number of at least 1, not {keep!r}")
    if min_age is not None and (
        isinstance(min_age, bool) or not isinstance(min_age, (int, float)) or not math.isfinite(min_age) or min_age < 0
    ):
        raise ValueError(f"min_age must be a number of seconds, at least 0, or None; not {min_age!r}")
    if os.path.islink(os.path.join(path, K8S_DATA)):
        raise KeyDirectoryError(
            f"{path}: a Kubernetes Secret volume is read-only; rotate a copy and update the Secret from it"
        )
    with directory_faults(path):
        # Checked before the lock file is made in it, and worked in through
        # this one descriptor: a link or a directory on the way re-pointed
        # meanwhile changes nothing of what the rotation writes and reads.
        directory, _ = open_directory(path, path)
    try:
        return _rotate(directory, path, keep, allow_other_readers, min_age)
    finally:
        os.close(directory)


def _rotate(directory: int, path: str, keep: int, allow_other_readers: bool, min_age: float | None) -> list[KeyInfo]:
    with _locked(directory, path):
        # Left by a rotation that crashed: never a key, and nobody else
        # writes one while the lock is held.
        for name in os.listdir(directory):
            if name.startswith(TEMP_PREFIX):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name, dir_fd=directory)
        snapshot = load_at(directory, path, allow_other_readers)
        if min_age is not None:
            _check_staged_age(path, snapshot, min_age)
        ids = sorted(key.id for key in snapshot.keys)
        if ids[-1] >= MAX_ID:
            raise KeyDirectoryError(
                f"{os.path.join(path, f'key-{ids[-1]}')}: holds the highest id a key may have ({MAX_ID}); "
                "nothing was rotated: start a new directory"
            )
        backend = snapshot.keys[0].backend
        _new_key_file(directory, path, ids[-1] + 1, backend)
        os.fsync(directory)
        # Not staged any more: all of the old keys; keep the newest.
        for key_id in ids[: max(len(ids) - keep, 0)]:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f"key-{key_id}", dir_fd=directory)
        os.fsync(directory)
    return _infos(load_at(directory, path, allow_other_readers))
