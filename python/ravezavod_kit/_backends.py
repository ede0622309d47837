"""The backends' names, as key files, settings and the command line spell them."""

from __future__ import annotations

from ravezavod import Backend

BACKENDS = {"aes-256-gcm": Backend.AES256_GCM, "xchacha20-poly1305": Backend.XCHACHA20_POLY1305}
# XChaCha20-Poly1305's 192-bit random nonces put no practical limit on the
# number of tokens one key mints; AES-256-GCM's 96-bit ones do.
DEFAULT_BACKEND = "xchacha20-poly1305"


def backend_name(backend: Backend) -> str:
    return next(name for name, value in BACKENDS.items() if value == backend)
