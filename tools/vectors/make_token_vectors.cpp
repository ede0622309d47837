// Writes the token interop vectors (tests/vectors/tokens.json) to standard
// output, from the core itself: valid tokens minted by Tarnwell::encrypt with
// a chosen nonce fed through the randomness seam, and refused texts made from
// them. Authentic tokens that encrypt cannot mint (a context that does not
// parse, a plaintext that is not UTF-8 or is over encrypt's limit, an empty
// purpose) are sealed with the key's own cipher state and written with the
// core's token writer. Calls that encrypt refuses come with the message the
// core gives them.
//
// Every nonce is fixed, so the output is the same on every run. To
// regenerate the file after a deliberate change to the format:
//
//   cmake --build build -j1 --target ravezavod_make_token_vectors
//   build/tools/vectors/ravezavod_make_token_vectors > tests/vectors/tokens.json
//
// then run the checks: tests/core/test_token_vectors.cpp and
// tests/module/arch/test_token_vectors.py.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/errors.hpp>
#include "codec/base64url.hpp"
#include "fixed_nonce.hpp"
#include "forged_token.hpp"
#include <ravezavod/keys.hpp>
#include <ravezavod/detail/key_derivation.hpp>
#include <ravezavod/tarnwell.hpp>
#include "codec/token.hpp"
#include "token_segments.hpp"

namespace tarnwell {
namespace {

// Every refused case is refused the same way at any time from kNow until
// kFuture, the expiry of the valid cases that have one.
constexpr std::uint64_t kNow = 1700000000;     // 2023-11-14T22:13:20Z
constexpr std::uint64_t kFuture = 4102444800;  // 2100-01-01T00:00:00Z

constexpr Backend kBackends[] = {Backend::Aes256Gcm, Backend::XChaCha20Poly1305};

constexpr u128 kGoldenKey = make_u128(0x0011223344556677u, 0x8899AABBCCDDEEFFu);
constexpr u128 kKey = make_u128(0x0F1E2D3C4B5A6978u, 0x8796A5B4C3D2E1F0u);
constexpr u128 kOtherKey = make_u128(0x0F1E2D3C4B5A6978u, 0x8796A5B4C3D2E1F1u);

[[noreturn]] void die(std::string_view why) {
    std::fprintf(stderr, "ravezavod_make_token_vectors: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

std::string_view backend_name(Backend b) {
    return b == Backend::Aes256Gcm ? "aes-256-gcm" : "xchacha20-poly1305";
}
Backend other(Backend b) { return b == Backend::Aes256Gcm ? Backend::XChaCha20Poly1305 : Backend::Aes256Gcm; }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// decimal writes a 128-bit key in decimal through its four 32-bit limbs, so
// it builds where u128 is a pair of halves.
std::string decimal(u128 key) {
    std::uint32_t limb[4] = {static_cast<std::uint32_t>(u128_high(key) >> 32),
                             static_cast<std::uint32_t>(u128_high(key)),
                             static_cast<std::uint32_t>(u128_low(key) >> 32), static_cast<std::uint32_t>(u128_low(key))};
    std::string digits;
    for (;;) {
        std::uint64_t rest = 0;
        bool zero = true;
        for (auto& l : limb) {
            const std::uint64_t v = rest << 32 | l;
            l = static_cast<std::uint32_t>(v / 10);
            rest = v % 10;
            zero = zero && l == 0;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rest));
        if (zero) return digits;
    }
}

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

std::string b64(std::span<const std::uint8_t> b) {
    std::string s(base64url::encoded_len(b.size()), '\0');
    base64url::encode(b, s);
    return s;
}
Bytes unb64(std::string_view s) {
    Bytes b(base64url::max_decoded_len(s.size()));
    const auto n = base64url::decode(s, b);
    if (!n) die("a segment of a minted token does not decode");
    b.resize(*n);
    return b;
}

// nonce_for is the case's nonce: the first bytes of SHA-256 of its name, so
// no two cases share one and a rerun gives the same bytes.
Bytes nonce_for(Backend backend, std::string_view name) {
    std::uint8_t digest[32];
    const std::string seed = std::string(backend_name(backend)) + "/" + std::string(name);
    crypto_hash_sha256(digest, bytes_of(seed).data(), seed.size());
    return Bytes(digest, digest + aead::nonce_len(backend));
}

Tarnwell make(Backend backend, u128 key) {
    auto t = Tarnwell::create(backend, key, std::nullopt);
    if (!t) die(error_message(t.error()));
    return std::move(*t);
}

std::string mint(const Tarnwell& t, std::span<const std::uint8_t> nonce, std::string_view plaintext,
                 std::optional<std::uint64_t> expires_at, std::optional<std::string_view> purpose) {
    const test_support::FixedNonce fixed(nonce);
    const auto token = t.encrypt(bytes_of(plaintext), expires_at, purpose);
    if (!token) die(error_message(token.error()));
    return std::string(*token);
}

// forge seals any context and plaintext bytes with |t|'s key material.
std::string forge(const Tarnwell& t, std::span<const std::uint8_t> nonce, const Bytes& context, std::string_view plaintext) {
    return test_support::forged_token(t, nonce, context, plaintext);
}

Bytes context_of(std::uint8_t version, std::uint64_t expiry, std::size_t length_byte, std::string_view purpose) {
    Bytes c{version};
    for (int k = 56; k >= 0; k -= 8) c.push_back(static_cast<std::uint8_t>(expiry >> k));
    c.push_back(static_cast<std::uint8_t>(length_byte));
    c.insert(c.end(), purpose.begin(), purpose.end());
    return c;
}

std::string join(std::string_view a, std::string_view b, std::string_view c) {
    return std::string(a) + "." + std::string(b) + "." + std::string(c);
}

// ---- JSON output ---------------------------------------------------------------

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;  // UTF-8 as it is
        }
    }
    return out + "\"";
}

