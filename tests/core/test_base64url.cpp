// The base64url codec: known encodings, strictness of the decoder, and each
// code path held against the portable one.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64url.hpp"
#include "death_test.hpp"

namespace tarnwell::base64url {
namespace {

using namespace std::string_view_literals;
using ByteVec = std::vector<std::uint8_t>;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_string(const ByteVec& in) {
    std::string out(encoded_len(in.size()), '\0');
    EXPECT_EQ(encode(in, out), out.size());
    return out;
}

std::optional<ByteVec> decode_string(std::string_view text) {
    ByteVec out(max_decoded_len(text.size()));
    const auto n = decode(text, out);
    if (!n) return std::nullopt;
    EXPECT_LE(*n, out.size());
    out.resize(*n);
    return out;
}

// libsodium's padded URL-safe variant is the oracle for the encoder.
std::string sodium_encode(const ByteVec& in) {
    std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_URLSAFE), '\0');
    sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), sodium_base64_VARIANT_URLSAFE);
    out.pop_back();  // NUL terminator
    return out;
}

// reference_decode is a plain table decoder that accepts a text exactly when
// its bytes encode back to it (with libsodium), the definition of strictness.
std::optional<ByteVec> reference_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string_view data = text;
    for (int i = 0; i < 2 && !data.empty() && data.back() == '='; ++i) data.remove_suffix(1);
    ByteVec out;
    unsigned acc = 0, bits = 0;
    for (char c : data) {
        const std::size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (sodium_encode(out) != text) return std::nullopt;
    return out;
}

TEST(Base64urlTest, EveryLengthUpTo300MatchesLibsodiumAndRoundTrips) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (std::size_t len = 0; len <= 300; ++len) {
        for (int round = 0; round < 4; ++round) {
            ByteVec data(len);
            for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
            const std::string text = encode_string(data);
            ASSERT_EQ(text, sodium_encode(data)) << "length " << len;
            ASSERT_EQ(decode_string(text), data) << text;
        }
    }
}

// Encodings of every length up to 300 bytes with one character replaced, at a
// random position, by a random byte or by a random alphabet character or "=":
// the decoder agrees with the reference on acceptance and on the bytes.
TEST(Base64urlTest, DecoderAgreesWithReferenceOnTextsWithOneCharacterChanged) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::uniform_int_distribution<std::size_t> symbol(0, kAlphabet.size());  // the last one is "="
    std::size_t accepted = 0, refused = 0;
    for (std::size_t len = 1; len <= 300; ++len) {
        ByteVec data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        const std::string text = sodium_encode(data);
        std::uniform_int_distribution<std::size_t> position(0, text.size() - 1);
        for (int round = 0; round < 4; ++round) {
            std::string changed = text;
            const std::size_t s = symbol(rng);
            changed[position(rng)] = round % 2 == 0 ? static_cast<char>(byte(rng))
                                                    : (s < kAlphabet.size() ? kAlphabet[s] : '=');
            const auto want = reference_decode(changed);
            ASSERT_EQ(decode_string(changed), want) << changed;
            ++(want ? accepted : refused);
        }
    }
    // Both outcomes must be well represented for the comparison to mean much.
    EXPECT_GT(accepted, 300u);
    EXPECT_GT(refused, 300u);
}

TEST(Base64urlTest, DecodesKnownStrings) {
    struct Known {
        std::string_view text;
        ByteVec bytes;
    };
    const Known known[] = {
        {"", {}},
        {"QQ==", {0x41}},
        {"QUE=", {0x41, 0x41}},
        {"QUFB", {0x41, 0x41, 0x41}},
        {"-_-_", {0xFB, 0xFF, 0xBF}},
        {"AAAAAA==", {0, 0, 0, 0}},
    };
    for (const auto& k : known) {
        EXPECT_EQ(decode_string(k.text), k.bytes) << k.text;
        EXPECT_EQ(encode_string(k.bytes), k.text);
    }
}

