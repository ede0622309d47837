// Minting and opening whole tokens through the public operations: sizes,
// limits and refusals in their order, what the sinks are asked for, and
// that a refusal leaves no lent byte behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <ravezavod/detail/aead.hpp>
#include "codec/base64url.hpp"
#include "codec/context.hpp"
#include "forged_token.hpp"
#include <ravezavod/tarnwell.hpp>
#include "codec/token.hpp"
#include "platform/os_random.hpp"
#include "token_segments.hpp"

namespace tarnwell {
namespace {

// Marks "no expiry" in the boundary cases; it is mapped to std::nullopt before minting.
constexpr std::uint64_t kNever = 0;
constexpr std::uint64_t kMaxTime = UINT64_MAX;
constexpr Backend kBackends[] = {Backend::Aes256Gcm, Backend::XChaCha20Poly1305};

// A view of the string's bytes, with no copy, valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds an instance from a key given directly, with no environment variable name.
Tarnwell make(Backend backend, u128 key = make_u128(0x0011223344556677u, 0x8899aabbccddeeffu)) {
    auto t = Tarnwell::create(backend, key, std::nullopt);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// Records a test failure with the error message and returns an empty string when minting is
// refused.
std::string mint(const Tarnwell& t, std::string_view plaintext, std::optional<std::uint64_t> expires_at = std::nullopt,
                 std::optional<std::string_view> purpose = std::nullopt) {
    auto token = t.encrypt(bytes_of(plaintext), expires_at, purpose);
    EXPECT_TRUE(token.has_value()) << (token ? "" : error_message(token.error()));
    return token ? std::string(*token) : std::string();
}

// Seals arbitrary context bytes and plaintext with |t|'s own key material, the
// way another minter holding the same key could.
std::string forge_authentic(const Tarnwell& t, const Bytes& context, std::string_view plaintext) {
    // The nonce is sized by the instance's own cipher and drawn from the system randomness.
    std::vector<std::uint8_t> nonce(t.cipher().nonce_len());
    EXPECT_TRUE(os_random::fill(nonce));
    return test_support::forged_token(t, nonce, context, plaintext);
}

// Lender is a caller's sink for tests: it lends memory it first fills with
// 0xA5, a few bytes longer than asked for, and remembers each request.
template <class T>
struct Lender {
    std::vector<T> memory;
    std::vector<std::size_t> asked;
    bool fail = false;

    // The sink calls lend_, which points back at this Lender, so the Lender must stay where it is
    // while the sink is in use.
    Sink<T> sink() {
        return Sink<T>(lend_);
    }
    // The span handed out on the latest request, or empty if nothing was ever asked.
    std::span<const T> lent() const { return std::span<const T>(memory).first(asked.empty() ? 0 : asked.back()); }

private:
    struct Lend {
        Lender* self;
        // Each call records n; a failing lender returns an empty span, otherwise it refills memory
        // with n + 5 bytes of 0xA5 and lends the first n, so the five extra bytes show whether
        // anything wrote past the loan.
        std::span<T> operator()(std::size_t n) const noexcept {
            self->asked.push_back(n);
            if (self->fail) return {};
            self->memory.assign(n + 5, static_cast<T>(0xA5));
            return std::span<T>(self->memory).first(n);
        }
    } lend_{this};
};

// The cases build contexts as a version byte, eight expiry bytes with the low byte last (expiry 5
// ends in 0, 5), a purpose length byte, then the purpose.
Bytes context_bytes(std::initializer_list<std::uint8_t> head, std::string_view tail = {}) {
    Bytes b(head);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Encodes a context with the library's own writer, into a buffer of the largest context size,
// keeping only the n bytes written.
Bytes context_of(std::string_view purpose, std::optional<std::uint64_t> expires_at) {
    std::array<std::uint8_t, aad::MAX_LEN> out;
    const std::size_t n = aad::Context::write(purpose, expires_at, out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string encode_b64(const Bytes& b) {
    std::string out(base64url::encoded_len(b.size()), '\0');
    base64url::encode(b, out);
    return out;
}

// Lengths are nonce, context and sealed segments plus two dots, base64url with padding on the last
// two: AES-GCM's 12-byte nonce gives 16 characters, context 10 + 1 bytes gives 16, sealed 0 + 16
// gives 24, so 58; XChaCha's 24-byte nonce adds 16 characters, giving 74; "hi" with "session"
// gives 16 + 24 + 24 + 2 = 66; the largest gives 16 + 356 + 21868 + 2 = 22242.
TEST(SealTest, TokenSizesFollowTheLayout) {
    const std::string purpose255(255, 'p');
    const std::string plaintext16k(MAX_PLAINTEXT_LEN, 'x');
    struct Case {
        Backend backend;
        std::string_view plaintext;
        std::string_view purpose;
        std::size_t length;
    };
    const Case cases[] = {
        {Backend::Aes256Gcm, "", "p", 58},
        {Backend::XChaCha20Poly1305, "", "p", 74},
        {Backend::Aes256Gcm, "hi", "session", 66},
        {Backend::Aes256Gcm, plaintext16k, purpose255, 22242},
        {Backend::XChaCha20Poly1305, plaintext16k, purpose255, 22258},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Tarnwell t = make(c.backend);
        const std::string token = mint(t, c.plaintext, std::nullopt, c.purpose);
        EXPECT_EQ(token.size(), c.length);
        const auto parts = test_support::split_at_dots(token);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].find('='), std::string::npos) << "nonce segment is never padded";
        EXPECT_EQ(parts[2].size(), base64url::encoded_len(c.plaintext.size() + 16));
    }
}

// With no purpose and no expiry the context equals the one for an explicit "session" purpose and
// an expiry of zero.
TEST(SealTest, ContextSegmentIsTheEncodedContext) {
    const Tarnwell t = make(Backend::Aes256Gcm);
    EXPECT_EQ(test_support::split_at_dots(mint(t, "hi"))[1], "AQAAAAAAAAAAB3Nlc3Npb24=");
    EXPECT_EQ(test_support::split_at_dots(mint(t, "hi", std::nullopt, "session"))[1], "AQAAAAAAAAAAB3Nlc3Npb24=");
    EXPECT_EQ(test_support::split_at_dots(mint(t, "hi", 1700000000))[1], "AQAAAABlU_EAB3Nlc3Npb24=");
    EXPECT_EQ(test_support::split_at_dots(mint(t, "hi", kMaxTime))[1], "Af__________B3Nlc3Npb24=");
}

// The purpose limit counts bytes, not characters: 85 three-byte characters make 255 bytes and
// pass, 128 two-byte characters make 256 and fail. The combined cases fix the order of checks:
// plaintext length first, then zero expiry, then purpose.
TEST(SealTest, LimitsAndTheirOrder) {
    const std::string big(MAX_PLAINTEXT_LEN + 1, 'x');
    const std::string max(MAX_PLAINTEXT_LEN, 'x');
    std::string three_byte_85, two_byte_127, two_byte_128;
    for (int i = 0; i < 85; ++i) three_byte_85 += "\xE2\x82\xAC";  // U+20AC, 255 bytes
    for (int i = 0; i < 127; ++i) two_byte_127 += "\xC3\xA9";     // U+00E9, 254 bytes
    two_byte_128 = two_byte_127 + "\xC3\xA9";                      // 256 bytes
    struct Case {
        const char* name;
        std::string_view plaintext;
        std::optional<std::uint64_t> expires_at;
        std::optional<std::string_view> purpose;
        std::optional<TarnwellError> error;
    };
    const Case cases[] = {
        {"16384-byte plaintext", max, std::nullopt, std::nullopt, std::nullopt},
        {"16385-byte plaintext", big, std::nullopt, std::nullopt, TarnwellError::PlaintextTooLong},
        {"too long, zero expiry, empty purpose", big, 0, "", TarnwellError::PlaintextTooLong},
        {"zero expiry", "x", 0, std::nullopt, TarnwellError::ZeroExpiry},
        {"zero expiry, empty purpose", "x", 0, "", TarnwellError::ZeroExpiry},
        {"zero expiry, long purpose", "x", 0, two_byte_128, TarnwellError::ZeroExpiry},
        {"empty purpose", "x", std::nullopt, "", TarnwellError::EmptyPurpose},
        {"85 three-byte characters", "x", std::nullopt, three_byte_85, std::nullopt},
        {"127 two-byte characters", "x", std::nullopt, two_byte_127, std::nullopt},
        {"128 two-byte characters", "x", std::nullopt, two_byte_128, TarnwellError::PurposeTooLong},
        {"expiry 1", "x", 1, std::nullopt, std::nullopt},
        {"expiry 2^64-1", "x", kMaxTime, std::nullopt, std::nullopt},
        {"empty plaintext", "", std::nullopt, "p", std::nullopt},
    };
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto token = t.encrypt(bytes_of(c.plaintext), c.expires_at, c.purpose);
            if (c.error) {
                ASSERT_FALSE(token.has_value());
                EXPECT_EQ(token.error(), *c.error);
            } else {
                ASSERT_TRUE(token.has_value());
                // An absent purpose is checked against the default one, and opening at time 0
                // avoids any expiry.
                auto opened = t.decrypt_for_at(*token, c.purpose.value_or(DEFAULT_PURPOSE), 0);
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(str(*opened), c.plaintext);
            }
        }
    }
}

TEST(SealTest, EveryTokenHasAFreshNonce) {
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        const std::string a = mint(t, "same"), b = mint(t, "same");
        EXPECT_NE(test_support::split_at_dots(a)[0], test_support::split_at_dots(b)[0]);
        EXPECT_EQ(str(*t.decrypt_for_at(a, "session", 0)), "same");
        EXPECT_EQ(str(*t.decrypt_for_at(b, "session", 0)), "same");
    }
}

// The zero-length probe succeeds, so getrandom stays selected and every real request then fails
// with EIO.
ssize_t failing_getrandom(void*, std::size_t len, unsigned) {
    if (len == 0) return 0;
    errno = EIO;
    return -1;
}

TEST(SealTest, NoRandomnessNoToken) {
    const Tarnwell t = make(Backend::XChaCha20Poly1305);
    // Starts from the real calls so only getrandom is replaced.
    os_random::Syscalls calls = os_random::system_calls();
    calls.getrandom = failing_getrandom;
    os_random::testing::install(calls);
    auto token = t.encrypt(bytes_of("x"), std::nullopt, std::nullopt);
    // Argument checks still come first.
    auto zero = t.encrypt(bytes_of("x"), 0, std::nullopt);
    // Reset comes before the assertions so a failed ASSERT cannot leave the failing getrandom
    // installed for later tests.
    os_random::testing::reset();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), TarnwellError::RandomnessUnavailable);
    EXPECT_EQ(zero.error(), TarnwellError::ZeroExpiry);
    EXPECT_TRUE(t.encrypt(bytes_of("x"), std::nullopt, std::nullopt).has_value());
}

