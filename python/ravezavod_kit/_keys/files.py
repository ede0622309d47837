"""Key files as the kit reads them: only what nobody but the process's own
user and root can change, without ever blocking, and never where a
traceback shows them; a key file's lines parsed into its key (StoredKey),
and a key's fingerprint.

The lowest floor of the keys: nothing here knows key sets, directories or
rings (keyset, directory and ring, beside it, build on it).

Who may change the keys: a key directory, each key file, the directory a
Kubernetes volume's ..data names, and every directory a lookup of those
paths goes through (each could have a name swapped for a link to keys of
someone else's) must be owned by the process's user or by root and
writable by nobody else. A directory on the way, though not a key
directory, may be writable by all when its sticky bit is set (/tmp):
others then cannot rename or remove what they do not own, though they may
add a link of their own there: so every link a lookup follows must be the
process's user's or root's too. On a read-only mount (a Kubernetes Secret
volume, Docker secrets) the mode bits are waived, never the owner: a
read-only bind mount shows what its source holds, and whoever owns the
source changes it there.

A lookup walks the path one name at a time through descriptors (walk):
each directory is checked through the descriptor it is then read through,
so what was checked is what is read, whatever is renamed meanwhile.

A key file is opened without following a link and without blocking (a
FIFO would wait for a writer for good), and refused unless the
descriptor is a regular file. Its bytes are held in a HiddenText, whose
repr shows none of them: a traceback that captures locals (pytest's
--showlocals, TracebackException(capture_locals=True)) shows no key.
"""

from __future__ import annotations

import errno
import hashlib
import os
import pwd
import re
import stat
from dataclasses import dataclass, field
from datetime import UTC, datetime

from ravezavod import Backend, Tarnwell

from .._backends import BACKENDS, DEFAULT_BACKEND
from .._errors import KeyDirectoryError

MAX_KEY = 2**128 - 1
MAX_FILE = 4096  # a key file is a few short lines
MAX_LINKS = 40  # as the kernel allows in one lookup
DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# What /proc/self/fd/N (and /dev/fd/N) names when N is no file of a
# directory: a shell's <(...) is a pipe.
NOT_A_PATH = re.compile(r"(pipe|socket|anon_inode):")

CHOWN_ADVICE = (
    "key files must belong to the user the app runs as (or to root); copy them with "
    "rsync --chown=USER:GROUP, or as root with cp without -a, then chown USER; or chown them"
)


class HiddenText:
    """The bytes of a key file, or of one being written: its repr shows
    none of them, so that no traceback or debugger listing quotes a key."""

    __slots__ = ("data",)

    def __init__(self, data: bytes) -> None:
        self.data = data

    def __repr__(self) -> str:
        return f"<{len(self.data)} bytes of a key file, not shown>"


def user_text(uid: int) -> str:
    try:
        return f"uid {uid} ({pwd.getpwuid(uid).pw_name})"
    except KeyError:
        return f"uid {uid}"


def printable(text: str) -> str:
    """text as any log handler or terminal takes it: bytes of a name that
    are not UTF-8 (held as lone surrogates) as \\xNN, control characters
    escaped, so that a file name can neither break a warning nor forge a
    line of the log."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate that no bytes gave
        raw = text.encode("utf-8", "backslashreplace")
    shown = raw.decode("utf-8", "backslashreplace")
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in shown)


# A path as the kit's functions take it.
PathArgument = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def path_text(path: PathArgument) -> str:
    """A path given as str, bytes or os.PathLike, as str; a path no file can
    have (empty, with a NUL, or with a lone surrogate that no bytes gave)
    is a KeyDirectoryError."""
    text = os.fsdecode(path)
    if not text:
        raise KeyDirectoryError("an empty path names no key directory or key file")
    if "\0" in text:
        raise KeyDirectoryError(f"{printable(text)}: a NUL character in the path; no file name holds one")
    try:
        os.fsencode(text)
    except UnicodeEncodeError:
        raise KeyDirectoryError(f"{printable(text)}: a character no file name of this system can hold") from None
    return text


def _facts(status: os.stat_result) -> str:
    return f"mode {stat.S_IMODE(status.st_mode):04o}, owner {user_text(status.st_uid)}"


def read_only(fd: int) -> bool:
    """Whether a descriptor's file is on a read-only mount."""
    try:
        flags = os.fstatvfs(fd).f_flag
    except OSError:
        return False
    return bool(flags & os.ST_RDONLY)