// Every byte value as a character at every position of a 48-character text
// (several eight-character words, one group on its own, then the last
// group): accepted exactly when it is in the alphabet, with its index as the
// six bits at that position and every other bit zero.
TEST(Base64urlTest, EveryCharacterAtEveryPositionDecodesToItsAlphabetIndexOrIsRefused) {
    const std::string zeros(48, 'A');
    for (std::size_t pos = 0; pos < zeros.size(); ++pos) {
        for (unsigned c = 0; c < 256; ++c) {
            const char ch = static_cast<char>(c);
            std::string text = zeros;
            text[pos] = ch;
            const auto decoded = decode_string(text);
            const std::size_t index = kAlphabet.find(ch);
            if (ch == '=' && pos == text.size() - 1) {  // "AAA=": one byte less
                EXPECT_EQ(decoded, ByteVec(35)) << "position " << pos;
            } else if (index == std::string_view::npos) {
                EXPECT_FALSE(decoded.has_value()) << "char " << c << " at position " << pos;
            } else {
                ByteVec expected(36);
                const std::size_t bit = pos * 6;  // the six bits may straddle two bytes
                const unsigned field = static_cast<unsigned>(index) << (10 - bit % 8);
                expected[bit / 8] = static_cast<std::uint8_t>(field >> 8);
                if (bit / 8 + 1 < expected.size()) expected[bit / 8 + 1] = static_cast<std::uint8_t>(field);
                EXPECT_EQ(decoded, expected) << "char " << c << " at position " << pos;
            }
        }
    }
}

// The decoder's last one or two groups share one word. Every byte value at
// every position of texts that end in each kind of last group, with one
// group before it or none, alone or after whole eight-character words or an
// AVX2 step: each path accepts and refuses exactly what the reference does,
// with its bytes, into a buffer of exactly the size the contract asks for.
TEST(Base64urlTest, EveryByteAtEveryPositionNearTheLastGroupIsJudgedAsTheReferenceJudgesIt) {
    std::vector<Path> paths = {Path::Portable};
    if (path_available(Path::Avx2)) paths.push_back(Path::Avx2);
    std::mt19937 rng(31);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::size_t accepted = 0, refused = 0;
    for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 25u, 26u, 27u, 28u, 29u, 30u}) {
        ByteVec data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        const std::string text = sodium_encode(data);
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            for (unsigned c = 0; c < 256; ++c) {
                std::string changed = text;
                changed[pos] = static_cast<char>(c);
                const auto want = reference_decode(changed);
                for (const Path path : paths) {
                    ByteVec out(max_decoded_len(changed.size()));
                    const auto n = decode_with(path, changed, out);
                    ASSERT_EQ(n.has_value(), want.has_value())
                        << "path " << static_cast<int>(path) << ", length " << len << ", byte " << c << " at " << pos;
                    if (n) {
                        out.resize(*n);
                        ASSERT_EQ(out, *want) << "path " << static_cast<int>(path) << ", byte " << c << " at " << pos;
                    }
                }
                ++(want ? accepted : refused);
            }
        }
    }
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 10000u);
}

// Each byte string has one accepted encoding: of all 4096 "xx==" groups and
// all 262144 "xxx=" groups, exactly those whose unused bits are zero decode,
// one per byte string, and re-encode to themselves.
TEST(Base64urlTest, PaddedLastGroupIsAcceptedOnlyInCanonicalForm) {
    std::size_t one_byte = 0, two_bytes = 0;
    for (char a : kAlphabet) {
        for (char b : kAlphabet) {
            const std::string text{a, b, '=', '='};
            if (const auto d = decode_string(text)) {
                ++one_byte;
                EXPECT_EQ(encode_string(*d), text);
            }
            for (char c : kAlphabet) {
                const std::string text3{a, b, c, '='};
                if (const auto d = decode_string(text3)) {
                    ++two_bytes;
                    EXPECT_EQ(encode_string(*d), text3);
                }
            }
        }
    }
    EXPECT_EQ(one_byte, 256u);
    EXPECT_EQ(two_bytes, 65536u);
}

TEST(Base64urlTest, RefusesEverythingTheEncoderNeverWrites) {
    struct Refused {
        const char* why;
        std::string_view text;
    };
    const Refused refused[] = {
        {"length 1", "Q"},
        {"length 2, unpadded", "QQ"},
        {"length 3, unpadded", "QUE"},
        {"length 5", "QUFBQ"},
        {"all padding", "===="},
        {"three =", "Q==="},
        {"= first", "=QUE"},
        {"= second", "Q=QQ"},
        {"= followed by data", "QQ=Q"},
        {"padding in a middle group", "QQ==QUFB"},
        {"padding in a middle group, one =", "QUE=QUFB"},
        {"unused bits set, one byte", "QR=="},
        {"unused bits set, two bytes", "QUF="},
        {"space", "QU B"},
        {"leading space", " QUF"},
        {"tab", "QU\tB"},
        {"newline", "QUF\n"},
        {"CR LF between groups", "QUFB\r\nQUFB"},
        {"standard +", "QU+B"},
        {"standard /", "QU/B"},
        {"NUL", "QU\0B"sv},
        {"non-ASCII UTF-8", "Q\xC3\xA9"},
        {"high byte", "QUF\x80"},
        {"separator", "QU.B"},
    };
    for (const auto& r : refused) EXPECT_FALSE(decode_string(r.text).has_value()) << r.why;
}

