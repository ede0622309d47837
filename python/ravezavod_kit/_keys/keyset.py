"""The keys a ring works with: each key with what the ring counts of it,
and the set of them a ring reads once per call.

A KeySet here never changes; a key directory's set (directory, beside it)
is a KeySet that reloads. Neither knows the ring that uses it.
"""

from __future__ import annotations

import itertools
import time
from collections.abc import Iterable

from ravezavod import Backend, Tarnwell

from .._token import NONCE_BACKENDS, type_error


class Member:
    """A key of a ring and the nonce length of its backend (12 or 24 bytes):
    stated when the key came with its backend, None until the ring first
    needs it for a Tarnwell given alone (see Keyring).

    minted and opened count the tokens the key minted and opened since the
    ring took it (since, a Unix time): next() on an itertools.count is one
    call into C, which no other thread interleaves with (under the GIL, and
    on a free-threaded build the count's own atomic update), so every token
    is counted exactly once. A key directory's ring keeps a key's Member,
    counts and all, across reloads for as long as the key stays."""

    __slots__ = ("tarnwell", "nonce_length", "key_id", "fingerprint", "minted", "opened", "since")

    def __init__(
        self, tarnwell: Tarnwell, nonce_length: int | None, key_id: int | None = None, fingerprint: str | None = None
    ) -> None:
        self.tarnwell = tarnwell
        self.nonce_length = nonce_length
        self.key_id = key_id
        self.fingerprint = fingerprint
        self.minted = itertools.count()
        self.opened = itertools.count()
        self.since = time.time()


def tally(counter: itertools.count[int]) -> int:
    """How many times next() was called on an itertools.count started at 0,
    read without advancing it: its repr is count(N)."""
    return int(repr(counter)[6:-1])


# Members in ring order: the first mints.
Members = tuple[Member, ...]


def backend_nonce_length(backend: Backend) -> int:
    return next(length for length, known in NONCE_BACKENDS.items() if known == backend)


def members_of(keys: Iterable[Tarnwell | tuple[Tarnwell, Backend]]) -> Members:
    """Members of Tarnwell objects and (Tarnwell, Backend) pairs, type-checked
    as Keyring checks them; only the pairs' backends are known."""
    members = []
    for key in keys:
        if isinstance(key, Tarnwell):
            members.append(Member(key, None))
        elif isinstance(key, tuple) and len(key) == 2 and isinstance(key[0], Tarnwell) and isinstance(key[1], Backend):
            members.append(Member(key[0], backend_nonce_length(key[1])))
        else:
            raise type_error(key, "Tarnwell", "tarnwells")
    return tuple(members)


class KeySet:
    """The keys a ring works with. current() is read once per call, so a key
    set that reloads (a key directory's, which subclasses this) swaps its
    whole members tuple in one assignment and each call sees one set."""

    __slots__ = ("members", "loaded_at")

    def __init__(self, members: Members) -> None:
        self.members = members
        self.loaded_at = time.time()

    def current(self) -> Members:
        return self.members

    def roles(self, count: int) -> list[str]:
        """The role of each of count keys, in ring order."""
        return ["primary"] + ["secondary"] * (count - 1)

    def state(self) -> tuple[Members, float, str | None]:
        """The members, the time they were taken and the current fault, as one."""
        return self.members, self.loaded_at, None
