"""Every exception the kit raises for callers to catch, in one place.

The typed refusals are the module's token ValueErrors, one class per
reason: each keeps the module's exact message as its only argument and is
a ValueError, so code that catches ValueError or compares messages keeps
working; new code can catch ExpiredToken apart from TamperedToken. The
ledgers add AlreadyUsed, LedgerReset and LedgerUnavailable, key
directories and key files KeyDirectoryError, and the sessions
SessionTooLarge.

The package root exports each of them; the modules that raise them export
them too (ravezavod_kit.keydir.KeyDirectoryError,
ravezavod_kit.flask.SessionTooLarge, ravezavod_kit.single_use.AlreadyUsed).
This module imports nothing of the kit: every other module may use it.
"""

from __future__ import annotations

# The module's own messages, verbatim.
INVALID_TOKEN = "invalid token"
INVALID_BASE64 = "base64 is invalid"
TAMPERED = "the data has been modified"
EXPIRED = "token has expired"
WRONG_PURPOSE = "token was not minted for the expected purpose"
INVALID_UTF8 = "decrypted data was not valid UTF-8"


class TokenError(ValueError):
    """A token was refused; args is the module's message, alone."""


class MalformedToken(TokenError):
    """Not a token's text: "invalid token" or "base64 is invalid"."""


class TamperedToken(TokenError):
    """No key authenticates it: changed, forged, or minted under another key."""


class ExpiredToken(TokenError):
    """Authentic, and its expiry has passed."""


class WrongPurpose(TokenError):
    """Authentic, and minted for another purpose."""


class InvalidPayload(TokenError):
    """Authentic, and its data is not UTF-8."""


ALREADY_USED = "token has already been used"


class AlreadyUsed(TokenError):
    """Authentic and unexpired, and a ledger holds it as used already
    (ravezavod_kit.single_use)."""


LEDGER_RESET = "the ledger lost its records since this token was issued"


class LedgerReset(TokenError):
    """Authentic and unexpired, issued under a ledger epoch that is no longer
    live: the ledger lost or replaced the records it held, so it cannot vouch
    that the token was never used."""


class LedgerUnavailable(RuntimeError):
    """The ledger of single-use tokens or ended sessions could not answer
    (Redis down, SQLite locked past its timeout, read-only, disk full).

    Not a TokenError: nothing is known of the token, which was neither
    accepted nor recorded. The cause is chained (__cause__).
    """


class KeyDirectoryError(ValueError):
    """A key directory or key file that does not load, or a rotation refused.

    The message names the file and the fault, never a key."""

    # Named after the module that has always exported it, in tracebacks
    # and for pickle.
    __module__ = "ravezavod_kit.keydir"


class SessionTooLarge(ValueError):
    """A session that does not fit a cookie; the message names both sizes."""


_BY_MESSAGE: dict[str, type[TokenError]] = {
    INVALID_TOKEN: MalformedToken,
    INVALID_BASE64: MalformedToken,
    TAMPERED: TamperedToken,
    EXPIRED: ExpiredToken,
    WRONG_PURPOSE: WrongPurpose,
    INVALID_UTF8: InvalidPayload,
}


def typed(error: ValueError) -> ValueError:
    """The typed refusal for a module ValueError that refuses a token; any
    other ValueError (a lone surrogate's UnicodeEncodeError, a limit of
    encrypt) comes back as it is."""
    if isinstance(error, TokenError) or type(error) is not ValueError or len(error.args) != 1:
        return error
    kind = _BY_MESSAGE.get(error.args[0]) if isinstance(error.args[0], str) else None
    return error if kind is None else kind(error.args[0])


def refuse(message: str) -> TokenError:
    """The typed refusal carrying one of the module's token messages."""
    return _BY_MESSAGE[message](message)
