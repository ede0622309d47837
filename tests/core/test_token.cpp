// The token text: layout, writing and splitting, and the decoding of its
// segments as opening does it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ravezavod/errors.hpp>
#include "codec/base64url.hpp"
#include "codec/context.hpp"
#include "codec/token.hpp"
#include "token_parts.hpp"
#include "token_segments.hpp"

namespace tarnwell {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Fills n bytes from the given engine, so a fixed seed gives the same bytes on every run; each
// value from 0 to 255 fits the cast exactly.
ByteVec random_bytes(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    ByteVec out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

using test_support::decode_token;
using test_support::encode_token;

// A token shaped like an AES-256-GCM one: 12-byte nonce, "session" context,
// and the sealed form of a 2-byte plaintext (2 + 16 bytes).
std::string aes_shaped_token(std::optional<std::uint64_t> expires_at) {
    // The fill bytes are arbitrary; only their lengths matter to the layout, while the context
    // segment's text depends on the purpose and expiry.
    const ByteVec nonce(12, 0x5A), sealed(18, 0xC3);
    std::array<std::uint8_t, aad::MAX_LEN> context;
    // write fills the front of the MAX_LEN buffer and returns how many bytes it used, so only the
    // first n bytes go into the token.
    const std::size_t n = aad::Context::write("session", expires_at, context);
    return encode_token(nonce, std::span(context).first(n), sealed);
}

// Pins the exact text of the context segment for the session purpose, with and without an expiry,
// so any change to the context encoding shows up here.
TEST(TokenTest, ContextSegmentOfSessionIsFixed) {
    struct Case {
        std::optional<std::uint64_t> expires_at;
        std::string_view segment;
    };
    for (const Case& c : {Case{std::nullopt, "AQAAAAAAAAAAB3Nlc3Npb24="}, Case{1700000000, "AQAAAABlU_EAB3Nlc3Npb24="}}) {
        const std::string token = aes_shaped_token(c.expires_at);
        // 66 = 16 characters for the 12-byte nonce + 24 for the context + 24 for the 18 sealed
        // bytes + 2 dots.
        EXPECT_EQ(token.size(), 66u);
        const auto parts = test_support::split_at_dots(token);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].size(), 16u);
        EXPECT_EQ(parts[1], c.segment);
        EXPECT_EQ(parts[2].size(), 24u);
    }
}

// Each padded segment of k bytes takes 4 * ceil(k / 3) characters, and two dots are added: 12, 11,
// 16 gives 16 + 16 + 24 + 2 = 58, and three empty segments give just the 2 dots.
TEST(TokenTest, LayoutMatchesTheWrittenLengthFromShortestToLongest) {
    struct Case {
        std::size_t nonce, context, sealed, expected_len;
    };
    const Case cases[] = {
        {12, 11, 16, 58},               // shortest AES-256-GCM token
        {24, 11, 16, 74},               // shortest XChaCha20-Poly1305 token
        {12, 265, 16384 + 16, 22242},   // longest AES-256-GCM token
        {24, 265, 16384 + 16, 22258},   // longest XChaCha20-Poly1305 token
        {0, 0, 0, 2},
        {1, 2, 3, 2 + 4 + 4 + 4},
        {0, 9, 12, 30},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        // The length is checked twice, once from the layout alone and once from text actually
        // written, so the two paths cannot drift apart.
        EXPECT_EQ(TokenLayout::of(c.nonce, c.context, c.sealed).total, c.expected_len);
        const std::string token = encode_token(random_bytes(c.nonce, rng), random_bytes(c.context, rng),
                                         random_bytes(c.sealed, rng));
        EXPECT_EQ(token.size(), c.expected_len);
        EXPECT_EQ(decode_token(token)->sealed.size(), c.sealed);
    }
}

TEST(TokenTest, RoundTripsRandomParts) {
    std::mt19937 rng(2);
    std::uniform_int_distribution<std::size_t> len(0, 400);
    // The modulos keep nonces under 30 bytes and contexts under 270 bytes, empty ones included,
    // while sealed lengths run from 0 to 400.
    for (int round = 0; round < 300; ++round) {
        const ByteVec nonce = random_bytes(len(rng) % 30, rng);
        const ByteVec context = random_bytes(len(rng) % 270, rng);
        const ByteVec sealed = random_bytes(len(rng), rng);
        const auto parts = decode_token(encode_token(nonce, context, sealed));
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(parts->nonce, nonce);
        EXPECT_EQ(parts->context, context);
        EXPECT_EQ(parts->sealed, sealed);
    }
}