def check_changers(where: str, status: os.stat_result, kind: str, *, sticky_ok: bool, fd: int) -> None:
    """Refuses what a user other than this process's and root may change:
    owned by another user, or writable by the group or by all (with the
    sticky bit, a directory on the way is accepted: sticky_ok). On a
    read-only mount (asked of fd only when it matters) only the mode bits
    are waived."""
    me = os.geteuid()
    if status.st_uid not in (me, 0):
        mount = (
            " (a read-only mount shows what its source holds, and the source's owner changes it there)"
            if read_only(fd)
            else ""
        )
        raise KeyDirectoryError(
            f"{where}: this {kind} ({_facts(status)}) belongs to another user than the one this process "
            f"runs as ({user_text(me)}) or root, so that user may change the keys{mount}; {CHOWN_ADVICE}"
        )
    mode = status.st_mode
    if mode & 0o022 and not (sticky_ok and mode & stat.S_ISVTX) and not read_only(fd):
        sticky = " (the sticky bit does not stop others adding files)" if mode & stat.S_ISVTX else ""
        raise KeyDirectoryError(
            f"{where}: other users may change this {kind} ({_facts(status)}){sticky}; chmod go-w it"
        )


def check_readers(where: str, mode: int, allow_other_readers: bool) -> None:
    if mode & 0o004 and not allow_other_readers:
        raise KeyDirectoryError(
            f"{where}: every user of the machine may read this key file (mode {stat.S_IMODE(mode):04o}); "
            "chmod o-r it, or allow other readers where the mount gives no choice (a Kubernetes "
            "Secret volume's default mode 0644, Docker's 0444): allow_other_readers=True, "
            "--allow-other-readers, RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS = True"
        )


def _check_link(where: str, status: os.stat_result) -> None:
    me = os.geteuid()
    if status.st_uid not in (me, 0):
        raise KeyDirectoryError(
            f"{where}: a symbolic link of {user_text(status.st_uid)}, neither the user this process runs as "
            f"({user_text(me)}) nor root, so that user may point it at other keys (an old copy, or its own); "
            "give the path it should name, or have that user or root make the link"
        )


class _Step:
    """A directory a walk is in: its descriptor, its path as shown, and
    whether it was checked as a directory on the way."""

    __slots__ = ("fd", "where", "checked")

    def __init__(self, fd: int, where: str, checked: bool) -> None:
        self.fd, self.where, self.checked = fd, where, checked