TEST(OpenTest, RefusalsComeInTheirOrder) {
    for (Backend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        const Tarnwell t = make(backend);
        const Tarnwell other_key = make(backend, u128{1});
        const Tarnwell other_backend =
            make(backend == Backend::Aes256Gcm ? Backend::XChaCha20Poly1305 : Backend::Aes256Gcm);
        // Expiry used for the good token; now = T - 1 is the last moment it opens.
        const std::uint64_t T = 1'800'000'000;

        const std::string good = mint(t, "payload", T, "login");
        const auto parts = test_support::split_at_dots(good);
        // Keeps the good nonce and sealed payload but swaps in a valid context naming "admin", so
        // only authentication can catch it.
        const std::string forged_context =
            parts[0] + "." + encode_b64(context_of("admin", T)) + "." + parts[2];

        // Two dots and MAX_TOKEN_LEN bytes: past the gate, the sealed segment
        // (length 2 mod 4) fails to decode. One byte more never gets there.
        const std::string head = parts[0] + "." + parts[1] + ".";
        const std::string at_gate = head + std::string(MAX_TOKEN_LEN - head.size(), 'A');
        const std::string over_gate = head + std::string(MAX_TOKEN_LEN + 1 - head.size(), 'A');
        // Over the size gate with no segments, it is still refused as InvalidToken, so length is
        // checked before the dots are counted.
        const std::string all_dots(MAX_TOKEN_LEN + 1, '.');

        struct Case {
            const char* name;
            std::string token;
            std::string purpose;
            std::uint64_t now;
            std::optional<TarnwellError> error;
        };
        // Read together, the cases fix the order of refusal: size and segment count, then
        // base64url decoding, then a token from the other backend (InvalidToken even with a wrong
        // purpose), then authentication (Tampered even past expiry), then the context version and
        // layout, then purpose before expiry, then plaintext UTF-8 last.
        const std::vector<Case> cases = {
            {"valid", good, "login", T - 1, std::nullopt},
            {"oversized", over_gate, "login", 0, TarnwellError::InvalidToken},
            {"oversized, all dots", all_dots, "login", 0, TarnwellError::InvalidToken},
            {"empty text", "", "login", 0, TarnwellError::InvalidToken},
            {"one dot", "a.b", "login", 0, TarnwellError::InvalidToken},
            {"three empty segments", "..", "login", 0, TarnwellError::InvalidToken},
            {"third dot", good + ".x", "login", 0, TarnwellError::InvalidBase64},
            {"trailing newline", good + "\n", "login", 0, TarnwellError::InvalidBase64},
            {"standard alphabet", parts[0] + "." + parts[1] + "." + parts[2] + "+/==", "login", 0,
             TarnwellError::InvalidBase64},
            {"32768 bytes reach the decoder", at_gate, "login", 0, TarnwellError::InvalidBase64},
            {"other backend", mint(other_backend, "payload", T, "login"), "login", 0, TarnwellError::InvalidToken},
            {"other backend, wrong purpose", mint(other_backend, "payload"), "login", 0, TarnwellError::InvalidToken},
            {"other key", mint(other_key, "payload", T, "login"), "login", 0, TarnwellError::Tampered},
            {"forged context", forged_context, "admin", 0, TarnwellError::Tampered},
            {"forged context, expired", forged_context, "admin", kMaxTime, TarnwellError::Tampered},
            {"wrong purpose", good, "Login", 0, TarnwellError::WrongPurpose},
            {"wrong purpose, trailing space", good, "login ", 0, TarnwellError::WrongPurpose},
            {"empty purpose", good, "", 0, TarnwellError::WrongPurpose},
            {"long purpose", good, std::string(300, 'l'), 0, TarnwellError::WrongPurpose},
            {"expired and wrong purpose", good, "session", T, TarnwellError::WrongPurpose},
            {"expired at T", good, "login", T, TarnwellError::Expired},
            {"expired at T+1", good, "login", T + 1, TarnwellError::Expired},
            {"expired before the epoch", good, "login", kMaxTime, TarnwellError::Expired},
            {"version 0", forge_authentic(t, context_bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "s"), "x"), "s", 0,
             TarnwellError::InvalidToken},
            {"version 2", forge_authentic(t, context_bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "s"), "x"), "s", 0,
             TarnwellError::InvalidToken},
            {"trailing context byte", forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "sX"), "x"),
             "s", 0, TarnwellError::InvalidToken},
            {"short context", forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), "x"), "", 0,
             TarnwellError::InvalidToken},
            {"purpose not UTF-8", forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "\xFF"), "x"),
             "\xFF", 0, TarnwellError::InvalidToken},
            {"empty purpose in context",
             forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "x"), "", 0, std::nullopt},
            {"plaintext not UTF-8",
             forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "s"), "\xC0\x80"), "s", 0,
             TarnwellError::InvalidUtf8},
            {"not UTF-8 but wrong purpose",
             forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "s"), "\xC0\x80"), "t", 0,
             TarnwellError::WrongPurpose},
            {"not UTF-8 but expired",
             forge_authentic(t, context_bytes({1, 0, 0, 0, 0, 0, 0, 0, 5, 1}, "s"), "\xC0\x80"), "s", 5,
             TarnwellError::Expired},
        };
        // Each case is opened twice, once into a returned buffer and once into a lender's memory,
        // and both must agree.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto opened = t.decrypt_for_at(c.token, c.purpose, c.now);
            if (c.error) {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error(), *c.error) << error_message(opened.error());
            } else {
                EXPECT_TRUE(opened.has_value()) << error_message(opened.error());
            }

            // The same token opened into caller memory, which starts out
            // filled and a few bytes longer than lent: the same answer, and
            // after a refusal not one lent byte left standing, authentic
            // plaintext included, and the bytes past the loan untouched.
            Lender<std::uint8_t> lender;
            const auto n = t.decrypt_for_at(c.token, c.purpose, c.now, lender.sink());
            ASSERT_LE(lender.asked.size(), 1u) << "the sink is asked at most once";
            if (c.error) {
                ASSERT_FALSE(n.has_value());
                // A refusal from the checks is reported as not coming from the sink.
                ASSERT_FALSE(n.error().by_sink());
                EXPECT_EQ(n.error().error(), *c.error);
                const auto lent = lender.lent();
                EXPECT_EQ(std::vector<std::uint8_t>(lent.begin(), lent.end()), std::vector<std::uint8_t>(lent.size(), 0))
                    << "refusal left bytes behind";
                // The five 0xA5 bytes past the loan exist only if the sink was asked.
                if (!lender.asked.empty()) {
                    EXPECT_EQ(std::vector<std::uint8_t>(lender.memory.end() - 5, lender.memory.end()),
                              std::vector<std::uint8_t>(5, 0xA5));
                }
            } else {
                ASSERT_TRUE(n.has_value());
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(std::string(lender.memory.begin(), lender.memory.begin() + static_cast<std::ptrdiff_t>(*n)),
                          str(*opened));
            }
        }
    }
}

