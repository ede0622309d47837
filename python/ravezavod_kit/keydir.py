"""Key directories: one key per file, staged rotation, live reload.

A key directory holds the keys of one backend, one key per file named
key-ID (ID a whole number). A key file is a few `name = value` lines:

    # a ravezavod key: keep this file secret
    backend = xchacha20-poly1305
    created = 2026-12-13T10:00:00Z
    key = 231844938467230598713092855460341223127

(blank lines are ignored and # starts a comment, on a line of its own or
after a value; the key is decimal, as `ravezavod keygen` prints it, or
hexadecimal with 0x.) Each key's state comes
from the ids alone, never from the files, so that a rotation changes the
directory by adding one file and removing old ones:
- the highest id is the staged key: it opens, never mints, and is the next
  primary;
- the next highest is the primary key: it mints;
- the rest are secondary keys (former primaries): they open.
A directory of a single key holds just a primary. Entries whose names start
with a dot (temporary files of a rotation or of rsync, Kubernetes' ..data)
and names other than key-ID are not keys.

Keyring.from_directory(path, refresh=30.0) loads a directory into a ring
(primary, staged, then secondaries newest first) and checks it for changes
every refresh seconds. A check costs one stat of the directory and one of
each key file; only a change reads the files again. A directory that does
not load (a bad file, one caught half-written, mixed backends, a key file
other users may read or change, anything but a regular file, any error at
all) never replaces the last good key set: one warning on the logger
"ravezavod_kit.keys" names the file and the fault, never a key, and is not
repeated while the fault stays the same.

Only the process's user and root may change the keys: a directory, key
file or directory on the way to them that another user owns or may write
is refused, unless it is on a read-only mount (see _keyfiles).

Errors, warnings, listings and reprs never hold a key: a key file's values
are never quoted, and list() gives a fingerprint, the first 48 bits of
BLAKE2b keyed by nothing but personalised for this use over the backend's
name and the key's 16 bytes, which tells keys apart and reveals nothing of
them.

A reload takes any directory that loads, and warns (one line each, naming
the directory) of what no rotation does: ids that went back (a copy
restored from before a rotation), an id that now holds another key, one
key under two ids (warned at the first load too). The ring's status()
gives each key's id, fingerprint and role, and a key keeps its counts of
tokens minted and opened across reloads for as long as it stays.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import logging
import math
import os
import re
import secrets
import stat
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import NamedTuple

from ravezavod import Backend, Tarnwell

from ._backends import BACKENDS, DEFAULT_BACKEND
from ._keyfiles import (
    HiddenText,
    KeyDirectoryError,
    checked_directory,
    read_key_bytes,
    resolve,
    user_text,
)
from ._keyring import Keyring, KeySet, Members, members_of, use_keys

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

log = logging.getLogger("ravezavod_kit.keys")

# Non-staged keys a rotation keeps: the new primary and two former ones. A
# token minted under a key opens while the key is in the directory, which
# is KEEP - 1 rotations after the key stopped minting: with the default, a
# token may live up to twice the time between rotations.
DEFAULT_KEEP = 3

KEY_NAME = re.compile(r"key-([0-9]{1,9})")
STATES = ("primary", "staged", "secondary")
MAX_KEY = 2**128 - 1
K8S_DATA = "..data"  # Kubernetes' atomically swapped link to the current files
LOCK_NAME = ".lock"
TEMP_PREFIX = ".tmp-key-"


@dataclass(frozen=True)
class KeyInfo:
    """What list_directory tells of a key: never the key itself."""

    id: int
    state: str  # primary, staged or secondary
    created: datetime  # UTC
    backend: str
    fingerprint: str  # 12 hex digits that tell keys apart and reveal nothing of them


@dataclass(frozen=True)
class _Key:
    id: int
    backend: str
    created: datetime
    key: int = field(repr=False)

    def fingerprint(self) -> str:
        digest = hashlib.blake2b(
            self.backend.encode("ascii") + b"\0" + self.key.to_bytes(16, "big"),
            digest_size=6,
            person=b"ravezavod-keyfp",
        )
        return digest.hexdigest()


def _utc_text(moment: datetime) -> str:
    return moment.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def key_text(backend: str, created: datetime, key: int) -> str:
    """A key file's text."""
    return (
        f"# a ravezavod key: keep this file secret\nbackend = {backend}\ncreated = {_utc_text(created)}\nkey = {key}\n"
    )


