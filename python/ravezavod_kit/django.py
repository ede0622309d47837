"""A Django session engine that keeps the whole session in one sealed cookie.

    SESSION_ENGINE = "ravezavod_kit.django"
    RAVEZAVOD_KEY_ENVS = ["SESSION_KEY", "SESSION_KEY_OLD"]  # first mints, all open
    RAVEZAVOD_BACKEND = "xchacha20-poly1305"                 # or "aes-256-gcm"

Each name in RAVEZAVOD_KEY_ENVS is an environment variable holding a key in
decimal (`ravezavod keygen` makes one). Instead, RAVEZAVOD_KEY_DIR names a
key directory (`ravezavod keys init`), checked for a rotation every 30
seconds (RAVEZAVOD_BACKEND is then the directory's; setting both is an
ImproperlyConfigured error; RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS = True
accepts key files every user may read, as a Kubernetes Secret volume mounts
them by default). Like Django's signed_cookies engine,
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
"""

from __future__ import annotations

import os
from typing import Any

from django.conf import settings
from django.contrib.sessions.backends.base import SessionBase
from django.core.exceptions import ImproperlyConfigured

from ravezavod import Backend, Tarnwell

from ._keyring import Keyring
from ._session import SessionSealer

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


# One reloading ring per key directory and process: a rotation of the
# directory reaches every worker within its refresh, without a restart.
_directory_rings: dict[tuple[str, bool], Keyring] = {}


def _directory_keyring(key_dir: object) -> Keyring:
    if getattr(settings, "RAVEZAVOD_KEY_ENVS", None) is not None:
        raise ImproperlyConfigured("set RAVEZAVOD_KEY_DIR or RAVEZAVOD_KEY_ENVS, not both")
    if not isinstance(key_dir, (str, os.PathLike)) or not os.fspath(key_dir):
        raise ImproperlyConfigured(f"RAVEZAVOD_KEY_DIR is {key_dir!r}; it must be the path of a key directory")
    allow = getattr(settings, "RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS", False) is True
    path = os.fspath(key_dir)
    ring = _directory_rings.get((path, allow))
    if ring is None:
        from .keydir import KeyDirectoryError

        try:
            ring = Keyring.from_directory(path, allow_other_readers=allow)
        except KeyDirectoryError as error:
            raise ImproperlyConfigured(f"RAVEZAVOD_KEY_DIR: {error}") from None
        ring = _directory_rings.setdefault((path, allow), ring)
    return ring


def _configured_keyring() -> Keyring:
    key_dir: object = getattr(settings, "RAVEZAVOD_KEY_DIR", None)
    if key_dir is not None:
        return _directory_keyring(key_dir)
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


class SessionStore(SessionBase):
    """Sessions sealed into the session cookie itself (see the module's doc)."""

    # Bound into every token: a subclass that sets another purpose opens no
    # cookie of this one, nor this one any of its.
    purpose = "django-session"

    # Set by SessionBase once the session is read (absent until then).
    _session_cache: dict[str, Any]

    def __init__(self, session_key: str | None = None) -> None:
        super().__init__(session_key)
        self._sealer = SessionSealer(
            _configured_keyring(), self.purpose, dumps=self._dumps, loads=self._loads
        )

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
        self._session_key = self._sealer.seal(dict(self.items()), lifetime, settings.SESSION_COOKIE_NAME)
        self.modified = True

    async def asave(self, must_create: bool = False) -> None:
        self.save(must_create=must_create)

    def exists(self, session_key: str | None = None) -> bool:
        # Nothing is stored on the server: no key is ever taken.
        return False

    async def aexists(self, session_key: str | None = None) -> bool:
        return self.exists(session_key)

    def delete(self, session_key: str | None = None) -> None:
        self._session_key = ""
        self._session_cache = {}
        self.modified = True

    async def adelete(self, session_key: str | None = None) -> None:
        self.delete(session_key)

    def cycle_key(self) -> None:
        # Every sealing has a fresh nonce, so saving again is a new key.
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
