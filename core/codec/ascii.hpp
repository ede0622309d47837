// The ASCII test of every UTF-8 check, internal to the codec and the token
// layer: whether a byte string is plain ASCII, the common case. Defined here,
// so that opening checks a token's purpose without a call of its own; only
// text with a byte of 0x80 or more goes on to utf8::find_fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <ravezavod/utf8.hpp>

namespace tarnwell::utf8 {

// all_ascii reports whether every byte of p[0, n) is ASCII: the OR of its
// words, the last one overlapping the one before, has no high bit; 8-byte
// words, then two overlapping 4-byte ones, then single bytes. Text of 256
// bytes or more goes to is_ascii, whose wide steps (SSE2 where the target has
// it) are the ones the UTF-8 check itself runs.
[[nodiscard, gnu::always_inline]] inline bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    if (n >= 256) return is_ascii(std::string_view(reinterpret_cast<const char*>(p), n));
    if (n >= 8) {
        std::uint64_t any;
        std::memcpy(&any, p + n - 8, sizeof any);
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            any |= word;
        }
        return (any & kHighBits) == 0;
    }
    if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + n - 4, sizeof last);
        return ((first | last) & 0x80808080u) == 0;
    }
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return (any & 0x80u) == 0;
}

// is_valid_inline is utf8::is_valid, defined here: the ASCII test inline, and
// find_fault for the rest.
[[nodiscard, gnu::always_inline]] inline bool is_valid_inline(std::span<const std::uint8_t> bytes) noexcept {
    return all_ascii(bytes.data(), bytes.size()) || !find_fault(bytes).has_value();
}

}  // namespace tarnwell::utf8