def _parse_key(text: str) -> int | None:
    try:
        value = int(text, 16) if text[:2].lower() == "0x" else int(text, 10)
    except ValueError:
        return None
    return value if 0 <= value <= MAX_KEY and text.isascii() and "_" not in text else None


def _parse_created(text: str) -> datetime | None:
    try:
        moment = datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith(("Z", "z")) else text)
        if moment.tzinfo is None or moment.utcoffset() is None:
            return None  # a time without its offset is not a UTC time
        return moment.astimezone(UTC)
    except (ValueError, OverflowError):
        return None  # not a time, or one with no UTC time (0001-01-01T00:00:00+01:00)


NOT_A_LINE = "is not one of 'backend = ...', 'created = ...' or 'key = ...'"
NOT_A_KEY = "key must be a whole number from 0 to 2**128 - 1, in decimal or in hexadecimal with 0x"
NEITHER = "holds neither a key file's lines nor a key (a whole number from 0 to 2**128 - 1 in decimal)"
SINGLE_CREATED = datetime.fromtimestamp(0, UTC)  # of a file that holds just a key


def _fields(text: HiddenText, key_id: int, single: str | None) -> _Key | str:
    """The key of a key file's bytes, or the fault, which never quotes a
    value. single: the backend of a file that holds just a key, where one
    may (read_key_file)."""
    try:
        lines = text.data.decode("utf-8").splitlines()
    except UnicodeDecodeError:
        return "not UTF-8 text"
    numbered = [(number, line.partition("#")[0].strip()) for number, line in enumerate(lines, 1)]
    numbered = [(number, line) for number, line in numbered if line]
    if single is not None and len(numbered) == 1 and "=" not in numbered[0][1]:
        key = _parse_key(numbered[0][1])
        return NEITHER if key is None else _Key(key_id, single, SINGLE_CREATED, key)
    values: dict[str, str] = {}
    for number, line in numbered:
        name, equals, value = line.partition("=")
        name = name.strip()
        if not equals or name not in ("backend", "created", "key"):
            # The line's text is never quoted: it may be a key put there by hand.
            return f"line {number} {NOT_A_LINE}" if single is None or values or number > 1 else NEITHER
        if name in values:
            return f"line {number} gives {name} a second time"
        values[name] = value.strip()
    for name in ("backend", "created", "key"):
        if name not in values:
            return f"no '{name} = ...' line (the file may be half-written)"
    if values["backend"] not in BACKENDS:
        return f"backend must be {' or '.join(BACKENDS)}"
    created = _parse_created(values["created"])
    if created is None:
        return "created must be a UTC time in ISO 8601 (2026-12-13T10:00:00Z)"
    key = _parse_key(values["key"])
    if key is None:
        return NOT_A_KEY
    return _Key(key_id, values["backend"], created, key)


def _parse(text: HiddenText, where: str, key_id: int = 0, single: str | None = None) -> _Key:
    """The key of a key file's bytes. Nothing the parsing raises leaves it:
    a file that makes it fail is refused as a bad file, and no frame of the
    KeyDirectoryError raised here holds the file's text outside text (a
    HiddenText) or its key outside a _Key, whose repr leaves it out."""
    try:
        found = _fields(text, key_id, single)
    except Exception as error:  # whatever else an odd file makes it raise: the file's fault
        found = f"cannot be read as a key file ({type(error).__name__})"
    if isinstance(found, str):
        raise KeyDirectoryError(f"{where}: {found}")
    return found


def parse_key_file(text: HiddenText, where: str, key_id: int = 0) -> _Key:
    """The key a key file's bytes hold. Faults name the line, never its value."""
    return _parse(text, where, key_id)


def _read_file(path: str, where: str, allow_other_readers: bool) -> HiddenText:
    return read_key_bytes(path, where, allow_other_readers)


def read_key_file(
    path: str | os.PathLike[str], *, backend: str | None = None, allow_other_readers: bool = False
) -> tuple[Tarnwell, Backend]:
    """The key of a single key file, for platforms that hand each secret over
    as a file of its own (Docker secrets, *_FILE variables): a key file's
    lines, with its backend, or just a key in decimal (as `ravezavod keygen`
    prints it), whose backend is then backend (default xchacha20-poly1305).

    The file may be reached through links (a Kubernetes volume's); it and
    every directory on the way must be changeable by this process's user
    and root alone (or be on a read-only mount)."""
    where = os.fspath(path)
    if backend is not None and backend not in BACKENDS:
        raise ValueError(f"backend must be {' or '.join(BACKENDS)}, not {backend!r}")
    try:
        real = resolve(where)
    except OSError as error:
        raise KeyDirectoryError(f"{where}: cannot be opened ({error.strerror})") from None
    found = _parse(_read_file(real, where, allow_other_readers), where, single=backend or DEFAULT_BACKEND)
    return Tarnwell(BACKENDS[found.backend], key=found.key), BACKENDS[found.backend]


