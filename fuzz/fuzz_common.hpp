// Shared by the fuzz targets and the seed-corpus generator: one fixed key and
// clock, and the valid tokens the seeds and the mutation mode start from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64url.hpp"
#include "tarnwell.hpp"
#include "token.hpp"

namespace tarnwell::fuzz {

inline constexpr u128 kKey = make_u128(0x0123456789ABCDEFu, 0xFEDCBA9876543210u);
// Opening time: after 1700000000, before the far expiry used below.
inline constexpr std::uint64_t kNow = 1800000000;
inline constexpr std::uint64_t kFarExpiry = 4000000000;

inline constexpr Backend kBackends[] = {Backend::Aes256Gcm, Backend::XChaCha20Poly1305};

// fail reports a broken property and stops the fuzzer with a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline Tarnwell make_tarnwell(Backend backend) {
    auto t = Tarnwell::create(backend, kKey, std::nullopt);
    if (!t) fail("Tarnwell::create refused a direct key");
    return std::move(*t);
}

struct Minted {
    std::string token;
    std::string plaintext;
    std::string purpose;  // what to open it for
};

// mint_seeds returns valid tokens of |backend|: empty, short and long
// plaintexts, default, short and longest purposes, with and without expiry.
inline std::vector<Minted> mint_seeds(const Tarnwell& t) {
    const std::string multibyte = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
        return s;
    }();
    const std::string plaintexts[] = {"", "hi", multibyte};
    const std::optional<std::string> purposes[] = {std::nullopt, "login", std::string(255, 'p')};
    const std::optional<std::uint64_t> expiries[] = {std::nullopt, kFarExpiry};

    std::vector<Minted> out;
    for (const auto& p : plaintexts) {
        for (const auto& purpose : purposes) {
            for (auto expiry : expiries) {
                const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
                std::optional<std::string_view> pv;
                if (purpose) pv = *purpose;
                auto token = t.encrypt(bytes, expiry, pv);
                if (!token) fail("encrypt refused a valid seed");
                out.push_back({std::string(token->begin(), token->end()), p,
                               purpose ? *purpose : std::string(DEFAULT_PURPOSE)});
            }
        }
    }
    return out;
}

// Parts are the three decoded segments of a token text.
struct Parts {
    std::vector<std::uint8_t> nonce, context, sealed;
};

// decode cuts |text| and decodes its segments with the pieces opening uses,
// giving the first refusal opening would give before the AEAD.
inline std::expected<Parts, TarnwellError> decode(std::string_view text) {
    const auto segments = split_token(text);
    if (!segments) return std::unexpected(segments.error());
    DecodedField nonce, context;
    if (!nonce.decode(segments->nonce) || !context.decode(segments->context)) {
        return std::unexpected(TarnwellError::InvalidBase64);
    }
    std::vector<std::uint8_t> sealed(base64url::max_decoded_len(segments->sealed.size()));
    const auto n = base64url::decode(segments->sealed, sealed);
    if (!n) return std::unexpected(TarnwellError::InvalidBase64);
    sealed.resize(*n);
    return Parts{{nonce.bytes().begin(), nonce.bytes().end()}, {context.bytes().begin(), context.bytes().end()}, sealed};
}

// encode writes the token text of |parts| with the pieces sealing uses.
inline std::string encode(const Parts& parts) {
    const TokenLayout layout = TokenLayout::of(parts.nonce.size(), parts.context.size(), parts.sealed.size());
    std::string text(layout.total, '\0');
    write_token(layout, parts.nonce, parts.context, parts.sealed, text);
    return text;
}

}  // namespace tarnwell::fuzz
