"""Tokens agree with an independent implementation built from `cryptography` and PyNaCl.

The oracle (tests/support/oracle.py) derives the key, lays out the context
and writes the token text by hand. Tokens it mints stand for tokens written
by other processes and by the 2.x series, which share this layout.
"""

import base64
import hashlib
import time

import pytest

from ravezavod import Tarnwell

from support.oracle import LABEL, NONCE_LEN, InvalidTag, context, derive, mint, nacl_exceptions, read, unseal
from support.tokens import AES, EXPIRED, INVALID_TOKEN, INVALID_UTF8, KEY, TAMPERED, WRONG_PURPOSE, b64

ORACLE_KEYS = [0, 1, True, 2**30 - 1, 2**30, 2**60, 2**64 - 1, 2**64, 2**120, 2**127, 2**128 - 1, KEY]


@pytest.mark.parametrize("key", ORACLE_KEYS, ids=[str(int(k)) for k in ORACLE_KEYS])
def test_key_derivation_matches_sha256_of_big_endian_key_and_label(backend, key):
    tw = Tarnwell(backend, key=key)
    _, plaintext = read(backend, int(key), tw.encrypt(b"derived"))
    assert plaintext == b"derived"
    assert tw.decrypt(mint(backend, int(key), b"minted")) == b"minted"


MESSAGES = [
    (b"", b"session", 0),
    (b"hi", b"session", 0),
    ("\u00e9t\u00e9 \u2713 \U0001d11e".encode(), b"login", 4102444800),
    (b"x" * 16384, b"p" * 255, 2**64 - 1),
    (b"\x00nul\x00", "\u20ac\u00e9".encode(), 2**32 + 5),
]


@pytest.mark.parametrize("plaintext, purpose, expires_at", MESSAGES, ids=["empty", "hi", "unicode", "largest", "nul"])
def test_ravezavod_tokens_open_in_the_oracle(backend, plaintext, purpose, expires_at):
    tw = Tarnwell(backend, key=KEY)
    token = tw.encrypt(plaintext, expires_at or None, purpose.decode())
    ctx, opened = read(backend, KEY, token)
    assert ctx == context(purpose, expires_at)
    assert opened == plaintext
    # The context is the associated data: the payload does not open under any other.
    nonce, _, sealed = (base64.urlsafe_b64decode(p) for p in token.split("."))
    with pytest.raises((InvalidTag, nacl_exceptions.CryptoError)):
        unseal(backend, KEY, nonce, context(purpose, expires_at ^ 1), sealed)
    with pytest.raises((InvalidTag, nacl_exceptions.CryptoError)):
        unseal(backend, KEY, nonce, b"", sealed)


@pytest.mark.parametrize("plaintext, purpose, expires_at", MESSAGES, ids=["empty", "hi", "unicode", "largest", "nul"])
def test_oracle_tokens_open_in_ravezavod(backend, plaintext, purpose, expires_at):
    token = mint(backend, KEY, plaintext, purpose, expires_at)
    tw = Tarnwell(backend, key=KEY)
    assert tw.decrypt_for(token, purpose.decode()) == plaintext


def test_documented_context_segments():
    tw = Tarnwell(AES, key=KEY)
    token = tw.encrypt(b"hi")
    assert [len(part) for part in token.split(".")] == [16, 24, 24]
    assert token.split(".")[1] == "AQAAAAAAAAAAB3Nlc3Npb24="
    assert tw.encrypt(b"hi", 1700000000).split(".")[1] == "AQAAAABlU_EAB3Nlc3Npb24="


@pytest.mark.parametrize(
    "ctx, purpose",
    [
        (context(b"session", 0), "session"),
        # what earlier minters could write and this version still reads
        (context(b"api", 0), "api"),
        (context(b"", 0), ""),
        (context(b"", 2**64 - 1), ""),
    ],
    ids=["session", "api", "empty purpose", "empty purpose with expiry"],
)
def test_earlier_tokens_are_read_unchanged(backend, ctx, purpose):
    token = mint(backend, KEY, b"from 2.x", ctx=ctx)
    assert Tarnwell(backend, key=KEY).decrypt_for(token, purpose) == b"from 2.x"


