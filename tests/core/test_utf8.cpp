// Strict UTF-8 validation and the fault it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ravezavod/utf8.hpp>

namespace tarnwell::utf8 {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// ---- reference -------------------------------------------------------------
// A textbook decoder, written differently from the validator on purpose: it
// assembles each code point from the lead byte's bit pattern and only then
// refuses overlongs, surrogates and values above U+10FFFF.
bool ref_valid(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        std::size_t len;
        std::uint32_t cp;
        if ((b & 0x80) == 0) {
            len = 1, cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07u;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

// completable: the |n| bytes at |s| (at most 4) are valid or can be made so
// by appending continuation bytes.
bool completable(const std::uint8_t* s, std::size_t n) {
    if (ref_valid(s, n)) return true;
    std::uint8_t buf[8];
    std::copy(s, s + n, buf);
    for (std::size_t extra = 1; extra <= 3; ++extra) {
        for (unsigned c = 0x80; c <= 0xBF; ++c) {
            std::fill(buf + n, buf + n + extra, static_cast<std::uint8_t>(c));
            if (ref_valid(buf, n + extra)) return true;
        }
    }
    return false;
}

// ref_fault restates the reported fault from the reference alone: at the
// first position where no code point starts, the fault is "incomplete" when
// every remaining prefix could still be completed; otherwise its length is
// the number of bytes before the first prefix that cannot be (at least 1).
std::optional<Fault> ref_fault(const ByteVec& v) {
    const std::uint8_t* s = v.data();
    std::size_t i = 0;
    while (i < v.size()) {
        std::size_t step = 0;
        for (std::size_t k = 1; k <= 4 && i + k <= v.size() && step == 0; ++k)
            if (ref_valid(s + i, k)) step = k;
        if (step != 0) {
            i += step;
            continue;
        }
        std::size_t m = 1;
        while (i + m <= v.size() && completable(s + i, m)) ++m;
        if (i + m > v.size()) return Fault{i, 0, true};
        return Fault{i, m > 1 ? m - 1 : 1, false};
    }
    return std::nullopt;
}

std::string hex(const ByteVec& s) {
    std::string out;
    for (auto b : s) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
        out += ' ';
    }
    return out;
}

// ---- cases -----------------------------------------------------------------
struct Case {
    const char* name;
    ByteVec bytes;
    std::optional<Fault> fault;
};

constexpr Fault invalid(std::size_t index, std::size_t length) { return {index, length, false}; }
constexpr Fault incomplete(std::size_t index) { return {index, 0, true}; }

const Case kCases[] = {
    {"empty", {}, std::nullopt},
    {"ascii", {'h', 'i', 0x00, 0x7F}, std::nullopt},
    {"two-byte minimum U+0080", {0xC2, 0x80}, std::nullopt},
    {"three-byte minimum U+0800", {0xE0, 0xA0, 0x80}, std::nullopt},
    {"last before surrogates U+D7FF", {0xED, 0x9F, 0xBF}, std::nullopt},
    {"first after surrogates U+E000", {0xEE, 0x80, 0x80}, std::nullopt},
    {"four-byte minimum U+10000", {0xF0, 0x90, 0x80, 0x80}, std::nullopt},
    {"maximum U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, std::nullopt},
    // Faults the Python layer turns into its two UTF-8 error messages.
    {"byte FF", {0xFF}, invalid(0, 1)},
    {"ends inside a sequence", {0x61, 0x62, 0xE2, 0x82}, incomplete(2)},
    {"third byte misfits", {0xE2, 0x82, 0x41}, invalid(0, 2)},
    {"encoded surrogate U+D800", {0xED, 0xA0, 0x80}, invalid(0, 1)},
    {"fourth byte misfits", {0xF0, 0x90, 0x80, 0x41}, invalid(0, 3)},
    {"overlong NUL C0 80", {0xC0, 0x80}, invalid(0, 1)},
    {"overlong C1 BF", {0xC1, 0xBF}, invalid(0, 1)},
    {"overlong three-byte", {0xE0, 0x9F, 0xBF}, invalid(0, 1)},
    {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, invalid(0, 1)},
    {"last surrogate U+DFFF", {0xED, 0xBF, 0xBF}, invalid(0, 1)},
    {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, invalid(0, 1)},
    {"lead F5", {0xF5, 0x80, 0x80, 0x80}, invalid(0, 1)},
    {"stray continuation", {0x41, 0x80}, invalid(1, 1)},
    {"lone lead at end", {0xC2}, incomplete(0)},
    {"four-byte cut after three", {0x41, 0xF0, 0x90, 0x80}, incomplete(1)},
    {"misfit second byte beats end of input", {0xF0, 0x80}, invalid(0, 1)},
    {"after the word-wide ASCII scan", {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xFF}, invalid(9, 1)},
    {"after a valid two-byte char", {0x41, 0xC3, 0xA9, 0xED, 0xBF, 0xBF}, invalid(3, 1)},
};

TEST(Utf8Test, CaseTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_fault(c.bytes), c.fault);
        EXPECT_EQ(is_valid(c.bytes), !c.fault.has_value());
        EXPECT_EQ(ref_fault(c.bytes), c.fault) << "reference disagrees with the table";
    }
}

TEST(Utf8Test, StringViewOverloadAgrees) {
    EXPECT_TRUE(is_valid(std::string_view("caf\xC3\xA9")));
    EXPECT_FALSE(is_valid(std::string_view("caf\xC3")));
}

void expect_matches_reference(const ByteVec& s) {
    ASSERT_EQ(find_fault(s), ref_fault(s)) << hex(s);
}

TEST(Utf8Test, MatchesReferenceOnAllOneAndTwoByteInputs) {
    for (unsigned a = 0; a < 256; ++a) {
        expect_matches_reference({static_cast<std::uint8_t>(a)});
        for (unsigned b = 0; b < 256; ++b)
            expect_matches_reference({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
    }
}

// Boundary bytes of every range the validator distinguishes.
constexpr std::uint8_t kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                   0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

TEST(Utf8Test, MatchesReferenceOnAllThreeByteEdgeInputs) {
    for (auto a : kEdges)
        for (auto b : kEdges)
            for (auto c : kEdges) expect_matches_reference({a, b, c});
}

TEST(Utf8Test, MatchesReferenceOnRandomShortInputs) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> edge(0, std::size(kEdges) - 1);
    std::uniform_int_distribution<unsigned> any(0, 255);
    for (int round = 0; round < 40000; ++round) {
        const std::size_t len = 3 + static_cast<std::size_t>(round % 4);  // 3 to 6 bytes
        ByteVec s(len);
        for (auto& b : s) b = (round % 2 == 0) ? kEdges[edge(rng)] : static_cast<std::uint8_t>(any(rng));
        expect_matches_reference(s);
    }
}

// The ASCII stretches are scanned 32, then 8 bytes at a time: a sequence
// that is not ASCII, placed at every position of ASCII runs of every length
// around those block sizes, must be found exactly where the reference finds
// it, whether it is well-formed, cut short by the end, or refused.
TEST(Utf8Test, MatchesReferenceAtEveryPositionOfAsciiRuns) {
    const ByteVec kInserts[] = {
        {0xC3, 0xA9},              // well-formed two bytes
        {0xF0, 0x9F, 0x98, 0x80},  // well-formed four bytes
        {0x80},                    // stray continuation byte
        {0xE2, 0x82},              // cut short (or followed by ASCII)
        {0xED, 0xA0, 0x80},        // encoded surrogate
        {0xFF},                    // never valid
    };
    for (std::size_t len = 0; len <= 100; ++len) {
        const ByteVec ascii(len, 'a');
        expect_matches_reference(ascii);
        for (const ByteVec& insert : kInserts) {
            for (std::size_t pos = 0; pos <= len; ++pos) {
                ByteVec s(ascii.begin(), ascii.begin() + static_cast<std::ptrdiff_t>(pos));
                s.insert(s.end(), insert.begin(), insert.end());
                s.insert(s.end(), ascii.begin() + static_cast<std::ptrdiff_t>(pos), ascii.end());
                expect_matches_reference(s);
                EXPECT_EQ(is_valid(s), ref_valid(s.data(), s.size())) << hex(s);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwell::utf8