std::string optional_text(std::optional<std::string_view> s) { return s ? quoted(*s) : "null"; }
std::string optional_number(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "null"; }

struct Field {
    std::string_view name;
    std::string json;
};

void object(std::string& out, std::initializer_list<Field> fields) {
    out += "    {";
    bool first = true;
    for (const Field& f : fields) {
        out += first ? "\n      " : ",\n      ";
        first = false;
        out += quoted(f.name) + ": " + f.json;
    }
    out += "\n    }";
}

// ---- the cases -------------------------------------------------------------------

struct Writer {
    std::string valid;
    std::string invalid;

    void add_valid(Backend backend, std::string_view name, u128 key, std::optional<std::string_view> purpose,
                   std::optional<std::uint64_t> expires_at, std::string_view plaintext, std::span<const std::uint8_t> nonce,
                   std::string_view token, bool minted = true) {
        DerivedKey derived;
        derive_key(backend, key, derived);
        if (!valid.empty()) valid += ",\n";
        object(valid, {{"name", quoted(name)},
                       {"backend", quoted(backend_name(backend))},
                       {"key", quoted(decimal(key))},
                       {"derived_key", quoted(hex(derived.bytes))},
                       {"purpose", optional_text(purpose)},
                       {"expires_at", optional_number(expires_at)},
                       {"plaintext", quoted(plaintext)},
                       {"nonce", quoted(hex(nonce))},
                       {"minted", minted ? "true" : "false"},
                       {"token", quoted(token)}});
    }

    void add_invalid(Backend backend, std::string_view name, u128 key, std::string_view purpose, std::string_view token,
                     TarnwellError error) {
        if (!invalid.empty()) invalid += ",\n";
        object(invalid, {{"name", quoted(name)},
                         {"backend", quoted(backend_name(backend))},
                         {"key", quoted(decimal(key))},
                         {"purpose", quoted(purpose)},
                         {"token", quoted(token)},
                         {"error", quoted(error_message(error))}});
    }
};

// A plaintext of exactly |length| bytes: a line of ASCII, two-, three- and
// four-byte characters repeated, then ASCII to fill.
std::string filled_plaintext(std::size_t length) {
    const std::string_view unit = "max \xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80 ";  // "max é✓😀 "
    std::string s;
    while (s.size() + unit.size() <= length) s += unit;
    s.append(length - s.size(), '.');
    return s;
}
std::string longest_plaintext() { return filled_plaintext(MAX_PLAINTEXT_LEN); }

