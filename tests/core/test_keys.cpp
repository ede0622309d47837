// Key intake and derivation: strict decimal keys, the environment variable,
// and SHA-256 over the big-endian key and the backend label.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include <bearssl.h>

#include <ravezavod/keys.hpp>
#include <ravezavod/detail/key_derivation.hpp>
#include <ravezavod/tarnwell.hpp>

namespace tarnwell {
namespace {

// 2^128 - 1 and 2^128 in decimal.
constexpr const char* kMaxKeyDecimal = "340282366920938463463374607431768211455";
// This is one past U128_MAX, so the parser has to catch the overflow at the last digit instead of
// wrapping round to 0.
constexpr const char* kOverMaxDecimal = "340282366920938463463374607431768211456";

// An expected value of nullopt means the text must be refused.
struct ParseCase {
    const char* text;
    std::optional<u128> expected;
};

// The table fixes the rules. A single leading '+' is allowed, but '-' is not, even before 0. Any
// number of leading zeros is allowed. Only ASCII digits count, and the value must fit 128 bits
// however many leading zeros come before it. Whitespace, a trailing newline, separators, hex,
// exponents and non-ASCII digits are all refused.
TEST(ParseDecimalKeyTest, AcceptsOnlyStrictDecimal) {
    const ParseCase cases[] = {
        {"0", u128{0}},
        {"+0", u128{0}},
        {"7", u128{7}},
        {"+7", u128{7}},
        {"00000000000000000000000000000000000000000000000009", u128{9}},  // 49 zeros
        {"18446744073709551616", make_u128(1, 0)},                        // 2^64
        {kMaxKeyDecimal, U128_MAX},
        {"000340282366920938463463374607431768211455", U128_MAX},
        {kOverMaxDecimal, std::nullopt},
        {"999999999999999999999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA1", std::nullopt},      // ARABIC-INDIC DIGIT ONE
        {"\xEF\xBC\x91", std::nullopt},  // FULLWIDTH DIGIT ONE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_key(c.text), c.expected);
    }
}

// Sets the variable with overwrite for the object's lifetime and unsets it on destruction, so no
// value leaks into later tests; the name is copied so the caller's pointer need not outlive it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

// The value goes through the same strict decimal rules ("+0042" gives 42, " 42" is refused). A
// value that is not UTF-8, an out-of-range value, an unset variable and an empty name all give the
// same nullopt.
TEST(ReadKeyEnvTest, ReadsTheVariableOrRefusesAlike) {
    ScopedEnv good("RZ_TEST_KEY_GOOD", "+0042");
    ScopedEnv spaced("RZ_TEST_KEY_SPACED", " 42");
    ScopedEnv not_utf8("RZ_TEST_KEY_BYTES", "4\xFF");
    ScopedEnv max("RZ_TEST_KEY_MAX", kMaxKeyDecimal);
    ScopedEnv over("RZ_TEST_KEY_OVER", kOverMaxDecimal);
    ::unsetenv("RZ_TEST_KEY_UNSET");

    EXPECT_EQ(read_key_env("RZ_TEST_KEY_GOOD"), u128{42});
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_MAX"), U128_MAX);
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_SPACED"), std::nullopt);
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_BYTES"), std::nullopt);
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_OVER"), std::nullopt);
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_UNSET"), std::nullopt);
    EXPECT_EQ(read_key_env(""), std::nullopt);
    // The NUL must not truncate the name into one that exists.
    EXPECT_EQ(read_key_env(std::string_view("RZ_TEST_KEY_GOOD\0x", 18)), std::nullopt);
}

TEST(ReadKeyEnvTest, NoNameWithAnEqualsSignReadsAVariable) {
    // getenv matches "A=B" against the entry "A=B=5" of the variable A and
    // answers "5": a name with "=" would read the tail of another variable.
    ScopedEnv tail("RZ_TEST_KEY_TAIL", "B=5");
    // The name "RZ_TEST_KEY_EQ=" would match the entry "RZ_TEST_KEY_EQ==7" and read "7".
    ScopedEnv starts("RZ_TEST_KEY_EQ", "=7");
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_TAIL=B"), std::nullopt);
    EXPECT_EQ(read_key_env("RZ_TEST_KEY_EQ="), std::nullopt);
    EXPECT_EQ(read_key_env("="), std::nullopt);
    // Through Tarnwell::create such a name is refused as InvalidKeyEnv on both backends.
    for (Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        auto t = Tarnwell::create(backend, std::nullopt, std::string_view("RZ_TEST_KEY_TAIL=B"));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error(), TarnwellError::InvalidKeyEnv);
    }
}

// An independent reference digest, computed with BearSSL's incremental SHA-256 (init, update,
// out).
std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t len) {
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, data, len);
    std::array<std::uint8_t, 32> out{};
    br_sha256_out(&ctx, out.data());
    return out;
}

