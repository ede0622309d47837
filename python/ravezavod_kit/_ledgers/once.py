"""SingleUse: tokens that open once, each redeemed against a ledger."""

from __future__ import annotations

import base64
import math
import time
from typing import cast

from ravezavod import Tarnwell

from .._errors import (
    ALREADY_USED,
    EXPIRED,
    AlreadyUsed,
    TokenError,
    refuse,
)
from .._keys.ring import Keyring
from .._token import MAX_PLAINTEXT_LEN, MAX_PURPOSE_LEN, parse_context, split_token, time_as_lifetime, type_error
from .base import (
    DEFAULT_LEEWAY,
    EPOCH_LEN,
    MAX_EXPIRES_AT,
    Ledger,
    _Passed,
    entry_for,
)


def _check_expires_in(expires_in: object) -> float:
    if expires_in is None:
        raise ValueError("expires_in=None: a single-use token must expire, give it a number of seconds")
    if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)):
        raise TypeError(
            f"expires_in must be a number of seconds, not {type(expires_in).__qualname__!r}: "
            "a single-use token must expire"
        )
    if not (math.isfinite(expires_in) and expires_in > 0):
        raise ValueError(
            f"expires_in must be a positive, finite number of seconds, not {expires_in!r}: "
            "a single-use token must expire, or its ledger entry would have to be kept forever"
        )
    return float(expires_in)


# The header sealed in front of the caller's data in every token SingleUse
# mints (UTF-8, as all of a token's data must be): MARK, the layout's version
# (1), then "e" and the ledger's epoch as 22 base64url characters, or "n"
# when the ledger does not fence. Data that starts with MARK and goes on
# otherwise is refused, never read as data without a header.
_MARK = b"\0once"
_FENCED = _MARK + b"\x01e"
_UNFENCED = _MARK + b"\x01n"
_EPOCH_TEXT = 22
_HEADER_LEN = len(_FENCED) + _EPOCH_TEXT


def _seal(data: bytes, epoch: bytes | None) -> bytes:
    if epoch is None:
        return _UNFENCED + data
    return _FENCED + base64.urlsafe_b64encode(epoch).rstrip(b"=") + data


def _unseal(raw: bytes) -> tuple[bytes, bytes | None]:
    """(caller's data, epoch) of a token's data. Without a header (a token of
    the release before epochs) the data is all the caller's and unfenced."""
    if not raw.startswith(_MARK):
        return raw, None
    if raw.startswith(_UNFENCED):
        return raw[len(_UNFENCED) :], None
    if raw.startswith(_FENCED) and len(raw) >= _HEADER_LEN:
        text = raw[len(_FENCED) : _HEADER_LEN]
        try:
            epoch = base64.b64decode(text + b"==", altchars=b"-_", validate=True)
        except ValueError:
            epoch = b""
        if len(epoch) == EPOCH_LEN and base64.urlsafe_b64encode(epoch).rstrip(b"=") == text:
            return raw[_HEADER_LEN:], epoch
    raise TokenError("a single-use token whose header this version cannot read")


