// XChaCha20-Poly1305 (IETF variant) through libsodium's detached API.
//
// What libsodium wipes inside each call, so this file does not have to:
// the HChaCha20 subkey (right after the inner AEAD call), the 64-byte keystream
// block 0 that keys Poly1305 (right after the MAC is keyed), the Poly1305
// state and the computed tag (after the comparison), and the ChaCha20 context
// of key, counter and nonce words (at the end of every stream call). On
// opening it verifies the tag before it XORs anything, and on a mismatch it
// clears its output; the output is still our private copy, never the caller's
// sealed bytes.
#include "xchacha_backend.hpp"

#include "aead.hpp"
#include "runtime.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnwell::xchacha_backend {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == KEY_LEN);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == NONCE_LEN);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_LEN);
static_assert(aead::TAG_LEN == TAG_LEN);

}  // namespace

Key::Key(std::span<const std::uint8_t, KEY_LEN> key) noexcept : bytes_{} {
    init_libsodium();
    std::memcpy(bytes_.data(), key.data(), KEY_LEN);
}

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) {
    secure_wipe(other.bytes_.data(), other.bytes_.size());
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        secure_wipe(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

Key::~Key() { secure_wipe(bytes_.data(), bytes_.size()); }

void encrypt(const Key& key, std::span<const std::uint8_t, NONCE_LEN> nonce,
             std::span<const std::uint8_t> aad, Bytes& buffer) noexcept {
    const std::size_t n = buffer.size();
    buffer.resize(n + TAG_LEN);  // within the reserved capacity
    std::uint8_t* data = buffer.data();
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        data, data + n, nullptr, data, static_cast<unsigned long long>(n), aad.data(),
        static_cast<unsigned long long>(aad.size()), nullptr, nonce.data(), key.data());
}

std::expected<Bytes, TarnwellError> decrypt(const Key& key,
                                            std::span<const std::uint8_t, NONCE_LEN> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) noexcept {
    return aead::open_in_copy(sealed, [&](std::uint8_t* data, std::size_t ct_len, const std::uint8_t* tag) {
        // libsodium verifies the tag before it deciphers.
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                   data, nullptr, data, static_cast<unsigned long long>(ct_len), tag, aad.data(),
                   static_cast<unsigned long long>(aad.size()), nonce.data(), key.data()) == 0;
    });
}

}  // namespace tarnwell::xchacha_backend
