#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base64url.hpp"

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

// Every byte value as a character, in a middle group and in the last group:
// accepted exactly when it is in the alphabet, with its index as value.
TEST(Base64urlTest, EveryCharacterDecodesToItsAlphabetIndexOrIsRefused) {
    for (unsigned c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const std::size_t index = kAlphabet.find(ch);
        const std::string middle = std::string(1, ch) + "AAAAAAA";
        const std::string last = std::string("AAAAAAA") + ch;
        const auto m = decode_string(middle);
        const auto l = decode_string(last);
        if (ch == '=') {  // padding: only the last group may end in it
            EXPECT_FALSE(m.has_value());
            ASSERT_TRUE(l.has_value());
            EXPECT_EQ(l->size(), 5u);
        } else if (index == std::string_view::npos) {
            EXPECT_FALSE(m.has_value()) << "char " << c;
            EXPECT_FALSE(l.has_value()) << "char " << c;
        } else {
            ASSERT_TRUE(m && l) << "char " << c;
            EXPECT_EQ(std::size_t{(*m)[0]} >> 2, index);
            EXPECT_EQ(std::size_t{(*l)[5]} & 0x3F, index);
        }
    }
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

}  // namespace
}  // namespace tarnwell::base64url