class SingleUse:
    """Tokens of one purpose that open once across every server sharing the ledger.

    ring: a Tarnwell, or a Keyring whose first key mints and whose every key
    opens. ledger: where redemptions are recorded. purpose: bound into every
    token, and into every ledger entry (use one per flow: "reset-password",
    "verify-email", ...). leeway: seconds an entry outlives its token (for
    servers whose clocks disagree).

    Each token carries the ledger's epoch as minted (a header sealed in
    front of the data, taken off again by redeem and peek), and opens only
    while that epoch is live: LedgerReset once the ledger has lost its
    records. A token without the header, minted by the release before
    epochs, is recorded as before, unfenced (see docs/single-use.md for the
    window that leaves until those tokens expire).

    Do not rotate single-use tokens with Keyring.rotate: the re-minted token
    has a new nonce, hence a ledger entry of its own.
    """

    __slots__ = ("ring", "ledger", "purpose", "leeway", "_fences")

    def __init__(self, ring: Tarnwell | Keyring, ledger: Ledger, *, purpose: str, leeway: int = DEFAULT_LEEWAY) -> None:
        if isinstance(ring, Tarnwell):
            ring = Keyring([ring])
        elif not isinstance(ring, Keyring):
            raise TypeError(f"ring must be a Tarnwell or a Keyring, not {type(ring).__qualname__!r}")
        if not isinstance(ledger, Ledger):
            raise TypeError(f"ledger must be a Ledger, not {type(ledger).__qualname__!r}")
        if not isinstance(purpose, str) or not purpose:
            raise ValueError(f"purpose must be a non-empty str of at most {MAX_PURPOSE_LEN} bytes of UTF-8")
        try:
            size = len(purpose.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(f"purpose must be valid UTF-8 text (no lone surrogates), not {purpose!r}") from None
        if size > MAX_PURPOSE_LEN:
            raise ValueError(f"purpose must be a non-empty str of at most {MAX_PURPOSE_LEN} bytes of UTF-8")
        if type(leeway) is not int or leeway < 0:
            raise ValueError(f"leeway must be an int of seconds, 0 or more, not {leeway!r}")
        self.ring = ring
        self.ledger = ledger
        self.purpose = purpose
        self.leeway = leeway
        # Whether the ledger fences (its epoch() is not None): learnt from
        # the first mint, or from one epoch() before the first redemption.
        self._fences: bool | None = None

    def __repr__(self) -> str:
        return f"SingleUse(purpose={self.purpose!r}, ledger={self.ledger!r})"

    def mint(self, data: bytes, *, expires_in: float) -> str:
        """A token of |data| that opens once, until |expires_in| seconds from
        now (rounded up to a whole second). There is no default: a token
        without an expiry (None) is refused with ValueError, as are 0,
        negative and infinite times (TypeError for what is not a number),
        and an expiry whose ledger entry (the expiry plus the leeway) would
        outlast year 9999, which no ledger holds.

        The token carries the ledger's live epoch, which this asks the
        ledger for (LedgerUnavailable when it cannot answer). data: at most
        the module's limit less the header's 29 bytes."""
        expires_at = self._expiry(data, expires_in)
        epoch = self.ledger.epoch()
        self._fences = epoch is not None
        return self.ring.encrypt(_seal(data, epoch), expires_at, self.purpose)

    async def amint(self, data: bytes, *, expires_in: float) -> str:
        """mint() for async apps: the ledger's epoch is awaited."""
        expires_at = self._expiry(data, expires_in)
        epoch = await self.ledger.aepoch()
        self._fences = epoch is not None
        return self.ring.encrypt(_seal(data, epoch), expires_at, self.purpose)

    def _expiry(self, data: object, expires_in: object) -> int:
        if not isinstance(data, bytes):
            raise type_error(data, "bytes", "data")
        if len(data) > MAX_PLAINTEXT_LEN - _HEADER_LEN:
            raise ValueError(
                f"data is {len(data)} bytes, over the {MAX_PLAINTEXT_LEN - _HEADER_LEN}-byte limit of a "
                f"single-use token (its header takes {_HEADER_LEN} of the module's {MAX_PLAINTEXT_LEN})"
            )
        seconds = _check_expires_in(expires_in)
        now = time.time()
        expires_at = math.ceil(now + seconds)
        if expires_at > MAX_EXPIRES_AT - self.leeway:
            raise ValueError(
                f"expires_in={expires_in!r} ends after year 9999 (with the leeway of {self.leeway} s): "
                "a ledger cannot hold it"
            )
        refusal = time_as_lifetime(
            cast(float, expires_in),  # an int or a float: _check_expires_in said so
            now,
            "a single-use token takes its lifetime: for an expiry expires_at, expires_in=expires_at - time.time()",
        )
        if refusal is not None:
            raise refusal
        return expires_at

    def _open(self, token: str) -> tuple[bytes, bytes, int, bytes | None]:
        """(data, ledger entry, entry's expiry, epoch) of an authentic, unexpired token."""
        data, epoch = _unseal(self.ring.decrypt_for(token, self.purpose))  # the typed refusals
        nonce, context, _ = split_token(token)  # authentic: it opened
        expires_at = parse_context(context)[1]
        if expires_at == 0:
            # Authentic, of this purpose, and minted elsewhere without an
            # expiry: it could not be held used in bounded space.
            raise TokenError("a single-use token must have an expiry")
        if expires_at > MAX_EXPIRES_AT - self.leeway:
            # Minted elsewhere, with an expiry no ledger holds: it could
            # never be recorded, so it is refused rather than unavailable.
            raise TokenError("a single-use token's expiry must end by year 9999")
        return data, entry_for("token", self.purpose, nonce), expires_at + self.leeway, epoch

    def _fenced(self, epoch: bytes | None) -> bytes | None:
        """The epoch to check the token against: None for an unfenced token,
        or a ledger that does not fence."""
        if epoch is not None and self._fences is None:
            self._fences = self.ledger.epoch() is not None
        return epoch if self._fences else None

    async def _afenced(self, epoch: bytes | None) -> bytes | None:
        if epoch is not None and self._fences is None:
            self._fences = await self.ledger.aepoch() is not None
        return epoch if self._fences else None

    def redeem(self, token: str) -> bytes:
        """Opens the token and records it used; returns its data.

        Raises the refusals of Keyring.decrypt_for (MalformedToken,
        TamperedToken, ExpiredToken, WrongPurpose, InvalidPayload), then
        LedgerReset when the ledger lost its records since the token was
        minted, and AlreadyUsed when it was redeemed before (anywhere the
        ledger is shared), all TokenErrors; LedgerUnavailable when the
        ledger cannot record it, and then the token is not accepted.
        """
        data, entry, until, epoch = self._open(token)
        epoch = self._fenced(epoch)
        try:
            recorded = self.ledger.add(entry, until) if epoch is None else self.ledger.add(entry, until, epoch=epoch)
        except _Passed:
            raise refuse(EXPIRED) from None  # it expired while being opened
        if not recorded:
            raise AlreadyUsed(ALREADY_USED)
        return data

    def peek(self, token: str) -> bytes:
        """Opens the token without redeeming it (to show a form whose POST
        redeems). The same refusals as redeem, AlreadyUsed included, and
        LedgerUnavailable when the ledger cannot tell."""
        data, entry, _, epoch = self._open(token)
        epoch = self._fenced(epoch)
        if self.ledger.contains(entry) if epoch is None else self.ledger.contains(entry, epoch=epoch):
            raise AlreadyUsed(ALREADY_USED)
        return data

    async def aredeem(self, token: str) -> bytes:
        """redeem() for async apps: the ledger is awaited (redis.asyncio for a
        RedisLedger with an async client, a thread otherwise)."""
        data, entry, until, epoch = self._open(token)
        epoch = await self._afenced(epoch)
        try:
            if epoch is None:
                recorded = await self.ledger.aadd(entry, until)
            else:
                recorded = await self.ledger.aadd(entry, until, epoch=epoch)
        except _Passed:
            raise refuse(EXPIRED) from None
        if not recorded:
            raise AlreadyUsed(ALREADY_USED)
        return data

    async def apeek(self, token: str) -> bytes:
        """peek() for async apps."""
        data, entry, _, epoch = self._open(token)
        epoch = await self._afenced(epoch)
        if await (self.ledger.acontains(entry) if epoch is None else self.ledger.acontains(entry, epoch=epoch)):
            raise AlreadyUsed(ALREADY_USED)
        return data