// Plaintexts of every length around the tag and the padding, and the
// longest: opened into caller memory, the sink is asked for the sealed
// payload's capacity (at least plaintext + tag, at most two bytes more), and
// the first n bytes are the plaintext, n its length. Minted into caller
// memory, the sink is asked for exactly the token's length.
TEST(SinkTest, LendsTheSizeTheResultNeeds) {
    // Every length from 0 to 40 covers each remainder modulo 3 around the 16-byte tag, plus the
    // longest plaintext allowed.
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 40; ++len) lengths.push_back(len);
    lengths.push_back(MAX_PLAINTEXT_LEN);
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        for (std::size_t len : lengths) {
            SCOPED_TRACE(len);
            std::string plaintext(len, '\0');
            for (std::size_t i = 0; i < len; ++i) plaintext[i] = static_cast<char>('a' + i % 26);

            Lender<char> text;
            // Minting into caller memory must ask once, for exactly the token's length, and report
            // that same count as written.
            const auto written = t.encrypt(bytes_of(plaintext), std::nullopt, std::nullopt, text.sink());
            ASSERT_TRUE(written.has_value());
            ASSERT_EQ(text.asked.size(), 1u);
            EXPECT_EQ(*written, text.asked[0]);
            const std::string token(text.memory.begin(), text.memory.begin() + static_cast<std::ptrdiff_t>(*written));
            // The five bytes past the lent text must still be 0xA5.
            EXPECT_EQ(std::string(text.memory.end() - 5, text.memory.end()), std::string(5, '\xA5'));

            Lender<std::uint8_t> out;
            const auto n = t.decrypt_for_at(token, "session", 0, out.sink());
            ASSERT_TRUE(n.has_value());
            ASSERT_EQ(out.asked.size(), 1u);
            EXPECT_GE(out.asked[0], len + 16);
            EXPECT_LE(out.asked[0], len + 18);
            EXPECT_EQ(*n, len);
            EXPECT_EQ(std::string(out.memory.begin(), out.memory.begin() + static_cast<std::ptrdiff_t>(len)), plaintext);
        }
    }
}

