"""A Django session engine that keeps the whole session in one sealed cookie.

    SESSION_ENGINE = "ravezavod_kit.django"
    RAVEZAVOD_KEY_ENVS = ["SESSION_KEY", "SESSION_KEY_OLD"]  # first mints, all open
    RAVEZAVOD_BACKEND = "xchacha20-poly1305"                 # or "aes-256-gcm"

Each name in RAVEZAVOD_KEY_ENVS is an environment variable holding a key in
decimal (`ravezavod keygen` makes one). Instead, RAVEZAVOD_KEY_DIR names a
key directory (`ravezavod keys init`), checked for a rotation every
RAVEZAVOD_KEY_DIR_REFRESH seconds (default 30; 0 on every request, None
never). RAVEZAVOD_BACKEND is then the directory's; setting both is an
ImproperlyConfigured error; RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS = True
accepts key files every user may read, as a Kubernetes Secret volume mounts
them by default. A system check (ravezavod_kit.E001; W001 while a reload is
refused) loads the directory when Django checks the project: manage.py
check, runserver, migrate; list "ravezavod_kit.django.KeyDirectoryCheck" in
INSTALLED_APPS for it to run before the first session is opened. Like
Django's signed_cookies engine,
the session key is the cookie's value: here a token that nobody holding the
cookie can read or change, bound to the purpose "django-session" and to an
expiry of the session's age (SESSION_COOKIE_AGE, or what set_expiry() chose)
from the moment it was saved. Nothing is stored on the server, so there is
nothing to clear and a session cannot be revoked before it expires: rotate
the keys to end them all.

A cookie that is refused for any reason (changed, expired, of another
purpose, minted under a key no longer in the list) reads as a new, empty
session, and SessionMiddleware deletes it if nothing is stored; its text is
never logged. A cookie minted under an older key in the list opens; when
the view reads or writes the session (Django loads it only then) or
SESSION_SAVE_EVERY_REQUEST is set, the response carries it again under the
first key, for the time its token had left unless Django saves the session
anyway (a change, or SESSION_SAVE_EVERY_REQUEST). A copy of a cookie keeps
working after the user signs out until it expires, and a user can send an
older cookie of their own back to roll the session's values back; each
sealing under an AES-256-GCM key spends one of the 2**32 tokens it should
mint.

Sessions are serialised with SESSION_SERIALIZER (compact JSON by default);
bytes it writes that are not UTF-8 are sealed as base64url after a NUL. A
session that does not fit a cookie raises SessionTooLarge when it is saved.

    RAVEZAVOD_SESSION_LEDGER = "myproject.ledgers.sessions"  # optional

With a ledger (a ravezavod_kit.single_use Ledger, a callable returning one,
or the dotted path of either; built once per process), a session ends when
it is flushed (logout) or its key cycled (login), and when it is saved
emptied of all it held or without the signed-in user it was read with (the
keys of RAVEZAVOD_SESSION_USER_KEYS, by default django.contrib.auth's
"_auth_user_id"), however the app took them out. Its id is recorded as
ended until every cookie of it has expired (the longest age any of its
cookies was sealed for, SESSION_COOKIE_AGE if longer), and any copy of its
cookie, older ones included, then reads as a new empty session. No
session is then sealed for longer than RAVEZAVOD_SESSION_MAX_AGE seconds
(by default SESSION_COOKIE_AGE, and never less): set_expiry() beyond it is
capped, and every end record lasts at least that long, so a copy of a
cookie that a "remember me" view lengthened cannot outlive the logout of
its session. Sessions
are fenced by the ledger's epoch: after the ledger lost its records (Redis
flushed or restarted without persistence) every session sealed before
reads as a new empty session. Each request that reads a session costs one
ledger lookup, one that saves it without logging out one more, and a new
session one more for the epoch; a ledger that cannot answer raises
LedgerUnavailable. As with Django's own engines, saving a session that
another request ended meanwhile (a logout in another tab) raises
UpdateError, which SessionMiddleware answers with a 400 and no cookie, and
exists(key) is True for a key whose session opens, within its timeouts,
and has not ended (without a ledger, always False). The async paths (aload, asave,
aflush, acycle_key, hence auser(), alogin() and alogout()) await the
ledger: a slow ledger holds up only the requests waiting on it, and a
RedisLedger with only an async client serves them. Django's
SessionMiddleware saves in a worker thread: there such a ledger is reached
on the server's event loop (ASGI only). The sync paths (request.user,
request.session[...], login() and logout()) raise SynchronousOnlyOperation
when they would call the ledger in a thread running an event loop, as
Django's database engines do: there they would hold up the whole loop (or,
with an async client alone, cannot run); await the async paths there.

    RAVEZAVOD_SESSION_IDLE_TIMEOUT = 3600           # optional, seconds
    RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT = 24 * 3600  # optional, seconds

Timeouts, enforced by the server from times sealed into the session (no
ledger needed), never by the cookie's age: a session no request has read
for the idle timeout, and every session the absolute timeout after its
sign-in (a user key of RAVEZAVOD_SESSION_USER_KEYS set anew; or its start;
cycle_key() keeps it), whatever its activity, reads as a new empty
session. A request that reads the session is activity: once half the idle
window has passed it saves the session again, so busy pages do not set a
cookie on every response; a request that never reads the session (Django
loads it lazily) does not count. A cookie sealed without times reads as a
new empty session once timeouts are set. Of concurrent requests, the
browser keeps the cookie of the response that arrives last: its last-seen
time may be a little earlier than another's, so concurrency can shorten
the idle window by the length of a request, never lengthen it.

Signing out everywhere, with a ledger: end_user_sessions(user.pk) ends
every session of the user (every copy of each) with one ledger write, by
moving on the user's generation, which each session seals and every
lookup reads with its end record; keep=request.session keeps that one. A
password change through update_session_auth_hash() does it by itself,
keeping the session that made it, as Django's own engines sign the other
sessions out.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import concurrent.futures
import functools
import math
import os
import secrets
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

from django.apps import AppConfig
from django.conf import settings
from django.contrib.sessions.backends.base import SessionBase, UpdateError
from django.core import checks
from django.core.exceptions import ImproperlyConfigured, SynchronousOnlyOperation
from django.utils.module_loading import import_string

from ravezavod import Backend, Tarnwell

from ._backends import BACKENDS, DEFAULT_BACKEND
from ._errors import LEDGER_RESET, KeyDirectoryError, LedgerReset, LedgerUnavailable
from ._keys.env import UNSET, key_env_cause, looks_like_key, shown_name
from ._keys.ring import Keyring
from ._ledgers import (
    EPOCH_LEN,
    Ledger,
    NotedSession,
    RedisLedger,
    _check_entry,
    _check_epoch,
    _check_noted,
    _check_pruning,
    _in_thread,
    _on_asyncio,
    _ttl_ms,
)
from ._sessions.ending import SESSION_ID, ListedSession, Loaded, SessionEnds, SessionMark
from ._sessions.sealer import (
    MAX_LIFETIME,
    SESSION_TIMES,
    SessionSealer,
    SessionTimes,
    Timeouts,
    check_cookie_prefix,
    check_lifetime,
    signs_in,
    users_of,
)
from ._token import inspect

_T = TypeVar("_T")

# The session key of django.contrib.auth's signed-in user (its SESSION_KEY,
# named here so that this engine does not import the auth app).
_AUTH_USER_KEY = "_auth_user_id"
# And of the hash of its password (HASH_SESSION_KEY): a new one for the same
# user is a password change (update_session_auth_hash()).
_AUTH_HASH_KEY = "_auth_user_hash"

__all__ = [
    "DatabaseLedger",
    "KeyDirectoryCheck",
    "ListedSession",
    "SessionStore",
    "aend_session",
    "aend_user_sessions",
    "auser_sessions",
    "check_key_directory",
    "end_session",
    "end_user_sessions",
    "user_sessions",
]

# A token carries UTF-8 text. What SESSION_SERIALIZER writes is sealed as it
# is when it is UTF-8, as every cookie before bytes of any other kind were
# taken; other bytes are sealed as a NUL and their padded base64url. A cookie
# is read in that second form only when it decodes to bytes that are not
# UTF-8, which no earlier cookie can hold, so every cookie issued before
# still reads as the bytes it was sealed from; and a serializer's UTF-8 text
# that would read so is refused when it is saved.
_BYTES_MARK = b"\x00"


def _sealed_bytes(plaintext: bytes) -> bytes | None:
    """The serializer's bytes sealed in the NUL form, or None for a plaintext
    that is the serializer's bytes themselves."""
    if not plaintext.startswith(_BYTES_MARK):
        return None
    encoded = plaintext[len(_BYTES_MARK) :]
    try:
        raw = base64.b64decode(encoded, altchars=b"-_", validate=True)
    except binascii.Error:
        return None
    if base64.urlsafe_b64encode(raw) != encoded:
        return None  # not this form's own output
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw
    return None


