// Key intake: the caller's key, and how it is derived.
//
// The caller's 128-bit key (given directly or as strict decimal text in an
// environment variable) becomes a 32-byte AEAD key with a single SHA-256:
//   derived = SHA-256(key as 16 big-endian bytes || backend label)
// The labels are "aes256gcm" and "xchacha20poly1305", with no terminator and
// no length prefix.
// Implemented by the token layer (core/token/); the derivation's own
// declarations are in detail/key_derivation.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <ravezavod/backend.hpp>

namespace tarnwell {

// u128 is the caller's 128-bit key: the compiler's unsigned __int128 where
// the target has one, a pair of 64-bit halves elsewhere (32-bit x86). Code
// that must build on both goes through make_u128 / u128_high / u128_low.
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 u128;

constexpr u128 make_u128(std::uint64_t high, std::uint64_t low) noexcept {
    return (static_cast<u128>(high) << 64) | low;
}
constexpr std::uint64_t u128_high(u128 v) noexcept { return static_cast<std::uint64_t>(v >> 64); }
constexpr std::uint64_t u128_low(u128 v) noexcept { return static_cast<std::uint64_t>(v); }
#else
struct u128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    constexpr u128() noexcept = default;
    constexpr u128(std::uint64_t v) noexcept : low(v) {}  // NOLINT: mirrors integer conversion
    friend constexpr bool operator==(const u128&, const u128&) = default;
};

constexpr u128 make_u128(std::uint64_t high, std::uint64_t low) noexcept {
    u128 v;
    v.high = high;
    v.low = low;
    return v;
}
constexpr std::uint64_t u128_high(u128 v) noexcept { return v.high; }
constexpr std::uint64_t u128_low(u128 v) noexcept { return v.low; }
#endif

inline constexpr u128 U128_MAX = make_u128(UINT64_MAX, UINT64_MAX);

// parse_decimal_key parses |text| as strict unsigned decimal: an optional
// single "+", then one or more ASCII digits, nothing else, no whitespace, any
// number of leading zeros, value at most 2^128 - 1. Anything else is nullopt.
[[nodiscard]] std::optional<u128> parse_decimal_key(std::string_view text) noexcept;

// read_key_env reads the key from the environment variable |name|. Every
// reason it cannot (a NUL or "=" in the name, an unset variable, a value
// that is not UTF-8 or not strict decimal, a value above 2^128 - 1) is
// nullopt, alike.
// It calls getenv, so it must not run while another thread changes the
// environment; its own copy of the value is wiped before it returns.
[[nodiscard]] std::optional<u128> read_key_env(std::string_view name) noexcept;

}  // namespace tarnwell