// A sink that cannot lend stops the operation with its own refusal, and only
// once every check of the core has passed: a refusal of the core never asks.
TEST(SinkTest, ASinkThatCannotLendStopsTheOperation) {
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        const std::string token = mint(t, "payload");

        Lender<char> text;
        text.fail = true;
        const auto written = t.encrypt(bytes_of("payload"), std::nullopt, std::nullopt, text.sink());
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().by_sink());
        // Zero expiry is refused before the sink is consulted, so the ask count stays at the one
        // from the failing mint.
        const auto refused = t.encrypt(bytes_of("payload"), 0, std::nullopt, text.sink());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().error(), TarnwellError::ZeroExpiry);
        EXPECT_EQ(text.asked.size(), 1u);

        Lender<std::uint8_t> out;
        out.fail = true;
        const auto opened = t.decrypt_for_at(token, "session", 0, out.sink());
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().by_sink());
        // '!' is outside the base64url alphabet, so the nonce segment fails to decode.
        const std::string bad_nonce = "!" + token.substr(1);
        const auto malformed = t.decrypt_for_at(bad_nonce, "session", 0, out.sink());
        ASSERT_FALSE(malformed.has_value());
        EXPECT_EQ(malformed.error().error(), TarnwellError::InvalidBase64);
        EXPECT_EQ(out.asked.size(), 1u) << "a nonce that does not decode never reaches the sink";
    }
}

