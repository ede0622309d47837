// Sizes the two AEAD constructions share or differ in: a 32-byte key, a
// 16-byte tag after the ciphertext, and a nonce of 12 bytes (AES-256-GCM) or
// 24 bytes (XChaCha20-Poly1305).
// Header only; the aead layer (core/aead/) uses these sizes.
#pragma once

#include <cstddef>

#include <ravezavod/backend.hpp>

namespace tarnwell::aead {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t AES_GCM_NONCE_LEN = 12;
inline constexpr std::size_t XCHACHA_NONCE_LEN = 24;
inline constexpr std::size_t MAX_NONCE_LEN = XCHACHA_NONCE_LEN;

constexpr std::size_t nonce_len(Backend backend) noexcept {
    return backend == Backend::Aes256Gcm ? AES_GCM_NONCE_LEN : XCHACHA_NONCE_LEN;
}

}  // namespace tarnwell::aead
