"""The installed module against the token interop vectors (tests/vectors/tokens.json).

Valid tokens open to their plaintext, and inspect reads their backend,
purpose and expiry; an independent AEAD (cryptography, PyNaCl) rebuilds
every valid token from its fields, so the file describes the standard
constructions and not only this core. Invalid tokens are refused with
exactly their message, on the real clock. Key texts go through key_env.
Refused mints are refused by encrypt with exactly their message. The
XChaCha20-Poly1305 tokens open with nothing but ChaCha20-Poly1305 and the
HChaCha20 of docs/format.md.
"""

import base64
import hashlib
import json
import pathlib
import struct

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import inspect

from support.tokens import INVALID_KEY_ENV, import_oracle

VECTORS_DIR = pathlib.Path(__file__).resolve().parents[3] / "tests" / "vectors"
VECTORS = json.loads((VECTORS_DIR / "tokens.json").read_text(encoding="utf-8"))
BACKEND = {"aes-256-gcm": Backend.AES256_GCM, "xchacha20-poly1305": Backend.XCHACHA20_POLY1305}
LABEL = {"aes-256-gcm": b"aes256gcm", "xchacha20-poly1305": b"xchacha20poly1305"}


def case_id(case):
    return f"{case['backend']}: {case['name']}"


def purpose_of(case):
    return "session" if case["purpose"] is None else case["purpose"]


@pytest.mark.parametrize("case", VECTORS["valid"], ids=case_id)
def test_valid_token_opens_and_reads(case):
    t = Tarnwell(BACKEND[case["backend"]], key=int(case["key"]))
    assert t.decrypt_for(case["token"], purpose_of(case)) == case["plaintext"].encode("utf-8")

    info = inspect(case["token"])
    assert info.backend is BACKEND[case["backend"]]
    assert info.purpose == purpose_of(case)
    assert info.expires_at == (case["expires_at"] or None)  # 0, as 2.x wrote it, is no expiry
    assert info.payload_length == len(case["plaintext"].encode("utf-8"))


@pytest.mark.parametrize("case", VECTORS["valid"], ids=case_id)
def test_valid_token_is_the_standard_aead_of_its_fields(case):
    aead = import_oracle("cryptography.hazmat.primitives.ciphers.aead")
    nacl_bindings = import_oracle("nacl.bindings")

    derived = hashlib.sha256(int(case["key"]).to_bytes(16, "big") + LABEL[case["backend"]]).digest()
    assert derived.hex() == case["derived_key"]
    purpose = purpose_of(case).encode("utf-8")
    expires_at = case["expires_at"] or 0
    context = b"\x01" + expires_at.to_bytes(8, "big") + bytes([len(purpose)]) + purpose
    nonce = bytes.fromhex(case["nonce"])
    plaintext = case["plaintext"].encode("utf-8")
    if case["backend"] == "aes-256-gcm":
        sealed = aead.AESGCM(derived).encrypt(nonce, plaintext, context)
    else:
        sealed = nacl_bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, context, nonce, derived)
    expected = ".".join(base64.urlsafe_b64encode(part).decode("ascii") for part in (nonce, context, sealed))
    assert case["token"] == expected


@pytest.mark.parametrize("case", VECTORS["invalid"], ids=case_id)
def test_invalid_token_is_refused_with_its_message(case):
    t = Tarnwell(BACKEND[case["backend"]], key=int(case["key"]))
    with pytest.raises(ValueError) as refused:
        t.decrypt_for(case["token"], case["purpose"])
    assert type(refused.value) is ValueError
    assert str(refused.value) == case["error"]


def key_text_id(case):
    text = case["text"]
    return repr(text) if len(text) <= 40 else f"{len(text)} characters: {text[:8]!r}...{text[-8:]!r}"


@pytest.mark.parametrize("case", VECTORS["key_texts"], ids=key_text_id)
def test_key_text_through_key_env(case, env_var):
    name = env_var(case["text"])
    if case["key"] is None:
        with pytest.raises(ValueError) as refused:
            Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name)
        # The message alone (pytest's match= reads the notes as well, and a
        # note naming the variable and the cause follows it).
        assert type(refused.value) is ValueError and refused.value.args == (INVALID_KEY_ENV,)
        return
    from_env = Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name)
    direct = Tarnwell(Backend.XCHACHA20_POLY1305, key=int(case["key"]))
    assert direct.decrypt(from_env.encrypt(b"same key")) == b"same key"


@pytest.mark.parametrize("backend", list(BACKEND))
@pytest.mark.parametrize("case", VECTORS["mint_refusals"], ids=lambda c: c["name"])
def test_refused_mint_is_refused_with_its_message(case, backend):
    t = Tarnwell(BACKEND[backend], key=1)
    with pytest.raises(ValueError) as refused:
        t.encrypt(case["plaintext"].encode("utf-8"), expires_at=case["expires_at"], purpose=case["purpose"])
    assert type(refused.value) is ValueError
    assert str(refused.value) == case["error"]


# XChaCha20-Poly1305 from a library that has only ChaCha20-Poly1305, as
# docs/format.md spells it out (draft-irtf-cfrg-xchacha-03, 2.2 and 2.3).


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *struct.unpack("<8I", key), *struct.unpack("<4I", nonce16)]

    def quarter_round(a, b, c, d):
        for x, y, z, bits in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
            s[x] = (s[x] + s[y]) & 0xFFFFFFFF
            v = s[z] ^ s[x]
            s[z] = (v << bits | v >> (32 - bits)) & 0xFFFFFFFF

    for _ in range(10):
        for column in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15)):
            quarter_round(*column)
        for diagonal in ((0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            quarter_round(*diagonal)
    return struct.pack("<8I", *s[0:4], *s[12:16])  # rows one and four, the input not added back


def xchacha20poly1305(key, nonce24):
    aead = import_oracle("cryptography.hazmat.primitives.ciphers.aead")
    return aead.ChaCha20Poly1305(hchacha20(key, nonce24[:16])), b"\0\0\0\0" + nonce24[16:]


def test_hchacha20_gives_the_drafts_subkey():
    key = bytes(range(32))
    nonce = bytes.fromhex("000000090000004a0000000031415927")
    assert hchacha20(key, nonce).hex() == "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"


def test_chacha20poly1305_with_hchacha20_gives_the_drafts_xchacha_aead():
    case = json.loads((VECTORS_DIR / "xchacha20poly1305_draft_a31.json").read_text(encoding="utf-8"))
    field = {name: bytes.fromhex(value) for name, value in case.items()}
    aead, nonce = xchacha20poly1305(field["key"], field["nonce"])
    assert aead.encrypt(nonce, field["plaintext"], field["aad"]) == field["ciphertext"] + field["tag"]


@pytest.mark.parametrize("case", [c for c in VECTORS["valid"] if c["backend"] == "xchacha20-poly1305"], ids=case_id)
def test_xchacha_token_opens_with_chacha20poly1305_and_hchacha20(case):
    nonce, context, sealed = (base64.urlsafe_b64decode(part) for part in case["token"].split("."))
    aead, chacha_nonce = xchacha20poly1305(bytes.fromhex(case["derived_key"]), nonce)
    assert aead.decrypt(chacha_nonce, sealed, context) == case["plaintext"].encode("utf-8")
