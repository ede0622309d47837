"""Companions to the ravezavod module: key rotation, token inspection, key generation.

- Keyring: an ordered set of Tarnwell objects; the first mints, all open,
  and rotate() re-mints a token under the first key with its purpose and
  expiry; status() tells its keys (RingStatus, KeyStatus): role,
  fingerprint, and the tokens each minted and opened.
- inspect(): what a token's text claims (backend, purpose, expiry, payload
  length), read without a key and NOT AUTHENTICATED.
- generate_key(): a fresh random 128-bit key.
- TokenError and its kinds MalformedToken, TamperedToken, ExpiredToken,
  WrongPurpose and InvalidPayload: the typed refusals Keyring and inspect
  raise (each a ValueError with the module's own message).
- Single-use tokens recorded in a shared ledger (ravezavod_kit.single_use:
  SingleUse with SQLiteLedger, RedisLedger or MemoryLedger), refused a
  second time with AlreadyUsed, and with LedgerReset when the ledger lost
  its records since the token was minted; LedgerUnavailable when the
  ledger cannot answer.
- KeyDirectoryError: a key directory or key file that does not load, or a
  rotation refused (ravezavod_kit.keydir); SessionTooLarge: a session that
  does not fit a cookie. Every public exception lives in one module and is
  exported here as well as from the module that raises it.
- Encrypted, purpose-bound cookie sessions with an authenticated expiry for
  Flask (ravezavod_kit.flask), Django (SESSION_ENGINE =
  "ravezavod_kit.django") and Starlette or FastAPI (ravezavod_kit.starlette);
  each imports its framework only when it is itself imported.

The command line `ravezavod` (also `python -m ravezavod_kit`) wraps these.
__version__ is the installed distribution's version (CHANGELOG.md tells
what each one changed).
"""

import secrets
from typing import TYPE_CHECKING

from ._errors import (
    AlreadyUsed,
    ExpiredToken,
    InvalidPayload,
    KeyDirectoryError,
    LedgerReset,
    LedgerUnavailable,
    MalformedToken,
    SessionTooLarge,
    TamperedToken,
    TokenError,
    WrongPurpose,
)
from ._keys.ring import Keyring, KeyStatus, RefusalCounts, RingStatus
from ._token import UnverifiedTokenInfo, inspect

__all__ = [
    "AlreadyUsed",
    "ExpiredToken",
    "InvalidPayload",
    "KeyDirectoryError",
    "Keyring",
    "KeyStatus",
    "LedgerReset",
    "LedgerUnavailable",
    "MalformedToken",
    "RefusalCounts",
    "RingStatus",
    "SessionTooLarge",
    "TamperedToken",
    "TokenError",
    "UnverifiedTokenInfo",
    "WrongPurpose",
    "generate_key",
    "inspect",
]


def generate_key() -> int:
    """A new random key for Tarnwell: secrets.randbits(128).

    Store it as decimal text (str(key)) where key_env can read it.
    """
    return secrets.randbits(128)


# The fallback when the kit runs from a source tree, without the
# distribution's metadata: a version that sorts before every release.
_UNKNOWN_VERSION = "0+unknown"

if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        # Looked up on first use: the lookup searches the path for the
        # distribution's metadata, which an import of the kit need not pay.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        import importlib.metadata

        try:
            version = importlib.metadata.version("ravezavod")
        except importlib.metadata.PackageNotFoundError:
            version = _UNKNOWN_VERSION
        globals()["__version__"] = version
        return version
