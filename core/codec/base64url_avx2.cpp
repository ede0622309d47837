// The AVX2 path of the base64url codec: 24 bytes to 32 characters, and back,
// per step, in 256-bit registers.
//
// Constant time as the portable path is: characters and 6-bit values are
// translated with compares, additions and in-register byte shuffles (VPSHUFB
// over 16-entry tables held in registers), never with a branch or a memory
// address that depends on the data. The step loops run on lengths only. The
// decoder ORs every lane's fault into one register and folds it into the
// fault word of the portable path, which decodes the last few characters and
// the (possibly padded) last group; the dispatcher looks at that word once.
//
// The packing of bytes into sextets and back uses multiplies on 16-bit lanes,
// after the published SIMD base64 methods of Wojciech Muła and Daniel Lemire.
//
// Compiled in x86-64 builds only, each function through a target attribute,
// so the rest of the library needs no AVX2 flag; nothing here runs before
// the dispatcher has seen AVX2 in cpu_features().
#include "codec/base64url_kernels.hpp"

#if RAVEZAVOD_BASE64URL_AVX2

#include <immintrin.h>

#include <array>
#include <string_view>

namespace tarnwell::base64url::detail {
namespace {

using Table = std::array<std::uint8_t, 16>;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// ---- encoding: 6-bit value to character ------------------------------------
//
// A value's range is found by a saturating subtraction and one compare:
// 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12. That index
// picks the offset from value to character.
constexpr std::uint8_t offset_of(int delta) { return static_cast<std::uint8_t>(delta & 0xFF); }

constexpr Table kValueOffsets = {
    offset_of('a' - 26), offset_of('0' - 52), offset_of('0' - 52), offset_of('0' - 52),
    offset_of('0' - 52), offset_of('0' - 52), offset_of('0' - 52), offset_of('0' - 52),
    offset_of('0' - 52), offset_of('0' - 52), offset_of('0' - 52), offset_of('-' - 62),
    offset_of('_' - 63), offset_of('A'),      0,                   0,
};

constexpr unsigned value_range(unsigned v) { return (v > 51 ? v - 51 : 0) | (v < 26 ? 13 : 0); }

// ---- decoding: character to 6-bit value ------------------------------------
//
// A character is in the alphabet unless the table of its low nibble and the
// table of its high nibble share a bit. Each bit stands for the high nibbles
// where one set of low nibbles is allowed:
//   0x01  high 2: only D ("-")           0x02  high 3: 0..9 (digits)
//   0x04  high 4, 6: 1..F                0x08  high 5: 0..A and F ("_")
//   0x10  high 7: 0..A                   0x20  every other high nibble: none
// The offset from character to value depends on the high nibble alone, but
// for "_", which shares its high nibble with "P".."Z".
constexpr Table kLowNibbleFaults = {
    0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x23, 0x3B, 0x3B, 0x3A, 0x3B, 0x33,
};
constexpr Table kHighNibbleClass = {
    0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
};
constexpr Table kHighNibbleOffsets = {
    0, 0, offset_of(62 - '-'), offset_of(52 - '0'), offset_of(0 - 'A'), offset_of(0 - 'A'),
    offset_of(26 - 'a'), offset_of(26 - 'a'), 0, 0, 0, 0, 0, 0, 0, 0,
};
constexpr std::uint8_t kUnderscoreFix = offset_of((63 - '_') - (0 - 'A'));

// The tables against the alphabet itself: every value maps to its character,
// and every byte is refused, or maps to its index, exactly as the alphabet
// says.
constexpr bool tables_match_alphabet() {
    for (unsigned v = 0; v < 64; ++v) {
        if (((v + kValueOffsets[value_range(v)]) & 0xFF) != static_cast<unsigned char>(kAlphabet[v])) return false;
    }
    for (unsigned c = 0; c < 256; ++c) {
        const bool refused = (kLowNibbleFaults[c & 15] & kHighNibbleClass[c >> 4]) != 0;
        const std::size_t index = kAlphabet.find(static_cast<char>(c));
        if (refused != (index == std::string_view::npos)) return false;
        const unsigned value = (c + kHighNibbleOffsets[c >> 4] + (c == '_' ? kUnderscoreFix : 0)) & 0xFF;
        if (!refused && value != index) return false;
    }
    return true;
}
static_assert(tables_match_alphabet());

#define TARNWELL_AVX2 __attribute__((target("avx2")))

// Both 128-bit lanes hold |t|: VPSHUFB looks up within each lane.
TARNWELL_AVX2 inline __m256i lanes_of(const Table& t) noexcept {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

}  // namespace

TARNWELL_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) noexcept {
    // Each 32-bit lane gets the bytes b1 b0 b2 b1 of one 3-byte group, so that
    // its four sextets can be moved into place with two 16-bit multiplies.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = lanes_of(kValueOffsets);
    char* q = out;
    std::size_t i = 0;
    // 24 bytes per step, read as two 16-byte loads 12 bytes apart: a step
    // needs 28 readable bytes.
    for (; i + 28 <= n; i += 24, q += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i bytes =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        // Sextets a b c d of each group to the four bytes of its lane.
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                        _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), chars);
    }
    return static_cast<std::size_t>(q - out) + encode_portable(in + i, n - i, q);
}

TARNWELL_AVX2 unsigned decode_avx2(const char* text, std::size_t n, std::uint8_t* out, std::size_t& len) noexcept {
    const __m256i low_faults = lanes_of(kLowNibbleFaults);
    const __m256i high_class = lanes_of(kHighNibbleClass);
    const __m256i high_offsets = lanes_of(kHighNibbleOffsets);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The three bytes of each 32-bit lane's group, then the six groups of
    // 24 bytes made contiguous across the two 128-bit lanes.
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    __m256i faults = _mm256_setzero_si256();
    std::uint8_t* q = out;
    std::size_t i = 0;
    // 32 characters per step; the last group, which may be padded, and what
    // is left before it go to the portable path.
    for (; i + AVX2_DECODE_STEP <= n; i += 32, q += 24) {
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
        const __m256i low = _mm256_and_si256(chars, nibble);
        faults = _mm256_or_si256(faults, _mm256_and_si256(_mm256_shuffle_epi8(low_faults, low),
                                                          _mm256_shuffle_epi8(high_class, high)));
        const __m256i underscore = _mm256_and_si256(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('_')),
                                                    _mm256_set1_epi8(static_cast<char>(kUnderscoreFix)));
        const __m256i values =
            _mm256_add_epi8(chars, _mm256_add_epi8(_mm256_shuffle_epi8(high_offsets, high), underscore));
        // Pairs of sextets to 12 bits, pairs of those to 24 bits per lane.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 16), _mm256_extracti128_si256(bytes, 1));
    }
    // A lane that is not zero marks a character outside the alphabet.
    const unsigned clean = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(faults, _mm256_setzero_si256())));
    const unsigned tail_faults = decode_portable(text + i, n - i, q, len);
    len += static_cast<std::size_t>(q - out);
    return tail_faults | ~clean;
}

#undef TARNWELL_AVX2

}  // namespace tarnwell::base64url::detail

#endif  // RAVEZAVOD_BASE64URL_AVX2
