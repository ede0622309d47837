// The associated-data context record: its byte form, the strict reader, and
// the writer's refusal of a purpose past the length byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/context.hpp"
#include "death_test.hpp"
#include <ravezavod/errors.hpp>

namespace tarnwell::aad {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// written is the record Context::write makes of |purpose| and |expires_at|.
ByteVec written(std::string_view purpose, std::optional<std::uint64_t> expires_at) {
    // The buffer holds MAX_LEN bytes, but only the first n, the count Context::write returns, are
    // the record, so the vector is cut to that prefix.
    std::array<std::uint8_t, MAX_LEN> out;
    const std::size_t n = Context::write(purpose, expires_at, out);
    return ByteVec(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// record joins a 10-byte header and the purpose bytes.
ByteVec record(std::initializer_list<std::uint8_t> header, std::string_view purpose) {
    // The caller supplies the length byte in the header rather than having it counted here, so
    // that records whose length byte disagrees with the purpose that follows (such as "appended"
    // and "cut" below) can be built.
    ByteVec out(header);
    for (char c : purpose) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// "session" without expiry, as every 2.x and 3.x minter writes it.
const ByteVec kSessionRecord = record({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, "session");

// One round trip: the exact bytes the writer must produce, and what the reader must give back from
// them.
struct EncodeCase {
    const char* name;
    std::string purpose;
    std::optional<std::uint64_t> expires_at;
    ByteVec bytes;
};

TEST(ContextTest, EncodesAndParsesBack) {
    // 255 is the largest count the single length byte can state (0xFF), and so the longest purpose
    // a record can carry.
    const std::string long_purpose(255, 'p');
    const EncodeCase cases[] = {
        {"no expiry", "session", std::nullopt, kSessionRecord},
        {"expiry 1700000000", "session", 1700000000,
         record({0x01, 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00, 0x07}, "session")},
        {"largest expiry", "session", UINT64_MAX,
         record({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, "session")},
        {"one-byte expiry, multi-byte purpose", "\xC3\xA9", 1, {0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0xC3, 0xA9}},
        {"255-byte purpose", long_purpose, 42,
         record({0x01, 0, 0, 0, 0, 0, 0, 0, 42, 0xFF}, long_purpose)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteVec bytes = written(c.purpose, c.expires_at);
        EXPECT_EQ(bytes, c.bytes);
        const auto parsed = Context::from_bytes(bytes);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->purpose, c.purpose);
        // No expiry is written as eight zero bytes, so the reader cannot tell it from a stored 0
        // and reports 0 for both.
        EXPECT_EQ(parsed->expires_at, c.expires_at.value_or(0));
    }
}

TEST(ContextTest, ReaderAcceptsEmptyPurposeAndStoredZero) {
    // Purpose length 0 with nothing after it, and an all-zero expiry field.
    const auto parsed = Context::from_bytes(ByteVec{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->purpose.empty());
    EXPECT_EQ(parsed->expires_at, 0u);
}

TEST(ContextTest, RefusesMalformedRecords) {
    // The length byte says 7, but 8 purpose bytes follow; in "cut" below only 6 follow.
    const ByteVec appended = record({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, "session!");
    const ByteVec cut = record({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, "sessio");
    const ByteVec version0 = record({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, "session");
    const ByteVec version2 = record({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}, "session");

    struct Refused {
        const char* why;
        ByteVec bytes;
    };
    // The reader insists on version byte 0x01, a full 10-byte header, exactly as many purpose
    // bytes as the length byte states, and a purpose that is valid UTF-8 (no 0xFF byte, overlong
    // form, surrogate or cut-off character).
    const Refused refused[] = {
        {"empty", {}},
        {"version 0", version0},
        {"version 2", version2},
        {"version byte only", {0x01}},
        {"9 bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"trailing byte", appended},
        {"purpose one byte short", cut},
        {"trailing byte after empty purpose", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 'x'}},
        {"length byte promises 255, none follow", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
        {"purpose FF", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF}},
        {"overlong purpose", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xC0, 0xAF}},
        {"surrogate purpose", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xED, 0xA0, 0x80}},
        {"purpose cut inside a character", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xC3}},
    };
    for (const auto& r : refused) EXPECT_FALSE(Context::from_bytes(r.bytes).has_value()) << r.why;
}

// Sealing refuses a longer purpose first; should one reach the writer anyway,
// the process ends instead of writing a truncated length byte.
TEST(ContextDeathTest, WriterAbortsOnAPurposePastTheLengthByte) {
    // The threadsafe style runs the dying statement in a freshly started copy of the test binary
    // rather than in a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // MAX_PURPOSE_LEN + 1 is 256, one more than the length byte can hold.
    const std::string purpose(MAX_PURPOSE_LEN + 1, 'p');
    EXPECT_DEATH((void)written(purpose, std::nullopt),
                 TARNWELL_ONLY_LINE("tarnwell: purpose fits the context length byte"));
}

}  // namespace
}  // namespace tarnwell::aad
