"""The command line's key directories and key files: `ravezavod keys` and
the --key-dir and --key-file options of encrypt, decrypt, rotate, inspect.

A key directory or key file that does not load is a configuration error:
exit status 2, the file and the fault on standard error, never a key.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence
from typing import Any

from ravezavod import Tarnwell

from .._backends import BACKENDS, DEFAULT_BACKEND, backend_name
from .ring import Keyring
from .rotation import (
    DEFAULT_KEEP,
    KeyDirectoryError,
    KeyInfo,
    init_directory,
    list_directory,
    load_directory,
    read_key_file,
    rotate_directory,
)

ALLOW_HELP = (
    "accept key files every user of the machine may read (a Kubernetes Secret volume's "
    "default mode 0644, Docker's 0444); refused otherwise"
)


class Once(argparse.Action):
    """An option that may be given once: a second one is a usage error,
    rather than the last one silently taking the place of the first."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        if getattr(namespace, self.dest, None) is not None:
            raise argparse.ArgumentError(self, "given twice; this command takes one")
        setattr(namespace, self.dest, values)


def add_key_sources(group: Any, many: bool) -> None:
    """--key-dir and --key-file, in the group that holds --key-env."""
    group.add_argument(
        "--key-dir",
        metavar="DIR",
        action=Once,
        help="a key directory (ravezavod keys init): the primary key first, every key tried",
    )
    if many:
        group.add_argument(
            "--key-file", metavar="PATH", action="append", help="a file holding one key; repeat for a keyring, in order"
        )
    else:
        group.add_argument("--key-file", metavar="PATH", action=Once, help="a file holding the key")


def add_allow_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--allow-other-readers", action="store_true", help=ALLOW_HELP)


def _paths(args: argparse.Namespace) -> list[str]:
    files = args.key_file
    return [files] if isinstance(files, str) else list(files)


def file_ring(args: argparse.Namespace, backend: str | None) -> tuple[Keyring, list[KeyInfo] | None] | None:
    """The ring of --key-dir or --key-file (with a directory's keys in ring
    order), or None when the keys come from --key-env. backend: the one the
    command was told, or the token names."""
    allow = bool(getattr(args, "allow_other_readers", False))
    if getattr(args, "key_dir", None):
        ring, keys = load_directory(args.key_dir, allow_other_readers=allow)
        told = getattr(args, "backend", None)
        if told is not None and told != keys[0].backend:
            raise KeyDirectoryError(f"--backend {told}: the directory {args.key_dir} holds {keys[0].backend} keys")
        return ring, keys
    if getattr(args, "key_file", None):
        return files_ring(args, backend), None
    return None


def files_ring(args: argparse.Namespace, backend: str | None) -> Keyring:
    """The ring of --key-file; backend: that of a file holding just a key. A
    file that names its backend must name the one --backend gives, if any,
    as a key directory must."""
    told = getattr(args, "backend", None)
    pairs = []
    for path in _paths(args):
        tarnwell, held = read_key_file(path, backend=backend, allow_other_readers=bool(args.allow_other_readers))
        if told is not None and held != BACKENDS[told]:
            raise KeyDirectoryError(f"--backend {told}: the key file {path} holds a {backend_name(held)} key")
        pairs.append((tarnwell, held))
    return Keyring(pairs)


def minting_key(args: argparse.Namespace) -> Tarnwell | None:
    """The key encrypt mints with when it comes from --key-dir or --key-file."""
    found = file_ring(args, args.backend)
    return None if found is None else found[0].primary


def _lines(keys: list[KeyInfo]) -> bytes:
    return "".join(
        f"{info.id:<4} {info.state:<9} {info.created.strftime('%Y-%m-%dT%H:%M:%SZ')} "
        f"{info.backend:<18} {info.fingerprint}\n"
        for info in keys
    ).encode("ascii")


def _keep(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 (the primary key): {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds, at least 0: {text!r}")
    return value


def _system_faults(run: Callable[[argparse.Namespace], bytes], args: argparse.Namespace) -> bytes:
    """run(args), with an error of the system that no KeyDirectoryError names
    yet (a disk that fails while a rotation syncs or prunes) said as one."""
    try:
        return run(args)
    except OSError as error:
        raise KeyDirectoryError(f"{args.dir}: {error.strerror or error}") from None


def _init(args: argparse.Namespace) -> bytes:
    return _system_faults(lambda a: _lines(init_directory(a.dir, backend=a.backend)), args)


def _rotate(args: argparse.Namespace) -> bytes:
    return _system_faults(
        lambda a: _lines(
            rotate_directory(a.dir, keep=a.keep, allow_other_readers=a.allow_other_readers, min_age=a.min_age)
        ),
        args,
    )


def _list(args: argparse.Namespace) -> bytes:
    return _system_faults(lambda a: _lines(list_directory(a.dir, allow_other_readers=a.allow_other_readers)), args)


LIST_FORMAT = (
    "Each key is printed as one line: id, state (primary mints; staged opens and "
    "is the next primary; secondary opens), creation time (UTC), backend, and a "
    "fingerprint that tells keys apart and reveals nothing of them."
)


def add_keys_command(commands: Any) -> None:
    keys = commands.add_parser(
        "keys",
        help="make, rotate and list a key directory",
        allow_abbrev=False,
        description="Key directories: one key per file (key-1, key-2, ...). The highest id is the "
        "staged key, the next one the primary, the rest secondary. " + LIST_FORMAT,
    )
    actions = keys.add_subparsers(dest="keys_command", required=True, metavar="ACTION")

    sub = actions.add_parser(
        "init",
        help="make a key directory with a primary and a staged key",
        allow_abbrev=False,
        description="Make DIR (mode 0700; an existing DIR must be empty) with a "
        "primary key (key-1) and a staged key (key-2), files of mode 0600. " + LIST_FORMAT,
    )
    sub.add_argument("dir", metavar="DIR")
    sub.add_argument(
        "--backend", choices=BACKENDS, default=DEFAULT_BACKEND, help=f"AEAD of the keys (default {DEFAULT_BACKEND})"
    )
    sub.set_defaults(run=_init)

    sub = actions.add_parser(
        "rotate",
        help="the staged key becomes primary; make a new staged key",
        allow_abbrev=False,
        description="The staged key becomes primary, a new staged key is made, and only the KEEP "
        "newest keys that are not staged are kept. Copy the directory to every server before the next "
        "rotation: the new primary was already staged on every server, so nothing it mints is "
        "refused anywhere. Safe against crashes and against rotations at once. " + LIST_FORMAT,
    )
    sub.add_argument("dir", metavar="DIR")
    sub.add_argument(
        "--keep",
        type=_keep,
        default=DEFAULT_KEEP,
        metavar="N",
        help=f"keys kept besides the staged one, the primary included (default {DEFAULT_KEEP}: "
        "a token may live up to N - 1 times the time between rotations)",
    )
    sub.add_argument(
        "--min-age",
        type=_seconds,
        metavar="SECONDS",
        help="refuse (exit status 2, nothing changed) when the staged key was made less than SECONDS ago: "
        "the copy of the last rotation may not have reached every server yet",
    )
    add_allow_option(sub)
    sub.set_defaults(run=_rotate)

    sub = actions.add_parser(
        "list", help="one line per key, never the key", allow_abbrev=False, description=LIST_FORMAT
    )
    sub.add_argument("dir", metavar="DIR")
    add_allow_option(sub)
    sub.set_defaults(run=_list)
