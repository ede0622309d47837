// Padded base64url in constant time.
//
// Characters and 6-bit values are converted with mask arithmetic only, never
// with a branch or a table indexed by data. The bulk of a text goes through a
// SWAR path: one 64-bit word holds eight characters, or the eight 6-bit
// values of six bytes, one per byte lane, and every comparison is done for
// all lanes at once with carries that never leave a lane. The decoder's last
// one or two groups share one more word, the padding of the last group masked
// to zero values first. Encoding what is left over uses the scalar helpers
// below (Thomas Pornin's constant-time base64, as in libsodium's codecs.c).
// Decoding errors are OR-ed into one flag that is looked at once, after the
// whole text has been read.
//
// The AVX2 path (base64url_avx2.cpp) hands its short remainder and the last
// group to the portable path, and joins its fault word with theirs; the
// dispatch below looks at the joined word once.
//
// Built with RAVEZAVOD_CT_VALIDATION, the two facts the decoder must reveal
// (accepted or not, and the decoded length) are declassified for valgrind's
// memcheck, so that any other use of secret data in a branch or an address is
// reported (tests/ct).
#include "codec/base64url.hpp"

#include <bit>
#include <cstring>

#include <ravezavod/detail/fatal.hpp>
#include "codec/base64url_kernels.hpp"
#include "platform/cpu_features.hpp"

#ifdef RAVEZAVOD_CT_VALIDATION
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

// ---- SWAR on eight byte lanes ----------------------------------------------
//
// Lane k of a word is the byte at memory offset k once the word has been
// loaded with load_le64, whatever the host's byte order. Comparisons work on
// lanes below 0x80: in (x | 0x80) - k, for k <= 0x80, no borrow leaves a lane,
// and the lane's top bit stays set exactly when x >= k.

constexpr std::uint64_t kLow = 0x0101010101010101u;   // 0x01 in every lane
constexpr std::uint64_t kHigh = 0x8080808080808080u;  // 0x80 in every lane
constexpr std::uint64_t kSeven = 0x7F7F7F7F7F7F7F7Fu; // 0x7F in every lane
constexpr std::uint64_t kSix = 0x3F3F3F3F3F3F3F3Fu;   // 0x3F in every lane

// lanes_ge takes lanes x | 0x80, with each x below 0x80, and returns lanes
// whose top bit is set exactly where x >= k (k <= 0x80); their low seven bits
// are junk.
constexpr std::uint64_t lanes_ge(std::uint64_t x_high, unsigned k) noexcept { return x_high - kLow * k; }

// lanes_select turns the lanes of |ge| with the top bit set into |d| and the
// others into 0.
constexpr std::uint64_t lanes_select(std::uint64_t ge, unsigned d) noexcept { return ((ge >> 7) & kLow) * d; }