def _to_plaintext(raw: bytes) -> bytes:
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return _BYTES_MARK + base64.urlsafe_b64encode(raw)
    if _sealed_bytes(raw) is not None:
        raise ValueError(
            "SESSION_SERIALIZER wrote a NUL followed by the base64url of bytes that are not UTF-8, "
            "which a session cookie cannot hold: it would open as those bytes"
        )
    return raw


def _from_plaintext(plaintext: bytes) -> bytes:
    raw = _sealed_bytes(plaintext)
    return plaintext if raw is None else raw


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
        try:
            members.append((Tarnwell(backend, key_env=name), backend))
        except ValueError:
            raise ImproperlyConfigured(_no_key_in(name)) from None
    return Keyring(members)


def _no_key_in(name: str) -> str:
    """Why the variable |name| gave no key, in one line: the module's refusal
    says only that the value is invalid."""
    looks = looks_like_key(name)
    if looks is not None:
        return (
            f"RAVEZAVOD_KEY_ENVS holds a name that looks like a key ({looks}), not like the name of an "
            "environment variable, and is not shown: list the names of the variables that hold the keys"
        )
    cause = key_env_cause(name) or "the environment variable changed while it was read"
    if cause == UNSET:
        return f"RAVEZAVOD_KEY_ENVS names the environment variable {shown_name(name)}, which is not set"
    return (
        f"the environment variable {shown_name(name)} does not hold a key "
        f"(a 128-bit integer in decimal, as `ravezavod keygen` prints): {cause}"
    )


# One reloading ring per key directory and process: a rotation of the
# directory reaches every worker within its refresh, without a restart.
_directory_rings: dict[tuple[str, bool, float | None], Keyring] = {}

DEFAULT_REFRESH = 30.0


def _refresh_setting() -> float | None:
    refresh: object = getattr(settings, "RAVEZAVOD_KEY_DIR_REFRESH", DEFAULT_REFRESH)
    if refresh is None:
        return None
    if isinstance(refresh, bool) or not isinstance(refresh, (int, float)) or not math.isfinite(refresh) or refresh < 0:
        raise ImproperlyConfigured(
            f"RAVEZAVOD_KEY_DIR_REFRESH is {refresh!r}; it must be the seconds between checks of the key "
            "directory (at least 0; 0 checks on every request), or None (never)"
        )
    return float(refresh)


def _directory_keyring(key_dir: object) -> Keyring:
    if getattr(settings, "RAVEZAVOD_KEY_ENVS", None) is not None:
        raise ImproperlyConfigured("set RAVEZAVOD_KEY_DIR or RAVEZAVOD_KEY_ENVS, not both")
    if not isinstance(key_dir, (str, os.PathLike)) or not os.fspath(key_dir):
        raise ImproperlyConfigured(f"RAVEZAVOD_KEY_DIR is {key_dir!r}; it must be the path of a key directory")
    allow = getattr(settings, "RAVEZAVOD_KEY_DIR_ALLOW_OTHER_READERS", False) is True
    refresh = _refresh_setting()
    path = os.fspath(key_dir)
    ring = _directory_rings.get((path, allow, refresh))
    if ring is None:
        try:
            ring = Keyring.from_directory(path, refresh=refresh, allow_other_readers=allow)
        except KeyDirectoryError as error:
            raise ImproperlyConfigured(f"RAVEZAVOD_KEY_DIR: {error}") from None
        ring = _directory_rings.setdefault((path, allow, refresh), ring)
    return ring


def check_key_directory(app_configs: Any = None, **kwargs: Any) -> list[checks.CheckMessage]:
    """Django's system check of RAVEZAVOD_KEY_DIR: E001 when the directory
    (or a setting of it) does not load, W001 while its ring stays on an
    older key set because the last reload was refused. Nothing without
    RAVEZAVOD_KEY_DIR. The ring it loads is the one sessions then use."""
    key_dir: object = getattr(settings, "RAVEZAVOD_KEY_DIR", None)
    if key_dir is None:
        return []
    try:
        ring = _directory_keyring(key_dir)
    except ImproperlyConfigured as error:
        return [
            checks.Error(
                str(error),
                hint="every session would fail; a step that runs without the keys (collectstatic in an image "
                "build) may list ravezavod_kit.E001 in SILENCED_SYSTEM_CHECKS",
                id="ravezavod_kit.E001",
            )
        ]
    fault = ring.status().fault
    if fault is not None:
        return [
            checks.Warning(
                f"RAVEZAVOD_KEY_DIR: {fault}",
                hint="sessions go on with the keys loaded before, until the directory loads again",
                id="ravezavod_kit.W001",
            )
        ]
    return []


