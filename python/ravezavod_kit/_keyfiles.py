"""Key files as the kit reads them: only what nobody but the process's own
user and root can change, without ever blocking, and never where a
traceback shows them.

Who may change the keys: a key directory, each key file, the directory a
Kubernetes volume's ..data names, and every directory a lookup of those
paths goes through (each could have a name swapped for a link to keys of
someone else's) must be owned by the process's user or by root and
writable by nobody else. A directory on the way, though not a key
directory, may be writable by all when its sticky bit is set (/tmp):
others then cannot rename or remove what they do not own. Anything on a
read-only mount (a Kubernetes Secret volume, Docker secrets) is accepted
whatever its owner and mode bits: nobody can change it there.

A key file is opened without following a link and without blocking (a
FIFO would wait for a writer for good), and refused unless the
descriptor is a regular file. Its bytes are held in a HiddenText, whose
repr shows none of them: a traceback that captures locals (pytest's
--showlocals, TracebackException(capture_locals=True)) shows no key.
"""

from __future__ import annotations

import os
import pwd
import stat

MAX_FILE = 4096  # a key file is a few short lines
MAX_LINKS = 40  # as the kernel allows in one lookup

CHOWN_ADVICE = (
    "key files must belong to the user the app runs as (or to root); copy them with "
    "rsync --chown=USER:GROUP, or as root with cp without -a, then chown USER; or chown them"
)


class KeyDirectoryError(ValueError):
    """A key directory or key file that does not load, or a rotation refused.

    The message names the file and the fault, never a key."""

    __module__ = "ravezavod_kit.keydir"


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


def _facts(status: os.stat_result) -> str:
    return f"mode {stat.S_IMODE(status.st_mode):04o}, owner {user_text(status.st_uid)}"


def read_only(where: str | int) -> bool:
    """Whether a path or a descriptor is on a read-only mount."""
    try:
        flags = os.fstatvfs(where).f_flag if isinstance(where, int) else os.statvfs(where).f_flag
    except OSError:
        return False
    return bool(flags & os.ST_RDONLY)


def check_changers(where: str, status: os.stat_result, kind: str, *, sticky_ok: bool, on_read_only: bool) -> None:
    """Refuses what a user other than this process's and root may change:
    owned by another user, or writable by the group or by all (with the
    sticky bit, a directory on the way is accepted: sticky_ok)."""
    if on_read_only:
        return
    me = os.geteuid()
    if status.st_uid not in (me, 0):
        raise KeyDirectoryError(
            f"{where}: this {kind} ({_facts(status)}) belongs to another user than the one this process "
            f"runs as ({user_text(me)}) or root, so that user may change the keys; {CHOWN_ADVICE}"
        )
    mode = status.st_mode
    if mode & 0o022 and not (sticky_ok and mode & stat.S_ISVTX):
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


def _check_on_the_way(directory: str) -> None:
    status = os.lstat(directory)
    check_changers(directory, status, "directory", sticky_ok=True, on_read_only=read_only(directory))


def resolve(path: str) -> str:
    """The real path of path, its links followed one by one, once every
    directory the lookup goes through is checked: none may be changed by
    another user (check_changers, sticky accepted). Raises OSError when the
    lookup fails, KeyDirectoryError for a directory others may change."""
    absolute = path if os.path.isabs(path) else os.path.join(os.getcwd(), path)
    pending = absolute.split(os.sep)[::-1]
    current = os.sep
    checked: set[str] = set()
    links = 0
    while pending:
        name = pending.pop()
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)
            continue
        if current not in checked:
            _check_on_the_way(current)
            checked.add(current)
        entry = os.path.join(current, name)
        if not stat.S_ISLNK(os.lstat(entry).st_mode):
            current = entry
            continue
        links += 1
        if links > MAX_LINKS:
            raise KeyDirectoryError(f"{path}: too many symbolic links on the way")
        target = os.readlink(entry)
        if target.startswith(os.sep):
            current = os.sep
        pending.extend(target.split(os.sep)[::-1])
    return current


def checked_directory(path: str, where: str, kind: str = "key directory") -> str:
    """The real path of a key directory (or of the one ..data names) that
    no other user may change, nor any directory on the way to it."""
    real = resolve(path)
    status = os.lstat(real)
    if not stat.S_ISDIR(status.st_mode):
        raise KeyDirectoryError(f"{where}: not a directory")
    check_changers(where, status, kind, sticky_ok=False, on_read_only=read_only(real))
    return real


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


def read_key_bytes(path: str, where: str, allow_other_readers: bool) -> HiddenText:
    """A key file's bytes: path is opened without following a final link
    and without blocking, and must be a regular file that no other user may
    change (on a read-only mount, whatever its owner and mode) and, unless
    allowed, not readable by every user."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(path, flags)
    except OSError as error:
        raise KeyDirectoryError(_cannot_open(where, error)) from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise KeyDirectoryError(f"{where}: {_kind(status.st_mode)}, not a key file (a regular file)")
        check_changers(where, status, "key file", sticky_ok=False, on_read_only=read_only(fd))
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
