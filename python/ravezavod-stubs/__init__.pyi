"""Python binding of the tarnwell 3.0 core library: AES-256-GCM and XChaCha20-Poly1305 tokens."""

from typing import ClassVar, SupportsIndex, final

__all__ = ["Tarnwell", "Backend"]

@final
class Backend:
    """Which standard AEAD construction to use; there is no "auto" option."""

    AES256_GCM: ClassVar[Backend]
    XCHACHA20_POLY1305: ClassVar[Backend]
    # Equality without a hash: instances are unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class Tarnwell:
    """Encrypts UTF-8 bytes using the selected AEAD backend."""

    def __new__(
        cls,
        backend: Backend,
        key: SupportsIndex | None = None,
        key_env: str | None = None,
    ) -> Tarnwell: ...
    def encrypt(
        self,
        data: bytes,
        expires_at: SupportsIndex | None = None,
        purpose: str | None = None,
    ) -> str: ...
    def decrypt(self, token: str) -> bytes: ...
    def decrypt_for(self, token: str, purpose: str) -> bytes: ...