# Registered whenever this module is imported: as the session engine, or
# earlier, by Django's app loading, through the app below.
checks.register(check_key_directory)


class KeyDirectoryCheck(AppConfig):
    """For INSTALLED_APPS: imports this module as Django starts, so that its
    system check of RAVEZAVOD_KEY_DIR runs with every check (the session
    engine alone is imported at the first request, after the checks)."""

    name = "ravezavod_kit"
    label = "ravezavod_kit"
    verbose_name = "ravezavod key directory"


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
            # The value itself is shown only when it is an empty str: an int
            # there is most likely a key, pasted where its variable's name belongs.
            if isinstance(name, str):
                held = repr(name)
            elif isinstance(name, int) and not isinstance(name, bool):
                held = "an int, which looks like a key and is not shown"
            else:
                held = f"a {type(name).__qualname__}"
            raise ImproperlyConfigured(
                f"RAVEZAVOD_KEY_ENVS holds {held}: each entry is the name of an environment variable"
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
    # Any, not object: after callable() mypy would name a type of its own,
    # which stubtest then finds missing at run time.
    made: Any = setting
    if isinstance(setting, str):
        try:
            made = import_string(setting)
        except ImportError as error:
            raise ImproperlyConfigured(
                f"RAVEZAVOD_SESSION_LEDGER names {setting!r}, which does not import: {error}"
            ) from error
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


def _configured_max_age() -> int:
    """RAVEZAVOD_SESSION_MAX_AGE: the longest a session with a ledger is
    sealed for, whatever set_expiry() asked (SESSION_COOKIE_AGE by default)."""
    age: object = settings.SESSION_COOKIE_AGE
    if isinstance(age, bool) or not isinstance(age, (int, float)) or not math.isfinite(age):
        raise ImproperlyConfigured(f"SESSION_COOKIE_AGE is {age!r}; it must be a number of seconds")
    setting: object = getattr(settings, "RAVEZAVOD_SESSION_MAX_AGE", None)
    if setting is None:
        return max(math.ceil(age), 0)
    if type(setting) is not int or not max(age, 1) <= setting <= MAX_LIFETIME:
        raise ImproperlyConfigured(
            f"RAVEZAVOD_SESSION_MAX_AGE is {setting!r}; it must be the most seconds a session may be given "
            f"(set_expiry() beyond it is capped), an int from SESSION_COOKIE_AGE ({age!r}) up to 2**63"
        )
    return setting


def _refuse_in_event_loop() -> None:
    """Django's rule for blocking I/O, which its database engines follow:
    none in a thread running an event loop, where it would hold up every
    request that loop serves (unless DJANGO_ALLOW_ASYNC_UNSAFE is set)."""
    if os.environ.get("DJANGO_ALLOW_ASYNC_UNSAFE"):
        return
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    raise SynchronousOnlyOperation(
        "the session reads or writes its ledger, which cannot be done synchronously in an async context: "
        "await it instead (await request.auser(), await request.session.aget(...), alogin(), alogout())"
    )


def _configured_user_keys() -> tuple[str, ...]:
    keys: object = getattr(settings, "RAVEZAVOD_SESSION_USER_KEYS", (_AUTH_USER_KEY,))
    if not isinstance(keys, (list, tuple)) or not all(isinstance(key, str) and key for key in keys):
        raise ImproperlyConfigured(
            f"RAVEZAVOD_SESSION_USER_KEYS is {keys!r}; it must be a list of the session keys that hold a signed-in user"
        )
    return tuple(keys)


class SessionStore(SessionBase):
    """Sessions sealed into the session cookie itself (see the module's doc)."""

    # Bound into every token: a subclass that sets another purpose opens no
    # cookie of this one, nor this one any of its.
    purpose = "django-session"

    # Set by SessionBase once the session is read (absent until then).
    _session_cache: dict[str, Any]

    # The cookie the session was read from, when an older key sealed it: the
    # response seals it again under the first key.
    _stale_cookie: str | None = None
    # Changed in this request, or to be saved for any reason of Django's.
    _changed = False
    # clear() was called (with a ledger, a logout), the session maybe unread.
    _cleared = False
    # With timeouts: due to be sealed again for its last-seen time.
    _refresh = False
    # With a ledger: the session was read from a cookie, and a save that
    # does not log out checks first that no other request ended it.
    _from_cookie = False

    def __init__(self, session_key: str | None = None) -> None:
        super().__init__(session_key)
        ledger = _configured_ledger()
        self._user_keys = _configured_user_keys()
        self._ends = None if ledger is None else SessionEnds(ledger, self.purpose, user_keys=self._user_keys)
        # With a ledger, no cookie outlives the end record a logout writes.
        self._max_age: int | None = None if ledger is None else _configured_max_age()
        try:
            self._timeouts = Timeouts(
                getattr(settings, "RAVEZAVOD_SESSION_IDLE_TIMEOUT", None),
                getattr(settings, "RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT", None),
                ("RAVEZAVOD_SESSION_IDLE_TIMEOUT", "RAVEZAVOD_SESSION_ABSOLUTE_TIMEOUT"),
            )
        except ValueError as error:
            raise ImproperlyConfigured(str(error)) from None
        dumps: Callable[[dict[str, Any]], bytes] = self._timeouts.dumps(self._dumps)
        loads: Callable[[bytes], object] = self._timeouts.loads(self._loads)
        if self._ends is not None:
            dumps, loads = self._ends.dumps(dumps), self._ends.loads(loads)
        ring = _configured_keyring()
        try:
            self._sealer = SessionSealer(ring, self.purpose, dumps=dumps, loads=loads)
            # Settings no token or no browser holds fail every request, not
            # only those that write.
            check_lifetime(settings.SESSION_COOKIE_AGE, "SESSION_COOKIE_AGE")
            check_cookie_prefix(
                settings.SESSION_COOKIE_NAME,
                settings.SESSION_COOKIE_SECURE,
                settings.SESSION_COOKIE_PATH,
                settings.SESSION_COOKIE_DOMAIN,
                ("SESSION_COOKIE_SECURE = True", "SESSION_COOKIE_PATH = '/'", "SESSION_COOKIE_DOMAIN = None"),
            )
        except ValueError as error:
            raise ImproperlyConfigured(f"{type(self).__qualname__}: {error}") from None
        # With a ledger: the mark of the session read from the cookie (or
        # given it when saved), what it held then, and that cookie's expiry.
        self._mark: SessionMark | None = None
        self._loaded: Loaded | None = None
        self._cookie_expires_at: int | None = None
        # With timeouts: the session's times, the values of its user keys
        # when it was read (or last saved), and the cookie it was read from.
        self._times: SessionTimes | None = None
        self._users: dict[str, Any] = {}
        self._read_from: str | None = None
        # With a ledger: the password hash django.contrib.auth kept in the
        # session when it was read.
        self._auth_hash: object = None

    def _dumps(self, data: dict[str, Any]) -> bytes:
        raw: bytes = self.serializer().dumps(data)
        return _to_plaintext(raw)

    def _loads(self, plaintext: bytes) -> object:
        # What does not read as a session dict (SESSION_SERIALIZER changed,
        # say) is no session: the sealer's rule.
        loaded: object = self.serializer().loads(_from_plaintext(plaintext))
        return loaded

    # SessionBase and SessionMiddleware know one flag, modified: a session
    # is saved when it is set. It is also set for a session an older key
    # sealed, which alone keeps the time its token had left.
    @property
    def modified(self) -> bool:
        return self._changed or self._stale_cookie is not None or self._refresh

    @modified.setter
    def modified(self, value: bool) -> None:
        self._changed = value

    def _rotation_only(self) -> str | None:
        """The cookie to seal again when nothing but a key rotation asks for
        a save (Django saves a changed session, and with
        SESSION_SAVE_EVERY_REQUEST every session, for a whole age)."""
        if self._changed or settings.SESSION_SAVE_EVERY_REQUEST:
            return None
        if self._stale_cookie is None and self._refresh:
            return self._read_from  # sealed again for its last-seen time alone
        return self._stale_cookie

    def _kept_age(self, age: int, kwargs: dict[str, Any]) -> int:
        if self._max_age is not None:
            age = min(age, self._max_age)
        stale_cookie = None if kwargs else self._rotation_only()
        if stale_cookie is None:
            return age
        return int(self._sealer.time_left(stale_cookie, max(age, 0)))

    # What the middleware gives the cookie's Max-Age: the token's own
    # lifetime in save(), to the second.
    def get_expiry_age(self, **kwargs: Any) -> int:
        return self._kept_age(super().get_expiry_age(**kwargs), kwargs)

    async def aget_expiry_age(self, **kwargs: Any) -> int:
        return self._kept_age(await super().aget_expiry_age(**kwargs), kwargs)

    def _ledger_call(self, call: Callable[..., _T], acall: Callable[..., Awaitable[_T]], *args: Any) -> _T:
        """call(*args), or for a RedisLedger with only an async client,
        acall(*args) on the server's event loop: Django's SessionMiddleware
        saves in a worker thread, whose loop that is (asgiref's
        async_to_sync)."""
        assert self._ends is not None
        _refuse_in_event_loop()
        ledger = self._ends.ledger
        if isinstance(ledger, RedisLedger) and ledger.client is None:
            from asgiref.sync import async_to_sync

            return async_to_sync(acall)(*args)
        return call(*args)

    def _opened(self) -> tuple[dict[str, Any], SessionMark | None, SessionTimes | None] | None:
        """The data, mark and times of the cookie, or None for no session:
        the cookie was refused, past a timeout, or with a ledger carries no
        mark of this release. An ended session is the caller's to check."""
        opened = self._sealer.open(self.session_key)
        if opened is None:
            return None
        times = self._timeouts.take(opened.data)
        if not self._timeouts.live(times):
            return None  # idle too long, past its absolute limit, or of unknown age
        if opened.stale:
            # Sealed under an older key: saved under the first one (see
            # modified).
            self._stale_cookie = self.session_key
        if self._ends is None:
            return opened.data, None, times
        mark = self._ends.take_mark(opened.data)
        return None if mark is None else (opened.data, self._ends.of_user(mark, opened.data), times)

    def _no_session(self) -> dict[str, Any]:
        # Refused or ended: a new, empty session with no key, so that the
        # middleware deletes the cookie unless something is stored.
        self._session_key = None
        self._stale_cookie = None
        self._times, self._users, self._refresh = None, {}, False
        return {}

    def _loaded_with(
        self, data: dict[str, Any], mark: SessionMark | None, times: SessionTimes | None
    ) -> dict[str, Any]:
        if self._ends is not None:
            self._mark, self._loaded = mark, self._ends.loaded(data)
            self._cookie_expires_at = self._expires_at(self.session_key)
        self._times, self._users, self._read_from = times, users_of(data, self._user_keys), self.session_key
        self._auth_hash = data.get(_AUTH_HASH_KEY)
        self._refresh = self._timeouts.due(times)
        self._from_cookie = mark is not None
        return data

    def load(self) -> dict[str, Any]:
        opened = self._opened()
        if opened is None:
            return self._no_session()
        data, mark, times = opened
        if mark is not None and self._ends is not None:
            if self._ledger_call(self._ends.ended, self._ends.aended, mark):
                return self._no_session()
        return self._loaded_with(data, mark, times)

    async def aload(self) -> dict[str, Any]:
        opened = self._opened()
        if opened is None:
            return self._no_session()
        data, mark, times = opened
        if mark is not None and self._ends is not None and await self._ends.aended(mark):
            return self._no_session()
        return self._loaded_with(data, mark, times)

    def create(self) -> None:
        # The key is made when the session is saved; marking the session
        # modified has the middleware do so on this response.
        self.modified = True

    async def acreate(self) -> None:
        self.create()

    def _lifetime(self) -> float:
        """The lifetime of the cookie a save seals: get_expiry_age() is
        SESSION_COOKIE_AGE (get_session_cookie_age()) unless set_expiry()
        chose another age for this session; the token then stops opening
        when the cookie is meant to go. A save for a key rotation alone
        keeps the time the token had left."""
        age = max(super().get_expiry_age(), 0)
        if self._max_age is not None:
            age = min(age, self._max_age)
        stale_cookie = self._rotation_only()
        return age if stale_cookie is None else self._sealer.time_left(stale_cookie, age)

    def clear(self) -> None:
        self._cleared = True
        super().clear()

    def _logs_out(self, data: dict[str, Any]) -> bool:
        """With a ledger: whether this save is of a logout that did not
        flush: clear(), or see SessionEnds.logs_out. The session's id (read
        from the cookie if the session was not) then ends."""
        cleared, self._cleared = self._cleared, False
        if self._ends is None:
            return False
        return cleared or (self._mark is not None and self._ends.logs_out(self._loaded, data, False))

    def _seal(self, data: dict[str, Any], lifetime: float) -> None:
        if self._mark is not None:
            self._mark = self._mark.sealed_for(lifetime)
            data[SESSION_ID] = self._mark
        if self._timeouts.active:
            self._times = self._timeouts.sealing(self._times, signs_in(self._users, data, self._user_keys))
            self._users = users_of(data, self._user_keys)
            data[SESSION_TIMES] = self._times
        self._session_key = self._sealer.seal(data, lifetime, settings.SESSION_COOKIE_NAME)
        self._stale_cookie = None
        self._refresh = False
        self._from_cookie = False
        self.modified = True

    def _interrupted(self) -> UpdateError:
        # Django's own engines raise it for a session another request
        # deleted meanwhile; SessionMiddleware answers 400 and sets no cookie.
        self._mark, self._loaded, self._from_cookie = None, None, False
        return UpdateError()

    def save(self, must_create: bool = False) -> None:
        data = dict(self.items())
        lifetime = self._lifetime()
        if self._ends is not None:
            if self._logs_out(data):
                self._end()
                self._times = None  # what is left is a new session
            elif self._from_cookie and self._mark is not None:
                if self._ledger_call(self._ends.ended, self._ends.aended, self._mark):
                    raise self._interrupted()
            if self._mark is None:
                self._mark = self._ledger_call(self._ends.new_mark, self._ends.anew_mark)
            self._mark = self._ledger_call(self._ends.for_sealing, self._ends.afor_sealing, self._mark, data)
            if self._changes_password(data):
                self._mark = self._ledger_call(
                    self._ends.end_user, self._ends.aend_user, data[_AUTH_USER_KEY], self._mark
                )
        self._seal(data, lifetime)
        if self._ends is not None and self._mark is not None:
            # Sealed: the user's index lists it (with a ledger that keeps one).
            lists = self._ends.lists
            self._ledger_call(lists.note, lists.anote, self._mark, self._sealed_times(), lifetime)

    async def asave(self, must_create: bool = False) -> None:
        data = dict(await self.aitems())
        lifetime = self._lifetime()
        if self._ends is not None:
            if self._logs_out(data):
                await self._aend()
                self._times = None  # what is left is a new session
            elif self._from_cookie and self._mark is not None and await self._ends.aended(self._mark):
                raise self._interrupted()
            if self._mark is None:
                self._mark = await self._ends.anew_mark()
            self._mark = await self._ends.afor_sealing(self._mark, data)
            if self._changes_password(data):
                self._mark = await self._ends.aend_user(data[_AUTH_USER_KEY], self._mark)
        self._seal(data, lifetime)
        if self._ends is not None and self._mark is not None:
            await self._ends.lists.anote(self._mark, self._sealed_times(), lifetime)

    def _sealed_times(self) -> SessionTimes | None:
        return self._times if self._timeouts.active else None

    def _changes_password(self, data: dict[str, Any]) -> bool:
        """Whether this save is of a password change: the same signed-in
        user, a new password hash (update_session_auth_hash()). As Django's
        own engines then sign the user's other sessions out (their hash no
        longer matches), the user's generation moves on, this session kept.
        Once: the hash read is the one saved now."""
        if self._ends is None or not self._ends.ledger.keeps_generations:
            return False
        loaded, self._auth_hash = self._auth_hash, data.get(_AUTH_HASH_KEY)
        user = data.get(_AUTH_USER_KEY)
        return (
            loaded is not None
            and self._auth_hash not in (None, loaded)
            and user is not None
            and user == self._users.get(_AUTH_USER_KEY)
        )

    def end_user_sessions(self, user_id: str | int, keep: bool = False) -> None:
        """Ends every session of the user |user_id| (django.contrib.auth's
        user.pk), every copy of each, with one ledger write; keep=True
        keeps this session (when it is that user's), sealed again on this
        response. Raises TypeError without a ledger or with one that keeps
        no user generations."""
        ends = self._ends_for_users()
        if not keep:
            self._ledger_call(ends.end_user, ends.aend_user, user_id)
            return
        self.keys()  # reads the session and its mark
        self._mark = self._ledger_call(ends.end_user, ends.aend_user, user_id, self._kept_mark())
        self.modified = True

    async def aend_user_sessions(self, user_id: str | int, keep: bool = False) -> None:
        ends = self._ends_for_users()
        if not keep:
            await ends.aend_user(user_id)
            return
        await self.akeys()
        self._mark = await ends.aend_user(user_id, self._kept_mark())
        self.modified = True

    def user_sessions(self, user_id: str | int) -> list[ListedSession]:
        """The live sessions of the user |user_id| (user.pk), the latest
        sign-in first, this session marked current. Raises TypeError
        without a ledger, or with one that keeps no lists of a user's
        sessions."""
        lists = self._ends_for_users().lists
        self.keys()  # reads the session and its mark
        return self._ledger_call(lists.user_sessions, lists.auser_sessions, user_id, self._mark, self._timeouts)

    async def auser_sessions(self, user_id: str | int) -> list[ListedSession]:
        lists = self._ends_for_users().lists
        await self.akeys()
        return await lists.auser_sessions(user_id, self._mark, self._timeouts)

    def end_session(self, user_id: str | int, session_id: str) -> bool:
        """Ends the session |session_id| (a ListedSession's id) of the user
        |user_id|, every copy of it; False, ending nothing, for an id of no
        live session of that user's."""
        lists = self._ends_for_users().lists
        return self._ledger_call(lists.end_listed, lists.aend_listed, user_id, session_id)

    async def aend_session(self, user_id: str | int, session_id: str) -> bool:
        return await self._ends_for_users().lists.aend_listed(user_id, session_id)

    def _ends_for_users(self) -> SessionEnds:
        if self._ends is None:
            raise TypeError("ending a user's sessions needs a ledger (RAVEZAVOD_SESSION_LEDGER)")
        return self._ends

    def _kept_mark(self) -> SessionMark:
        if self._mark is None:
            raise ValueError("keep=True needs a session read from its cookie, of that user")
        return self._mark

    def _live_mark(self, session_key: str | None) -> SessionMark | None:
        """The mark of the session |session_key| holds when it opens, within
        its timeouts; None otherwise (and always without a ledger)."""
        if self._ends is None or not session_key:
            return None
        opened = self._sealer.open(session_key)
        if opened is None or not self._timeouts.live(self._timeouts.take(opened.data)):
            return None
        return self._ends.take_mark(opened.data)

    def exists(self, session_key: str | None = None) -> bool:
        # Without a ledger nothing is stored on the server: no key is ever
        # taken. With one, a key is a session while it opens and has not
        # ended (one lookup).
        mark = self._live_mark(session_key)
        if mark is None or self._ends is None:
            return False
        return not self._ledger_call(self._ends.ended, self._ends.aended, mark)

    async def aexists(self, session_key: str | None = None) -> bool:
        mark = self._live_mark(session_key)
        return mark is not None and self._ends is not None and not await self._ends.aended(mark)

    @staticmethod
    def _expires_at(value: str | None) -> int | None:
        # Read from a cookie that opened, hence authentic.
        return None if value is None else inspect(value).expires_at

    def _to_end(self) -> tuple[SessionMark, float] | None:
        """With a ledger: the mark of the session read from the cookie and
        the lifetime its end record needs (SESSION_COOKIE_AGE, or the
        cookie's own time left when set_expiry() chose a longer one; the
        mark adds the longest age any cookie of it was sealed for), or None
        when there is nothing to end. The session has no mark after it."""
        if self._ends is None:
            return None
        if self._mark is None and self.session_key:
            # flush() before the session was read: read its mark now.
            opened = self._opened()
            if opened is not None and opened[1] is not None:
                self._mark = opened[1]
                self._cookie_expires_at = self._expires_at(self.session_key)
        mark, self._mark, self._loaded = self._mark, None, None
        if mark is None:
            return None
        lifetime = float(self._max_age or settings.SESSION_COOKIE_AGE)
        if self._cookie_expires_at is not None:
            lifetime = max(lifetime, self._cookie_expires_at - time.time())
        return mark, lifetime

    def _end(self) -> None:
        """With a ledger: records the session read from the cookie as ended."""
        to_end = self._to_end()
        if to_end is not None and self._ends is not None:
            self._ledger_call(self._ends.end, self._ends.aend, *to_end)

    async def _aend(self) -> None:
        to_end = self._to_end()
        if to_end is not None and self._ends is not None:
            await self._ends.aend(*to_end)

    def _deleted(self) -> None:
        self._session_key = ""
        self._session_cache = {}
        self._times, self._users, self._refresh = None, {}, False
        self.modified = True

    def delete(self, session_key: str | None = None) -> None:
        self._end()
        self._deleted()

    async def adelete(self, session_key: str | None = None) -> None:
        await self._aend()
        self._deleted()

    def cycle_key(self) -> None:
        # Every sealing has a fresh nonce, so saving again is a new key: a
        # save of Django's, for a whole age. With a ledger the old session
        # ends and the data gets a new id.
        if self._ends is not None:
            self.keys()  # reads the session (and its mark) before the old id ends
            self._end()
        self.modified = True
        self.save()

    async def acycle_key(self) -> None:
        if self._ends is not None:
            await self.akeys()  # reads the session (and its mark) before the old id ends
            await self._aend()
        self.modified = True
        await self.asave()

    @classmethod
    def clear_expired(cls) -> None:
        # Expired cookies are refused when they come back; none is stored.
        pass

    @classmethod
    async def aclear_expired(cls) -> None:
        pass


def end_user_sessions(user_id: str | int, keep: SessionStore | None = None) -> None:
    """Ends every session of the user |user_id| (user.pk), every copy of
    each, with one ledger write; keep=request.session keeps that one. For
    "sign out everywhere": end_user_sessions(request.user.pk), then
    logout(request). A password change through update_session_auth_hash()
    does it by itself, keeping the session that changed it."""
    (SessionStore() if keep is None else keep).end_user_sessions(user_id, keep=keep is not None)


async def aend_user_sessions(user_id: str | int, keep: SessionStore | None = None) -> None:
    """end_user_sessions() for async views (keep=request.session)."""
    await (SessionStore() if keep is None else keep).aend_user_sessions(user_id, keep=keep is not None)


def user_sessions(user_id: str | int, current: SessionStore | None = None) -> list[ListedSession]:
    """The live sessions of the user |user_id| (user.pk), the latest sign-in
    first; current=request.session marks that one. For a "your sessions"
    page: user_sessions(request.user.pk, current=request.session)."""
    return (SessionStore() if current is None else current).user_sessions(user_id)


async def auser_sessions(user_id: str | int, current: SessionStore | None = None) -> list[ListedSession]:
    """user_sessions() for async views."""
    return await (SessionStore() if current is None else current).auser_sessions(user_id)


def end_session(user_id: str | int, session_id: str) -> bool:
    """Ends the session |session_id| (a ListedSession's id) of the user
    |user_id|, every copy of it; False, ending nothing, for an id of no
    live session of that user's."""
    return SessionStore().end_session(user_id, session_id)


async def aend_session(user_id: str | int, session_id: str) -> bool:
    """end_session() for async views."""
    return await SessionStore().aend_session(user_id, session_id)


# DatabaseLedger's statements, the same on PostgreSQL and SQLite (3.24 or
# later, for ON CONFLICT); its table is the ravezavod_kit.django_ledger
# app's. The epoch is the row whose entry is empty, so that a TRUNCATE, a
# dropped table or a dropped database takes it with the entries.
_DB_TABLE = "ravezavod_django_ledger"
_DB_KEEP = 2**63 - 1
_DB_MAKE_EPOCH = (
    f"INSERT INTO {_DB_TABLE} (entry, expires_at, epoch) VALUES (%s, {_DB_KEEP}, %s) ON CONFLICT (entry) DO NOTHING"
)
_DB_EPOCH = f"SELECT epoch FROM {_DB_TABLE} WHERE entry = %s"
# One statement decides: a new entry goes in, an expired one is replaced, an
# unexpired one stays; the fenced form goes ahead only while the epoch row
# holds the caller's epoch, read in the same statement.
_DB_UPSERT = f"ON CONFLICT (entry) DO UPDATE SET expires_at = excluded.expires_at WHERE {_DB_TABLE}.expires_at <= %s"
_DB_ADD = f"INSERT INTO {_DB_TABLE} (entry, expires_at) SELECT %s, %s WHERE 1 = 1 " + _DB_UPSERT
_DB_ADD_FENCED = (
    f"INSERT INTO {_DB_TABLE} (entry, expires_at) SELECT %s, %s "
    f"WHERE EXISTS (SELECT 1 FROM {_DB_TABLE} WHERE entry = %s AND epoch = %s) " + _DB_UPSERT
)
_DB_CONTAINS = (
    f"SELECT (SELECT epoch FROM {_DB_TABLE} WHERE entry = %s), "
    f"EXISTS (SELECT 1 FROM {_DB_TABLE} WHERE entry = %s AND expires_at > %s)"
)
# A user's generation is a row of the same table, never pruned: the user's
# entry, kept for good, the generation in decimal in the epoch column.
_DB_GENERATION = (
    f"SELECT (SELECT epoch FROM {_DB_TABLE} WHERE entry = %s), "
    f"EXISTS (SELECT 1 FROM {_DB_TABLE} WHERE entry = %s AND expires_at > %s), "
    f"(SELECT epoch FROM {_DB_TABLE} WHERE entry = %s)"
)
_DB_NEXT_GENERATION = {
    "postgresql": (
        f"INSERT INTO {_DB_TABLE} (entry, expires_at, epoch) VALUES (%s, {_DB_KEEP}, convert_to('1', 'UTF8')) "
        f"ON CONFLICT (entry) DO UPDATE SET epoch = "
        f"convert_to((convert_from({_DB_TABLE}.epoch, 'UTF8')::bigint + 1)::text, 'UTF8') RETURNING epoch"
    ),
    "sqlite": (
        f"INSERT INTO {_DB_TABLE} (entry, expires_at, epoch) VALUES (%s, {_DB_KEEP}, CAST('1' AS BLOB)) "
        f"ON CONFLICT (entry) DO UPDATE SET epoch = "
        f"CAST(CAST(CAST(CAST({_DB_TABLE}.epoch AS TEXT) AS INTEGER) + 1 AS TEXT) AS BLOB) RETURNING epoch"
    ),
}
_DB_PRUNE = f"DELETE FROM {_DB_TABLE} WHERE entry IN (SELECT entry FROM {_DB_TABLE} WHERE expires_at <= %s LIMIT %s)"
_DB_VENDORS = ("postgresql", "sqlite")
# A user's sessions are rows of the same table, pruned with the entries:
# each under a key of its own, "list", a zero byte, the user's length and
# the user, then the session (a user's rows are one range of the primary
# key); the sign-in time (8 bytes, big-endian) and the record in the epoch
# column (whose max_length, as the entry's, the database does not hold it to).
_DB_NOTED = f"SELECT expires_at, epoch FROM {_DB_TABLE} WHERE entry = %s"
_DB_NOTE_SESSION = (
    f"INSERT INTO {_DB_TABLE} (entry, expires_at, epoch) VALUES (%s, %s, %s) "
    "ON CONFLICT (entry) DO UPDATE SET expires_at = excluded.expires_at, epoch = excluded.epoch"
)
_DB_SESSIONS_OF = (
    f"SELECT entry, expires_at, epoch FROM {_DB_TABLE} WHERE entry > %s AND entry < %s AND expires_at > %s"
)
_DB_FORGET_SESSION = f"DELETE FROM {_DB_TABLE} WHERE entry = %s"


def _db_list(user: bytes) -> bytes:
    return b"list\0" + bytes([len(user)]) + user


class DatabaseLedger(Ledger):
    """A single-use ledger in the app's own database, through Django's
    connections: list "ravezavod_kit.django_ledger" in INSTALLED_APPS and
    run migrate for its table; then give it to SingleUse as any ledger.

    Each call runs on the connection of the thread it is made in
    (connections[using]), so inside transaction.atomic() a redemption
    commits or rolls back with the rest of the block: rolled back, the
    token was never redeemed. Outside one, each statement commits by
    itself (Django's autocommit). A redemption is one statement, the same
    on PostgreSQL and SQLite; of concurrent redemptions of one token
    exactly one takes. Any database error (the table missing included:
    run migrate) raises LedgerUnavailable. As RAVEZAVOD_SESSION_LEDGER,
    "ravezavod_kit.django.DatabaseLedger" makes one on the default
    database.

    using: the database alias. prune_interval: seconds between two prunes
    of a batch of at most prune_batch expired entries by this object
    (after a redemption, outside any transaction); prune() deletes all.
    The async forms run the sync ones through asgiref's sync_to_async, on
    Django's thread for sync work (on trio, in a worker thread of anyio's).
    """

    def __init__(self, using: str = "default", *, prune_interval: float = 60.0, prune_batch: int = 1000) -> None:
        if not isinstance(using, str) or not using:
            raise TypeError(f"using must be a database alias (a str), not {using!r}")
        _check_pruning(prune_interval, prune_batch)
        self.using = using
        self.prune_interval = float(prune_interval)
        self.prune_batch = prune_batch
        self._pruned = -math.inf
        self._lock = threading.Lock()
        self._worker: concurrent.futures.ThreadPoolExecutor | None = None

    def __repr__(self) -> str:
        return f"DatabaseLedger({self.using!r})"

    def _run(self, work: Callable[[Any], _T]) -> _T:
        if _on_asyncio():
            # Django refuses its connections in a thread running an event
            # loop: a sync call there (which holds up the loop, as it would
            # with any sync ledger) runs on this ledger's own thread, with
            # that thread's connection.
            with self._lock:
                if self._worker is None:
                    self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="ravezavod-ledger")
            return self._worker.submit(self._run_here, work).result()
        return self._run_here(work)

    def _run_here(self, work: Callable[[Any], _T]) -> _T:
        from django.db import Error, connections

        try:
            connection = connections[self.using]
            if connection.vendor not in _DB_VENDORS:
                raise ImproperlyConfigured(
                    f"DatabaseLedger runs on PostgreSQL and SQLite, not on {connection.vendor} ({self.using!r})"
                )
            with connection.cursor() as cursor:
                return work(cursor)
        except Error as error:
            raise LedgerUnavailable(f"the database ledger ({self.using!r}) cannot answer: {error}") from error

    def epoch(self) -> bytes:
        def read(cursor: Any) -> Any:
            cursor.execute(_DB_MAKE_EPOCH, [b"", secrets.token_bytes(EPOCH_LEN)])
            cursor.execute(_DB_EPOCH, [b""])
            return cursor.fetchone()

        row = self._run(read)
        live = None if row is None else row[0]
        live = bytes(live) if isinstance(live, (bytes, memoryview)) else live
        if not isinstance(live, bytes) or len(live) != EPOCH_LEN:
            raise LedgerUnavailable(f"the database ledger's epoch row holds {live!r}, not {EPOCH_LEN} bytes")
        return live

    def add(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry, expires_at)
        _check_epoch(epoch)
        now = time.time()
        _ttl_ms(expires_at, now)

        def record(cursor: Any) -> tuple[int, Any]:
            if epoch is None:
                cursor.execute(_DB_ADD, [entry, expires_at, int(now)])
                return cursor.rowcount, None
            cursor.execute(_DB_ADD_FENCED, [entry, expires_at, b"", epoch, int(now)])
            if cursor.rowcount == 1:
                return 1, None
            # Refused: used, or of an epoch no longer live.
            cursor.execute(_DB_EPOCH, [b""])
            return 0, cursor.fetchone()

        took, row = self._run(record)
        if took != 1 and epoch is not None and (row is None or bytes(row[0]) != epoch):
            raise LedgerReset(LEDGER_RESET)
        self._maybe_prune()
        return took == 1

    def contains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        _check_entry(entry)
        _check_epoch(epoch)

        def look(cursor: Any) -> Any:
            cursor.execute(_DB_CONTAINS, [b"", entry, int(time.time())])
            return cursor.fetchone()

        live, held = self._run(look)
        if epoch is not None and (live is None or bytes(live) != epoch):
            raise LedgerReset(LEDGER_RESET)
        return bool(held)

    @staticmethod
    def _generation_of(held: Any) -> int:
        if held is None:
            return 0
        try:
            text = held if isinstance(held, str) else bytes(held).decode("ascii")
            generation = int(text)
        except (TypeError, ValueError) as error:
            raise LedgerUnavailable(f"the database ledger holds the generation {held!r}") from error
        if not 0 <= generation < 2**63:
            raise LedgerUnavailable(f"the database ledger holds the generation {generation}")
        return generation

    def generation(self, user: bytes, *, epoch: bytes | None = None) -> int:
        return self.contains_and_generation(None, user, epoch=epoch)[1]

    def next_generation(self, user: bytes) -> int:
        _check_entry(user)

        def move(cursor: Any) -> Any:
            cursor.execute(_DB_NEXT_GENERATION[cursor.db.vendor], [user])
            return cursor.fetchone()

        row = self._run(move)
        return self._generation_of(None if row is None else row[0])

    def contains_and_generation(
        self, entry: bytes | None, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        if entry is not None:
            _check_entry(entry)
        _check_entry(user)
        _check_epoch(epoch)

        def look(cursor: Any) -> Any:
            cursor.execute(_DB_GENERATION, [b"", entry or b"", int(time.time()), user])
            return cursor.fetchone()

        live, held, generation = self._run(look)
        if epoch is not None and (live is None or bytes(live) != epoch):
            raise LedgerReset(LEDGER_RESET)
        return entry is not None and bool(held), self._generation_of(generation)

    async def ageneration(self, user: bytes, *, epoch: bytes | None = None) -> int:
        return (await self.acontains_and_generation(None, user, epoch=epoch))[1]

    async def anext_generation(self, user: bytes) -> int:
        if not _on_asyncio():
            return await _in_thread(functools.partial(self.next_generation, user))
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.next_generation)(user)

    async def acontains_and_generation(
        self, entry: bytes | None, user: bytes, *, epoch: bytes | None = None
    ) -> tuple[bool, int]:
        if not _on_asyncio():
            return await _in_thread(functools.partial(self.contains_and_generation, entry, user, epoch=epoch))
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.contains_and_generation)(entry, user, epoch=epoch)

    def note_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        _check_noted(user, session, signed_in, record, expires_at)
        _ttl_ms(expires_at, time.time())
        key = _db_list(user) + session

        def note(cursor: Any) -> None:
            from django.db import transaction

            # Read, then written: of two requests of one session noting it
            # at once, the later write stands (the sign-in time is the same).
            with transaction.atomic(using=self.using):
                cursor.execute(_DB_NOTED, [key])
                row = cursor.fetchone()
                kept = signed_in.to_bytes(8, "big")
                until = expires_at
                if row is not None and int(row[0]) > time.time() and row[1] is not None and len(row[1]) >= 8:
                    kept, until = bytes(row[1])[:8], max(until, int(row[0]))
                cursor.execute(_DB_NOTE_SESSION, [key, until, kept + record])

        self._run(note)
        self._maybe_prune()

    def sessions_of(self, user: bytes) -> list[NotedSession]:
        _check_entry(user)
        low = _db_list(user)

        def look(cursor: Any) -> list[Any]:
            # Every key of the user's lies strictly between: a session is 64 bytes at most.
            cursor.execute(_DB_SESSIONS_OF, [low, low + b"\xff" * 65, int(time.time())])
            return list(cursor.fetchall())

        noted = []
        for key, expires_at, value in self._run(look):
            value = bytes(value or b"")
            if len(value) < 8:
                raise LedgerUnavailable(f"the database ledger holds the session row {value!r}")
            noted.append(NotedSession(bytes(key)[len(low) :], int.from_bytes(value[:8], "big"), value[8:], expires_at))
        return noted

    def forget_session(self, user: bytes, session: bytes) -> bool:
        _check_entry(user)
        _check_entry(session)

        def forget(cursor: Any) -> int:
            cursor.execute(_DB_FORGET_SESSION, [_db_list(user) + session])
            return int(cursor.rowcount)

        return self._run(forget) > 0

    async def anote_session(self, user: bytes, session: bytes, signed_in: int, record: bytes, expires_at: int) -> None:
        if not _on_asyncio():
            return await super().anote_session(user, session, signed_in, record, expires_at)
        from asgiref.sync import sync_to_async

        await sync_to_async(self.note_session)(user, session, signed_in, record, expires_at)

    async def asessions_of(self, user: bytes) -> list[NotedSession]:
        if not _on_asyncio():
            return await super().asessions_of(user)
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.sessions_of)(user)

    async def aforget_session(self, user: bytes, session: bytes) -> bool:
        if not _on_asyncio():
            return await super().aforget_session(user, session)
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.forget_session)(user, session)

    def _maybe_prune(self) -> None:
        from django.db import connections

        now = time.time()
        if now - self._pruned < self.prune_interval or connections[self.using].in_atomic_block:
            return
        self._pruned = now
        self._run(lambda cursor: cursor.execute(_DB_PRUNE, [int(now), self.prune_batch]))

    def prune(self) -> int:
        """Deletes the expired entries now, batch by batch; returns how many."""
        total = 0
        while True:

            def batch(cursor: Any) -> int:
                cursor.execute(_DB_PRUNE, [int(time.time()), self.prune_batch])
                return int(cursor.rowcount)

            count = self._run(batch)
            total += count
            if count < self.prune_batch:
                self._pruned = time.time()
                return total

    async def aepoch(self) -> bytes:
        if not _on_asyncio():  # trio, through anyio: a worker thread of its own
            return await _in_thread(self.epoch)
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.epoch)()

    async def aadd(self, entry: bytes, expires_at: int, *, epoch: bytes | None = None) -> bool:
        if not _on_asyncio():  # trio, through anyio: a worker thread of its own
            return await super().aadd(entry, expires_at, epoch=epoch)
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.add)(entry, expires_at, epoch=epoch)

    async def acontains(self, entry: bytes, *, epoch: bytes | None = None) -> bool:
        if not _on_asyncio():  # trio, through anyio: a worker thread of its own
            return await super().acontains(entry, epoch=epoch)
        from asgiref.sync import sync_to_async

        return await sync_to_async(self.contains)(entry, epoch=epoch)
