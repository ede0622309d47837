"""An ordered set of Tarnwell objects: the first mints, all of them open.

The ring works with a key set (keyset, in this folder) and reads it once per
call; where the keys come from is the key set's business: Tarnwell objects,
key files (files) or a key directory that reloads
(directory). The modules above it (rotation and keydir, the sessions,
the ledgers, the command line) use the ring through its methods.
"""

from __future__ import annotations

import itertools
import math
import operator
import os
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Self, SupportsIndex

from ravezavod import Backend, Tarnwell

from .._errors import (
    INVALID_TOKEN,
    TAMPERED,
    ExpiredToken,
    InvalidPayload,
    MalformedToken,
    TamperedToken,
    WrongPurpose,
    refuse,
    typed,
)
from .._token import NONCE_BACKENDS, inspect, split_token, time_as_lifetime
from .directory import DirectoryKeys
from .files import read_key_file
from .keyset import KeySet, Member, Members, members_of, tally


@dataclass(frozen=True)
class KeyStatus:
    """One key of a ring as Keyring.status tells it: never the key itself."""

    id: int | None  # the key's id in its directory; None in a ring of Tarnwell objects or key files
    fingerprint: str | None  # as `ravezavod keys list` prints it; None where the ring never saw the key
    role: str  # "primary" (mints), "staged" (opens, mints next) or "secondary" (opens)
    minted: int  # tokens minted under this key since `since`
    opened: int  # tokens this key opened since `since` (a token opens under the first key that can)
    since: datetime  # UTC: when the ring took this key, where its counts start


@dataclass(frozen=True)
class RefusalCounts:
    """The tokens a ring refused since it was built, by reason (Keyring.status).

    A token is counted once per refusal by the ring's decrypt, decrypt_for
    and rotate, and so by the sessions and single-use tokens that open
    through it. A rise of unauthenticated is what a key missing from the
    ring looks like: tokens minted under another key (another variable,
    another server, a key dropped too early) all refused."""

    malformed: int  # not a token's text, or one no key can read (MalformedToken)
    unauthenticated: int  # no key of the ring authenticates it: another key's token, or a changed one
    expired: int  # authentic, past its expiry (ExpiredToken)
    wrong_purpose: int  # authentic, minted for another purpose (WrongPurpose)
    invalid_payload: int  # authentic, its data not UTF-8 (InvalidPayload)
    since: datetime  # UTC: when the ring was built, where these counts start


@dataclass(frozen=True)
class RingStatus:
    """What a ring holds and uses (Keyring.status)."""

    keys: tuple[KeyStatus, ...]  # ring order: the first mints
    loaded_at: datetime  # UTC: when the ring took the key set it uses now
    fault: str | None  # why the key directory's last reload was refused, while that lasts; else None
    refused: RefusalCounts  # the tokens the ring refused, by reason, across reloads


MAX_EXPIRES_AT = 2**64 - 1  # whole Unix seconds, as a token holds them


def expiry(expires_at: SupportsIndex | None, expires_in: float | None) -> SupportsIndex | None:
    """The expires_at to mint with, from one of expires_at (Unix seconds,
    later than now) and expires_in (seconds from now); None for no expiry.

    An expires_at of 0 or of what is not an integer is passed on, for the
    module to refuse with its own error."""
    if expires_in is not None:
        if expires_at is not None:
            raise ValueError("pass expires_at or expires_in, not both")
        if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)):
            raise TypeError(f"expires_in must be a number of seconds, not {type(expires_in).__qualname__!r}")
        if not (math.isfinite(expires_in) and expires_in > 0):
            raise ValueError(f"expires_in must be a positive, finite number of seconds, not {expires_in!r}")
        now = time.time()
        at = math.ceil(now + expires_in)
        if at > MAX_EXPIRES_AT:
            raise ValueError(
                f"expires_in={expires_in!r} ends after the latest expiry a token holds ({MAX_EXPIRES_AT} Unix seconds)"
            )
        refusal = time_as_lifetime(expires_in, now, "for a token that expires at that time, pass expires_at")
        if refusal is not None:
            raise refusal
        return at
    if expires_at is None:
        return None
    try:
        at = operator.index(expires_at)
    except TypeError:
        return expires_at  # the module's TypeError, with its note
    if at == 0:
        return at  # the module's "pass None for no expiry"
    now = time.time()
    if at <= now:
        raise ValueError(
            f"expires_at={at} is not in the future (the time is now {int(now)}): the token would be born expired. "
            f"expires_at is a Unix time; for a lifetime of N seconds pass expires_in=N"
        )
    return at


