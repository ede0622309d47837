"""inspect(): a token's claims read without a key, and malformed text refused as the module refuses it."""

import dataclasses

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import MalformedToken, UnverifiedTokenInfo, inspect

from support.oracle import context, mint
from support.tokens import INVALID_BASE64, INVALID_TOKEN, KEY, TAMPERED, b64

# The context of a plain token: purpose "session", no expiry, version 1.
CONTEXT = context()


def text(nonce=bytes(24), ctx=CONTEXT, sealed=bytes(21)):
    """Token text built by hand: nothing in it is authentic."""
    return ".".join([b64(nonce), b64(ctx), b64(sealed)])


MINTED = [
    # (data, expires_at, purpose) given to encrypt
    (b"hello", None, None),
    (b"", 1_700_000_000, "login"),
    (b"x" * 16384, 2**64 - 1, "p" * 255),
    ("caf\u00e9".encode(), 1, "v\u00e9rify"),
]


@pytest.mark.parametrize("data, expires_at, purpose", MINTED, ids=["default", "empty", "largest", "non-ascii"])
def test_reads_what_the_module_wrote(backend, data, expires_at, purpose):
    token = Tarnwell(backend, key=KEY).encrypt(data, expires_at=expires_at, purpose=purpose)
    info = inspect(token)
    assert info == UnverifiedTokenInfo(backend, purpose or "session", expires_at, len(data))
    assert info.backend is backend


def test_a_stored_zero_expiry_reads_as_none(backend):
    # Earlier minters wrote 0 for "no expiry"; the module opens such tokens.
    token = mint(backend, KEY, b"abc", expires_at=0)
    assert Tarnwell(backend, key=KEY).decrypt(token) == b"abc"
    assert inspect(token).expires_at is None


def test_says_it_is_not_authenticated():
    forged = text(ctx=context(b"admin", 2**64 - 1))
    info = inspect(forged)  # no key could open this, and inspect does not care
    assert (info.purpose, info.expires_at, info.payload_length) == ("admin", 2**64 - 1, 5)
    assert "UNAUTHENTICATED" in repr(info)
    assert "NOT AUTHENTICATED" in inspect.__doc__ and "NOT AUTHENTICATED" in UnverifiedTokenInfo.__doc__
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.purpose = "x"
    assert len({info, inspect(forged)}) == 1  # hashable although Backend is not


GOOD = text()
MALFORMED = [
    # (name, text, message); in the module's order: size gate, two dots,
    # base64 of nonce, context, sealed, then nonce length (all decided
    # before any key is needed, so every Tarnwell says the same)
    ("empty", "", INVALID_TOKEN),
    ("no dot", "AAAA", INVALID_TOKEN),
    ("one dot", "AAAA.AAAA", INVALID_TOKEN),
    ("over 32768 bytes", GOOD + "." + "A" * (32768 - len(GOOD)), INVALID_TOKEN),
    ("over 32768 bytes of UTF-8, fewer characters", GOOD + "." + "\u00e9" * 16384, INVALID_TOKEN),
    ("exactly 32768 bytes passes the gate", GOOD + "." + "A" * (32767 - len(GOOD)), INVALID_BASE64),
    ("three empty segments", "..", INVALID_TOKEN),
    ("third dot", GOOD + ".AAAA", INVALID_BASE64),
    ("standard alphabet", "+" + GOOD[1:], INVALID_BASE64),
    ("unpadded context", GOOD.replace("=", ""), INVALID_BASE64),
    ("padding inside", GOOD.replace(".AQAA", ".AQ=A"), INVALID_BASE64),
    ("non-canonical last group", ".".join([*GOOD.split(".")[:2], "QR=="]), INVALID_BASE64),
    ("trailing newline", GOOD + "\n", INVALID_BASE64),
    ("space", " " + GOOD, INVALID_BASE64),
    ("non-ASCII letter", "\u00c0" + GOOD[1:], INVALID_BASE64),
    # base64 of every segment before the nonce's length
    ("bad nonce length and bad sealed base64", text(nonce=bytes(15))[:-1] + "!", INVALID_BASE64),
    ("nonce of 15 bytes", text(nonce=bytes(15)), INVALID_TOKEN),
    ("nonce of 0 bytes", text(nonce=b""), INVALID_TOKEN),
]


@pytest.mark.parametrize("name, token, message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_text_gets_the_modules_message(backend, name, token, message):
    # inspect types its refusal; the module's own is a plain ValueError.
    for read, kind in ((inspect, MalformedToken), (Tarnwell(backend, key=KEY).decrypt, ValueError)):
        with pytest.raises(ValueError) as info:
            read(token)
        assert type(info.value) is kind and info.value.args == (message,), read


CONTEXT_FAULTS = [
    ("version 2", context(version=2)),
    ("9 bytes", context()[:9]),
    ("purpose cut short", context()[:-1]),
    ("trailing byte", context() + b"\x00"),
    ("purpose not UTF-8", context(b"\xed\xa0\x80")),
]


@pytest.mark.parametrize("name, ctx", CONTEXT_FAULTS, ids=[c[0] for c in CONTEXT_FAULTS])
def test_unreadable_context_is_an_invalid_token(backend, name, ctx):
    token = mint(backend, KEY, b"x", ctx=ctx)
    for read in (inspect, Tarnwell(backend, key=KEY).decrypt):  # authentic: the module agrees
        with pytest.raises(ValueError) as info:
            read(token)
        assert info.value.args == (INVALID_TOKEN,)


def test_a_sealed_part_shorter_than_the_tag_is_refused():
    # No key opens it (the module says "the data has been modified" after
    # trying); inspect refuses it as malformed.
    token = text(sealed=bytes(15))
    with pytest.raises(ValueError) as info:
        inspect(token)
    assert info.value.args == (INVALID_TOKEN,)
    with pytest.raises(ValueError, match=TAMPERED):
        Tarnwell(Backend.XCHACHA20_POLY1305, key=KEY).decrypt(token)
    assert inspect(text(sealed=bytes(16))).payload_length == 0


@pytest.mark.parametrize(
    "token, kind, message",
    [
        (GOOD.encode(), TypeError, "'bytes' object is not an instance of 'str'"),
        (None, TypeError, "'None' is not an instance of 'str'"),
        ("\udc80" + GOOD, UnicodeEncodeError, None),
    ],
    ids=["bytes", "None", "lone surrogate"],
)
def test_argument_errors_match_the_module(token, kind, message):
    for read in (inspect, Tarnwell(Backend.AES256_GCM, key=KEY).decrypt):
        with pytest.raises(kind) as info:
            read(token)
        assert type(info.value) is kind
        if message is not None:
            assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'token'"]