TEST(OpenTest, ExpiryBoundaries) {
    struct Case {
        std::uint64_t expires_at;  // 0 = none
        std::uint64_t now;
        bool opens;
    };
    // A token opens only while now is below its expiry: expiry 1 opens at 0 but not at 1, and with
    // no expiry it opens even at the largest time.
    const Case cases[] = {
        {kNever, 0, true},           {kNever, kMaxTime, true},        {1, 0, true},
        {1, 1, false},               {1000, 999, true},               {1000, 1000, false},
        {1000, 1001, false},         {kMaxTime, 0, true},             {kMaxTime, kMaxTime - 1, true},
        {kMaxTime, kMaxTime, false}, {kMaxTime - 1, kMaxTime, false},
    };
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.expires_at) + " at " + std::to_string(c.now));
            const std::optional<std::uint64_t> expiry =
                c.expires_at == kNever ? std::nullopt : std::optional<std::uint64_t>(c.expires_at);
            auto opened = t.decrypt_for_at(mint(t, "x", expiry), "session", c.now);
            if (c.opens) {
                EXPECT_TRUE(opened.has_value());
            } else {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error(), TarnwellError::Expired);
            }
        }
    }
}

TEST(OpenTest, APurposeOneByteOffIsRefusedWhereverTheByteStands) {
    // Purposes are compared a word or two at a time: every length around the
    // word sizes, and a change at every position of each, including the bytes
    // two overlapping words share.
    const Tarnwell t = make(Backend::Aes256Gcm);
    // Lengths 1 to 20 reach past both 8 and 16 bytes.
    for (std::size_t n = 1; n <= 20; ++n) {
        std::string purpose(n, 'p');
        for (std::size_t i = 0; i < n; ++i) purpose[i] = static_cast<char>('a' + i);
        const std::string token = mint(t, "x", std::nullopt, purpose);
        SCOPED_TRACE("purpose of " + std::to_string(n) + " bytes");
        EXPECT_TRUE(t.decrypt_for_at(token, purpose, 0).has_value());
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = purpose;
            // Purposes are lowercase letters 'a' to 't', so flipping 0x20 always changes the byte,
            // to its uppercase letter.
            other[i] = static_cast<char>(other[i] ^ 0x20);
            auto opened = t.decrypt_for_at(token, other, 0);
            ASSERT_FALSE(opened.has_value()) << "byte " << i;
            EXPECT_EQ(opened.error(), TarnwellError::WrongPurpose) << "byte " << i;
        }
    }
}

