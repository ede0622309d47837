// Strict UTF-8 validation (utf8.hpp), an ASCII run at a time where it can.
#include <ravezavod/utf8.hpp>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/ascii.hpp"

namespace tarnwell::utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// ascii_run returns the index of the first byte at or after |i| that is not
// ASCII, or |n|. Where the target has SSE2 (every x86-64), 64 bytes at a
// time (four vectors folded into one test); then 32 (four words), then
// eight, then one.
std::size_t ascii_run(const std::uint8_t* p, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
    while (n - i >= 64) {
        const auto* v = reinterpret_cast<const __m128i*>(p + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                         _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
    }
#endif
    while (n - i >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
        i += 32;
    }
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & kHighBits) != 0) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::optional<Fault> find_fault(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            i = ascii_run(p, i, n);
            continue;
        }
        // Number of continuation bytes, and the range the first of them must
        // lie in; that range is what refuses overlongs (E0, F0), surrogates
        // (ED) and code points above U+10FFFF (F4).
        std::size_t trail;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (lead < 0xC2) {
            return Fault{i, 1, false};  // stray continuation byte or overlong C0/C1
        } else if (lead < 0xE0) {
            trail = 1;
        } else if (lead < 0xF0) {
            trail = 2;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead < 0xF5) {
            trail = 3;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return Fault{i, 1, false};
        }
        for (std::size_t k = 1; k <= trail; ++k) {
            if (k >= n - i) return Fault{i, 0, true};
            const std::uint8_t b = p[i + k];
            if (b < lo || b > hi) return Fault{i, k, false};
            lo = 0x80;
            hi = 0xBF;
        }
        i += trail + 1;
    }
    return std::nullopt;
}

bool is_valid(std::span<const std::uint8_t> bytes) noexcept { return is_valid_inline(bytes); }

bool is_ascii(std::string_view text) noexcept {
    return ascii_run(reinterpret_cast<const std::uint8_t*>(text.data()), 0, text.size()) == text.size();
}

bool is_valid(std::string_view text) noexcept {
    return is_valid(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarnwell::utf8
