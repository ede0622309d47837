// The error kinds: numbers, messages byte for byte, and the limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "death_test.hpp"
#include <ravezavod/errors.hpp>
#include <ravezavod/detail/fatal.hpp>
#include <ravezavod/memory.hpp>

namespace tarnwell {
namespace {

struct KindCase {
    TarnwellError kind;
    int number;
    std::string_view message;
};

// The messages are a stable contract with callers; they are spelled out here
// byte for byte (the three dashes are U+2014, E2 80 94 in UTF-8).
constexpr KindCase kKinds[] = {
    {TarnwellError::MissingKey, 0, "the key or key_env must be passed"},
    {TarnwellError::InvalidKeyEnv, 1, "the value of key_env is invalid"},
    {TarnwellError::ConflictingKey, 2,
     "key and key_env were both provided \xE2\x80\x94 pass exactly one"},
    {TarnwellError::InvalidToken, 3, "invalid token"},
    {TarnwellError::Tampered, 4, "the data has been modified"},
    {TarnwellError::Expired, 5, "token has expired"},
    {TarnwellError::ZeroExpiry, 6,
     "expires_at must be greater than zero \xE2\x80\x94 pass None for no expiry"},
    {TarnwellError::WrongPurpose, 7, "token was not minted for the expected purpose"},
    {TarnwellError::EmptyPurpose, 8,
     "purpose must not be empty \xE2\x80\x94 pass None for the default instead"},
    {TarnwellError::PurposeTooLong, 9, "purpose exceeds the 255-byte limit"},
    {TarnwellError::PlaintextTooLong, 10, "plaintext exceeds the 16384-byte limit"},
    {TarnwellError::InvalidUtf8, 11, "decrypted data was not valid UTF-8"},
    {TarnwellError::InvalidBase64, 12, "base64 is invalid"},
    {TarnwellError::RandomnessUnavailable, 13, "operating system randomness is unavailable"},
};

TEST(TarnwellErrorTest, EveryKindHasItsNumberAndExactMessage) {
    static_assert(std::size(kKinds) == kErrorKindCount);
    for (const auto& c : kKinds) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(static_cast<int>(c.kind), c.number);
        EXPECT_EQ(error_message(c.kind), c.message);
    }
}

TEST(TarnwellErrorTest, MessagesFollowTheHouseStyle) {
    for (const auto& c : kKinds) {
        const std::string_view m = error_message(c.kind);
        SCOPED_TRACE(std::string(m));
        ASSERT_FALSE(m.empty());
        EXPECT_FALSE(m.back() == '.' || m.back() == '\n');
        EXPECT_FALSE(m.front() >= 'A' && m.front() <= 'Z');
    }
}

TEST(TarnwellErrorTest, LimitsHaveTheirDocumentedValues) {
    EXPECT_EQ(MAX_PLAINTEXT_LEN, 16384u);
    EXPECT_EQ(MAX_PURPOSE_LEN, 255u);
    EXPECT_EQ(MAX_TOKEN_LEN, 32768u);
    EXPECT_EQ(DEFAULT_PURPOSE, "session");
    EXPECT_EQ(CONTEXT_VERSION, 1);
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// The core's one way out for a condition it cannot continue from: the line
// names the library, then the message, then the detail (the engine
// concerned, say) in parentheses when there is one; nothing else reaches
// standard error.
TEST(FatalDeathTest, PrefixesTheMessageAddsTheDetailAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* message;
        std::string_view detail;
        const char* line;  // regular expression
    };
    constexpr Case kCases[] = {
        {"the sky fell", {}, "tarnwell: the sky fell"},
        {"the sky fell", "", "tarnwell: the sky fell"},
        {"the sky fell", "north", "tarnwell: the sky fell \\(north\\)"},
        // The detail is taken by its length, not up to a NUL.
        {"the sky fell", std::string_view("north-west", 5), "tarnwell: the sky fell \\(north\\)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        EXPECT_DEATH(fatal(c.message, c.detail), "^" + std::string(c.line) + "\n" TARNWELL_EMULATOR_ABORT_REPORT "$");
    }
}

// Exhausted memory is not an error value: the process says what it could not
// get and aborts.
TEST(OutOfMemoryDeathTest, ReportsTheSizeAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(out_of_memory(1234), TARNWELL_ONLY_LINE("memory allocation of 1234 bytes failed"));
#if !defined(__SANITIZE_ADDRESS__)
    // A request no heap can satisfy takes the same path (AddressSanitizer
    // reports such a request itself, so it is left out there).
    EXPECT_DEATH(checked_alloc(SIZE_MAX - 4096),
                 TARNWELL_ONLY_LINE("memory allocation of [0-9]+ bytes failed"));
    EXPECT_DEATH(checked_aligned_alloc(64, SIZE_MAX - 4096),
                 TARNWELL_ONLY_LINE("memory allocation of [0-9]+ bytes failed"));
#endif
    EXPECT_DEATH(checked_aligned_alloc(48, 64), "alignment 48 is not a power of two");
}

TEST(AlignedAllocationTest, BlocksHaveTheAlignmentAskedFor) {
    for (const std::size_t alignment : {16u, 64u, 4096u}) {
        for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 700u}) {
            void* p = checked_aligned_alloc(alignment, size);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment << " " << size;
            std::memset(p, 0xA5, size);  // the whole size is usable (sanitizer builds check)
            std::free(p);
        }
    }
}

}  // namespace
}  // namespace tarnwell