def test_large_tokens_are_read_up_to_the_size_gate(backend):
    tw = Tarnwell(backend, key=KEY)
    fixed = len(b64(bytes(NONCE_LEN[int(backend)]))) + len(b64(context())) + 2

    def token_len(n):
        return fixed + 4 * ((n + 16 + 2) // 3)

    n = max(n for n in range(16384, 32768) if token_len(n) <= 32768)
    fits = mint(backend, KEY, b"a" * n)
    assert len(fits) <= 32768
    assert tw.decrypt(fits) == b"a" * n  # the plaintext limit binds minting only

    over = mint(backend, KEY, b"a" * (n + 3))
    assert len(over) > 32768
    with pytest.raises(ValueError) as info:
        tw.decrypt(over)
    assert info.value.args == (INVALID_TOKEN,)


def _raises(message, fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "ctx",
    [
        context(version=2),
        context(version=0),
        context(version=2, expires_at=1, purpose=b"other"),
        b"",
        context()[:9],
        context()[:-1],
        context() + b"\x00",
        context(b"\xff"),
        context(b"\xc0\xaf"),
        context(b"\xed\xa0\x80"),
        context(b"sess\xf4\x90\x80\x80"),
    ],
    ids=[
        "version 2",
        "version 0",
        "version 2 expired other purpose",
        "empty",
        "9 bytes",
        "short purpose",
        "trailing byte",
        "purpose ff",
        "overlong purpose",
        "surrogate purpose",
        "purpose above U+10FFFF",
    ],
)
def test_authentic_but_unreadable_context_is_invalid(backend, ctx):
    token = mint(backend, KEY, b"x", ctx=ctx)
    tw = Tarnwell(backend, key=KEY)
    _raises(INVALID_TOKEN, tw.decrypt, token)
    _raises(INVALID_TOKEN, tw.decrypt_for, token, "other")


def test_authentic_plaintext_that_is_not_utf8(backend):
    tw = Tarnwell(backend, key=KEY)
    bad = b"ok \xff\xfe"
    _raises(INVALID_UTF8, tw.decrypt, mint(backend, KEY, bad))
    _raises(INVALID_UTF8, tw.decrypt_for, mint(backend, KEY, b"\xed\xa0\x80", b"p", 2**64 - 1), "p")
    # only after purpose and expiry have passed
    _raises(WRONG_PURPOSE, tw.decrypt, mint(backend, KEY, bad, b"p"))
    _raises(EXPIRED, tw.decrypt, mint(backend, KEY, bad, expires_at=int(time.time()) - 1))


def test_expiry_written_by_another_minter(backend):
    tw = Tarnwell(backend, key=KEY)
    now = int(time.time())
    _raises(EXPIRED, tw.decrypt, mint(backend, KEY, b"x", expires_at=now))
    _raises(EXPIRED, tw.decrypt, mint(backend, KEY, b"x", expires_at=1))
    assert tw.decrypt(mint(backend, KEY, b"x", expires_at=now + 600)) == b"x"
    assert tw.decrypt(mint(backend, KEY, b"x", expires_at=0)) == b"x"


def test_oracle_tokens_under_wrong_key_label_or_backend(backend, other_backend):
    tw = Tarnwell(backend, key=KEY)
    _raises(TAMPERED, tw.decrypt, mint(backend, KEY + 1, b"x"))
    _raises(TAMPERED, tw.decrypt, mint(backend, KEY, b"x", derived=derive(other_backend, KEY)))
    _raises(
        TAMPERED,
        tw.decrypt,
        mint(backend, KEY, b"x", derived=hashlib.sha256(KEY.to_bytes(16, "little") + LABEL[int(backend)]).digest()),
    )
    _raises(INVALID_TOKEN, tw.decrypt, mint(other_backend, KEY, b"x"))
