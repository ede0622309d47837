"""A Django session engine that keeps the whole session in one sealed cookie.

    SESSION_ENGINE = "ravezavod_kit.django"
    RAVEZAVOD_KEY_ENVS = ["SESSION_KEY", "SESSION_KEY_OLD"]  # first mints, all open
    RAVEZAVOD_BACKEND = "xchacha20-poly1305"                 # or "aes-256-gcm"

Each name in RAVEZAVOD_KEY_ENVS is an environment variable holding a key in
decimal (`ravezavod keygen` makes one). Like Django's signed_cookies engine,
the session key is the cookie's value: here a token that nobody holding the
cookie can read or change, bound to the purpose "django-session" and to an
expiry of the session's age (SESSION_COOKIE_AGE, or what set_expiry() chose)
from the moment it was saved. Nothing is stored on the server, so there is
nothing to clear and a session cannot be revoked before it expires: rotate
the keys to end them all.

A cookie that is refused for any reason (changed, expired, of another
purpose, minted under a key no longer in the list) reads as a new, empty
session, and SessionMiddleware deletes it if nothing is stored; its text is
never logged. A cookie minted under an older key in the list opens, and the
response carries it again under the first key.

Sessions are serialised with SESSION_SERIALIZER (compact JSON by default). A
session that does not fit a cookie raises SessionTooLarge when it is saved.

    RAVEZAVOD_SESSION_LEDGER = "myproject.ledgers.sessions"  # optional

With a ledger (a ravezavod_kit.single_use Ledger, a callable returning one,
or the dotted path of either; built once per process), a session ends when
it is flushed (logout) or its key cycled (login): its id is recorded as
ended until every cookie of it has expired (SESSION_COOKIE_AGE, or the
current cookie's own expiry when set_expiry() chose a longer one), and any
copy of its cookie, older ones included, then reads as a new empty session.
Each request that reads a session costs one ledger lookup; a ledger that
cannot answer raises LedgerUnavailable.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from typing import Any

from django.conf import settings
from django.contrib.sessions.backends.base import SessionBase
from django.core.exceptions import ImproperlyConfigured
from django.utils.module_loading import import_string

from ravezavod import Backend, Tarnwell

from ._ending import SESSION_ID, SessionEnds
from ._keyring import Keyring
from ._session import SessionSealer
from ._token import inspect
from .single_use import Ledger

__all__ = ["SessionStore"]

BACKENDS = {
    "xchacha20-poly1305": Backend.XCHACHA20_POLY1305,
    "aes-256-gcm": Backend.AES256_GCM,
}
DEFAULT_BACKEND = "xchacha20-poly1305"


# One ring per value of the settings, built on first use in each process
# (override_settings in tests gives another value, hence another ring). A
# ring reads the environment when it is built: a process whose keys change is
# restarted, as for any other secret in the environment. Two threads that
# race build two equal rings, and one of them stays.
_rings: dict[tuple[tuple[str, ...], str], Keyring] = {}


def _keyring(key_envs: tuple[str, ...], backend_name: str) -> Keyring:
    ring = _rings.get((key_envs, backend_name))
    if ring is None:
        ring = _rings[key_envs, backend_name] = _build_keyring(key_envs, BACKENDS[backend_name])
    return ring


def _build_keyring(key_envs: tuple[str, ...], backend: Backend) -> Keyring:
    members = []
    for name in key_envs:
        if not os.environ.get(name):
            raise ImproperlyConfigured(f"RAVEZAVOD_KEY_ENVS names the environment variable {name}, which is not set")
        try:
            members.append(Tarnwell(backend, key_env=name))
        except ValueError as error:
            raise ImproperlyConfigured(
                f"the environment variable {name} does not hold a key "
                f"(a 128-bit integer in decimal, as `ravezavod keygen` prints): {error}"
            ) from None
    return Keyring(members)


def _configured_keyring() -> Keyring:
    key_envs: object = getattr(settings, "RAVEZAVOD_KEY_ENVS", None)
    if not isinstance(key_envs, (list, tuple)) or not key_envs:
        raise ImproperlyConfigured(
            "RAVEZAVOD_KEY_ENVS must be a non-empty list of environment variable names "
            "(the first one's key mints every session cookie, all of them open)"
        )
    names: list[str] = []
    for name in key_envs:
        if not isinstance(name, str) or not name:
            raise ImproperlyConfigured(
                f"RAVEZAVOD_KEY_ENVS holds {name!r}: each entry is the name of an environment variable"
            )
        names.append(name)
    backend: object = getattr(settings, "RAVEZAVOD_BACKEND", DEFAULT_BACKEND)
    if not isinstance(backend, str) or backend not in BACKENDS:
        choices = " or ".join(repr(choice) for choice in BACKENDS)
        raise ImproperlyConfigured(f"RAVEZAVOD_BACKEND is {backend!r}; it must be {choices}")
    return _keyring(tuple(names), backend)


# One ledger per value of RAVEZAVOD_SESSION_LEDGER, built on first use in
# each process.
_ledgers: dict[object, Ledger] = {}


def _configured_ledger() -> Ledger | None:
    setting: object = getattr(settings, "RAVEZAVOD_SESSION_LEDGER", None)
    if setting is None or isinstance(setting, Ledger):
        return setting
    try:
        return _ledgers[setting]
    except (KeyError, TypeError):
        pass
    made: object = setting
    if isinstance(setting, str):
        try:
            made = import_string(setting)
        except ImportError as error:
            raise ImproperlyConfigured(f"RAVEZAVOD_SESSION_LEDGER names {setting!r}, which does not import: {error}")
    if not isinstance(made, Ledger) and callable(made):
        made = made()
    if not isinstance(made, Ledger):
        raise ImproperlyConfigured(
            "RAVEZAVOD_SESSION_LEDGER must be a ravezavod_kit.single_use Ledger, a callable returning one, "
            f"or the dotted path of either; it gives {type(made).__qualname__!r}"
        )
    try:
        _ledgers[setting] = made
    except TypeError:
        pass  # not hashable: built again for each session
    return made


class SessionStore(SessionBase):
    """Sessions sealed into the session cookie itself (see the module's doc)."""

    # Bound into every token: a subclass that sets another purpose opens no
    # cookie of this one, nor this one any of its.
    purpose = "django-session"

    # Set by SessionBase once the session is read (absent until then).
    _session_cache: dict[str, Any]

    def __init__(self, session_key: str | None = None) -> None:
        super().__init__(session_key)
        ledger = _configured_ledger()
        self._ends = None if ledger is None else SessionEnds(ledger, self.purpose)
        dumps: Callable[[dict[str, Any]], bytes] = self._dumps
        loads: Callable[[bytes], object] = self._loads
        if self._ends is not None:
            dumps, loads = self._ends.dumps(dumps), self._ends.loads(loads)
        self._sealer = SessionSealer(_configured_keyring(), self.purpose, dumps=dumps, loads=loads)
        # With a ledger: the id of the session read from the cookie (or
        # given it when saved), and that cookie's expiry.
        self._session_id: bytes | None = None
        self._cookie_expires_at: int | None = None

    def _dumps(self, data: dict[str, Any]) -> bytes:
        raw: bytes = self.serializer().dumps(data)
        return raw

    def _loads(self, raw: bytes) -> object:
        # What does not read as a session dict (SESSION_SERIALIZER changed,
        # say) is no session: the sealer's rule.
        loaded: object = self.serializer().loads(raw)
        return loaded

    def load(self) -> dict[str, Any]:
        opened = self._sealer.open(self.session_key)
        if opened is None:
            # Refused: a new, empty session with no key, so that the
            # middleware deletes the cookie unless something is stored.
            self._session_key = None
            return {}
        if self._ends is not None:
            session_id = self._ends.take_id(opened.data)
            if session_id is None or self._ends.ended(session_id):
                self._session_key = None
                return {}
            self._session_id = session_id
            self._cookie_expires_at = self._expires_at(self.session_key)
        if opened.stale:
            # Sealed under an older key: save it under the first one.
            self.modified = True
        return opened.data

    async def aload(self) -> dict[str, Any]:
        return self.load()

    def create(self) -> None:
        # The key is made when the session is saved; marking the session
        # modified has the middleware do so on this response.
        self.modified = True

    async def acreate(self) -> None:
        self.create()

    def save(self, must_create: bool = False) -> None:
        # get_expiry_age() is SESSION_COOKIE_AGE (get_session_cookie_age())
        # unless set_expiry() chose another age for this session; the token
        # then stops opening when the cookie is meant to go.
        lifetime = max(self.get_expiry_age(), 0)
        data = dict(self.items())
        if self._ends is not None:
            if self._session_id is None:
                self._session_id = self._ends.new_id()
            data[SESSION_ID] = self._session_id
        self._session_key = self._sealer.seal(data, lifetime, settings.SESSION_COOKIE_NAME)
        self.modified = True

    async def asave(self, must_create: bool = False) -> None:
        self.save(must_create=must_create)

    def exists(self, session_key: str | None = None) -> bool:
        # Nothing is stored on the server: no key is ever taken.
        return False

    async def aexists(self, session_key: str | None = None) -> bool:
        return self.exists(session_key)

    @staticmethod
    def _expires_at(value: str | None) -> int | None:
        # Read from a cookie that opened, hence authentic.
        return None if value is None else inspect(value).expires_at

    def _end(self) -> None:
        """With a ledger: records the session read from the cookie as ended."""
        if self._ends is None:
            return
        if self._session_id is None and self.session_key:
            # flush() before the session was read: read its id now.
            opened = self._sealer.open(self.session_key)
            if opened is not None:
                self._session_id = self._ends.take_id(opened.data)
                self._cookie_expires_at = self._expires_at(self.session_key)
        if self._session_id is not None:
            longest = float(settings.SESSION_COOKIE_AGE)
            if self._cookie_expires_at is not None:
                longest = max(longest, self._cookie_expires_at - time.time())
            self._ends.end(self._session_id, longest)
        self._session_id = None

    def delete(self, session_key: str | None = None) -> None:
        self._end()
        self._session_key = ""
        self._session_cache = {}
        self.modified = True

    async def adelete(self, session_key: str | None = None) -> None:
        self.delete(session_key)

    def cycle_key(self) -> None:
        # Every sealing has a fresh nonce, so saving again is a new key;
        # with a ledger the old session ends and the data gets a new id.
        if self._ends is not None:
            self.keys()  # reads the session (and its id) before the old id ends
            self._end()
        self.save()

    async def acycle_key(self) -> None:
        self.cycle_key()

    @classmethod
    def clear_expired(cls) -> None:
        # Expired cookies are refused when they come back; none is stored.
        pass

    @classmethod
    async def aclear_expired(cls) -> None:
        pass
