"""Reading a token's text without a key: the checks of the module's decoder, in its order."""

from __future__ import annotations

import base64
import re
from dataclasses import dataclass, field
from typing import NoReturn

from ravezavod import Backend

from ._errors import INVALID_BASE64, INVALID_TOKEN, refuse

MAX_TOKEN_LEN = 32768  # bytes of UTF-8; longer texts are not looked at
MAX_PLAINTEXT_LEN = 16384  # bytes a token carries
MAX_PURPOSE_LEN = 255  # bytes of UTF-8
TAG_LEN = 16
NONCE_BACKENDS = {12: Backend.AES256_GCM, 24: Backend.XCHACHA20_POLY1305}

# Padded base64url, whole groups of four, "=" only at the end of the last one.
_SEGMENT = re.compile(r"(?:[A-Za-z0-9_-]{4})*(?:[A-Za-z0-9_-]{2}==|[A-Za-z0-9_-]{3}=)?")


def time_as_lifetime(expires_in: float, now: float, instead: str) -> ValueError | None:
    """The refusal of an expires_in of more seconds than the Unix time now
    (over 56 years): an expiry, a Unix time, given where a lifetime belongs,
    which would mint a token that outlives its purpose by decades; None for
    a lifetime. instead: what to pass, naming expires_at."""
    if expires_in <= now:
        return None
    return ValueError(
        f"expires_in={expires_in!r} is more seconds than the Unix time now ({int(now)}): it reads as an expiry, "
        f"a Unix time, not a lifetime; {instead}"
    )


def type_error(value: object, target: str, parameter: str) -> TypeError:
    """The module's TypeError for an argument of the wrong type, with its note."""
    if value is None:
        error = TypeError(f"'None' is not an instance of '{target}'")
    else:
        error = TypeError(f"'{type(value).__qualname__}' object is not an instance of '{target}'")
    error.add_note(f"while processing '{parameter}'")
    return error


def check_str(value: object, parameter: str) -> str:
    if isinstance(value, str):
        return value
    raise type_error(value, "str", parameter)


def _refuse(message: str) -> NoReturn:
    raise refuse(message)


def _segment(text: str) -> bytes:
    if _SEGMENT.fullmatch(text) is None:
        _refuse(INVALID_BASE64)
    data = base64.urlsafe_b64decode(text)
    # Only the encoder's own output is accepted: no stray bits in the last group.
    if base64.urlsafe_b64encode(data).decode("ascii") != text:
        _refuse(INVALID_BASE64)
    return data


def split_token(token: str) -> tuple[bytes, bytes, bytes]:
    """Size gate, two dots, then each segment strictly decoded: nonce, context, sealed."""
    token = check_str(token, "token")
    try:
        size = len(token.encode("utf-8"))
    except UnicodeEncodeError as error:
        error.add_note("while processing 'token'")
        raise
    if size > MAX_TOKEN_LEN:
        _refuse(INVALID_TOKEN)
    parts = token.split(".", 2)
    if len(parts) != 3:
        _refuse(INVALID_TOKEN)
    nonce, context, sealed = (_segment(part) for part in parts)
    return nonce, context, sealed


def parse_context(context: bytes) -> tuple[str, int]:
    """(purpose, expires_at) of a context record; expires_at 0 means no expiry."""
    if len(context) < 10 or context[0] != 1 or len(context) != 10 + context[9]:
        _refuse(INVALID_TOKEN)
    try:
        purpose = context[10:].decode("utf-8")
    except UnicodeDecodeError:
        _refuse(INVALID_TOKEN)
    return purpose, int.from_bytes(context[1:9], "big")


@dataclass(frozen=True, repr=False)
class UnverifiedTokenInfo:
    """What a token's text claims, NOT AUTHENTICATED: nothing in it is proven.

    Anyone can write a token with any backend, purpose, expiry and length:
    these fields are read without a key and prove nothing. Use them to route,
    to log or to show a user what a token says; to trust a token, open it
    with Tarnwell.decrypt_for or Keyring.decrypt_for, which check the tag
    before purpose and expiry.

    backend: told by the nonce length (12 bytes AES-256-GCM, 24 XChaCha20-Poly1305)
    purpose: the purpose label as written in the token
    expires_at: whole Unix seconds, or None for a token that never expires
    payload_length: length in bytes of the data sealed in the token
    """

    # Backend objects have no hash; the other fields decide the hash.
    backend: Backend = field(hash=False)
    purpose: str
    expires_at: int | None
    payload_length: int

    def __repr__(self) -> str:
        return (
            f"UnverifiedTokenInfo(UNAUTHENTICATED, backend={self.backend!r}, "
            f"purpose={self.purpose!r}, expires_at={self.expires_at!r}, "
            f"payload_length={self.payload_length!r})"
        )


def inspect(token: str) -> UnverifiedTokenInfo:
    """Reads a token's backend, purpose, expiry and payload length: NOT AUTHENTICATED.

    Needs no key, and proves nothing: a forger can write any purpose and
    expiry into a token's text, and only opening it with the key
    (decrypt_for) tells a real token from a forged one.

    Malformed text is refused as the module's decoder refuses it, with the
    same messages in the same order, as MalformedToken (a ValueError): "invalid token" for a text
    over 32768 bytes or without two dots, "base64 is invalid" for a nonce,
    context or sealed segment (in that order) that is not canonical padded
    base64url, then "invalid token" for a nonce of neither 12 nor 24 bytes,
    a sealed part shorter than the 16-byte tag (no key opens it) or an
    unreadable context. A token that is not a str raises TypeError.
    """
    nonce, context, sealed = split_token(token)
    backend = NONCE_BACKENDS.get(len(nonce))
    if backend is None or len(sealed) < TAG_LEN:
        _refuse(INVALID_TOKEN)
    purpose, expires_at = parse_context(context)
    return UnverifiedTokenInfo(
        backend=backend,
        purpose=purpose,
        expires_at=expires_at or None,
        payload_length=len(sealed) - TAG_LEN,
    )