def _nonce_length(member: Member) -> int:
    if member.nonce_length is None:
        # A Tarnwell does not say which backend it holds; the nonce of a
        # token it mints does (16 base64 characters for 12 bytes, 32 for 24).
        # Minted once per key, by whichever call gets here first; a call at
        # the same time mints again and stores the same length.
        probe = member.tarnwell.encrypt(b"")
        member.nonce_length = len(probe.partition(".")[0]) * 3 // 4
    return member.nonce_length


def _no_key_note(count: int) -> str:
    """The note on a TamperedToken of a ring: tampering is one cause of
    several, and an operator must not read it as the only one."""
    keys = f"none of the ring's {count} keys authenticates" if count > 1 else "the ring's one key does not authenticate"
    return (
        f"{keys} the token: it was minted under another key (one dropped from the ring, "
        "or one not yet copied to this server), or it was changed"
    )


class _Refusals:
    """A ring's refusal counts: one itertools.count per reason, advanced by
    one call into C and read by status() without a lock, as the keys'
    counts are (keyset.Member)."""

    __slots__ = ("malformed", "unauthenticated", "expired", "wrong_purpose", "invalid_payload", "by_type", "since")

    def __init__(self) -> None:
        self.malformed = itertools.count()
        self.unauthenticated = itertools.count()
        self.expired = itertools.count()
        self.wrong_purpose = itertools.count()
        self.invalid_payload = itertools.count()
        self.by_type: dict[type[ValueError], itertools.count[int]] = {
            MalformedToken: self.malformed,
            TamperedToken: self.unauthenticated,
            ExpiredToken: self.expired,
            WrongPurpose: self.wrong_purpose,
            InvalidPayload: self.invalid_payload,
        }
        self.since = time.time()

    def counts(self) -> RefusalCounts:
        return RefusalCounts(
            tally(self.malformed),
            tally(self.unauthenticated),
            tally(self.expired),
            tally(self.wrong_purpose),
            tally(self.invalid_payload),
            datetime.fromtimestamp(self.since, UTC),
        )


def _token_nonce_length(token: str) -> int:
    """The nonce length of a well-formed token's text; -1 for text no key reads."""
    try:
        return len(split_token(token)[0])
    except ValueError:
        return -1


