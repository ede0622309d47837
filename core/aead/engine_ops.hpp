// What an engine hands to its row of the engine table (engines.cpp): its
// typed key state, erased to a record of sizes and functions. Internal to the
// core.
//
// An engine is a struct S holding its prepared key, with
//   static bool available() noexcept;     this CPU and library can run it
//   void prepare(const std::uint8_t* key) noexcept;        32-byte key
//   void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
//             std::uint8_t* data, std::size_t len, std::uint8_t* tag) const noexcept;
//   bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
//             std::uint8_t* data, std::size_t len, const std::uint8_t* tag) const noexcept;
// seal enciphers |data| in place and writes the 16-byte tag. open checks
// |tag| in constant time and deciphers |data| in place; it returns whether
// the tag matched. An engine may decipher while it authenticates: on a false
// return the seam wipes the whole buffer, so |data| never leaves with
// unauthenticated plaintext in it. S must be trivially destructible; the
// seam wipes and frees its block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include <ravezavod/detail/aead.hpp>

#ifdef RAVEZAVOD_CT_VALIDATION
#include <valgrind/memcheck.h>
#endif

// Which engines this build carries, each 0 or 1. RAVEZAVOD_IPSEC_MB is the
// build's (CMake's option of that name, which is OFF off x86-64): both
// IPsec-MB engines. The others follow the target; each can be forced with
// -D...=0 or 1 for a one-off check on another machine.
#ifndef RAVEZAVOD_IPSEC_MB
#error "RAVEZAVOD_IPSEC_MB (0 or 1) comes from the build: core/aead/CMakeLists.txt"
#endif
#if RAVEZAVOD_IPSEC_MB && !defined(__x86_64__)
#error "IPsec-MB serves x86-64 only"
#endif

#ifndef RAVEZAVOD_ENGINE_BEARSSL_X86NI
#if defined(__x86_64__) || defined(__i386__)
#define RAVEZAVOD_ENGINE_BEARSSL_X86NI 1
#else
#define RAVEZAVOD_ENGINE_BEARSSL_X86NI 0
#endif
#endif

// libsodium's AES-256-GCM is slower than IPsec-MB wherever that runs, and on
// 32-bit x86 libsodium does not offer it at all: it serves other CPUs only.
#ifndef RAVEZAVOD_ENGINE_AES_SODIUM
#if defined(__x86_64__) || defined(__i386__)
#define RAVEZAVOD_ENGINE_AES_SODIUM 0
#else
#define RAVEZAVOD_ENGINE_AES_SODIUM 1
#endif
#endif

namespace tarnwell::detail {

struct EngineOps {
    std::size_t state_size;
    std::size_t state_align;
    bool (*available)() noexcept;
    void (*prepare)(void* block, const std::uint8_t* key) noexcept;
    void (*seal)(const void* state, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                 std::uint8_t* data, std::size_t len, std::uint8_t* tag) noexcept;
    bool (*open)(const void* state, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                 std::uint8_t* data, std::size_t len, const std::uint8_t* tag) noexcept;
};

template <class S>
constexpr EngineOps make_ops() noexcept {
    static_assert(std::is_trivially_destructible_v<S>);
    return EngineOps{
        sizeof(S),
        alignof(S),
        &S::available,
        [](void* block, const std::uint8_t* key) noexcept { (::new (block) S)->prepare(key); },
        [](const void* state, const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data,
           std::size_t len, std::uint8_t* tag) noexcept {
            static_cast<const S*>(state)->seal(nonce, aad, data, len, tag);
        },
        [](const void* state, const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data,
           std::size_t len, const std::uint8_t* tag) noexcept {
            return static_cast<const S*>(state)->open(nonce, aad, data, len, tag);
        },
    };
}

// declassify marks an opening's verdict, whether the tag matched, as public:
// it is the one fact an opening reveals about secret data. Built with
// RAVEZAVOD_CT_VALIDATION it tells valgrind's memcheck so, and any other
// branch or address that depends on the key, the nonce or the data is still
// reported (tests/ct). Otherwise it returns |match| unchanged.
inline bool declassify(bool match) noexcept {
#ifdef RAVEZAVOD_CT_VALIDATION
    VALGRIND_MAKE_MEM_DEFINED(&match, sizeof match);
#endif
    return match;
}

// non_null gives the engines a valid pointer for an empty span: some libraries
// check their pointer arguments even when the length is zero.
inline const std::uint8_t* non_null(std::span<const std::uint8_t> bytes) noexcept {
    static const std::uint8_t empty = 0;
    return bytes.data() != nullptr ? bytes.data() : &empty;
}

// unwritten_tag_cannot_match readies |computed|, the buffer a library is to
// write the tag it computes into, for comparison with |received|: every byte
// becomes the complement of the received one. A library that returns without
// writing the tag (IPsec-MB does when its parameter check fails) then leaves
// a tag that differs from the received one in every byte, never stale stack
// that might equal it.
inline void unwritten_tag_cannot_match(std::uint8_t* computed, const std::uint8_t* received,
                                       std::size_t len) noexcept {
    for (std::size_t i = 0; i < len; ++i) computed[i] = static_cast<std::uint8_t>(~received[i]);
}

// hchacha20_subkey derives XChaCha20's subkey HChaCha20(key, nonce16) with
// libsodium, and scrubs the stack its HChaCha20 leaves state words on.
void hchacha20_subkey(std::uint8_t subkey[32], const std::uint8_t* key, const std::uint8_t* nonce16) noexcept;

// The ops of the engines this build carries, defined by aes_gcm_engines.cpp
// and xchacha_engines.cpp for the engine table.
#if RAVEZAVOD_IPSEC_MB
extern const EngineOps kAesGcmIpsecMbOps;
extern const EngineOps kXChaChaIpsecMbOps;
#endif
#if RAVEZAVOD_ENGINE_BEARSSL_X86NI
extern const EngineOps kAesGcmBearX86niOps;
#endif
#if RAVEZAVOD_ENGINE_AES_SODIUM
extern const EngineOps kAesGcmSodiumOps;
#endif
extern const EngineOps kAesGcmBearCtOps;
extern const EngineOps kXChaChaSodiumOps;

}  // namespace tarnwell::detail
