// Backend: the two AEAD constructions a Tarnwell is made for. Which
// implementation serves each in this process is the aead layer's business;
// key derivation labels them (keys.hpp), and each has its own nonce length
// (detail/aead.hpp).
// Header only.
#pragma once

#include <cstdint>

namespace tarnwell {

// The numbers are shared with the Python Backend class.
enum class Backend : std::uint8_t {
    Aes256Gcm = 0,
    XChaCha20Poly1305 = 1,
};

}  // namespace tarnwell
