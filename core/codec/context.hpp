// The associated-data context: the purpose and expiry bound into every token.
//
// Byte form (no padding, no terminator):
//   [0]      version, CONTEXT_VERSION (1)
//   [1..8]   expires_at, unsigned 64-bit big-endian; 0 = no expiry
//   [9]      P, purpose length in bytes
//   [10..]   P purpose bytes (UTF-8)
// The record is authenticated, not encrypted.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <ravezavod/errors.hpp>
#include <ravezavod/utf8.hpp>
#include "codec/ascii.hpp"

namespace tarnwell::aad {

inline constexpr std::size_t HEADER_LEN = 10;
// MAX_LEN is the longest context sealing writes (the longest purpose).
inline constexpr std::size_t MAX_LEN = HEADER_LEN + MAX_PURPOSE_LEN;

// Context is a context record read back: its purpose is a view into the
// bytes it was read from.
struct Context {
    std::string_view purpose;
    std::uint64_t expires_at = 0;  // 0 = no expiry

    // write encodes a context of exactly HEADER_LEN + purpose.size() bytes
    // into |out| and returns that length. The caller has already refused an
    // empty purpose, a purpose over MAX_PURPOSE_LEN bytes and an explicit
    // expiry of 0; absent is written as 0.
    static std::size_t write(std::string_view purpose, std::optional<std::uint64_t> expires_at,
                             std::span<std::uint8_t, MAX_LEN> out) noexcept;

    // from_bytes parses a context strictly: version 1 only, exact length, no
    // trailing bytes, a well-formed UTF-8 purpose (which may be empty). Any
    // rejection is nullopt, with no detail.
    [[nodiscard]] static std::optional<Context> from_bytes(std::span<const std::uint8_t> bytes) noexcept;
};

// Defined here, so that opening reads a context without a call of its own.
inline std::optional<Context> Context::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty() || bytes[0] != CONTEXT_VERSION) return std::nullopt;
    if (bytes.size() < HEADER_LEN) return std::nullopt;
    const std::size_t purpose_len = bytes[9];
    if (bytes.size() - HEADER_LEN < purpose_len) return std::nullopt;

    // The expiry is read as one word and put in the host's order.
    std::uint64_t expiry;
    std::memcpy(&expiry, bytes.data() + 1, sizeof expiry);
    if constexpr (std::endian::native == std::endian::little) expiry = std::byteswap(expiry);

    const auto purpose = bytes.subspan(HEADER_LEN, purpose_len);
    if (!utf8::is_valid_inline(purpose)) return std::nullopt;
    if (bytes.size() != HEADER_LEN + purpose_len) return std::nullopt;  // trailing bytes

    return Context{std::string_view(reinterpret_cast<const char*>(purpose.data()), purpose.size()), expiry};
}

}  // namespace tarnwell::aad
