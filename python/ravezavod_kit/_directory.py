"""A key directory as a ring's key set: read whole or not at all, checked
for changes, reloaded without a pause.

Each key's state comes from the ids alone (see ravezavod_kit.keydir, which
makes and rotates directories): the highest id is staged, the next the
primary, the rest secondaries. The key set (DirectoryKeys) is a KeySet:
the ring reads it once per call and knows nothing of the directory behind
it. A reload that fails keeps the last good set and warns once on the
logger "ravezavod_kit.keys", naming the file and the fault, never a key.
"""

from __future__ import annotations

import logging
import os
import re
import threading
import time
from typing import NamedTuple

from ravezavod import Backend, Tarnwell

from ._backends import BACKENDS
from ._errors import KeyDirectoryError
from ._keyfiles import HiddenText, StoredKey, checked_directory, parse_key_file, read_key_bytes
from ._keyset import KeySet, Members, members_of

log = logging.getLogger("ravezavod_kit.keys")

KEY_NAME = re.compile(r"key-([0-9]{1,9})")
K8S_DATA = "..data"  # Kubernetes' atomically swapped link to the current files


def _read_file(path: str, where: str, allow_other_readers: bool) -> HiddenText:
    return read_key_bytes(path, where, allow_other_readers)


def _key_names(directory: str) -> list[tuple[int, str]]:
    found: dict[int, str] = {}
    for name in os.listdir(directory):
        match = KEY_NAME.fullmatch(name)
        if match is None:
            continue  # dot-entries (temporary files, ..data), and files that are not keys
        key_id = int(match.group(1))
        if key_id in found:
            raise KeyDirectoryError(f"{os.path.join(directory, name)}: the same id as {found[key_id]}")
        found[key_id] = name
    return sorted(found.items())


def _signature(path: str, names: tuple[str, ...]) -> tuple[object, ...]:
    """A cheap stand-in for the directory's content: a change to it (a file
    added, removed, renamed over, rewritten, chmodded, or ..data swapped)
    changes this. Files are stat-ed through their symlinks."""
    parts: list[object] = []
    directory = os.stat(path)
    parts.append((directory.st_ino, directory.st_mtime_ns, directory.st_ctime_ns))
    for name in names:
        try:
            s = os.stat(os.path.join(path, name))
        except OSError as error:
            parts.append(error.errno)
            continue
        parts.append((s.st_ino, s.st_dev, s.st_size, s.st_mtime_ns, s.st_ctime_ns, s.st_mode))
    return tuple(parts)


def _unchanged_since(path: str, names: tuple[str, ...], before: tuple[object, ...]) -> bool | None:
    """Whether the directory still shows the signature before; None when it
    cannot be told (the directory itself is gone)."""
    try:
        return _signature(path, names) == before
    except OSError:
        return None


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


def _read_once(path: str, allow_other_readers: bool) -> Snapshot | None:
    """The directory's keys, or None when it changed while being read."""
    checked_directory(path, path)
    data = os.path.join(path, K8S_DATA)
    managed = os.path.islink(data)
    # Under Kubernetes, every file is a link into the directory ..data names,
    # which is swapped in one rename: reading through ..data resolved once
    # reads one version, unless that version's directory is removed while it
    # is read (the kubelet does so right after a swap): then read again.
    source = path
    if managed:
        try:
            source = checked_directory(data, data, f"directory {K8S_DATA} names")
        except FileNotFoundError:
            if os.path.exists(data):
                return None  # swapped, and the old version removed, while it was followed
            raise KeyDirectoryError(f"{data}: names a directory that does not exist") from None
    names: tuple[str, ...] = ()
    before: tuple[object, ...] | None = None
    try:
        entries = _key_names(source)
        names = tuple(name for _, name in entries)
        before = _signature(path, names)
        if not managed and any(isinstance(part, int) for part in before) and _key_names(path) != entries:
            return None  # a key listed a moment ago is gone (a rotation's prune): read again
        if not names:
            raise KeyDirectoryError(f"{path}: no key files (key-1, key-2, ...)")
        keys: list[StoredKey] = []
        for key_id, name in entries:
            where = os.path.join(path, name)
            keys.append(
                parse_key_file(_read_file(os.path.join(source, name), where, allow_other_readers), where, key_id)
            )
    except (KeyDirectoryError, FileNotFoundError):
        # A rotation that lands while the files are read (a key removed
        # after the listing) is no fault of the directory: read it again.
        if managed and os.path.realpath(data) != source:
            return None
        if not managed and before is not None and _unchanged_since(path, names, before) is False:
            return None
        raise
    if not managed and _signature(path, names) != before:
        return None
    for key in keys:
        if key.backend != keys[0].backend:
            raise KeyDirectoryError(
                f"{os.path.join(path, f'key-{key.id}')}: a {key.backend} key where key-{keys[0].id} "
                f"is {keys[0].backend}; keys of two backends in one directory"
            )
    return Snapshot(tuple(key for key, _ in key_states(keys)), names, before)