TEST(TokenTest, DecodeRefusesInOrder) {
    const std::string good = aes_shaped_token(std::nullopt);  // context segment ends in "="
    std::string unpadded = good;
    // Dropping the context segment's single '=' leaves a length that is not a multiple of 4, which
    // strict padded decoding refuses.
    unpadded.erase(unpadded.find("=."), 1);
    std::string third_dot = good;
    // A dot four characters before the end lands inside the sealed segment; splitting keeps it
    // there, so the refusal is a base64 one rather than a token-shape one.
    third_dot.insert(third_dot.size() - 4, ".");

    struct Case {
        const char* why;
        std::string text;
        TarnwellError error;
    };
    // The errors show the order of checks: the size gate comes before splitting, so 32769 dots
    // give InvalidToken; then fewer than two dots give InvalidToken; then bad segment text gives
    // InvalidBase64, which is why 32768 dots pass the gate and still fail.
    const Case cases[] = {
        {"empty text", "", TarnwellError::InvalidToken},
        {"no separator", "QUFB", TarnwellError::InvalidToken},
        {"one separator", "a.b", TarnwellError::InvalidToken},
        {"\".x\" appended", good + ".x", TarnwellError::InvalidBase64},
        {"trailing newline", good + "\n", TarnwellError::InvalidBase64},
        {"one \"=\" removed", unpadded, TarnwellError::InvalidBase64},
        {"third separator inside the sealed segment", third_dot, TarnwellError::InvalidBase64},
        {"bad nonce segment", "QQ=A" + good.substr(good.find('.')), TarnwellError::InvalidBase64},
        {"32769 dots: size gate before splitting", std::string(MAX_TOKEN_LEN + 1, '.'), TarnwellError::InvalidToken},
        {"32769 bytes of an otherwise good token", good + std::string(MAX_TOKEN_LEN + 1 - good.size(), 'A'),
         TarnwellError::InvalidToken},
        {"32768 dots pass the gate and fail decoding", std::string(MAX_TOKEN_LEN, '.'),
         TarnwellError::InvalidBase64},
    };
    for (const auto& c : cases) {
        const auto parts = decode_token(c.text);
        ASSERT_FALSE(parts.has_value()) << c.why;
        EXPECT_EQ(parts.error(), c.error) << c.why;
    }
}

TEST(TokenTest, DecodeAcceptsEmptySegmentsAndTextsNearTheGate) {
    // Two dots alone are three empty segments, and each one decodes to no bytes.
    const auto empty = decode_token("..");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->nonce.empty() && empty->context.empty() && empty->sealed.empty());

    // Three padded segments always add up to 2 mod 4 characters, so the
    // longest decodable text under the gate has 32766.
    std::mt19937 rng(3);
    // 24549 = 3 * 8183 bytes encode to 32732 characters; adding 16 + 16 + 2 for the nonce, context
    // and dots gives 32766.
    const ByteVec sealed = random_bytes(24549, rng);
    const std::string token = encode_token(ByteVec(12, 1), ByteVec(11, 2), sealed);
    ASSERT_EQ(token.size(), MAX_TOKEN_LEN - 2);
    const auto parts = decode_token(token);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->sealed, sealed);
}

// The caller-memory forms never write past what they were given: a buffer
// one byte short stops the process before anything is written.
TEST(TokenTest, ABufferOfTheWrongSizeAborts) {
    // In the threadsafe style each death-test child re-runs the test binary instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mt19937 rng(4);
    const ByteVec nonce = random_bytes(12, rng), context = random_bytes(11, rng), sealed = random_bytes(40, rng);
    const TokenLayout layout = TokenLayout::of(nonce.size(), context.size(), sealed.size());
    // The buffer is one byte longer than the layout and filled with '#', so its last byte is a
    // sentinel that catches writes past the layout.
    std::vector<char> text(layout.total + 1, '#');
    // A span one byte short aborts, and so does a span one byte too long: write_token demands the
    // exact layout length, not just enough room.
    EXPECT_DEATH(write_token(layout, nonce, context, sealed, std::span<char>(text).first(layout.total - 1)),
                 "token buffer has the token's length");
    EXPECT_DEATH(write_token(layout, nonce, context, sealed, std::span<char>(text)),
                 "token buffer has the token's length");
    // With the exact length the write succeeds and leaves the sentinel untouched, and the text
    // decodes back to the sealed bytes.
    write_token(layout, nonce, context, sealed, std::span<char>(text).first(layout.total));
    EXPECT_EQ(text.back(), '#') << "nothing written past the layout";
    const auto parts = decode_token(std::string_view(text.data(), layout.total));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->sealed, sealed);
}

}  // namespace
}  // namespace tarnwell