TEST(OpenTest, EverySingleCharacterChangeIsRefused) {
    // Besides the base64url alphabet, the set holds '=', '.', '+', '/', space, newline and a byte
    // above 0x7F, none of which may slip through.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=.+/ \n\x80";
    for (Backend backend : kBackends) {
        const Tarnwell t = make(backend);
        const std::string token = mint(t, "hello", 1'900'000'000, "login");
        for (std::size_t i = 0; i < token.size(); ++i) {
            for (char c : kAlphabet) {
                // Replacing a character with itself would leave the token unchanged.
                if (c == token[i]) continue;
                std::string changed = token;
                changed[i] = c;
                auto opened = t.decrypt_for_at(changed, "login", 0);
                EXPECT_FALSE(opened.has_value()) << "position " << i << " -> " << c;
            }
            // Deleting any single character must also be refused.
            std::string shorter = token;
            shorter.erase(i, 1);
            EXPECT_FALSE(t.decrypt_for_at(shorter, "login", 0).has_value()) << "deleted " << i;
        }
    }
}

TEST(KeySourceTest, DirectAndEnvironmentKeysMeet) {
    ::setenv("RZ_TEST_MEET", "+000123456789012345678901234567890", 1);
    for (Backend backend : kBackends) {
        const u128 key = *parse_decimal_key("123456789012345678901234567890");
        const Tarnwell direct = make(backend, key);
        auto from_env = Tarnwell::create(backend, std::nullopt, "RZ_TEST_MEET");
        ASSERT_TRUE(from_env.has_value());
        EXPECT_EQ(str(*from_env->decrypt_for_at(mint(direct, "a"), "session", 0)), "a");
        EXPECT_EQ(str(*direct.decrypt_for_at(mint(*from_env, "b"), "session", 0)), "b");

        // Releasing and rebuilding with the same key reads the old tokens.
        std::string token;
        {
            // The first instance is destroyed at the end of this scope, before a new instance
            // opens its token.
            const Tarnwell first = make(backend, key);
            token = mint(first, "kept");
        }
        EXPECT_EQ(str(*make(backend, key).decrypt_for_at(token, "session", 0)), "kept");
    }
    ::unsetenv("RZ_TEST_MEET");
}

}  // namespace
}  // namespace tarnwell
