"""An independent writer and reader of tokens, built from `cryptography` and
PyNaCl: it derives the key, lays out the context and writes the token text
by hand. Tokens it mints stand for tokens written by other processes and by
the 2.x series, which share this layout."""

import base64
import hashlib
import os

from support.tokens import AES, b64, import_oracle

aead = import_oracle("cryptography.hazmat.primitives.ciphers.aead")
nacl_bindings = import_oracle("nacl.bindings")
nacl_exceptions = import_oracle("nacl.exceptions")
InvalidTag = import_oracle("cryptography.exceptions").InvalidTag


LABEL = {0: b"aes256gcm", 1: b"xchacha20poly1305"}  # by int(backend)
NONCE_LEN = {0: 12, 1: 24}  # by int(backend)


def derive(backend, key):
    return hashlib.sha256(key.to_bytes(16, "big") + LABEL[int(backend)]).digest()


def context(purpose=b"session", expires_at=0, version=1):
    return bytes([version]) + expires_at.to_bytes(8, "big") + bytes([len(purpose)]) + purpose


def seal(backend, key, nonce, aad, plaintext, derived=None):
    k = derive(backend, key) if derived is None else derived
    if backend is AES:
        return aead.AESGCM(k).encrypt(nonce, plaintext, aad)
    return nacl_bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, k)


def unseal(backend, key, nonce, aad, sealed):
    k = derive(backend, key)
    if backend is AES:
        return aead.AESGCM(k).decrypt(nonce, sealed, aad)
    return nacl_bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, aad, nonce, k)


def mint(backend, key, plaintext, purpose=b"session", expires_at=0, ctx=None, derived=None):
    ctx = context(purpose, expires_at) if ctx is None else ctx
    nonce = os.urandom(NONCE_LEN[int(backend)])
    return ".".join([b64(nonce), b64(ctx), b64(seal(backend, key, nonce, ctx, plaintext, derived))])


def read(backend, key, token):
    """Open a token the way an independent reader would; returns (context, plaintext)."""
    parts = token.split(".")
    assert len(parts) == 3
    raw = []
    for part in parts:
        data = base64.urlsafe_b64decode(part)
        assert b64(data) == part, "segment is not canonical padded base64url"
        raw.append(data)
    nonce, ctx, sealed = raw
    assert len(nonce) == NONCE_LEN[int(backend)]
    return ctx, unseal(backend, key, nonce, ctx, sealed)
