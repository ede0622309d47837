"""A key directory as a ring's key set: read whole or not at all, checked
for changes, reloaded without a pause.

Each key's state comes from the ids alone (see ravezavod_kit.keydir, which
makes and rotates directories): the highest id is staged, the next the
primary, the rest secondaries. The key set (DirectoryKeys) is a KeySet:
the ring reads it once per call and knows nothing of the directory behind
it. A reload that fails keeps the last good set and warns once on the
logger "ravezavod_kit.keys", naming the file and the fault, never a key;
while the fault lasts, every check reads the directory again.

A load opens the directory once (a walk that checks every directory and
link on the way, see files) and lists, stats and reads every key file
through that descriptor; its signature, taken before the listing, covers
the listing, and the load reads again when it moved meanwhile.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import threading
import time
from collections.abc import Iterator
from typing import NamedTuple

from ravezavod import Backend, Tarnwell

from .._backends import BACKENDS
from .._errors import KeyDirectoryError
from .files import (
    HiddenText,
    PathArgument,
    StoredKey,
    open_directory,
    parse_key_file,
    path_text,
    printable,
    read_key_bytes,
)
from .keyset import KeySet, Members, members_of

log = logging.getLogger("ravezavod_kit.keys")

# A key file's name: key-ID, ID a whole number from 0 to MAX_ID in decimal.
# The loader and a rotation go by this one rule: a rotation never writes an
# id that no load reads.
KEY_NAME = re.compile(r"key-([0-9]+)")
MAX_ID = 2**63 - 1
K8S_DATA = "..data"  # Kubernetes' atomically swapped link to the current files


def key_id(name: str, where: str) -> int | None:
    """The id of a directory entry's name; None for a name that is no key's
    (dot-entries: temporary files, ..data; and names other than key-ID)."""
    match = KEY_NAME.fullmatch(name)
    if match is None:
        return None
    if len(match.group(1)) > len(str(MAX_ID)) or int(match.group(1)) > MAX_ID:
        raise KeyDirectoryError(f"{os.path.join(where, name)}: an id over {MAX_ID}, the highest a key may have")
    return int(match.group(1))


def _read_file(name: str, where: str, allow_other_readers: bool, dir_fd: int) -> HiddenText:
    return read_key_bytes(name, where, allow_other_readers, dir_fd)


def _key_names(fd: int, where: str) -> list[tuple[int, str]]:
    """The key files of the directory fd, by id."""
    found: dict[int, str] = {}
    for name in os.listdir(fd):
        number = key_id(name, where)
        if number is None:
            continue
        if number in found:
            raise KeyDirectoryError(f"{os.path.join(where, name)}: the same id as {found[number]}")
        found[number] = name
    return sorted(found.items())


class Listing(NamedTuple):
    """A directory as one look at it sees it: its key files by id, and a
    cheap stand-in for its content (signature): a change to it (a file
    added, removed, renamed in or over, rewritten, chmodded, ..data swapped,
    the directory itself swapped for another) changes this. It covers the
    names, so a file renamed in within the clock's tick that last changed
    the directory still shows. Files are stat-ed through their links."""

    entries: list[tuple[int, str]]
    signature: tuple[object, ...]


def _listing(fd: int, where: str) -> Listing:
    directory = os.fstat(fd)
    parts: list[object] = [(directory.st_dev, directory.st_ino, directory.st_mtime_ns, directory.st_ctime_ns)]
    try:
        parts.append(os.readlink(K8S_DATA, dir_fd=fd))
    except OSError:
        parts.append(None)
    entries = _key_names(fd, where)
    for _, name in entries:
        try:
            s = os.stat(name, dir_fd=fd)
        except OSError as error:
            parts.append((name, error.errno))
            continue
        parts.append((name, s.st_ino, s.st_dev, s.st_size, s.st_mtime_ns, s.st_ctime_ns, s.st_mode, s.st_uid))
    return Listing(entries, tuple(parts))


@contextlib.contextmanager
def directory_faults(path: str) -> Iterator[None]:
    """The operating system's errors about a key directory as KeyDirectoryError,
    for a load and a rotation alike."""
    try:
        yield
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: no such directory") from None
    except NotADirectoryError:
        raise KeyDirectoryError(f"{path}: not a directory") from None
    except PermissionError:
        raise KeyDirectoryError(f"{path}: permission denied") from None
    except OSError as error:
        raise KeyDirectoryError(f"{path}: {error.strerror or error}") from None


def look(path: str) -> tuple[object, ...]:
    """The signature of the directory path names now: what a check compares
    with the last load's. Opened as the kernel follows the path, unchecked:
    anything that differs (a link re-pointed included) is read again by a
    load, which checks everything on the way."""
    with directory_faults(path):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            return _listing(fd, path).signature
        finally:
            os.close(fd)


class Snapshot(NamedTuple):
    keys: tuple[StoredKey, ...]  # ring order: primary, staged, secondaries newest first
    names: tuple[str, ...]
    signature: tuple[object, ...]


def key_states(keys: list[StoredKey]) -> list[tuple[StoredKey, str]]:
    """Each key with its state, in ring order; keys ascending by id."""
    newest_first = keys[::-1]
    if len(newest_first) == 1:
        return [(newest_first[0], "primary")]
    staged, primary, *secondaries = newest_first
    return [(primary, "primary"), (staged, "staged"), *((key, "secondary") for key in secondaries)]


def _read_keys(fd: int, path: str, allow_other_readers: bool) -> Snapshot | None:
    """The keys of the directory fd (path as shown), read through fd alone,
    or None when it changed while being read."""
    before = _listing(fd, path)
    # Under Kubernetes, every file is a link into the directory ..data names,
    # which is swapped in one rename: reading through ..data resolved once
    # reads one version, unless that version's directory is removed while it
    # is read (the kubelet does so right after a swap): then read again.
    managed = before.signature[1] is not None
    source = fd
    if managed:
        data = os.path.join(path, K8S_DATA)
        try:
            source, _ = open_directory(K8S_DATA, data, f"directory {K8S_DATA} names", start=(fd, path))
        except FileNotFoundError:
            if _listing(fd, path).signature != before.signature:
                return None  # swapped, and the old version removed, while it was followed
            raise KeyDirectoryError(f"{data}: names a directory that does not exist") from None
    try:
        entries = _key_names(source, path) if managed else before.entries
        if not entries:
            raise KeyDirectoryError(f"{path}: no key files (key-1, key-2, ...)")
        keys: list[StoredKey] = []
        for number, name in entries:
            where = os.path.join(path, name)
            keys.append(parse_key_file(_read_file(name, where, allow_other_readers, source), where, number))
    except (KeyDirectoryError, FileNotFoundError):
        # A rotation that lands while the files are read (a key removed
        # after the listing) is no fault of the directory: read it again.
        if _listing(fd, path).signature != before.signature:
            return None
        raise
    finally:
        if source != fd:
            os.close(source)
    if _listing(fd, path).signature != before.signature:
        return None
    for key in keys:
        if key.backend != keys[0].backend:
            raise KeyDirectoryError(
                f"{os.path.join(path, f'key-{key.id}')}: a {key.backend} key where key-{keys[0].id} "
                f"is {keys[0].backend}; keys of two backends in one directory"
            )
    return Snapshot(tuple(key for key, _ in key_states(keys)), tuple(name for _, name in entries), before.signature)


def _read_once(path: str, allow_other_readers: bool) -> Snapshot | None:
    """The directory's keys, or None when it changed while being read. The
    directory is opened once, and checked, listed and read through that
    one descriptor: a directory swapped for another meanwhile is read
    whole, never half of each."""
    fd, _ = open_directory(path, path)
    try:
        return _read_keys(fd, path, allow_other_readers)
    finally:
        os.close(fd)


def _read_directory(path: str, allow_other_readers: bool) -> Snapshot | None:
    with directory_faults(path):
        for _ in range(3):
            snapshot = _read_once(path, allow_other_readers)
            if snapshot is not None:
                return snapshot
    return None  # kept changing: try again at the next check


def load_snapshot(path: str, allow_other_readers: bool) -> Snapshot:
    snapshot = _read_directory(path, allow_other_readers)
    if snapshot is None:
        raise KeyDirectoryError(f"{path}: kept changing while it was read; try again")
    return snapshot


def load_at(fd: int, path: str, allow_other_readers: bool) -> Snapshot:
    """The keys of the directory fd, opened and checked by open_directory,
    read through it (path as shown): what a rotation works in."""
    with directory_faults(path):
        for _ in range(3):
            snapshot = _read_keys(fd, path, allow_other_readers)
            if snapshot is not None:
                return snapshot
    raise KeyDirectoryError(f"{path}: kept changing while it was read; try again")


def absolute(path: PathArgument) -> str:
    """A key directory's path, made absolute against the working directory
    of now (a later chdir changes nothing), without resolving anything."""
    text = path_text(path)
    return text if os.path.isabs(text) else os.path.join(os.getcwd(), text)


def snapshot_pairs(snapshot: Snapshot) -> list[tuple[Tarnwell, Backend]]:
    return [(Tarnwell(BACKENDS[key.backend], key=key.key), BACKENDS[key.backend]) for key in snapshot.keys]


def _members(snapshot: Snapshot, previous: Members = ()) -> Members:
    """The ring's members of a snapshot's keys, each with its id and
    fingerprint; a key previous holds under the same id keeps its Member,
    and so the tokens counted against it."""
    kept = {(member.key_id, member.fingerprint): member for member in previous}
    members = []
    for key, pair in zip(snapshot.keys, snapshot_pairs(snapshot), strict=True):
        fingerprint = key.fingerprint()
        member = kept.get((key.id, fingerprint))
        if member is None:
            (member,) = members_of([pair])
            member.key_id, member.fingerprint = key.id, fingerprint
        members.append(member)
    return tuple(members)


def _warn_shared(path: str, members: Members) -> None:
    """One warning for each key that two or more ids hold: a key file copied
    under a new name instead of made by a rotation."""
    ids: dict[str | None, list[int]] = {}
    for member in members:
        if member.key_id is not None:
            ids.setdefault(member.fingerprint, []).append(member.key_id)
    for fingerprint, same in ids.items():
        if len(same) > 1:
            names = ", ".join(f"key-{key_id}" for key_id in sorted(same))
            log.warning("%s: %s hold one key (fingerprint %s); a rotation makes a new key", path, names, fingerprint)


def _warn_changes(path: str, before: Members, after: Members) -> None:
    """Warnings for a reload that takes a directory no rotation makes: ids
    that went back (a copy restored from before a rotation), an id that
    holds another key than it did, and one key under two ids."""
    old = {member.key_id: member.fingerprint for member in before if member.key_id is not None}
    new = {member.key_id: member.fingerprint for member in after if member.key_id is not None}
    if old and new and max(new) < max(old):
        log.warning(
            "%s: the highest key id went back from %d to %d (a copy from before a rotation?); "
            "tokens minted under the keys that left no longer open",
            path,
            max(old),
            max(new),
        )
    for key_id in sorted(old.keys() & new.keys()):
        if old[key_id] != new[key_id]:
            log.warning(
                "%s: key-%d now holds another key (fingerprint %s, was %s); tokens its old key minted no longer open",
                path,
                key_id,
                new[key_id],
                old[key_id],
            )
    _warn_shared(path, after)


class DirectoryKeys(KeySet):
    """A directory's key set, checked for changes every refresh seconds.

    What status() reads (the members, when they were taken, the fault) is
    published as one tuple, assigned whole: it never waits for a reload."""

    __slots__ = (
        "_path",
        "_shown",
        "_refresh",
        "_allow_other_readers",
        "_next_check",
        "_signature",
        "_reloading",
        "_fault",
        "_published",
    )

    def __init__(self, path: PathArgument, refresh: float | None, allow_other_readers: bool) -> None:
        self._path = absolute(path)
        self._shown = printable(self._path)  # as warnings name it
        self._refresh = refresh
        self._allow_other_readers = allow_other_readers
        snapshot = load_snapshot(self._path, allow_other_readers)
        super().__init__(_members(snapshot))
        _warn_shared(self._shown, self.members)
        self._signature: tuple[object, ...] | None = snapshot.signature
        self._fault: str | None = None
        self._published: tuple[Members, float, str | None] = (self.members, self.loaded_at, None)
        self._reloading = threading.Lock()
        self._next_check = 0.0 if refresh is None else time.monotonic() + refresh

    @property
    def path(self) -> str:
        return self._path

    def current(self) -> Members:
        if self._refresh is not None and time.monotonic() >= self._next_check:
            self._check()
        return self.members

    def reload(self) -> bool:
        with self._reloading:
            return self._reload()

    def roles(self, count: int) -> list[str]:
        # Ring order: primary, staged, then the secondaries.
        if count == 1:
            return ["primary"]
        return ["primary", "staged"] + ["secondary"] * (count - 2)

    def state(self) -> tuple[Members, float, str | None]:
        return self._published

    def _check(self) -> None:
        # One thread checks; the others go on with the current set.
        if not self._reloading.acquire(blocking=False):
            return
        try:
            self._next_check = time.monotonic() + (self._refresh or 0.0)
            self._reload()
        finally:
            self._reloading.release()

    def _reload(self) -> bool:
        try:
            # While a fault lasts the directory is read again at every
            # check: what was refused may have been put right without any
            # change a look sees (a parent's mode, a file that could not be
            # opened for want of descriptors).
            if self._fault is None and look(self._path) == self._signature:
                return False
            snapshot = _read_directory(self._path, self._allow_other_readers)
            if snapshot is None:
                return False  # caught changing each time: the next check reads it again
            members = _members(snapshot, self.members)
        except KeyDirectoryError as fault:
            self._report(str(fault))
            return False
        except OSError as error:
            self._report(f"{self._path}: {error.strerror or error}")
            return False
        except Exception as error:  # never out of a call that uses the ring, whatever it is
            self._report(f"{self._path}: does not load ({type(error).__name__})")
            return False
        before, self.members = self.members, members  # one assignment: a call sees the old set or the new
        self.loaded_at = time.time()
        self._signature = snapshot.signature
        faulted, self._fault = self._fault is not None, None
        self._published = (members, self.loaded_at, None)
        _warn_changes(self._shown, before, members)
        if faulted:
            log.warning("%s: loads again; the keys in use are the directory's", self._shown)
        return True

    def _report(self, fault: str) -> None:
        fault = printable(fault)  # whatever the file names hold, the warning and status() take it
        if fault != self._fault:
            self._fault = fault
            self._published = (self.members, self.loaded_at, fault)
            log.warning("%s (still using the %d keys loaded before)", fault, len(self.members))