# ---- reading a directory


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


class _Snapshot(NamedTuple):
    keys: tuple[_Key, ...]  # ring order: primary, staged, secondaries newest first
    names: tuple[str, ...]
    signature: tuple[object, ...]


def _states(keys: list[_Key]) -> list[tuple[_Key, str]]:
    """Each key with its state, in ring order; keys ascending by id."""
    newest_first = keys[::-1]
    if len(newest_first) == 1:
        return [(newest_first[0], "primary")]
    staged, primary, *secondaries = newest_first
    return [(primary, "primary"), (staged, "staged"), *((key, "secondary") for key in secondaries)]


def _read_once(path: str, allow_other_readers: bool) -> _Snapshot | None:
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
        keys: list[_Key] = []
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
    return _Snapshot(tuple(key for key, _ in _states(keys)), names, before)


def _read_directory(path: str, allow_other_readers: bool) -> _Snapshot | None:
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


def _load(path: str, allow_other_readers: bool) -> _Snapshot:
    snapshot = _read_directory(path, allow_other_readers)
    if snapshot is None:
        raise KeyDirectoryError(f"{path}: kept changing while it was read; try again")
    return snapshot


def _pairs(snapshot: _Snapshot) -> list[tuple[Tarnwell, Backend]]:
    return [(Tarnwell(BACKENDS[key.backend], key=key.key), BACKENDS[key.backend]) for key in snapshot.keys]


def _members(snapshot: _Snapshot, previous: Members = ()) -> Members:
    """The ring's members of a snapshot's keys, each with its id and
    fingerprint; a key previous holds under the same id keeps its Member,
    and so the tokens counted against it."""
    kept = {(member.key_id, member.fingerprint): member for member in previous}
    members = []
    for key, pair in zip(snapshot.keys, _pairs(snapshot), strict=True):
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


def list_directory(path: str | os.PathLike[str], *, allow_other_readers: bool = False) -> list[KeyInfo]:
    """The keys of a directory by id, with state, creation time, backend and
    fingerprint. Raises KeyDirectoryError when the directory does not load."""
    snapshot = _load(os.fspath(path), allow_other_readers)
    states = {key.id: state for key, state in _states(sorted(snapshot.keys, key=lambda k: k.id))}
    return [
        KeyInfo(key.id, states[key.id], key.created, key.backend, key.fingerprint())
        for key in sorted(snapshot.keys, key=lambda k: k.id)
    ]


def load_directory(path: str | os.PathLike[str], *, allow_other_readers: bool = False) -> tuple[Keyring, list[KeyInfo]]:
    """A fixed ring of a directory's keys and what list_directory tells of
    each, both in ring order (primary, staged, secondaries newest first),
    from one reading of the directory."""
    snapshot = _load(os.fspath(path), allow_other_readers)
    ring = Keyring(_pairs(snapshot))
    states = dict((key.id, state) for key, state in _states(sorted(snapshot.keys, key=lambda k: k.id)))
    return ring, [KeyInfo(key.id, states[key.id], key.created, key.backend, key.fingerprint()) for key in snapshot.keys]


class DirectoryKeyring(Keyring):
    """A Keyring that follows a key directory (Keyring.from_directory)."""

    __slots__ = ("_directory",)

    def __init__(
        self, path: str | os.PathLike[str], *, refresh: float | None = 30.0, allow_other_readers: bool = False
    ) -> None:
        if refresh is not None and (
            isinstance(refresh, bool)
            or not isinstance(refresh, (int, float))
            or not math.isfinite(refresh)
            or refresh < 0
        ):
            raise ValueError(f"refresh must be a number of seconds, at least 0, or None; not {refresh!r}")
        self._directory = _DirectoryKeys(os.fspath(path), refresh, allow_other_readers)
        use_keys(self, self._directory)

    def __repr__(self) -> str:
        # Never a reload, and safe on a ring whose directory did not load
        # (a traceback that captures locals shows the ring being built).
        keys = getattr(self, "_directory", None)
        if keys is None:
            return "<Keyring from a key directory, not loaded>"
        return f"<Keyring of {len(keys.members)} Tarnwell objects from the directory {keys._path!r}>"

    def reload(self) -> bool:
        """Checks the directory now; True when it holds a new key set that
        was taken (a directory that does not load is reported and leaves the
        ring as it was)."""
        return self._directory.reload()