void valid_cases(Writer& w, Backend b) {
    struct Case {
        std::string_view name;
        u128 key;
        std::optional<std::string_view> purpose;
        std::optional<std::uint64_t> expires_at;
        std::string plaintext;
    };
    const std::string purpose_255 = std::string(252, 'p') + "\xE2\x9C\x93";  // 255 bytes, ends in a 3-byte character
    const Case cases[] = {
        {"empty plaintext, default purpose, no expiry", make_u128(0, 0), std::nullopt, std::nullopt, ""},
        {"one byte", make_u128(0, 1), std::nullopt, std::nullopt, "a"},
        {"two bytes", U128_MAX, std::nullopt, std::nullopt, "ab"},
        {"ASCII with an expiry", kKey, "login", kFuture, "user=42; role=admin"},
        {"multi-byte plaintext and purpose", kKey, "caf\xC3\xA9/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", std::nullopt,
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x8C\x8D"},
        {"control characters and NUL in the plaintext", kKey, "x", std::nullopt, std::string("a\0b\n\t\x7F\"\\", 8)},
        {"255-byte purpose", kKey, purpose_255, kFuture, "longest purpose"},
        {"largest expiry", kKey, std::nullopt, UINT64_MAX, "never in practice"},
        {"16384-byte plaintext", kKey, "bulk", kFuture, longest_plaintext()},
    };
    const Tarnwell golden = make(b, kGoldenKey);
    {
        // The golden token of test_golden_token.cpp and of docs/format.md.
        Bytes nonce(aead::nonce_len(b));
        for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
        const std::string_view data = "golden token \xE2\x9C\x93 \xF0\x9F\x98\x80";
        w.add_valid(b, "golden token", kGoldenKey, "invoice-42", kFuture, data, nonce,
                    mint(golden, nonce, data, kFuture, "invoice-42"));
    }
    for (const Case& c : cases) {
        const Tarnwell t = make(b, c.key);
        const Bytes nonce = nonce_for(b, c.name);
        w.add_valid(b, c.name, c.key, c.purpose, c.expires_at, c.plaintext, nonce,
                    mint(t, nonce, c.plaintext, c.expires_at, c.purpose));
    }
    const Tarnwell t = make(b, kKey);
    {
        // A 2.x minter could write "no expiry" as an explicit 0: the same
        // bytes as no expiry, which 3.x mints from None.
        const std::string_view name = "expires_at written as 0 (2.x)";
        const Bytes nonce = nonce_for(b, name);
        w.add_valid(b, name, kKey, "session", 0, "from 2.x", nonce, mint(t, nonce, "from 2.x", std::nullopt, "session"));
    }
    {
        // An authentic context with an empty purpose: encrypt never writes
        // one, opening for the purpose "" accepts it.
        const std::string_view name = "empty purpose in the context";
        const Bytes nonce = nonce_for(b, name);
        w.add_valid(b, name, kKey, "", std::nullopt, "no purpose", nonce,
                    forge(t, nonce, context_of(1, 0, 0, ""), "no purpose"), false);
    }
    {
        // Opening has no plaintext limit of its own: a minter holding the key
        // can seal more than encrypt's 16384 bytes. This plaintext fills the
        // longest token a reader looks at: 32766 bytes, since a token's
        // length is 2 more than a multiple of 4 and 32768 is not.
        const std::string_view name = "plaintext over the minting limit, in a token of 32766 bytes";
        const Bytes nonce = nonce_for(b, name);
        const Bytes context = context_of(1, kFuture, 4, "bulk");
        const std::size_t sealed_chars =
            MAX_TOKEN_LEN - 2 - 2 - base64url::encoded_len(nonce.size()) - base64url::encoded_len(context.size());
        const std::string data = filled_plaintext(base64url::max_decoded_len(sealed_chars) - aead::TAG_LEN);
        const std::string token = forge(t, nonce, context, data);
        if (token.size() != MAX_TOKEN_LEN - 2) die("the longest token is not 32766 bytes");
        w.add_valid(b, name, kKey, "bulk", kFuture, data, nonce, token, false);
    }
    {
        // Well-formed UTF-8 that an over-strict check refuses: noncharacters
        // (U+FDD0, U+FFFE, U+FFFF, U+1FFFF, U+10FFFF) and the first and last
        // code point of each sequence length and on both sides of the
        // surrogates.
        const std::string_view name = "noncharacters and the edges of UTF-8 in purpose and plaintext";
        const std::string_view purpose = "\xEF\xB7\x90 \xEF\xBF\xBE \xEF\xBF\xBF \xF4\x8F\xBF\xBF";
        const std::string_view data =
            "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xB7\x90 \xEF\xB7\xAF \xEF\xBF\xBD "
            "\xEF\xBF\xBE \xEF\xBF\xBF \xF0\x90\x80\x80 \xF0\x9F\xBF\xBF \xF4\x8F\xBF\xBF";
        const Bytes nonce = nonce_for(b, name);
        w.add_valid(b, name, kKey, purpose, std::nullopt, data, nonce, mint(t, nonce, data, std::nullopt, purpose));
    }
}

// set_unused_bits turns on the lowest bit of the last character before the
// padding of |segment|: a bit the encoder leaves zero.
std::string set_unused_bits(std::string segment) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t pad = segment.find('=');
    if (pad == std::string::npos || pad == 0) die("set_unused_bits needs a padded segment");
    char& c = segment[pad - 1];
    c = kAlphabet[kAlphabet.find(c) | 1];
    return segment;
}