// The message is the 16 key bytes, most significant first, followed directly by the label, with no
// separator or length. u128{1} sets only byte 15 to 0x01, and a key with only the top bit set has
// only byte 0 as 0x80; for aes256gcm the message is 16 + 9 = 25 bytes.
TEST(DeriveKeyTest, HashesTheBigEndianKeyThenTheLabel) {
    struct Case {
        Backend backend;
        u128 key;
        std::size_t set_byte;  // index of the only non-zero key byte
        std::uint8_t value;
        std::string_view label;
    };
    const Case cases[] = {
        {Backend::Aes256Gcm, u128{1}, 15, 0x01, "aes256gcm"},
        {Backend::XChaCha20Poly1305, u128{1}, 15, 0x01, "xchacha20poly1305"},
        {Backend::Aes256Gcm, make_u128(0x8000000000000000u, 0), 0, 0x80, "aes256gcm"},
        {Backend::XChaCha20Poly1305, make_u128(0x8000000000000000u, 0), 0, 0x80, "xchacha20poly1305"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " byte " + std::to_string(c.set_byte));
        // 64 bytes is ample: the longest message is 16 + 17 = 33 bytes.
        std::array<std::uint8_t, 64> expected{};
        expected[c.set_byte] = c.value;
        std::copy(c.label.begin(), c.label.end(), expected.begin() + 16);
        const std::size_t expected_len = 16 + c.label.size();

        std::array<std::uint8_t, 64> message{};
        // derivation_message fills the caller's buffer and returns how many bytes of it the
        // message used.
        ASSERT_EQ(derivation_message(c.backend, c.key, message), expected_len);
        EXPECT_TRUE(std::equal(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(expected_len),
                               expected.begin()));

        DerivedKey derived;
        derive_key(c.backend, c.key, derived);
        EXPECT_EQ(derived.bytes, sha256(expected.data(), expected_len));
    }
    // 9 and 17 are the lengths of "aes256gcm" and "xchacha20poly1305".
    EXPECT_EQ(key_label(Backend::Aes256Gcm).size(), 9u);
    EXPECT_EQ(key_label(Backend::XChaCha20Poly1305).size(), 17u);
}

// Only the label differs between the two derivations, and that alone must change the derived key.
TEST(DeriveKeyTest, BackendsGiveUnrelatedKeys) {
    DerivedKey aes, xchacha;
    derive_key(Backend::Aes256Gcm, make_u128(0x0123456789abcdefu, 0xfedcba9876543210u), aes);
    derive_key(Backend::XChaCha20Poly1305, make_u128(0x0123456789abcdefu, 0xfedcba9876543210u), xchacha);
    EXPECT_NE(aes.bytes, xchacha.bytes);
}

// ConflictingKey is reported even when the variable is unset, so having both sources is checked
// before the variable is read. key_env alone, unset or with an empty name, gives InvalidKeyEnv,
// and neither source gives MissingKey. A direct key of 0 is accepted.
TEST(TarnwellCreateTest, KeySourcesAreCheckedInOrder) {
    ScopedEnv good("RZ_TEST_KEY_SOURCE", "12345");
    ::unsetenv("RZ_TEST_KEY_MISSING");
    struct Case {
        const char* name;
        std::optional<u128> key;
        std::optional<std::string_view> key_env;
        std::optional<TarnwellError> error;
    };
    const Case cases[] = {
        {"both, variable unset", u128{1}, "RZ_TEST_KEY_MISSING", TarnwellError::ConflictingKey},
        {"both, variable set", u128{1}, "RZ_TEST_KEY_SOURCE", TarnwellError::ConflictingKey},
        {"variable unset", std::nullopt, "RZ_TEST_KEY_MISSING", TarnwellError::InvalidKeyEnv},
        {"empty name", std::nullopt, "", TarnwellError::InvalidKeyEnv},
        {"neither", std::nullopt, std::nullopt, TarnwellError::MissingKey},
        {"direct key", u128{0}, std::nullopt, std::nullopt},
        {"variable", std::nullopt, "RZ_TEST_KEY_SOURCE", std::nullopt},
    };
    for (Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto t = Tarnwell::create(backend, c.key, c.key_env);
            if (c.error) {
                ASSERT_FALSE(t.has_value());
                EXPECT_EQ(t.error(), *c.error);
            } else {
                ASSERT_TRUE(t.has_value());
                // A created instance reports the backend it was asked for.
                EXPECT_EQ(t->backend(), backend);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwell
