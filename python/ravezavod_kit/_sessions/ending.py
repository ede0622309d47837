"""Sessions that end: what the framework integrations share when given a ledger.

With a ledger, every session carries a mark sealed in front of its
serialised data, so the app never sees it: a random id, the ledger's epoch
when that id was made, the longest lifetime any cookie of the id was
sealed for, and the generation of its signed-in user. As a token holds
UTF-8 text, the mark is MARK, the id as 22 base64url characters, ".", the
epoch in base64url, ".", the lifetime in decimal seconds, ".", the
generation in decimal, "."; then the framework's bytes. The previous mark,
MARK2, has no generation and reads as generation 0.

Log out everywhere: the ledger keeps a generation per user (a counter,
not a time, since servers' clocks differ; 0 for a user it holds none for),
read in the same lookup as the session's end record. A session of a
signed-in user (the first of user_keys it holds) whose generation is not
the user's live one reads as no session; end_user() moves the user's
generation on, and so ends every session of that user at once, every copy
of each; the one session kept is sealed again under the new generation.

A user's sessions, with a ledger that keeps lists of them: each sealing
of a signed-in user's session notes it in the user's index, under an id
of its own (LISTED_ID_LEN bytes of a hash of the session's id: it opens no
cookie, and the session's id cannot be had from it), with its sign-in and
last-seen times (as sealed, so no fresher than the session's own sealing),
its generation, its epoch and its end entry, until the same moment an
end record of it would be kept to. user_sessions() lists the user's
sessions that are still live (not ended, of the live epoch and the
user's live generation); end_listed() ends one of them by its listed id,
found in that user's index only, so that an id of another user's session
ends nothing.

Ending a session records its id in the ledger until the last moment any
cookie of it could still open: the longer of that longest lifetime and the
one configured now, plus the leeway. Every request whose cookie carries an
ended id reads as no session, whichever copy of the cookie it sends.

The epoch fences sessions against a ledger that lost its records (Redis
flushed, or restarted without persistence): a session whose epoch is no
longer the ledger's live one reads as no session, since its logout may have
been forgotten. A ledger without epochs (epoch() is None) seals an empty one
and fences nothing. Sessions sealed without a mark, or with the previous
release's (an id alone, OLD_MARK), read as no session too: they could not
be fenced.

A session ends when it is saved after a logout, however the app logged
out (see SessionEnds.logs_out): cleared; emptied of every key it was
loaded with; or with a signed-in user's key removed or changed.
"""

from __future__ import annotations

import base64
import binascii
import math
import re
import secrets
import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, field, replace
from datetime import UTC, datetime
from typing import Any

from .._errors import LedgerReset, LedgerUnavailable
from .._ledgers import DEFAULT_LEEWAY, Ledger, NotedSession, entry_for
from . import sealer
from .sealer import MAX_LIFETIME, SessionTimes, Timeouts

# Never serialised: the dumps wrapper takes it out of the dict first, and
# the loads wrapper puts the session's mark there for the integration to take.
SESSION_ID = "\0ravezavod-session-id"
MARK = b"\0sv3"
MARK2 = b"\0sv2"  # the previous one: no generation, read as generation 0
OLD_MARK = b"\0sid"  # the previous release's: an id, no epoch; no session now
ID_LEN = 22  # 128 random bits in base64url, unpadded
_ID = re.compile(rb"[A-Za-z0-9_-]{22}")
_EPOCH = re.compile(rb"[A-Za-z0-9_-]{0,344}")  # up to 256 bytes
_LONGEST = re.compile(rb"0|[1-9][0-9]{0,18}")  # up to 2**63, checked below
_GENERATION = re.compile(rb"0|[1-9][0-9]{0,18}")  # up to 2**63 - 1, checked below
MAX_GENERATION = 2**63 - 1


@dataclass(frozen=True)
class SessionMark:
    """What a session carries besides its data. id: 22 base64url bytes;
    epoch: the ledger's live epoch when the id was made (b"": a ledger
    without epochs); longest: the longest lifetime, in whole seconds, that
    any cookie of this id was sealed for; generation: the generation of
    the session's signed-in user when it was sealed (0 for none). user:
    not sealed; the entry of the user that generation is of, once the
    session's data was read or sealed (None: no user, or not known)."""

    id: bytes
    epoch: bytes
    longest: int = 0
    generation: int = 0
    user: bytes | None = field(default=None, compare=False)

    def sealed_for(self, lifetime: float | None) -> SessionMark:
        """The mark of a cookie about to be sealed for |lifetime| seconds."""
        if lifetime is None:
            return self
        return replace(self, longest=max(self.longest, min(math.ceil(max(lifetime, 0)), MAX_LIFETIME)))

    def encode(self) -> bytes:
        epoch = base64.urlsafe_b64encode(self.epoch).rstrip(b"=")
        return b"%s%s.%s.%d.%d." % (MARK, self.id, epoch, self.longest, self.generation)

    @classmethod
    def decode(cls, raw: bytes) -> tuple[SessionMark, bytes] | None:
        """The mark at the start of |raw| and the bytes after it; None for
        bytes that do not start with a mark of this release or the previous."""
        if raw.startswith(MARK):
            fields = raw[len(MARK) :].split(b".", 4)
            if len(fields) != 5 or not _GENERATION.fullmatch(fields[3]) or int(fields[3]) > MAX_GENERATION:
                return None
            generation = int(fields[3])
            del fields[3]
        elif raw.startswith(MARK2):
            fields = raw[len(MARK2) :].split(b".", 3)
            if len(fields) != 4:
                return None
            generation = 0
        else:
            return None
        session_id, epoch, longest, rest = fields
        if not (_ID.fullmatch(session_id) and _EPOCH.fullmatch(epoch) and _LONGEST.fullmatch(longest)):
            return None
        try:
            epoch_bytes = base64.urlsafe_b64decode(epoch + b"=" * (-len(epoch) % 4))
        except (binascii.Error, ValueError):
            return None
        if base64.urlsafe_b64encode(epoch_bytes).rstrip(b"=") != epoch or int(longest) > MAX_LIFETIME:
            return None  # not this encoder's own output
        return cls(session_id, epoch_bytes, int(longest), generation), rest


def user_entry(purpose: str, user_id: object) -> bytes:
    """The ledger entry of a user's generation: of the user's id as text,
    as the session holds it (Flask-Login's get_id(), Django's primary key
    as text), so that end_user_sessions(42) and a session holding "42"
    name the same user."""
    if isinstance(user_id, bool) or not isinstance(user_id, (str, int)):
        raise TypeError(f"a user's id is a str or an int, not {type(user_id).__qualname__!r}")
    text = str(user_id)
    if not text:
        raise ValueError("a user's id must not be empty")
    return entry_for("user", purpose, text.encode("utf-8", "surrogatepass"))


@dataclass(frozen=True)
class Loaded:
    """What a session held when it was read, as far as its ending goes: the
    values of the user keys it had, and whether it held anything."""

    users: dict[str, Any]
    had_data: bool


class SessionEnds:
    """The ledger side of one integration: session marks in and out of the
    sealed bytes, and the lookups and records of ended ids.

    user_keys: the session keys that hold a signed-in user (Flask-Login's
    "_user_id", Django's "_auth_user_id"); a session loaded with one of them
    and saved without it, or with another value, has logged out."""

    __slots__ = ("ledger", "purpose", "leeway", "user_keys", "lists")

    def __init__(
        self, ledger: Ledger, purpose: str, leeway: int | None = None, user_keys: Collection[str] = ()
    ) -> None:
        if not isinstance(ledger, Ledger):
            raise TypeError(f"ledger must be a ravezavod_kit.single_use.Ledger, not {type(ledger).__qualname__!r}")
        if isinstance(user_keys, str) or not all(isinstance(key, str) and key for key in user_keys):
            raise TypeError(f"user_keys must be a collection of non-empty str, not {user_keys!r}")
        self.ledger = ledger
        self.purpose = purpose
        # A request that read the session just before its logout may seal
        # one more cookie of it after: the record outlives that one too.
        self.leeway = DEFAULT_LEEWAY if leeway is None else leeway
        self.user_keys = tuple(user_keys)
        self.lists = SessionLists(self)

    def dumps(self, dumps: Callable[[dict[str, Any]], bytes]) -> Callable[[dict[str, Any]], bytes]:
        """dumps, with the mark of data[SESSION_ID] sealed in front."""

        def with_mark(data: dict[str, Any]) -> bytes:
            mark = data.pop(SESSION_ID)
            if not isinstance(mark, SessionMark):
                raise TypeError("a session sealed with a ledger needs its mark")
            return mark.encode() + dumps(data)

        return with_mark

    def loads(self, loads: Callable[[bytes], object]) -> Callable[[bytes], object]:
        """loads, for bytes sealed by dumps(); the mark goes to
        data[SESSION_ID]. Bytes without a mark of this release are no
        session (None)."""

        def with_mark(raw: bytes) -> object:
            decoded = SessionMark.decode(raw)
            if decoded is None:
                return None
            mark, rest = decoded
            data = loads(rest)
            if isinstance(data, dict):
                data[SESSION_ID] = mark
            return data

        return with_mark

    @staticmethod
    def take_mark(data: dict[str, Any]) -> SessionMark | None:
        """Removes the mark that loads() put into an opened session's data."""
        mark = data.pop(SESSION_ID, None)
        return mark if isinstance(mark, SessionMark) else None

    def loaded(self, data: Mapping[str, Any]) -> Loaded:
        return Loaded({key: data[key] for key in self.user_keys if key in data}, bool(data))

    def logs_out(self, loaded: Loaded | None, saved: Mapping[str, Any], cleared: bool) -> bool:
        """Whether a session read as |loaded| and saved as |saved| has logged
        out: cleared (clear() was called), emptied of all it held, or with
        a user key removed or changed (Flask-Login's logout_user() pops its
        keys and leaves others; a sign-in as someone else replaces them)."""
        if cleared:
            return True
        if loaded is None:
            return False
        if loaded.had_data and not saved:
            return True
        return any(key not in saved or saved[key] != value for key, value in loaded.users.items())

    @staticmethod
    def _new_id() -> bytes:
        return secrets.token_urlsafe(16).encode("ascii")

    def new_mark(self) -> SessionMark:
        """A mark for a new session: a new id, and the ledger's epoch (one
        lookup; LedgerUnavailable when it cannot answer)."""
        return SessionMark(self._new_id(), self.ledger.epoch() or b"")

    async def anew_mark(self) -> SessionMark:
        return SessionMark(self._new_id(), await self.ledger.aepoch() or b"")

    def _entry(self, mark: SessionMark) -> bytes:
        return entry_for("session", self.purpose, mark.id)

    def user_entry(self, data: Mapping[str, Any]) -> bytes | None:
        """The ledger entry of the user signed into a session holding
        |data|: the first of user_keys it holds; None for no user."""
        for key in self.user_keys:
            value = data.get(key)
            if isinstance(value, (str, int)) and not isinstance(value, bool) and str(value):
                return user_entry(self.purpose, value)
        return None  # no user, or one held as another type: no generation for it

    def _generations(self, user: bytes | None) -> bytes | None:
        return user if user is not None and self.ledger.keeps_generations else None

    def ended(self, mark: SessionMark) -> bool:
        """One ledger lookup: whether the session ended, its epoch is no
        longer live, or (mark.user set) its user's generation moved on.
        Raises LedgerUnavailable when the ledger cannot answer."""
        user = self._generations(mark.user)
        try:
            if user is None:
                return self.ledger.contains(self._entry(mark), epoch=mark.epoch or None)
            held, generation = self.ledger.contains_and_generation(self._entry(mark), user, epoch=mark.epoch or None)
        except LedgerReset:
            return True
        return held or generation != mark.generation

    async def aended(self, mark: SessionMark) -> bool:
        user = self._generations(mark.user)
        try:
            if user is None:
                return await self.ledger.acontains(self._entry(mark), epoch=mark.epoch or None)
            held, generation = await self.ledger.acontains_and_generation(
                self._entry(mark), user, epoch=mark.epoch or None
            )
        except LedgerReset:
            return True
        return held or generation != mark.generation

    def of_user(self, mark: SessionMark, data: Mapping[str, Any]) -> SessionMark:
        """|mark| as read with the session's |data|: its user noted, for
        ended() to check that user's generation."""
        return replace(mark, user=self.user_entry(data))

    def _unchanged_user(self, mark: SessionMark, user: bytes | None) -> SessionMark | None:
        """The mark for |user| when no lookup is needed, else None."""
        if user is None or not self.ledger.keeps_generations:
            return replace(mark, generation=0, user=user)
        return mark if user == mark.user else None

    def for_sealing(self, mark: SessionMark, data: Mapping[str, Any]) -> SessionMark:
        """The mark to seal a session holding |data| with: the generation of
        its user, read from the ledger (one lookup) when the user is not the
        one the mark was read or last sealed with (a sign-in)."""
        user = self.user_entry(data)
        kept = self._unchanged_user(mark, user)
        if kept is not None:
            return kept
        assert user is not None
        return replace(
            mark, generation=self._generation(self.ledger.generation(user, epoch=mark.epoch or None)), user=user
        )

    async def afor_sealing(self, mark: SessionMark, data: Mapping[str, Any]) -> SessionMark:
        user = self.user_entry(data)
        kept = self._unchanged_user(mark, user)
        if kept is not None:
            return kept
        assert user is not None
        generation = await self.ledger.ageneration(user, epoch=mark.epoch or None)
        return replace(mark, generation=self._generation(generation), user=user)

    @staticmethod
    def _generation(generation: int) -> int:
        if type(generation) is not int or not 0 <= generation <= MAX_GENERATION:
            raise LedgerUnavailable(f"the ledger gave the generation {generation!r}, not an int from 0 to 2**63 - 1")
        return generation

    def _check_generations(self) -> None:
        if not self.ledger.keeps_generations:
            raise TypeError(f"{self.ledger!r} keeps no user generations: it cannot end a user's sessions")

    def end_user(self, user_id: object, keep: SessionMark | None = None) -> SessionMark | None:
        """Ends every session of the user |user_id| (one ledger write): the
        user's generation moves on. keep: the mark of a session of that
        user to keep, returned under the new generation (seal it again)."""
        self._check_generations()
        user = user_entry(self.purpose, user_id)
        generation = self._generation(self.ledger.next_generation(user))
        return None if keep is None else self._kept(keep, user, generation)

    async def aend_user(self, user_id: object, keep: SessionMark | None = None) -> SessionMark | None:
        self._check_generations()
        user = user_entry(self.purpose, user_id)
        generation = self._generation(await self.ledger.anext_generation(user))
        return None if keep is None else self._kept(keep, user, generation)

    @staticmethod
    def _kept(keep: SessionMark, user: bytes, generation: int) -> SessionMark:
        if keep.user != user:
            raise ValueError("keep= is a session of another user (or of none): it would not be kept")
        return replace(keep, generation=generation)

    def _until(self, mark: SessionMark, lifetime: float) -> int:
        return int(time.time() + max(mark.longest, lifetime, 0)) + 1 + self.leeway

    def end(self, mark: SessionMark, lifetime: float) -> None:
        """Records the session as ended until every cookie of it has expired:
        max(the longest lifetime it was sealed for, |lifetime|, the one
        configured now) from now, plus the leeway. Raises LedgerUnavailable
        when it cannot: the logout did not happen. A session of an epoch no
        longer live needs no record: it reads as ended already."""
        try:
            self.ledger.add(self._entry(mark), self._until(mark, lifetime), epoch=mark.epoch or None)
        except LedgerReset:
            pass

    async def aend(self, mark: SessionMark, lifetime: float) -> None:
        try:
            await self.ledger.aadd(self._entry(mark), self._until(mark, lifetime), epoch=mark.epoch or None)
        except LedgerReset:
            pass


# The listed id of a session: bytes of a hash of its id under a label of its
# own, base64url when shown.
LISTED_ID_LEN = 16
_LISTED = re.compile(r"[A-Za-z0-9_-]{22}")
_RECORD = b"\x01"
_ENTRY_LEN = 32
# How long a session sealed for no lifetime (a cookie of the browser's
# session, a token that does not expire) stays in its user's index after
# its last sealing: 400 days, the longest any browser keeps a cookie.
UNBOUNDED_LISTING = 400 * 86400


@dataclass(frozen=True)
class ListedSession:
    """A session of a user, as user_sessions() lists it. id: opaque (no
    cookie can be had or made from it), for end_session(); signed_in: when
    its user signed in (with timeouts, as sealed; without, when the
    session was first noted for the user); last_seen: when it was last
    sealed again for a request, with timeouts (None without): no fresher
    than the session's own sealing, at most once per half idle window;
    current: whether it is the session of the request the list was made
    for."""

    id: str
    signed_in: datetime
    last_seen: datetime | None
    current: bool = False


def _when(seconds: int) -> datetime:
    return datetime.fromtimestamp(seconds, UTC)


class SessionLists:
    """The users' session lists of one integration's SessionEnds."""

    __slots__ = ("ends",)

    def __init__(self, ends: SessionEnds) -> None:
        self.ends = ends

    @property
    def ledger(self) -> Ledger:
        return self.ends.ledger

    def listed_id(self, mark: SessionMark) -> bytes:
        return entry_for("listed session", self.ends.purpose, mark.id)[:LISTED_ID_LEN]

    def _check(self) -> None:
        if not self.ledger.keeps_session_lists:
            raise TypeError(f"{self.ledger!r} keeps no lists of a user's sessions: it cannot list or end them by id")

    def _noting(self, mark: SessionMark, times: SessionTimes | None, lifetime: float | None) -> tuple[Any, ...] | None:
        """The arguments of note_session() for a session about to be sealed
        with |mark| and |times| for |lifetime|; None: nothing to note."""
        if mark.user is None or not self.ledger.keeps_session_lists:
            return None
        last_seen = 0 if times is None else times.last_seen
        record = (
            _RECORD
            + last_seen.to_bytes(8, "big")
            + mark.generation.to_bytes(8, "big")
            + self.ends._entry(mark)
            + mark.epoch
        )
        signed_in = int(sealer.clock()) if times is None else times.signed_in
        until = self.ends._until(mark, UNBOUNDED_LISTING if lifetime is None else lifetime)
        return (mark.user, self.listed_id(mark), signed_in, record, until)

    def note(self, mark: SessionMark, times: SessionTimes | None, lifetime: float | None) -> None:
        """Notes a signed-in user's session, about to be sealed, in the
        user's index (one write; none without a user, or a ledger that
        keeps no lists). Raises LedgerUnavailable."""
        noting = self._noting(mark, times, lifetime)
        if noting is not None:
            self.ledger.note_session(*noting)

    async def anote(self, mark: SessionMark, times: SessionTimes | None, lifetime: float | None) -> None:
        noting = self._noting(mark, times, lifetime)
        if noting is not None:
            await self.ledger.anote_session(*noting)

    @staticmethod
    def _record(noted: NotedSession) -> tuple[int, int, bytes, bytes] | None:
        """last_seen, generation, end entry and epoch of a noted session."""
        record = noted.record
        if not record.startswith(_RECORD) or len(record) < 17 + _ENTRY_LEN:
            return None
        last_seen = int.from_bytes(record[1:9], "big")
        generation = int.from_bytes(record[9:17], "big")
        return last_seen, generation, record[17 : 17 + _ENTRY_LEN], record[17 + _ENTRY_LEN :]

    def _user(self, user_id: object) -> bytes:
        self._check()
        return user_entry(self.ends.purpose, user_id)

    def _listed(
        self, noted: NotedSession, generation: int | None, current: SessionMark | None, timeouts: Timeouts | None
    ) -> tuple[ListedSession, bytes, bytes] | None:
        record = self._record(noted)
        if record is None or (generation is not None and record[1] != generation):
            return None
        last_seen, _, entry, epoch = record
        if timeouts is not None and not timeouts.live(
            SessionTimes(noted.signed_in, max(last_seen, noted.signed_in)) if last_seen else None
        ):
            return None  # idle too long, or past its absolute timeout
        listed = ListedSession(
            base64.urlsafe_b64encode(noted.session).rstrip(b"=").decode("ascii"),
            _when(noted.signed_in),
            _when(last_seen) if last_seen else None,
            current is not None and noted.session == self.listed_id(current),
        )
        return listed, entry, epoch

    def user_sessions(
        self, user_id: object, current: SessionMark | None = None, timeouts: Timeouts | None = None
    ) -> list[ListedSession]:
        """The live sessions of |user_id|, the latest sign-in first; a
        session that has ended (logged out, its user signed out everywhere,
        of an epoch no longer live, past one of |timeouts|) is left out and
        taken from the index. One ledger lookup per session listed, and one
        more."""
        user = self._user(user_id)
        ledger = self.ledger
        noted = ledger.sessions_of(user)
        generation = ledger.generation(user) if ledger.keeps_generations and noted else None
        live = []
        for session in noted:
            listed = self._listed(session, generation, current, timeouts)
            if listed is not None:
                try:
                    if not ledger.contains(listed[1], epoch=listed[2] or None):
                        live.append(listed[0])
                        continue
                except LedgerReset:
                    pass
            ledger.forget_session(user, session.session)
        return sorted(live, key=lambda listed: listed.signed_in, reverse=True)

    async def auser_sessions(
        self, user_id: object, current: SessionMark | None = None, timeouts: Timeouts | None = None
    ) -> list[ListedSession]:
        user = self._user(user_id)
        ledger = self.ledger
        noted = await ledger.asessions_of(user)
        generation = await ledger.ageneration(user) if ledger.keeps_generations and noted else None
        live = []
        for session in noted:
            listed = self._listed(session, generation, current, timeouts)
            if listed is not None:
                try:
                    if not await ledger.acontains(listed[1], epoch=listed[2] or None):
                        live.append(listed[0])
                        continue
                except LedgerReset:
                    pass
            await ledger.aforget_session(user, session.session)
        return sorted(live, key=lambda listed: listed.signed_in, reverse=True)

    @staticmethod
    def _session(session_id: object) -> bytes | None:
        if not isinstance(session_id, str):
            raise TypeError(f"a listed session's id is a str, not {type(session_id).__qualname__!r}")
        if not _LISTED.fullmatch(session_id):
            return None
        session = base64.urlsafe_b64decode(session_id + "==")
        return session if len(session) == LISTED_ID_LEN else None

    def _until_now(self, noted: NotedSession) -> int:
        return max(noted.expires_at, int(time.time()) + 1 + self.ends.leeway)

    def end_listed(self, user_id: object, session_id: str) -> bool:
        """Ends the session |session_id| (a ListedSession's id) of the user
        |user_id|: found in that user's index only. Whether it was there
        (False for an id of no session of that user's: nothing ended).
        Raises LedgerUnavailable when it cannot: nothing was ended."""
        user = self._user(user_id)
        session = self._session(session_id)
        if session is None:
            return False
        for noted in self.ledger.sessions_of(user):
            record = self._record(noted) if noted.session == session else None
            if record is not None:
                try:
                    self.ledger.add(record[2], self._until_now(noted), epoch=record[3] or None)
                except LedgerReset:
                    pass  # of an epoch no longer live: ended already
                self.ledger.forget_session(user, session)
                return True
        return False

    async def aend_listed(self, user_id: object, session_id: str) -> bool:
        user = self._user(user_id)
        session = self._session(session_id)
        if session is None:
            return False
        for noted in await self.ledger.asessions_of(user):
            record = self._record(noted) if noted.session == session else None
            if record is not None:
                try:
                    await self.ledger.aadd(record[2], self._until_now(noted), epoch=record[3] or None)
                except LedgerReset:
                    pass
                await self.ledger.aforget_session(user, session)
                return True
        return False