def walk(path: str, start: tuple[int, str] | None = None) -> tuple[int, str | None, str]:
    """Follows path one name at a time through descriptors, from / (or from
    the directory start, a descriptor and its path, for a relative path):
    every directory looked into is checked as a directory on the way
    (check_changers, sticky accepted) through the descriptor it is then
    looked into with, and every link followed must be the process's user's
    or root's.

    Returns (descriptor, None, real path) when path names a directory, and
    (descriptor of the directory holding it, its name, real path) when it
    names anything else; the caller closes the descriptor. Raises OSError
    when the lookup fails, KeyDirectoryError for what others may change."""
    if start is not None and not path.startswith(os.sep):
        steps = [_Step(os.dup(start[0]), start[1], True)]
    else:
        absolute = path if path.startswith(os.sep) else os.path.join(os.getcwd(), path)
        path, steps = absolute, [_Step(os.open(os.sep, DIRECTORY_FLAGS), os.sep, False)]
    pending = path.split(os.sep)[::-1]
    links = 0
    try:
        while pending:
            name = pending.pop()
            if name in ("", "."):
                continue
            top = steps[-1]
            if name == "..":
                if len(steps) > 1:
                    os.close(steps.pop().fd)
                elif top.where != os.sep:  # above where a relative walk started
                    steps[-1] = _Step(os.open("..", DIRECTORY_FLAGS, dir_fd=top.fd), os.path.dirname(top.where), False)
                    os.close(top.fd)
                continue
            if not top.checked:
                status = os.fstat(top.fd)
                check_changers(top.where, status, "directory", sticky_ok=True, fd=top.fd)
                top.checked = True
            entry = os.path.join(top.where, name)
            status = os.stat(name, dir_fd=top.fd, follow_symlinks=False)
            if stat.S_ISLNK(status.st_mode):
                links += 1
                if links > MAX_LINKS:
                    raise KeyDirectoryError(f"{path}: too many symbolic links on the way")
                _check_link(entry, status)
                target = os.readlink(name, dir_fd=top.fd)
                if NOT_A_PATH.match(target):
                    raise KeyDirectoryError(
                        f"{entry}: a {target.partition(':')[0].replace('_', ' ')}, not a file (a shell's "
                        "<(...) gives a pipe); give the path of a key file"
                    )
                if target.startswith(os.sep):
                    while len(steps) > 1:
                        os.close(steps.pop().fd)
                    if steps[0].where != os.sep:  # a relative walk's start
                        os.close(steps[0].fd)
                        steps[0] = _Step(os.open(os.sep, DIRECTORY_FLAGS), os.sep, False)
                pending.extend(target.split(os.sep)[::-1])
                continue
            if stat.S_ISDIR(status.st_mode):
                steps.append(_Step(os.open(name, DIRECTORY_FLAGS, dir_fd=top.fd), entry, False))
                continue
            if any(rest not in ("", ".") for rest in pending):
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), entry)
            steps.pop()
            return top.fd, name, entry
        last = steps.pop()
        return last.fd, None, last.where
    finally:
        for step in steps:
            os.close(step.fd)


def resolve(path: str) -> str:
    """The real path of path, its links followed one by one, once every
    directory the lookup goes through and every link is checked (walk).
    Raises OSError when the lookup fails, KeyDirectoryError for what
    another user may change."""
    fd, _, real = walk(path)
    os.close(fd)
    return real


def open_directory(
    path: str, where: str, kind: str = "key directory", start: tuple[int, str] | None = None
) -> tuple[int, str]:
    """A descriptor of the key directory path names (or of the one ..data
    names, from start), checked through that descriptor: no other user
    may change it, nor any directory or link on the way; and its real
    path. The caller closes the descriptor."""
    fd, name, real = walk(path, start)
    try:
        if name is not None:
            raise KeyDirectoryError(f"{where}: not a directory")
        check_changers(where, os.fstat(fd), kind, sticky_ok=False, fd=fd)
    except BaseException:
        os.close(fd)
        raise
    return fd, real


def _cannot_open(where: str, error: OSError) -> str:
    if error.errno == getattr(os, "ELOOP", -1):
        return f"{where}: a symbolic link; key files of a key directory are regular files (Kubernetes' ..data aside)"
    if isinstance(error, PermissionError):
        return (
            f"{where}: cannot be opened ({error.strerror}): the user this process runs as "
            f"({user_text(os.geteuid())}) may not read it; {CHOWN_ADVICE}"
        )
    return f"{where}: cannot be opened ({error.strerror})"


