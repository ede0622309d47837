// Key derivation as the core runs it: the caller's key and a backend's label
// hashed into the 32-byte AEAD key (the formula is at the top of keys.hpp,
// and fixed; these declarations may change).
// Implemented by the token layer (core/token/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <ravezavod/backend.hpp>
#include <ravezavod/keys.hpp>

namespace tarnwell {

// key_label returns the ASCII label hashed after the key for |backend|.
std::string_view key_label(Backend backend) noexcept;

inline constexpr std::size_t DERIVED_KEY_LEN = 32;

// DerivedKey is the 32-byte SHA-256 output. It wipes itself when destroyed.
struct DerivedKey {
    std::array<std::uint8_t, DERIVED_KEY_LEN> bytes{};

    DerivedKey() = default;
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    ~DerivedKey();
};

// derivation_message writes the SHA-256 input for |backend| and |key| into
// |out| and returns its length (25 or 33 bytes). Exposed for tests.
std::size_t derivation_message(Backend backend, u128 key,
                               std::array<std::uint8_t, 64>& out) noexcept;

// derive_key computes SHA-256(key big-endian || label) into |out|. It cannot
// fail.
void derive_key(Backend backend, u128 key, DerivedKey& out) noexcept;

}  // namespace tarnwell