// replace_first changes the first character of |segment| to another letter
// of the alphabet: the decoded bytes change, the text stays canonical.
std::string replace_first(std::string segment) {
    segment[0] = segment[0] == 'A' ? 'B' : 'A';
    return segment;
}

void invalid_cases(Writer& w, Backend b) {
    using E = TarnwellError;
    const Tarnwell t = make(b, kKey);
    const Tarnwell stranger = make(b, kOtherKey);
    const Tarnwell foreign = make(other(b), kKey);
    auto add = [&](std::string_view name, std::string_view purpose, std::string_view token, E error) {
        w.add_invalid(b, name, kKey, purpose, token, error);
    };
    auto minted = [&](const Tarnwell& by, std::string_view name, std::string_view plaintext,
                      std::optional<std::uint64_t> expires_at, std::optional<std::string_view> purpose) {
        return mint(by, nonce_for(by.backend(), name), plaintext, expires_at, purpose);
    };

    // The base: 29 sealed bytes, so the sealed segment ends in one "=".
    const std::string base = minted(t, "base", "invalid cases", std::nullopt, "login");
    const auto seg = test_support::split_at_dots(base);
    if (seg.size() != 3 || !seg[2].ends_with("=") || seg[2].ends_with("==")) die("unexpected base token");

    // Length and the two dots.
    add("empty text", "login", "", E::InvalidToken);
    add("no dot", "login", seg[0] + seg[1] + seg[2], E::InvalidToken);
    add("one dot", "login", seg[0] + "." + seg[1], E::InvalidToken);
    add("one dot, segments not base64 either", "login", "+/+/.!!!!", E::InvalidToken);
    add("two dots alone: empty segments decode, the empty nonce is refused", "login", "..", E::InvalidToken);
    if (b == Backend::Aes256Gcm) {
        const std::string head = seg[0] + "." + seg[1] + ".";
        add("32768 bytes, at the limit: looked at", "login", head + std::string(32768 - head.size(), 'A'),
            E::InvalidBase64);
    } else {
        // One byte over, counted in bytes of UTF-8 (16387 characters); under
        // the limit the one-character nonce would be refused as base64.
        std::string text = "A.A.";
        for (int i = 0; i < 16382; ++i) text += "\xC3\xA9";
        add("32769 bytes of UTF-8 in 16387 characters, one over the limit", "login", text + "A", E::InvalidToken);
    }

    // Strict base64url, segment by segment.
    add("nonce in the standard alphabet (+)", "login", join("+" + seg[0].substr(1), seg[1], seg[2]), E::InvalidBase64);
    add("context with / in it", "login", join(seg[0], seg[1].substr(0, 5) + "/" + seg[1].substr(6), seg[2]),
        E::InvalidBase64);
    add("sealed padding removed", "login", join(seg[0], seg[1], seg[2].substr(0, seg[2].size() - 1)), E::InvalidBase64);
    add("sealed padding doubled", "login", base + "=", E::InvalidBase64);
    add("sealed unused bits set", "login", join(seg[0], seg[1], set_unused_bits(seg[2])), E::InvalidBase64);
    add("padding inside the nonce", "login", join("AA==" + seg[0].substr(4), seg[1], seg[2]), E::InvalidBase64);
    add("trailing newline", "login", base + "\n", E::InvalidBase64);
    add("space after the first dot", "login", join(seg[0], " " + seg[1], seg[2]), E::InvalidBase64);
    add("a third dot lands in the sealed segment", "login", base + ".AAAA", E::InvalidBase64);

    // The nonce's length: the other backend's token.
    const std::string alien = minted(foreign, "other backend", "invalid cases", std::nullopt, "login");
    const auto alien_seg = test_support::split_at_dots(alien);
    add("the other backend's token, same key", "login", alien, E::InvalidToken);
    add("a 16-byte nonce", "login", join(b64(Bytes(16, 0)), seg[1], seg[2]), E::InvalidToken);
    add("the other backend's token with a bad sealed segment: base64 first", "login",
        join(alien_seg[0], alien_seg[1], "+" + alien_seg[2].substr(1)), E::InvalidBase64);

    // Authentication.
    add("sealed segment, one character changed", "login", join(seg[0], seg[1], replace_first(seg[2])), E::Tampered);
    add("nonce, one character changed", "login", join(replace_first(seg[0]), seg[1], seg[2]), E::Tampered);
    {
        Bytes ctx = unb64(seg[1]);
        ctx.back() = 'm';  // "login" -> "logim"
        add("purpose in the context rewritten, opened for the new purpose", "logim", join(seg[0], b64(ctx), seg[2]),
            E::Tampered);
        Bytes late = unb64(seg[1]);
        late[8] = 1;  // no expiry -> expires_at 1
        add("expiry in the context rewritten", "login", join(seg[0], b64(late), seg[2]), E::Tampered);
    }
    add("another key", "login", minted(stranger, "another key", "invalid cases", std::nullopt, "login"), E::Tampered);
    add("another key and another purpose: authentication first", "logout",
        minted(stranger, "another key, purpose", "invalid cases", std::nullopt, "login"), E::Tampered);
    add("sealed part of 15 bytes, shorter than the tag", "login", join(seg[0], seg[1], b64(Bytes(15, 0x5A))),
        E::Tampered);
    add("empty sealed part", "login", join(seg[0], seg[1], ""), E::Tampered);
    add("an unreadable context that is not authentic: authentication first", "login",
        join(seg[0], b64(Bytes{2}), seg[2]), E::Tampered);
    {
        const std::string expired = minted(t, "expired, changed", "invalid cases", 1000000000, "login");
        const auto e = test_support::split_at_dots(expired);
        add("expired and changed: authentication first", "login", join(e[0], e[1], replace_first(e[2])), E::Tampered);
    }

    // Authentic contexts that do not parse.
    struct Forged {
        std::string_view name;
        Bytes context;
        std::string_view purpose;
    };
    const Forged contexts[] = {
        {"authentic context of version 0", context_of(0, 0, 5, "login"), "login"},
        {"authentic context of version 2", context_of(2, 0, 5, "login"), "login"},
        {"authentic context with a byte after the purpose", context_of(1, 0, 4, "login"), "logi"},
        {"authentic context whose length byte runs past its end", context_of(1, 0, 6, "login"), "login"},
        {"authentic context of 9 bytes", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"authentic empty context", Bytes{}, ""},
        {"authentic context whose purpose is not UTF-8", context_of(1, 0, 5, "logi\xFF"), "logi\xEF\xBF\xBD"},
        // Ill-formed sequences that a structural check (a lead byte and its
        // continuation bytes) lets through. Each is opened for the purpose a
        // lenient decoder reads, one U+FFFD per maximal ill-formed subpart
        // (Python's errors="replace"): such a reader opens the token, one that
        // compares the bytes unchecked calls it another purpose.
        {"authentic context whose purpose has an overlong form (C0 AF)", context_of(1, 0, 7, "login\xC0\xAF"),
         "login\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"authentic context whose purpose has a three-byte overlong form (E0 80 AF)",
         context_of(1, 0, 8, "login\xE0\x80\xAF"), "login\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"authentic context whose purpose has an encoded surrogate (ED A0 80)",
         context_of(1, 0, 8, "login\xED\xA0\x80"), "login\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"authentic context whose purpose is above U+10FFFF (F4 90 80 80)",
         context_of(1, 0, 9, "login\xF4\x90\x80\x80"),
         "login\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Forged& f : contexts) {
        add(f.name, f.purpose, forge(t, nonce_for(b, f.name), f.context, "invalid cases"), E::InvalidToken);
    }

    // Purpose: byte for byte.
    const std::string cafe = minted(t, "cafe", "invalid cases", std::nullopt, "caf\xC3\xA9");
    const std::string plain = minted(t, "default purpose", "invalid cases", std::nullopt, std::nullopt);
    add("another purpose", "logout", base, E::WrongPurpose);
    add("purpose differs in case", "Login", base, E::WrongPurpose);
    add("purpose is a prefix", "log", base, E::WrongPurpose);
    add("purpose with a trailing NUL", std::string_view("login\0", 6), base, E::WrongPurpose);
    add("minted for login, opened for the default", "session", base, E::WrongPurpose);
    add("minted for the default, opened for login", "login", plain, E::WrongPurpose);
    add("minted for the default, opened for the empty purpose", "", plain, E::WrongPurpose);
    add("composed purpose, opened for the decomposed form", "cafe\xCC\x81", cafe, E::WrongPurpose);

    // Expiry: valid while now < expires_at.
    add("expired long ago", "login", minted(t, "expired", "invalid cases", 1000000000, "login"), E::Expired);
    add("expires_at 1", "login", minted(t, "expires 1", "invalid cases", 1, "login"), E::Expired);
    add("expires_at equal to now (1700000000)", "login",
        minted(t, "expires now", "invalid cases", kNow, "login"), E::Expired);
    add("expired and another purpose: purpose first", "logout",
        minted(t, "expired, purpose", "invalid cases", 1000000000, "login"), E::WrongPurpose);

    // The plaintext: UTF-8 last.
    struct Bad {
        std::string_view name;
        std::string_view purpose_in_token;
        std::uint64_t expiry;
        std::string_view plaintext;
        std::string_view purpose;
        E error;
    };
    const Bad bad[] = {
        {"authentic plaintext with an overlong NUL (C0 80)", "login", 0, "ok \xC0\x80", "login", E::InvalidUtf8},
        {"authentic plaintext with a three-byte overlong form (E0 80 AF)", "login", 0, "ok \xE0\x80\xAF", "login",
         E::InvalidUtf8},
        {"authentic plaintext with an encoded surrogate (ED A0 80)", "login", 0, "\xED\xA0\x80", "login",
         E::InvalidUtf8},
        {"authentic plaintext ending inside a character", "login", 0, "check \xE2\x9C", "login", E::InvalidUtf8},
        {"authentic plaintext with a byte above F4", "login", 0, "\xF5\x80\x80\x80", "login", E::InvalidUtf8},
        {"authentic plaintext above U+10FFFF (F4 90 80 80)", "login", 0, "\xF4\x90\x80\x80", "login",
         E::InvalidUtf8},
        {"not UTF-8 and another purpose: purpose first", "login", 0, "\xC0\x80", "logout", E::WrongPurpose},
        {"not UTF-8 and expired: expiry first", "login", 1000000000, "\xC0\x80", "login", E::Expired},
    };
    for (const Bad& c : bad) {
        add(c.name, c.purpose,
            forge(t, nonce_for(b, c.name), context_of(1, c.expiry, c.purpose_in_token.size(), c.purpose_in_token),
                  c.plaintext),
            c.error);
    }
}

std::string key_texts() {
    struct Case {
        std::string_view text;
        std::optional<u128> key;
    };
    // Leading zeros count for nothing, however many: 4302 digits are more
    // than Python's int() takes from a text by default (4300).
    const std::string many_zeros = std::string(4300, '0') + "42";
    const Case cases[] = {
        {"0", make_u128(0, 0)},
        {"+0", make_u128(0, 0)},
        {"42", make_u128(0, 42)},
        {"+42", make_u128(0, 42)},
        {"0000000000000000000000000000000000000000000000000042", make_u128(0, 42)},
        {"340282366920938463463374607431768211455", U128_MAX},
        {"340282366920938463463374607431768211456", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"++1", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"42\n", std::nullopt},
        {"4_2", std::nullopt},
        {"0x2a", std::nullopt},
        {"4.2e1", std::nullopt},
        {"\xEF\xBC\x94\xEF\xBC\x92", std::nullopt},  // FULLWIDTH DIGITS FOUR TWO
        {"\xD9\xA4\xD9\xA2", std::nullopt},          // ARABIC-INDIC DIGITS FOUR TWO
        {many_zeros, make_u128(0, 42)},
    };
    std::string out;
    for (const Case& c : cases) {
        if (!out.empty()) out += ",\n";
        object(out, {{"text", quoted(c.text)}, {"key", c.key ? quoted(decimal(*c.key)) : "null"}});
    }
    return out;
}

// mint_refusals are calls that encrypt refuses, each with the message of the
// first of its checks that fails, in their order: plaintext length, zero
// expiry, empty purpose, purpose length. Both backends refuse each alike.
// Lengths are in bytes, so the long plaintext and purpose are made of
// two-byte characters.
std::string mint_refusals() {
    using E = TarnwellError;
    struct Case {
        std::string_view name;
        std::string plaintext;
        std::optional<std::uint64_t> expires_at;
        std::optional<std::string_view> purpose;
        E error;
    };
    std::string long_plaintext;  // 16385 bytes in 8193 characters
    for (int i = 0; i < 8192; ++i) long_plaintext += "\xC3\xA9";
    long_plaintext += "a";
    std::string long_purpose;  // 256 bytes in 128 characters
    for (int i = 0; i < 128; ++i) long_purpose += "\xC3\xA9";
    const Case cases[] = {
        {"plaintext of 16385 bytes (8193 characters)", long_plaintext, std::nullopt, std::nullopt, E::PlaintextTooLong},
        {"expires_at 0", "x", 0, std::nullopt, E::ZeroExpiry},
        {"empty purpose", "x", std::nullopt, "", E::EmptyPurpose},
        {"purpose of 256 bytes (128 characters)", "x", std::nullopt, long_purpose, E::PurposeTooLong},
        {"plaintext over the limit, expires_at 0 and an empty purpose: the plaintext first", long_plaintext, 0, "",
         E::PlaintextTooLong},
        {"plaintext and purpose over their limits: the plaintext first", long_plaintext, std::nullopt, long_purpose,
         E::PlaintextTooLong},
        {"expires_at 0 and an empty purpose: the expiry first", "x", 0, "", E::ZeroExpiry},
        {"expires_at 0 and a purpose over the limit: the expiry first", "x", 0, long_purpose, E::ZeroExpiry},
    };
    std::string out;
    for (const Case& c : cases) {
        for (const Backend b : kBackends) {
            const auto token = make(b, kKey).encrypt(bytes_of(c.plaintext), c.expires_at, c.purpose);
            if (token || token.error() != c.error) die(std::string("encrypt does not refuse as listed: ") + std::string(c.name));
        }
        if (!out.empty()) out += ",\n";
        object(out, {{"name", quoted(c.name)},
                     {"plaintext", quoted(c.plaintext)},
                     {"expires_at", optional_number(c.expires_at)},
                     {"purpose", optional_text(c.purpose)},
                     {"error", quoted(error_message(c.error))}});
    }
    return out;
}

}  // namespace
}  // namespace tarnwell