def _kind(mode: int) -> str:
    for test, name in (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return name
    return "not a regular file"


def read_key_bytes(path: str, where: str, allow_other_readers: bool, dir_fd: int | None = None) -> HiddenText:
    """A key file's bytes: path (in the directory dir_fd, if given) is opened
    without following a final link and without blocking, and must be a
    regular file that no other user may change (on a read-only mount, the
    process's user's or root's whatever its mode) and, unless allowed, not
    readable by every user."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(path, flags, dir_fd=dir_fd)
    except OSError as error:
        raise KeyDirectoryError(_cannot_open(where, error)) from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise KeyDirectoryError(f"{where}: {_kind(status.st_mode)}, not a key file (a regular file)")
        check_changers(where, status, "key file", sticky_ok=False, fd=fd)
        check_readers(where, status.st_mode, allow_other_readers)
        text = HiddenText(b"")
        while len(text.data) <= MAX_FILE:
            more = HiddenText(os.read(fd, MAX_FILE + 1 - len(text.data)))
            if not more.data:
                break
            text = HiddenText(text.data + more.data)
    except OSError as error:
        raise KeyDirectoryError(f"{where}: cannot be read ({error.strerror})") from None
    finally:
        os.close(fd)
    if len(text.data) > MAX_FILE:
        raise KeyDirectoryError(f"{where}: over {MAX_FILE} bytes, too long for a key file")
    return text


# ---- one key file's text


def fingerprint(backend: str, key: int) -> str:
    """The 12 hex digits that tell a key apart from others and reveal
    nothing of it, as `ravezavod keys list`, KeyStatus and the metrics show
    it: BLAKE2b with a digest of 6 bytes, no key, the personalisation
    b"ravezavod-keyfp" (padded with zeros to 16 bytes) and no salt, over the
    backend's name in ASCII, one zero byte and the key's 16 bytes, most
    significant first. Operators compare it across machines: it never
    changes (tests/vectors/kit-formats.json pins it)."""
    digest = hashlib.blake2b(
        backend.encode("ascii") + b"\0" + key.to_bytes(16, "big"),
        digest_size=6,
        person=b"ravezavod-keyfp",
    )
    return digest.hexdigest()


@dataclass(frozen=True)
class StoredKey:
    """A key as a key file holds it; id is its number in a key directory
    (0 for a single key file). The key is left out of the repr."""

    id: int
    backend: str
    created: datetime
    key: int = field(repr=False)

    def fingerprint(self) -> str:
        return fingerprint(self.backend, self.key)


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


def _fields(text: HiddenText, key_id: int, single: str | None) -> StoredKey | str:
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
        return NEITHER if key is None else StoredKey(key_id, single, SINGLE_CREATED, key)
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
    return StoredKey(key_id, values["backend"], created, key)


def _parse(text: HiddenText, where: str, key_id: int = 0, single: str | None = None) -> StoredKey:
    """The key of a key file's bytes. Nothing the parsing raises leaves it:
    a file that makes it fail is refused as a bad file, and no frame of the
    KeyDirectoryError raised here holds the file's text outside text (a
    HiddenText) or its key outside a StoredKey, whose repr leaves it out."""
    try:
        found = _fields(text, key_id, single)
    except Exception as error:  # whatever else an odd file makes it raise: the file's fault
        found = f"cannot be read as a key file ({type(error).__name__})"
    if isinstance(found, str):
        raise KeyDirectoryError(f"{where}: {found}")
    return found


def parse_key_file(text: HiddenText, where: str, key_id: int = 0) -> StoredKey:
    """The key a key file's bytes hold. Faults name the line, never its value."""
    return _parse(text, where, key_id)


def read_key_file(
    path: PathArgument, *, backend: str | None = None, allow_other_readers: bool = False
) -> tuple[Tarnwell, Backend]:
    """The key of a single key file, for platforms that hand each secret over
    as a file of its own (Docker secrets, *_FILE variables): a key file's
    lines, with its backend, or just a key in decimal (as `ravezavod keygen`
    prints it), whose backend is then backend (default xchacha20-poly1305).

    The file may be reached through links (a Kubernetes volume's); it and
    every directory on the way must be changeable by this process's user
    and root alone (or be on a read-only mount)."""
    where = path_text(path)
    if backend is not None and backend not in BACKENDS:
        raise ValueError(f"backend must be {' or '.join(BACKENDS)}, not {backend!r}")
    try:
        fd, name, _ = walk(where)
    except OSError as error:
        raise KeyDirectoryError(f"{where}: cannot be opened ({error.strerror})") from None
    try:
        if name is None:
            raise KeyDirectoryError(f"{where}: a directory, not a key file (a regular file)")
        text = read_key_bytes(name, where, allow_other_readers, dir_fd=fd)
    finally:
        os.close(fd)
    found = _parse(text, where, single=backend or DEFAULT_BACKEND)
    return Tarnwell(BACKENDS[found.backend], key=found.key), BACKENDS[found.backend]
