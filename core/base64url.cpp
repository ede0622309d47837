// Padded base64url in constant time.
//
// Characters and 6-bit values are converted with mask arithmetic only (the
// approach of Thomas Pornin's constant-time base64, as in libsodium's
// codecs.c): every comparison yields 0x00 or 0xFF without a branch, and the
// value is assembled from the masked candidates. Decoding errors are OR-ed
// into one flag that is looked at once, after the whole text has been read.
//
// Built with TARNWELL_CT_VALIDATION, the two facts the decoder must reveal
// (accepted or not, and the decoded length) are declassified for valgrind's
// memcheck, so that any other use of secret data in a branch or an address is
// reported (tests/ct).
#include "base64url.hpp"

#ifdef TARNWELL_CT_VALIDATION
#include <valgrind/memcheck.h>
#define TARNWELL_DECLASSIFY(ptr, len) VALGRIND_MAKE_MEM_DEFINED((ptr), (len))
#else
#define TARNWELL_DECLASSIFY(ptr, len) static_cast<void>(0)
#endif

namespace tarnwell::base64url {
namespace {

// Mask helpers: operands are at most 0xFF, results are 0xFF (true) or 0x00.
constexpr unsigned lt_mask(unsigned x, unsigned y) noexcept { return ((x - y) >> 8) & 0xFFu; }
constexpr unsigned ge_mask(unsigned x, unsigned y) noexcept { return lt_mask(x, y) ^ 0xFFu; }
constexpr unsigned le_mask(unsigned x, unsigned y) noexcept { return ge_mask(y, x); }
constexpr unsigned eq_mask(unsigned x, unsigned y) noexcept { return (((x ^ y) - 1u) >> 8) & 0xFFu; }

// value_to_char maps a 6-bit value to its base64url character.
constexpr unsigned value_to_char(unsigned v) noexcept {
    return (lt_mask(v, 26) & (v + 'A')) |
           (ge_mask(v, 26) & lt_mask(v, 52) & (v + ('a' - 26))) |
           (ge_mask(v, 52) & lt_mask(v, 62) & (v - (52 - '0'))) |
           (eq_mask(v, 62) & unsigned{'-'}) |
           (eq_mask(v, 63) & unsigned{'_'});
}

// char_to_value maps a character to its 6-bit value, or to 0xFF when it is
// not in the alphabet ("=" included: padding is handled by the caller).
constexpr unsigned char_to_value(unsigned c) noexcept {
    const unsigned upper = ge_mask(c, 'A') & le_mask(c, 'Z');
    const unsigned lower = ge_mask(c, 'a') & le_mask(c, 'z');
    const unsigned digit = ge_mask(c, '0') & le_mask(c, '9');
    const unsigned dash = eq_mask(c, '-');
    const unsigned under = eq_mask(c, '_');
    const unsigned value = (upper & (c - 'A')) | (lower & (c - ('a' - 26))) |
                           (digit & (c + (52 - '0'))) | (dash & 62u) | (under & 63u);
    return value | ((upper | lower | digit | dash | under) ^ 0xFFu);
}

static_assert(value_to_char(0) == 'A' && value_to_char(25) == 'Z' && value_to_char(26) == 'a' &&
              value_to_char(51) == 'z' && value_to_char(52) == '0' && value_to_char(61) == '9' &&
              value_to_char(62) == '-' && value_to_char(63) == '_');
static_assert(char_to_value('A') == 0 && char_to_value('z') == 51 && char_to_value('9') == 61 &&
              char_to_value('-') == 62 && char_to_value('_') == 63 && char_to_value('=') == 0xFF &&
              char_to_value('+') == 0xFF && char_to_value('/') == 0xFF && char_to_value(0) == 0xFF &&
              char_to_value(0xC3) == 0xFF);

char out_char(unsigned v) noexcept { return static_cast<char>(value_to_char(v & 0x3Fu)); }

unsigned in_char(char c) noexcept { return char_to_value(static_cast<unsigned char>(c)); }

}  // namespace

std::size_t encode(std::span<const std::uint8_t> in, std::span<char> out) noexcept {
    const std::uint8_t* p = in.data();
    char* q = out.data();
    const std::size_t whole = in.size() / 3;
    for (std::size_t g = 0; g < whole; ++g, p += 3, q += 4) {
        const unsigned b0 = p[0], b1 = p[1], b2 = p[2];
        q[0] = out_char(b0 >> 2);
        q[1] = out_char((b0 << 4) | (b1 >> 4));
        q[2] = out_char((b1 << 2) | (b2 >> 6));
        q[3] = out_char(b2);
    }
    switch (in.size() % 3) {
        case 1: {
            const unsigned b0 = p[0];
            q[0] = out_char(b0 >> 2);
            q[1] = out_char(b0 << 4);
            q[2] = '=';
            q[3] = '=';
            q += 4;
            break;
        }
        case 2: {
            const unsigned b0 = p[0], b1 = p[1];
            q[0] = out_char(b0 >> 2);
            q[1] = out_char((b0 << 4) | (b1 >> 4));
            q[2] = out_char(b1 << 2);
            q[3] = '=';
            q += 4;
            break;
        }
        default:
            break;
    }
    return static_cast<std::size_t>(q - out.data());
}

std::optional<std::size_t> decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return std::size_t{0};