// ---- the AVX2 path against the portable one ---------------------------------
// Only x86-64 builds carry the AVX2 path; elsewhere there is nothing to compare.
#if defined(__x86_64__)

constexpr const char* kNoAvx2 = "the AVX2 base64url path needs an x86-64 CPU with AVX2";

std::string encode_via(Path path, const ByteVec& in) {
    std::vector<char> out(encoded_len(in.size()));
    EXPECT_EQ(encode_with(path, in, out), out.size());
    return std::string(out.begin(), out.end());
}

std::optional<ByteVec> decode_via(Path path, std::string_view text) {
    ByteVec out(max_decoded_len(text.size()));
    const auto n = decode_with(path, text, out);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

// The choice follows the CPU: libgcc's own probe is the independent witness
// (it too checks that the OS saves the YMM registers).
TEST(Base64urlPathTest, Avx2IsChosenExactlyWhereTheCpuHasIt) {
    const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    EXPECT_EQ(path_available(Path::Avx2), has_avx2);
    EXPECT_EQ(preferred_path(), has_avx2 ? Path::Avx2 : Path::Portable);
}

class Base64urlAvx2Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!path_available(Path::Avx2)) GTEST_SKIP() << kNoAvx2;
    }
};

// Every length up to 300 bytes, then lengths around the 24-byte steps of a
// whole token's sealed segment: both paths write the same text and read it
// back to the same bytes. The output buffers hold exactly what the contract
// asks for, so under AddressSanitizer a write past them fails the test.
TEST_F(Base64urlAvx2Test, WritesAndReadsWhatThePortablePathDoes) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 300; ++len) lengths.push_back(len);
    for (std::size_t len : {1000u, 1023u, 1024u, 16400u, 24573u, 24574u, 24575u}) lengths.push_back(len);
    for (std::size_t len : lengths) {
        for (int round = 0; round < 3; ++round) {
            ByteVec data(len);
            for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
            const std::string text = encode_via(Path::Portable, data);
            ASSERT_EQ(encode_via(Path::Avx2, data), text) << "length " << len;
            ASSERT_EQ(decode_via(Path::Avx2, text), data) << "length " << len;
        }
    }
}

// Every byte value at every position of texts that fill whole AVX2 steps,
// end in each kind of last group, and leave a remainder for the portable
// path of each size: both paths accept the same texts, with the same bytes,
// and refuse the same texts.
TEST_F(Base64urlAvx2Test, EverySingleByteChangeIsJudgedAsThePortablePathJudgesIt) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::size_t accepted = 0, refused = 0;
    for (std::size_t len : {24u, 25u, 26u, 27u, 28u, 48u, 50u, 52u, 53u, 72u, 100u}) {
        ByteVec data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        const std::string text = encode_via(Path::Portable, data);
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            for (unsigned c = 0; c < 256; ++c) {
                std::string changed = text;
                changed[pos] = static_cast<char>(c);
                const auto want = decode_via(Path::Portable, changed);
                ASSERT_EQ(decode_via(Path::Avx2, changed), want) << "length " << len << ", byte " << c
                                                                 << " at position " << pos;
                ++(want ? accepted : refused);
            }
        }
    }
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 1000u);
}

#else

// Elsewhere the portable path is the only one, and the one chosen; asking
// for the other aborts with a message.
TEST(Base64urlPathTest, OnlyThePortablePathExistsOffX86_64) {
    EXPECT_FALSE(path_available(Path::Avx2));
    EXPECT_EQ(preferred_path(), Path::Portable);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ByteVec data(3, 0);
    std::string text(4, '\0');
    ByteVec out(3);
    constexpr const char* kLine =
        TARNWELL_ONLY_LINE("tarnwell: the AVX2 base64url path is not available on this CPU");
    EXPECT_DEATH(encode_with(Path::Avx2, data, text), kLine);
    EXPECT_DEATH((void)decode_with(Path::Avx2, "AAAA", out), kLine);
}

#endif  // __x86_64__

}  // namespace
}  // namespace tarnwell::base64url