class Keyring:
    """An ordered, non-empty set of Tarnwell objects for key rotation.

    The first Tarnwell mints every new token; decrypt and decrypt_for try
    each in order and return the first success, so tokens minted under a
    retired key keep opening for as long as that key stays in the ring.
    Backends may be mixed.

    Cost: a token that opens under the n-th key has been tried n times, and a
    refused token is tried once per key (one authentication attempt per key
    whose backend matches the token's nonce length; the others refuse it
    before authenticating). Keep retired keys only as long as their tokens
    can live, and put the key that minted most tokens first.

    Refusals are typed (MalformedToken, TamperedToken, ExpiredToken,
    WrongPurpose, InvalidPayload: all TokenError, a ValueError, each with the
    module's own message), chosen so that the ring answers as one key would;
    a ring of one key is the typed form of a single Tarnwell:
    - a key that authenticates the token but refuses it (wrong purpose,
      expired, data not UTF-8, unreadable context) gives the answer at once;
    - a token no key authenticates gives the one error
      "the data has been modified", however many keys refused it, with a
      note that no key of the ring authenticates it (another key, one
      dropped or not yet copied, or a changed token), and
      "invalid token" when it belongs to a backend none of the keys has;
    - malformed text gives the message any single key gives.
    Wrong argument types raise the module's TypeErrors.

    Each key may come with its backend, as a (Tarnwell, Backend) pair naming
    the backend it was made with; the ring then knows which tokens the key
    can take. A Tarnwell does not tell its backend, so for one given alone
    the ring mints one empty token, once, the first time it needs to know:
    when that key refuses a well-formed token as "invalid token", which a
    key says both of a token of the other backend and of an authentic token
    whose context it cannot read. Building a ring mints nothing; the rings
    of the command line, of Django's key settings, of key files and of key
    directories state every key's backend.

    status() tells the keys in ring order, each with its role and the tokens
    it minted and opened since the ring took it, so that a secondary nobody
    uses any more can be seen before it is retired, and the tokens the ring
    refused, by reason (RefusalCounts), so that tokens of a key the ring
    lacks are seen as they are refused. Counting costs one call into C per
    token and is exact across threads.

    A ring built from Tarnwell objects never changes; build a new one to add
    or retire a key. Keyring.from_directory gives a ring that follows a key
    directory (ravezavod_kit.keydir) and Keyring.from_files one of key files.
    """

    __slots__ = ("_keys", "_refused")

    _keys: KeySet
    _refused: _Refusals

    def __new__(cls, *args: object, **kwargs: object) -> Self:
        # Here rather than in __init__: every ring counts its refusals,
        # whichever __init__ builds its key set.
        ring = super().__new__(cls)
        ring._refused = _Refusals()
        return ring

    def __init__(self, tarnwells: Iterable[Tarnwell | tuple[Tarnwell, Backend]]) -> None:
        members = members_of(tarnwells)
        if not members:
            raise ValueError("a keyring needs at least one Tarnwell")
        self._keys = KeySet(members)

    @classmethod
    def from_directory(
        cls, path: str | os.PathLike[str], *, refresh: float | None = 30.0, allow_other_readers: bool = False
    ) -> Keyring:
        """A ring of the keys of a key directory: primary, staged, then the
        secondaries newest first; it checks the directory for changes every
        refresh seconds (0: on every use, None: never) and takes a new key set
        only when the whole directory loads. See ravezavod_kit.keydir."""
        return DirectoryKeyring(path, refresh=refresh, allow_other_readers=allow_other_readers)

    @classmethod
    def from_files(
        cls, paths: Iterable[str | os.PathLike[str]], *, backend: str | None = None, allow_other_readers: bool = False
    ) -> Keyring:
        """A fixed ring of single key files, the first one minting; each holds a
        key file's lines or a bare decimal key (then of backend, by default
        xchacha20-poly1305). See ravezavod_kit.keydir.read_key_file."""
        pairs = [read_key_file(path, backend=backend, allow_other_readers=allow_other_readers) for path in paths]
        if not pairs:
            raise ValueError("a keyring needs at least one key file")
        return cls(pairs)

    def _current(self) -> Members:
        """The key set this call works with (read once per call)."""
        return self._keys.current()

    def __len__(self) -> int:
        return len(self._current())

    def __iter__(self) -> Iterator[Tarnwell]:
        return iter([member.tarnwell for member in self._current()])

    def __repr__(self) -> str:
        return f"<Keyring of {len(self)} Tarnwell objects>"

    @property
    def primary(self) -> Tarnwell:
        """The Tarnwell that mints: the first one."""
        return self._current()[0].tarnwell

    def encrypt(
        self,
        data: bytes,
        expires_at: SupportsIndex | None = None,
        purpose: str | None = None,
        *,
        expires_in: float | None = None,
    ) -> str:
        """Mints a token under the first key.

        Its expiry is one of: expires_in, seconds from now (a positive,
        finite number; the expiry is rounded up to a whole second), or
        expires_at, a Unix time in whole seconds that must be later than now,
        or neither (no expiry). An expires_at that has passed (3600 meant as
        "in an hour") is refused with ValueError, rather than minting a token
        that is born expired. Otherwise arguments and errors as
        Tarnwell.encrypt.
        """
        return self._mint(data, expiry(expires_at, expires_in), purpose)

    def decrypt(self, token: str) -> bytes:
        """Opens a token of the default purpose ("session") with the first key that can."""
        return self._open(self._current(), token, lambda tarnwell: tarnwell.decrypt(token))[0]

    def decrypt_for(self, token: str, purpose: str) -> bytes:
        """Opens a token minted for purpose (exact match) with the first key that can."""
        return self._opening(token, purpose)[0]

    def _mint(self, data: bytes, expires_at: SupportsIndex | None, purpose: str | None) -> str:
        """A token under the first key, counted, with expires_at as the
        module takes it (no check that it is to come): the sessions' sealer,
        whose lifetime left may have just run out, mints through this."""
        member = self._current()[0]
        token = member.tarnwell.encrypt(data, expires_at, purpose)
        next(member.minted)
        return token

    def _opening(self, token: str, purpose: str) -> tuple[bytes, int]:
        """decrypt_for's plaintext, and the index in ring order of the key
        that opened it: a session opened by any key but the first is sealed
        again, and the command line names the key of a directory that opened
        a token."""
        return self._open(self._current(), token, lambda tarnwell: tarnwell.decrypt_for(token, purpose))

    def rotate(self, token: str, purpose: str) -> str:
        """Re-mints an authentic token under the first key, keeping its purpose and expiry.

        The token must open for purpose (decrypt_for's checks, so an expired
        token stays refused with "token has expired"); its expiry is then read
        from the authenticated token. A token already under the first key
        gets a fresh one all the same.
        """
        members = self._current()  # opened and minted under one key set
        data = self._open(members, token, lambda tarnwell: tarnwell.decrypt_for(token, purpose))[0]
        info = inspect(token)  # authenticated by the line above
        minted = members[0].tarnwell.encrypt(data, info.expires_at, info.purpose)
        next(members[0].minted)
        return minted

    def status(self) -> RingStatus:
        """The ring's keys in ring order, each with its id, fingerprint,
        role and the tokens it minted and opened since the ring took it;
        when the key set in use was taken, and the fault that keeps a key
        directory's ring on it, if any. A directory's ring checks for a
        change first when its refresh is due, as any use does.

        The counts are exact: a token minted or opened by another thread
        while status runs shows in this status or in the next one."""
        self._current()
        members, loaded_at, fault = self._keys.state()
        roles = self._keys.roles(len(members))
        return RingStatus(
            tuple(
                KeyStatus(
                    member.key_id,
                    member.fingerprint,
                    role,
                    tally(member.minted),
                    tally(member.opened),
                    datetime.fromtimestamp(member.since, UTC),
                )
                for member, role in zip(members, roles, strict=True)
            ),
            datetime.fromtimestamp(loaded_at, UTC),
            fault,
            self._refused.counts(),
        )

    def _open(self, members: Members, token: str, attempt: Callable[[Tarnwell], bytes]) -> tuple[bytes, int]:
        refusal: ValueError
        try:
            return self._first_opening(members, token, attempt)
        except ValueError as error:
            refusal = typed(error)
            # Counted here, inline: a call would cost a refusal more than the
            # count itself. The module's refusals reach here untyped; a typed
            # "invalid token" comes only from _first_opening, once every key
            # has passed a well-formed token of a backend none of them has,
            # which no key of the ring authenticates either. A lone
            # surrogate's UnicodeEncodeError is malformed text.
            refused = self._refused
            if type(error) is MalformedToken:
                next(refused.unauthenticated)
            else:
                counter = refused.by_type.get(type(refusal))
                next(refused.malformed if counter is None else counter)
            if isinstance(refusal, TamperedToken):
                refusal.add_note(_no_key_note(len(members)))
            if refusal is error:
                raise
        # Raised out here, the typed refusal stands alone: no chain of the
        # module's error or of the keys' attempts.
        raise refusal

    @staticmethod
    def _first_opening(members: Members, token: str, attempt: Callable[[Tarnwell], bytes]) -> tuple[bytes, int]:
        token_nonce: int | None = None
        tampered = False
        for index, member in enumerate(members):
            try:
                data = attempt(member.tarnwell)
            except ValueError as error:
                message = str(error)
                if message == TAMPERED:
                    tampered = True
                    continue
                if message != INVALID_TOKEN:
                    # Refused after authentication (purpose, expiry, UTF-8),
                    # base64 that no key reads, or a token str with a lone
                    # surrogate (UnicodeEncodeError): the same for every key.
                    raise
                if token_nonce is None:
                    token_nonce = _token_nonce_length(token)
                if token_nonce not in NONCE_BACKENDS:
                    raise  # malformed, or a nonce no backend has: every key says so
                if token_nonce == _nonce_length(member):
                    raise  # this key authenticated it: its context is unreadable
                # The other backend's token: this key cannot take it.
            else:
                next(member.opened)
                return data, index
        # Every key refused: at least one because authentication failed, or
        # all because the token is of a backend none of them holds.
        raise refuse(TAMPERED if tampered else INVALID_TOKEN)


class DirectoryKeyring(Keyring):
    """A Keyring that follows a key directory (Keyring.from_directory): its
    key set is the directory's, which it checks for changes as it is used;
    reload() checks now."""

    __slots__ = ("_directory",)

    _directory: DirectoryKeys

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
        self._keys = self._directory = DirectoryKeys(os.fspath(path), refresh, allow_other_readers)

    def __repr__(self) -> str:
        # Never a reload, and safe on a ring whose directory did not load
        # (a traceback that captures locals shows the ring being built).
        keys = getattr(self, "_directory", None)
        if keys is None:
            return "<Keyring from a key directory, not loaded>"
        return f"<Keyring of {len(keys.members)} Tarnwell objects from the directory {keys.path!r}>"

    def reload(self) -> bool:
        """Checks the directory now; True when it holds a new key set that
        was taken (a directory that does not load is reported and leaves the
        ring as it was)."""
        return self._directory.reload()
