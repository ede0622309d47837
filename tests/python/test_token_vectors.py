"""The installed module against the token interop vectors (tests/vectors/tokens.json).

Valid tokens open to their plaintext, and inspect reads their backend,
purpose and expiry; an independent AEAD (cryptography, PyNaCl) rebuilds
every valid token from its fields, so the file describes the standard
constructions and not only this core. Invalid tokens are refused with
exactly their message, on the real clock. Key texts go through key_env.
Refused mints are refused by encrypt with exactly their message.
"""

import base64
import hashlib
import json
import pathlib

import pytest

from ravezavod import Backend, Tarnwell
from ravezavod_kit import inspect

from conftest import INVALID_KEY_ENV, import_oracle

VECTORS_DIR = pathlib.Path(__file__).resolve().parents[2] / "tests" / "vectors"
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
        with pytest.raises(ValueError, match=f"^{INVALID_KEY_ENV}$"):
            Tarnwell(Backend.XCHACHA20_POLY1305, key_env=name)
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