class _DirectoryKeys(KeySet):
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
        snapshot = _load(self._path, allow_other_readers)
        super().__init__(_members(snapshot))
        _warn_shared(self._path, self.members)
        self._names = snapshot.names
        self._signature: tuple[object, ...] | None = snapshot.signature
        self._fault: str | None = None
        self._reloading = threading.Lock()
        self._next_check = 0.0 if refresh is None else time.monotonic() + refresh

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


# ---- making and rotating directories


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _new_key_file(path: str, key_id: int, backend: str) -> None:
    """Writes key-ID in full or not at all: a temporary file (a dot-entry,
    never read as a key), written and synced, then linked under its name,
    which fails if another rotation took the id."""
    temp = os.path.join(path, f"{TEMP_PREFIX}{key_id}-{secrets.token_hex(4)}")
    text = HiddenText(key_text(backend, datetime.now(UTC), secrets.randbits(128)).encode("ascii"))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(temp, flags, 0o600)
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
            os.link(temp, os.path.join(path, f"key-{key_id}"))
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
            os.unlink(temp)


@contextlib.contextmanager
def _locked(path: str) -> Iterator[None]:
    """Holds the directory's lock file: rotations in one directory take turns.
    The lock is a regular file, never a link followed nor a FIFO waited on."""
    lock = os.path.join(path, LOCK_NAME)
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(lock, flags, 0o600)
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: no such directory") from None
    except PermissionError:
        raise KeyDirectoryError(f"{path}: permission denied (a rotation writes into the directory)") from None
    except OSError as error:
        raise KeyDirectoryError(f"{lock}: cannot be opened ({error.strerror}); the lock is a regular file") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise KeyDirectoryError(f"{lock}: not a regular file; the lock is one")
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


@contextlib.contextmanager
def _directory_faults(path: str) -> Iterator[None]:
    """The operating system's errors about a key directory as KeyDirectoryError."""
    try:
        yield
    except FileNotFoundError:
        raise KeyDirectoryError(f"{path}: no such directory") from None
    except NotADirectoryError:
        raise KeyDirectoryError(f"{path}: not a directory") from None
    except OSError as error:
        raise KeyDirectoryError(f"{path}: {error.strerror or error}") from None


def init_directory(path: str | os.PathLike[str], *, backend: str = DEFAULT_BACKEND) -> list[KeyInfo]:
    """Makes a key directory (mode 0700) with a primary key (key-1) and a
    staged one (key-2). An existing directory must be empty and this
    process's user's. On any failure, what it made is removed again."""
    path = os.fspath(path)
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
            status = os.stat(path)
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
        checked_directory(path, path)
        if not os.path.lexists(os.path.join(path, LOCK_NAME)):
            made.append(os.path.join(path, LOCK_NAME))
        with _locked(path):
            for key_id in (1, 2):
                _new_key_file(path, key_id, backend)
                made.append(os.path.join(path, f"key-{key_id}"))
            _fsync_directory(path)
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
    return list_directory(path)


def _check_staged_age(path: str, snapshot: _Snapshot, min_age: float) -> None:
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
    path: str | os.PathLike[str],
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
    path = os.fspath(path)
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
    with _directory_faults(path):
        checked_directory(path, path)  # before the lock file is made in it
    with _locked(path):
        # Left by a rotation that crashed: never a key, and nobody else
        # writes one while the lock is held.
        for name in os.listdir(path):
            if name.startswith(TEMP_PREFIX):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(path, name))
        snapshot = _load(path, allow_other_readers)
        if min_age is not None:
            _check_staged_age(path, snapshot, min_age)
        ids = sorted(key.id for key in snapshot.keys)
        backend = snapshot.keys[0].backend
        _new_key_file(path, ids[-1] + 1, backend)
        _fsync_directory(path)
        # Not staged any more: all of the old keys; keep the newest.
        for key_id in ids[: max(len(ids) - keep, 0)]:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(path, f"key-{key_id}"))
        _fsync_directory(path)
    return list_directory(path, allow_other_readers=allow_other_readers)