std::uint64_t load_le64(const void* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

std::uint32_t load_le32(const void* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

std::uint64_t load_be64(const void* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
}

void store_le64(void* p, std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    std::memcpy(p, &w, sizeof w);
}

void store_be64(void* p, std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    std::memcpy(p, &w, sizeof w);
}

// spread_sextets takes six bytes as a 48-bit big-endian number and puts its
// eight 6-bit fields, most significant first, into lanes 0 to 7.
constexpr std::uint64_t spread_sextets(std::uint64_t x) noexcept {
    // 24-bit halves to 32-bit lanes, 12-bit quarters to 16-bit lanes, 6-bit
    // fields to byte lanes; the more significant part goes to the lower lane.
    x = (x >> 24) | ((x & 0xFFFFFFu) << 32);
    x = ((x >> 12) & 0x00000FFF00000FFFu) | ((x & 0x00000FFF00000FFFu) << 16);
    return ((x >> 6) & 0x003F003F003F003Fu) | ((x & 0x003F003F003F003Fu) << 8);
}

// gather_sextets is the inverse of spread_sextets for lanes below 64.
constexpr std::uint64_t gather_sextets(std::uint64_t x) noexcept {
    x = ((x & 0x003F003F003F003Fu) << 6) | ((x >> 8) & 0x003F003F003F003Fu);
    x = ((x & 0x00000FFF00000FFFu) << 12) | ((x >> 16) & 0x00000FFF00000FFFu);
    return ((x & 0xFFFFFFu) << 24) | (x >> 32);
}

// values_to_chars maps eight 6-bit values to their characters. Each range of
// values has one offset to its characters; only the low seven bits of the
// offsets matter, so each lane's sum stays below 0x100. The offsets are
// chained with XOR, since the masks of the ranges' starts are nested.
constexpr std::uint64_t values_to_chars(std::uint64_t v) noexcept {
    constexpr unsigned upper = 'A';                       // 0..25
    constexpr unsigned lower = 'a' - 26;                  // 26..51
    constexpr unsigned digit = (0u + '0' - 52) & 0x7Fu;   // 52..61
    constexpr unsigned dash = (0u + '-' - 62) & 0x7Fu;    // 62
    constexpr unsigned under = '_' - 63;                  // 63
    const std::uint64_t high = v | kHigh;
    const std::uint64_t off = (kLow * upper) ^ lanes_select(lanes_ge(high, 26), upper ^ lower) ^
                              lanes_select(lanes_ge(high, 52), lower ^ digit) ^
                              lanes_select(lanes_ge(high, 62), digit ^ dash) ^
                              lanes_select(lanes_ge(high, 63), dash ^ under);
    return (v + off) & kSeven;
}

// chars_to_values maps eight characters to their 6-bit values, and ORs into
// |fault| a word whose lanes have their top bit set where the character is
// not in the alphabet (the other bits are junk: mask with kHigh). The
// boundaries of the alphabet's ranges are, in order, "-" 45, 46, "0" 48, 58,
// "A" 65, 91, "_" 95, 96, "a" 97 and 123: a character lies in the alphabet
// exactly when it is at or above an odd number of them. The offset from
// character to value changes only where a range starts; as the value is
// taken modulo 64, only the offsets' low six bits matter.
constexpr std::uint64_t chars_to_values(std::uint64_t c, std::uint64_t& fault) noexcept {
    const std::uint64_t ascii = c & kSeven;
    const std::uint64_t high = ascii | kHigh;
    const std::uint64_t ge_dash = lanes_ge(high, '-');
    const std::uint64_t ge_digit = lanes_ge(high, '0');
    const std::uint64_t ge_upper = lanes_ge(high, 'A');
    const std::uint64_t ge_under = lanes_ge(high, '_');
    const std::uint64_t ge_lower = lanes_ge(high, 'a');
    const std::uint64_t inside = ge_dash ^ lanes_ge(high, '-' + 1) ^ ge_digit ^ lanes_ge(high, '9' + 1) ^
                                 ge_upper ^ lanes_ge(high, 'Z' + 1) ^ ge_under ^ lanes_ge(high, '_' + 1) ^
                                 ge_lower ^ lanes_ge(high, 'z' + 1);
    fault |= c | ~inside;

    constexpr unsigned dash = 62 - '-';
    constexpr unsigned digit = 52 - '0';
    constexpr unsigned upper = (0u - 'A') & 0x3Fu;
    constexpr unsigned under = (63u - '_') & 0x3Fu;
    constexpr unsigned lower = (26u - 'a') & 0x3Fu;
    const std::uint64_t off = lanes_select(ge_dash, dash) ^ lanes_select(ge_digit, dash ^ digit) ^
                              lanes_select(ge_upper, digit ^ upper) ^ lanes_select(ge_under, upper ^ under) ^
                              lanes_select(ge_lower, under ^ lower);
    return (ascii + off) & kSix;
}

// Every value and every byte value, at every lane, agrees with the scalar
// helpers.
constexpr bool swar_matches_scalar() noexcept {
    for (unsigned v = 0; v < 64; ++v) {
        for (unsigned lane = 0; lane < 8; ++lane) {
            const std::uint64_t word = (kLow * (63 - v)) ^ (std::uint64_t{(63 - v) ^ v} << (8 * lane));
            if (((values_to_chars(word) >> (8 * lane)) & 0xFFu) != value_to_char(v)) return false;
        }
    }
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned lane = 0; lane < 8; ++lane) {
            std::uint64_t bad = 0;
            const std::uint64_t word = (kLow * 'Q') ^ (std::uint64_t{c ^ 'Q'} << (8 * lane));
            const std::uint64_t values = chars_to_values(word, bad);
            bad &= kHigh;
            const unsigned want = char_to_value(c);
            const bool refused = ((bad >> (8 * lane)) & 0x80u) != 0;
            if (refused != (want == 0xFFu)) return false;
            if ((bad & ~(std::uint64_t{0xFF} << (8 * lane))) != 0) return false;
            if (!refused && ((values >> (8 * lane)) & 0xFFu) != want) return false;
        }
    }
    return gather_sextets(spread_sextets(0x123456789ABCu)) == 0x123456789ABCu &&
           spread_sextets(0xFC0000000000u) == 0x3Fu && spread_sextets(0x3Fu) == std::uint64_t{0x3F} << 56;
}
static_assert(swar_matches_scalar());

}  // namespace

