// AES-256-GCM (NIST SP 800-38D): 96-bit nonce, 128-bit tag, the context bytes
// as associated data. The sealed payload is ciphertext || tag.
//
// Two engines produce identical output:
//  - Engine::Sodium: libsodium's AES-NI + PCLMULQDQ implementation. Only
//    usable where crypto_aead_aes256gcm_is_available() says so; elsewhere its
//    functions would die with SIGILL.
//  - Engine::Software: BearSSL's constant-time AES (ct64, or ct on 32-bit
//    builds) in CTR mode with the constant-time carry-less GHASH.
// preferred_engine() picks one, once per process, after sodium_init().
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "errors.hpp"
#include "memory.hpp"

namespace tarnwell::aes_backend {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

enum class Engine : std::uint8_t {
    Sodium = 0,
    Software = 1,
};

// engine_available reports whether |engine| can run on this CPU. Software is
// always available.
bool engine_available(Engine engine) noexcept;

// preferred_engine returns the engine every Key::create uses: Sodium where the
// CPU has AES-NI and PCLMULQDQ, Software otherwise. Decided once per process.
Engine preferred_engine() noexcept;

// Key is an AES-256-GCM instance prepared once from a 32-byte key: the round
// keys and the GHASH subkey live in one heap block that is only read after
// construction, so a Key may be used from many threads at once. Move-only;
// the destructor wipes and frees the block.
class Key {
public:
    // create prepares a key for preferred_engine().
    static Key create(std::span<const std::uint8_t, KEY_LEN> key) noexcept;
    // create_with prepares a key for |engine|, which must be available.
    static Key create_with(Engine engine, std::span<const std::uint8_t, KEY_LEN> key) noexcept;

    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    Engine engine() const noexcept { return engine_; }
    const void* state() const noexcept { return state_; }

private:
    Key(Engine engine, void* state) noexcept : engine_(engine), state_(state) {}
    void release() noexcept;

    Engine engine_;
    void* state_;  // engine-specific prepared state, owned
};

// encrypt seals |buffer| in place: on entry it holds the plaintext, on return
// the ciphertext followed by the 16-byte tag. The caller reserves
// plaintext length + TAG_LEN beforehand so the tag is appended without
// reallocation. It has no failure.
void encrypt(const Key& key, std::span<const std::uint8_t, NONCE_LEN> nonce,
             std::span<const std::uint8_t> aad, Bytes& buffer) noexcept;

// decrypt authenticates |sealed| (ciphertext || tag) with |aad| and returns the
// plaintext in a new buffer. Every failure (|sealed| shorter than the tag, a
// tag mismatch) is TarnwellError::Tampered, and no plaintext, partial or
// otherwise, survives a failure. |sealed| is only read.
std::expected<Bytes, TarnwellError> decrypt(const Key& key,
                                            std::span<const std::uint8_t, NONCE_LEN> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) noexcept;

}  // namespace tarnwell::aes_backend