    const char* p = text.data();
    std::uint8_t* q = out.data();
    // Valid values never exceed 63, so the top two bits of |bad| collect the
    // 0xFF of any character outside the alphabet; the last group adds its own
    // padding and canonical-form faults.
    unsigned bad = 0;
    const std::size_t groups = n / 4;
    for (std::size_t g = 0; g + 1 < groups; ++g, p += 4, q += 3) {
        const unsigned v0 = in_char(p[0]), v1 = in_char(p[1]), v2 = in_char(p[2]), v3 = in_char(p[3]);
        bad |= (v0 | v1 | v2 | v3) & 0xC0u;
        q[0] = static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4));
        q[1] = static_cast<std::uint8_t>((v1 << 4) | (v2 >> 2));
        q[2] = static_cast<std::uint8_t>((v2 << 6) | v3);
    }

    // Last group: "xxxx", "xxx=" or "xx==". "=" in the third place needs "="
    // in the fourth; a padded position counts as value 0; the data bits that
    // padding leaves unused must be zero.
    const unsigned c2 = static_cast<unsigned char>(p[2]);
    const unsigned c3 = static_cast<unsigned char>(p[3]);
    const unsigned pad2 = eq_mask(c2, '=');
    const unsigned pad3 = eq_mask(c3, '=');
    const unsigned v0 = in_char(p[0]);
    const unsigned v1 = in_char(p[1]);
    const unsigned v2 = char_to_value(c2) & (pad2 ^ 0xFFu);
    const unsigned v3 = char_to_value(c3) & (pad3 ^ 0xFFu);
    bad |= (v0 | v1 | v2 | v3) & 0xC0u;
    bad |= pad2 & (pad3 ^ 0xFFu);
    bad |= pad2 & (v1 & 0x0Fu);                  // "xx==": 4 unused bits
    bad |= (pad3 & (pad2 ^ 0xFFu)) & (v2 & 0x03u);  // "xxx=": 2 unused bits
    q[0] = static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4));
    q[1] = static_cast<std::uint8_t>((v1 << 4) | ((v2 >> 2) & 0x0Fu));
    q[2] = static_cast<std::uint8_t>(((v2 << 6) | (v3 & 0x3Fu)) & 0xFFu);

    std::size_t len = groups * 3 - (pad2 & 1u) - (pad3 & 1u);
    TARNWELL_DECLASSIFY(&bad, sizeof bad);
    TARNWELL_DECLASSIFY(&len, sizeof len);
    if (bad != 0) return std::nullopt;
    return len;
}

}  // namespace tarnwell::base64url
