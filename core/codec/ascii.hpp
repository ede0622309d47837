// The ASCII test of every UTF-8 check, internal to the codec and the token
// layer: whether a byte string is plain ASCII, the common case. Defined here,
// so that opening checks a token's purpose without a call of its own; only
// text with a byte of 0x80 or more goes on to utf8::find_fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <ravezavod/utf8.hpp>

namespace tarnwell::utf8 {

// all_ascii reports whether every byte of p[0, n) is ASCII: the OR of its
// words, the last one overlapping the one before, has no high bit. Where the
// target has SSE2, the words are 16-byte vectors from 16 bytes on; then
// 8-byte words, then two overlapping 4-byte ones, then single bytes. No test
// depends on the bytes before the whole text has been read.
[[nodiscard, gnu::always_inline]] inline bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
#if defined(__SSE2__)
    if (n >= 16) {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        std::size_t i = 0;
        for (; i + 64 < n; i += 64, v += 4) {
            any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                                 _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))));
        }
        for (; i + 16 < n; i += 16, ++v) any = _mm_or_si128(any, _mm_loadu_si128(v));
        return _mm_movemask_epi8(any) == 0;
    }
#endif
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
