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

#include <ravezavod/tarnwell.hpp>
#include "token_parts.hpp"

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

using test_support::decode_token;
using test_support::encode_token;

}  // namespace tarnwell::fuzz