def _read_directory(path: str, allow_other_readers: bool) -> Snapshot | None:
    try:
        for _ in range(3):
            snapshot = _read_once(path, allow_other_readers)
            if snapshot is not None:
                return snapshot
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: no such directory") from None
    except NotADirectoryError:
        raise KeyDirectoryError(f"{path}: not a directory") from None
    except PermissionError:
        raise KeyDirectoryError(f"{path}: permission denied") from None
    except OSError as error:
        raise KeyDirectoryError(f"{path}: {error.strerror or error}") from None
    return None  # kept changing: try again at the next check


def load_snapshot(path: str, allow_other_readers: bool) -> Snapshot:
    snapshot = _read_directory(path, allow_other_readers)
    if snapshot is None:
        raise KeyDirectoryError(f"{path}: kept changing while it was read; try again")
    return snapshot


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
    """A directory's key set, checked for changes every refresh seconds."""

    __slots__ = (
        "_path",
        "_refresh",
        "_allow_other_readers",
        "_next_check",
        "_names",
        "_signature",
        "_reloading",
        "_fault",
    )

    def __init__(self, path: str, refresh: float | None, allow_other_readers: bool) -> None:
        self._path = path
        self._refresh = refresh
        self._allow_other_readers = allow_other_readers
        snapshot = load_snapshot(self._path, allow_other_readers)
        super().__init__(_members(snapshot))
        _warn_shared(self._path, self.members)
        self._names = snapshot.names
        self._signature: tuple[object, ...] | None = snapshot.signature
        self._fault: str | None = None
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
        with self._reloading:  # not halfway through a reload
            return self.members, self.loaded_at, self._fault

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
        seen: tuple[tuple[str, ...], tuple[object, ...]] | None = None
        try:
            if _signature(self._path, self._names) == self._signature:
                return False
            # The directory as it stands before it is read: a fault is
            # remembered against this, so that any change made during or
            # after the reading gets the directory read again.
            names = tuple(name for _, name in _key_names(self._path))
            seen = (names, _signature(self._path, names))
            snapshot = _read_directory(self._path, self._allow_other_readers)
            if snapshot is None:
                return False  # caught changing: the next check reads it again
            members = _members(snapshot, self.members)
        except KeyDirectoryError as fault:
            self._report(str(fault), seen)
            return False
        except OSError as error:
            self._report(f"{self._path}: {error.strerror or error}", seen)
            return False
        except Exception as error:  # never out of a call that uses the ring, whatever it is
            # Perhaps no fault of the directory: read it again at the next check.
            self._report(f"{self._path}: does not load ({type(error).__name__})", None)
            return False
        before, self.members = self.members, members  # one assignment: a call sees the old set or the new
        self.loaded_at = time.time()
        self._names, self._signature = snapshot.names, snapshot.signature
        _warn_changes(self._path, before, members)
        if self._fault is not None:
            log.warning("%s: loads again; the keys in use are the directory's", self._path)
            self._fault = None
        return True

    def _report(self, fault: str, seen: tuple[tuple[str, ...], tuple[object, ...]] | None) -> None:
        if fault != self._fault:
            self._fault = fault
            log.warning("%s (still using the %d keys loaded before)", fault, len(self.members))
        # Not read again until the directory differs from what was read;
        # when that is not known, read again at the next check.
        if seen is None:
            self._signature = None
        else:
            self._names, self._signature = seen