int main() {
    using namespace tarnwell;
    if (sodium_init() < 0) die("libsodium does not start");
    Writer w;
    for (const Backend b : kBackends) valid_cases(w, b);
    for (const Backend b : kBackends) invalid_cases(w, b);

    std::string out = "{\n";
    out += "  \"about\": " +
           quoted("Token interop vectors, written by tools/vectors/make_token_vectors.cpp; the format is docs/format.md. "
                  "valid: each token opens, with its key and backend, for purpose (null: \"session\") to plaintext; "
                  "minted true means Tarnwell.encrypt with that key, purpose, expires_at (0: written as null) and "
                  "plaintext and the given nonce gives exactly that token. invalid: opening token with key and "
                  "backend for purpose is refused with exactly error, at any now from the now below until "
                  "4102444800. key_texts: the decimal text of a key variable and the key it gives, or null when "
                  "it is refused. mint_refusals: encrypt of plaintext with expires_at (null: none) and purpose "
                  "(null: \"session\") is refused with exactly error, under either backend and any key.") +
           ",\n";
    out += "  \"now\": " + std::to_string(kNow) + ",\n";
    out += "  \"valid\": [\n" + w.valid + "\n  ],\n";
    out += "  \"invalid\": [\n" + w.invalid + "\n  ],\n";
    out += "  \"key_texts\": [\n" + key_texts() + "\n  ],\n";
    out += "  \"mint_refusals\": [\n" + mint_refusals() + "\n  ]\n}\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) die("cannot write");
    return 0;
}
