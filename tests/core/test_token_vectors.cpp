// The token interop vectors (tests/vectors/tokens.json, written by
// make_token_vectors.cpp) hold for this core: each valid token is exactly
// what encrypt mints from its fields with its nonce fed through the
// randomness seam, and opens to its plaintext; each invalid one is refused
// with its message; each key text parses as it says; each refused mint is
// refused by encrypt with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <ravezavod/errors.hpp>
#include "fixed_nonce.hpp"
#include <ravezavod/keys.hpp>
#include <ravezavod/detail/key_derivation.hpp>
#include <ravezavod/tarnwell.hpp>
#include "vector_files.hpp"

namespace tarnwell {
namespace {

using test_vectors::Json;

// Views the string's own bytes as uint8_t without copying, so the span is valid only while s is
// alive and unchanged.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Holds the parsed file and pointers into it for its four case lists; load sets all of them or
// returns nothing.
struct Vectors {
    Json doc;
    std::uint64_t now = 0;
    const Json* valid = nullptr;
    const Json* invalid = nullptr;
    const Json* key_texts = nullptr;
    const Json* mint_refusals = nullptr;
};

// load reads the file whole; anything missing fails the test.
std::optional<Vectors> load() {
    // A read failure, a parse failure or a missing section each records a test failure and returns
    // nullopt, so callers stop with ASSERT.
    const auto path = test_vectors::vectors_dir() / "tokens.json";
    const auto text = test_vectors::read_text(path);
    if (!text) {
        ADD_FAILURE() << "cannot read " << path;
        return std::nullopt;
    }
    auto doc = test_vectors::parse_json(*text);
    if (!doc) {
        ADD_FAILURE() << path << " is not JSON";
        return std::nullopt;
    }
    Vectors v{std::move(*doc)};
    // now is the fixed clock that every opening uses, so expiry verdicts do not depend on when the
    // test runs.
    const auto now = test_vectors::u64_of(v.doc.find("now"));
    v.valid = v.doc.find("valid");
    v.invalid = v.doc.find("invalid");
    v.key_texts = v.doc.find("key_texts");
    v.mint_refusals = v.doc.find("mint_refusals");
    // Empty lists are refused as well; otherwise a loop over them would pass without checking
    // anything.
    if (!now || v.valid == nullptr || v.invalid == nullptr || v.key_texts == nullptr || v.mint_refusals == nullptr ||
        v.valid->items.empty() || v.invalid->items.empty() || v.key_texts->items.empty() ||
        v.mint_refusals->items.empty()) {
        ADD_FAILURE() << path << " lacks now, valid, invalid, key_texts or mint_refusals";
        return std::nullopt;
    }
    v.now = *now;
    return v;
}

// Only the two listed names map to a backend; any other name gives nullopt, which tarnwell_of
// passes on as a failure.
std::optional<Backend> backend_of(const Json& c) {
    const std::string name = test_vectors::text_of(c.find("backend"));
    if (name == "aes-256-gcm") return Backend::Aes256Gcm;
    if (name == "xchacha20-poly1305") return Backend::XChaCha20Poly1305;
    return std::nullopt;
}

// tarnwell_of builds the case's Tarnwell from its backend and decimal key.
std::optional<Tarnwell> tarnwell_of(const Json& c) {
    const auto backend = backend_of(c);
    // The key is stored as decimal text; a text that parse_decimal_key rejects fails the case.
    const auto key = parse_decimal_key(test_vectors::text_of(c.find("key")));
    if (!backend || !key) return std::nullopt;
    // A create failure also yields nullopt, so the caller cannot tell a bad key from a bad
    // backend, which is why its message names both.
    auto t = Tarnwell::create(*backend, *key, std::nullopt);
    if (!t) return std::nullopt;
    return std::move(*t);
}

// Only a string counts: an absent field, or one of another kind such as null, gives nullopt.
std::optional<std::string> optional_text(const Json* v) {
    if (v == nullptr || v->kind != Json::Kind::String) return std::nullopt;
    return v->text;
}

TEST(TokenVectorsTest, ValidTokensAreMintedAndOpen) {
    const auto v = load();
    ASSERT_TRUE(v.has_value());
    for (const Json& c : v->valid->items) {
        const std::string name = test_vectors::text_of(c.find("name"));
        SCOPED_TRACE(test_vectors::text_of(c.find("backend")) + ": " + name);
        const auto t = tarnwell_of(c);
        ASSERT_TRUE(t.has_value()) << "backend or key";
        // The key is parsed a second time here for derive_key; tarnwell_of has already shown that
        // it parses.
        const auto key = parse_decimal_key(test_vectors::text_of(c.find("key")));
        const auto nonce = test_vectors::unhex(test_vectors::text_of(c.find("nonce")));
        const auto derived = test_vectors::unhex(test_vectors::text_of(c.find("derived_key")));
        const std::string plaintext = test_vectors::text_of(c.find("plaintext"));
        const std::string token = test_vectors::text_of(c.find("token"));
        // An absent purpose is minted as nullopt and then opened with DEFAULT_PURPOSE.
        const std::optional<std::string> purpose = optional_text(c.find("purpose"));
        const Json* expiry_field = c.find("expires_at");
        const Json* minted = c.find("minted");
        ASSERT_TRUE(nonce && derived && expiry_field && minted && minted->kind == Json::Kind::Bool);

        // Checks the derived key on its own, before any minting, so a change in derivation is
        // reported apart from a token mismatch.
        DerivedKey expected_key;
        derive_key(t->backend(), *key, expected_key);
        EXPECT_EQ(Bytes(expected_key.bytes.begin(), expected_key.bytes.end()), *derived);

        // Cases not marked as minted are only opened, not reproduced.
        if (minted->boolean) {
            std::optional<std::uint64_t> expires_at;
            if (expiry_field->kind != Json::Kind::Null) {
                expires_at = test_vectors::u64_of(expiry_field);
                ASSERT_TRUE(expires_at.has_value());
            }
            // Comparing the optional with 0 is true only when it holds 0; no expiry compares
            // unequal.
            if (expires_at == 0u) {
                // Written by 2.x as 0; this version refuses 0 and mints the
                // same bytes from "no expiry".
                const auto refused = t->encrypt(bytes_of(plaintext), std::uint64_t{0}, purpose);
                ASSERT_FALSE(refused.has_value());
                EXPECT_EQ(refused.error(), TarnwellError::ZeroExpiry);
                expires_at.reset();
            }
            // While fixed lives, encrypt takes the listed nonce through the randomness seam, so
            // the minted token is deterministic and must equal the listed one byte for byte; the
            // zero-expiry refusal above runs before it exists.
            const test_support::FixedNonce fixed(*nonce);
            const auto again = t->encrypt(bytes_of(plaintext), expires_at, purpose);
            ASSERT_TRUE(again.has_value()) << error_message(again.error());
            EXPECT_EQ(std::string_view(*again), token);
        }

        // Opening at the file's now instead of the real time keeps cases with an expiry openable.
        const auto opened = t->decrypt_for_at(token, purpose.value_or(std::string(DEFAULT_PURPOSE)), v->now);
        ASSERT_TRUE(opened.has_value()) << error_message(opened.error());
        EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
    }
}

TEST(TokenVectorsTest, InvalidTokensAreRefusedWithTheirMessage) {
    const auto v = load();
    ASSERT_TRUE(v.has_value());
    // Every refusal of opening appears for every backend.
    const std::set<TarnwellError> opening_kinds = {TarnwellError::InvalidToken, TarnwellError::InvalidBase64,
                                                   TarnwellError::Tampered,     TarnwellError::WrongPurpose,
                                                   TarnwellError::Expired,      TarnwellError::InvalidUtf8};
    // seen records which refusals occurred for each backend name, so the end of the test checks
    // coverage as well as each message.
    std::map<std::string, std::set<TarnwellError>> seen;
    for (const Json& c : v->invalid->items) {
        const std::string backend = test_vectors::text_of(c.find("backend"));
        SCOPED_TRACE(backend + ": " + test_vectors::text_of(c.find("name")));
        const auto t = tarnwell_of(c);
        ASSERT_TRUE(t.has_value()) << "backend or key";
        const auto purpose = optional_text(c.find("purpose"));
        ASSERT_TRUE(purpose.has_value());
        const auto opened = t->decrypt_for_at(test_vectors::text_of(c.find("token")), *purpose, v->now);
        ASSERT_FALSE(opened.has_value());
        // The file lists messages, so the check compares error_message's text; the error value
        // itself is kept for coverage.
        EXPECT_EQ(error_message(opened.error()), test_vectors::text_of(c.find("error")));
        seen[backend].insert(opened.error());
    }
    // Exactly two backends must appear, and each must show all six opening refusals, so dropping a
    // category of vectors fails here.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [backend, kinds] : seen) EXPECT_EQ(kinds, opening_kinds) << backend;
}

TEST(TokenVectorsTest, KeyTextsParseAsListed) {
    const auto v = load();
    ASSERT_TRUE(v.has_value());
    for (const Json& c : v->key_texts->items) {
        const std::string text = test_vectors::text_of(c.find("text"));
        SCOPED_TRACE(text);
        const Json* key = c.find("key");
        ASSERT_NE(key, nullptr);
        const auto parsed = parse_decimal_key(text);
        // A null key means the text must be rejected.
        if (key->kind == Json::Kind::Null) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        // The listed key is plain digits without leading zeros.
        ASSERT_TRUE(!key->text.empty() && key->text.find_first_not_of("0123456789") == std::string::npos &&
                    (key->text == "0" || key->text[0] != '0'));
        // Compares the parsed optionals, so the text must parse to the same value as the canonical
        // digits.
        EXPECT_EQ(parsed, parse_decimal_key(key->text));
    }
}

TEST(TokenVectorsTest, RefusedMintsAreRefusedWithTheirMessage) {
    const auto v = load();
    ASSERT_TRUE(v.has_value());
    // Every refusal of encrypt's arguments appears (no randomness failure:
    // the kernel's, not the caller's).
    const std::set<TarnwellError> argument_kinds = {TarnwellError::PlaintextTooLong, TarnwellError::ZeroExpiry,
                                                    TarnwellError::EmptyPurpose, TarnwellError::PurposeTooLong};
    std::set<TarnwellError> seen;
    for (const Json& c : v->mint_refusals->items) {
        SCOPED_TRACE(test_vectors::text_of(c.find("name")));
        const Json* expiry_field = c.find("expires_at");
        ASSERT_NE(expiry_field, nullptr);
        std::optional<std::uint64_t> expires_at;
        if (expiry_field->kind != Json::Kind::Null) {
            expires_at = test_vectors::u64_of(expiry_field);
            ASSERT_TRUE(expires_at.has_value());
        }
        const std::string plaintext = test_vectors::text_of(c.find("plaintext"));
        const std::optional<std::string> purpose = optional_text(c.find("purpose"));
        // Each refused mint is tried on both backends and must give the listed message on each;
        // the key is a fixed small value because only encrypt's arguments are judged.
        for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
            auto t = Tarnwell::create(backend, make_u128(0, 1), std::nullopt);
            ASSERT_TRUE(t.has_value());
            const auto token = t->encrypt(bytes_of(plaintext), expires_at, purpose);
            ASSERT_FALSE(token.has_value());
            EXPECT_EQ(error_message(token.error()), test_vectors::text_of(c.find("error")));
            seen.insert(token.error());
        }
    }
    // seen must equal the four argument refusals exactly, so every one is covered and no other
    // error, such as a randomness failure, appears.
    EXPECT_EQ(seen, argument_kinds);
}

}  // namespace
}  // namespace tarnwell