namespace detail {

std::size_t encode_portable(const std::uint8_t* p, std::size_t n, char* out) noexcept {
    char* q = out;
    // Six bytes to eight characters per step; a step reads eight bytes.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 6, q += 8) store_le64(q, values_to_chars(spread_sextets(load_be64(p + i) >> 16)));
    for (; i + 3 <= n; i += 3, q += 4) {
        const unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        q[0] = out_char(b0 >> 2);
        q[1] = out_char((b0 << 4) | (b1 >> 4));
        q[2] = out_char((b1 << 2) | (b2 >> 6));
        q[3] = out_char(b2);
    }
    switch (n - i) {
        case 1: {
            const unsigned b0 = p[i];
            q[0] = out_char(b0 >> 2);
            q[1] = out_char(b0 << 4);
            q[2] = '=';
            q[3] = '=';
            q += 4;
            break;
        }
        case 2: {
            const unsigned b0 = p[i], b1 = p[i + 1];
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
    return static_cast<std::size_t>(q - out);
}

unsigned decode_portable(const char* p, std::size_t n, std::uint8_t* q, std::size_t& len) noexcept {
    // Eight characters to six bytes per step, written as eight bytes: the last
    // group always follows, so its three bytes leave room for the two extra,
    // which the next step overwrites. Lane faults gather in |wide_bad|.
    std::uint64_t wide_bad = 0;
    const std::size_t body = n - 4;
    std::size_t i = 0;
    for (; i + 8 <= body; i += 8, q += 6) {
        store_be64(q, gather_sextets(chars_to_values(load_le64(p + i), wide_bad)) << 16);
    }
    // What is left is the last group, or one group and then the last: eight
    // characters in one word either way, the last group in lanes 4 to 7 and
    // the group before it, or "AAAA" (four zero values, written nowhere), in
    // lanes 0 to 3. The last group is "xxxx", "xxx=" or "xx==": a padded
    // position counts as value 0, so its "=" becomes "A" first; "=" anywhere
    // else stays and is refused as outside the alphabet.
    // The word is put together and fixed up in a register: a load of bytes
    // just stored one by one would wait for the stores.
    const bool two = n - i == 8;  // otherwise 4 characters are left
    constexpr std::uint64_t kFourA = kLow * 'A' >> 32;
    const std::uint64_t chars = two ? load_le64(p + i) : (std::uint64_t{load_le32(p + i)} << 32) | kFourA;
    const unsigned pad2 = eq_mask(static_cast<unsigned>(chars >> 48) & 0xFFu, '=');
    const unsigned pad3 = eq_mask(static_cast<unsigned>(chars >> 56), '=');
    constexpr unsigned kEqualsToA = '=' ^ 'A';
    const std::uint64_t unpadded =
        chars ^ (std::uint64_t{pad2 & kEqualsToA} << 48) ^ (std::uint64_t{pad3 & kEqualsToA} << 56);
    const std::uint64_t values = chars_to_values(unpadded, wide_bad);
    // The group before the last (when there is one) is bytes 0 to 2 of the
    // 48-bit result, the last group bytes 3 to 5.
    const std::uint64_t decoded = gather_sextets(values);
    if (two) {
        q[0] = static_cast<std::uint8_t>(decoded >> 40);
        q[1] = static_cast<std::uint8_t>(decoded >> 32);
        q[2] = static_cast<std::uint8_t>(decoded >> 24);
        q += 3;
    }
    q[0] = static_cast<std::uint8_t>(decoded >> 16);
    q[1] = static_cast<std::uint8_t>(decoded >> 8);
    q[2] = static_cast<std::uint8_t>(decoded);

    // Valid values never exceed 63, so the lanes' faults are their top bits;
    // the last group adds its padding and canonical-form faults: "=" in the
    // third place needs "=" in the fourth, and the data bits that padding
    // leaves unused must be zero.
    wide_bad &= kHigh;
    unsigned bad = static_cast<unsigned>(wide_bad | (wide_bad >> 32));
    const unsigned v1 = static_cast<unsigned>(values >> 40) & 0x3Fu;
    const unsigned v2 = static_cast<unsigned>(values >> 48) & 0x3Fu;
    bad |= pad2 & (pad3 ^ 0xFFu);
    bad |= pad2 & (v1 & 0x0Fu);                     // "xx==": 4 unused bits
    bad |= (pad3 & (pad2 ^ 0xFFu)) & (v2 & 0x03u);  // "xxx=": 2 unused bits

    len = n / 4 * 3 - (pad2 & 1u) - (pad3 & 1u);
    return bad;
}

}  // namespace detail

// ---- choice of path ---------------------------------------------------------

// A path this CPU cannot run is refused with a message: the AVX2 code on a
// CPU without AVX2 would die of an illegal instruction instead.
constexpr const char* kNoAvx2 = "the AVX2 base64url path is not available on this CPU";

bool path_available(Path path) noexcept {
    if (path == Path::Portable) return true;
#if RAVEZAVOD_BASE64URL_AVX2
    return cpu_features().avx2;
#else
    return false;
#endif
}

Path preferred_path() noexcept {
    static const Path path = path_available(Path::Avx2) ? Path::Avx2 : Path::Portable;
    return path;
}

namespace {

// encode_on and decode_on run |path|, which the caller knows is available
// (off x86-64 that is only the portable path, and |path| goes unread).
std::size_t encode_on([[maybe_unused]] Path path, std::span<const std::uint8_t> in, std::span<char> out) noexcept {
#if RAVEZAVOD_BASE64URL_AVX2
    if (path == Path::Avx2) return detail::encode_avx2(in.data(), in.size(), out.data());
#endif
    return detail::encode_portable(in.data(), in.size(), out.data());
}

std::optional<std::size_t> decode_on([[maybe_unused]] Path path, std::string_view text, std::span<std::uint8_t> out) noexcept {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return std::size_t{0};

    std::size_t len = 0;
#if RAVEZAVOD_BASE64URL_AVX2
    // Text too short for one AVX2 step skips the AVX2 function's set-up: it
    // would hand all of it to the portable path anyway.
    unsigned bad = path == Path::Avx2 && n >= detail::AVX2_DECODE_STEP
                       ? detail::decode_avx2(text.data(), n, out.data(), len)
                       : detail::decode_portable(text.data(), n, out.data(), len);
#else
    unsigned bad = detail::decode_portable(text.data(), n, out.data(), len);
#endif
    // The one look at the fault word, after the whole text has been read.
    TARNWELL_DECLASSIFY(&bad, sizeof bad);
    TARNWELL_DECLASSIFY(&len, sizeof len);
    if (bad != 0) return std::nullopt;
    return len;
}

}  // namespace

std::size_t encode_with(Path path, std::span<const std::uint8_t> in, std::span<char> out) noexcept {
    if (!path_available(path)) fatal(kNoAvx2);
    return encode_on(path, in, out);
}

std::optional<std::size_t> decode_with(Path path, std::string_view text, std::span<std::uint8_t> out) noexcept {
    if (!path_available(path)) fatal(kNoAvx2);
    return decode_on(path, text, out);
}

// The preferred path is available by construction: no look at the CPU per
// call.
std::size_t encode(std::span<const std::uint8_t> in, std::span<char> out) noexcept {
    return encode_on(preferred_path(), in, out);
}

std::optional<std::size_t> decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
    return decode_on(preferred_path(), text, out);
}

}  // namespace tarnwell::base64url
