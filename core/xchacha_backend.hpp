// XChaCha20-Poly1305: the RFC 8439 AEAD with the 192-bit XChaCha nonce
// (HChaCha20 subkey), 128-bit tag, the context bytes as associated data. The
// sealed payload is ciphertext || tag. Implemented with libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "errors.hpp"
#include "memory.hpp"

namespace tarnwell::xchacha_backend {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 24;
inline constexpr std::size_t TAG_LEN = 16;

// Key holds the 32-byte key inline. Nothing else is precomputed: the
// per-nonce subkey is derived inside each call. Move-only; the destructor and
// the moved-from object are wiped with secure_wipe.
class Key {
public:
    explicit Key(std::span<const std::uint8_t, KEY_LEN> key) noexcept;
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    const std::uint8_t* data() const noexcept { return bytes_.data(); }

private:
    std::array<std::uint8_t, KEY_LEN> bytes_;
};

// encrypt seals |buffer| in place exactly as aes_backend::encrypt does.
void encrypt(const Key& key, std::span<const std::uint8_t, NONCE_LEN> nonce,
             std::span<const std::uint8_t> aad, Bytes& buffer) noexcept;

// decrypt authenticates before it deciphers, exactly as aes_backend::decrypt.
std::expected<Bytes, TarnwellError> decrypt(const Key& key,
                                            std::span<const std::uint8_t, NONCE_LEN> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) noexcept;

}  // namespace tarnwell::xchacha_backend
