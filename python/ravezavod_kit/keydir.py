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
every refresh seconds. A check costs an open and a listing of the
directory and a stat of each key file; only a change reads the files
again. A directory that does not load (a bad file, one caught
half-written, mixed backends, a key file other users may read or change,
anything but a regular file, any error at all) never replaces the last
good key set: one warning on the logger "ravezavod_kit.keys" names the
file and the fault, never a key, and is not repeated while the fault
stays the same; the directory is read again at every check until it
loads.

Key ids are whole numbers from 0 to 2**63 - 1 (MAX_ID), for the loader
and for a rotation alike.

Only the process's user and root may change the keys: a directory, key
file, link or directory on the way to them that another user owns, or a
directory or file another user may write, is refused; a read-only mount
waives the mode bits, never the owner (see "Who may change the keys" in
docs/keys.md). A rotation's lock file is 0600, refused when others may
open it, and waited for LOCK_WAIT seconds at most.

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

This module makes, lists and rotates directories, and builds on the ring;
the ring reads and reloads a directory without it.
"""

from ._errors import KeyDirectoryError
from ._keys.directory import MAX_ID as MAX_ID
from ._keys.files import key_text as key_text
from ._keys.files import read_key_file
from ._keys.ring import DirectoryKeyring as DirectoryKeyring  # built by Keyring.from_directory
from ._keys.ring import Keyring as Keyring
from ._keys.rotation import DEFAULT_KEEP as _DEFAULT_KEEP
from ._keys.rotation import LOCK_NAME as LOCK_NAME
from ._keys.rotation import LOCK_POLL as LOCK_POLL
from ._keys.rotation import LOCK_WAIT as LOCK_WAIT
from ._keys.rotation import STATES as STATES
from ._keys.rotation import TEMP_PREFIX as TEMP_PREFIX
from ._keys.rotation import KeyInfo, init_directory, list_directory, load_directory, rotate_directory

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
DEFAULT_KEEP = _DEFAULT_KEEP
