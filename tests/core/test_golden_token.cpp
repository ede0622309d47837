// One token per backend, byte for byte. The nonce is fixed through the
// randomness seam, so key derivation, context layout, sealing and the text
// codec are all pinned at once, and a change to any of them shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <ravezavod/tarnwell.hpp>
#include "platform/os_random.hpp"

namespace tarnwell {
namespace {

constexpr u128 kKey = make_u128(0x0011223344556677u, 0x8899AABBCCDDEEFFu);
constexpr std::string_view kData = "golden token \xE2\x9C\x93 \xF0\x9F\x98\x80";  // "golden token ✓ 😀"
constexpr std::string_view kPurpose = "invoice-42";
constexpr std::uint64_t kExpiry = 4102444800;  // 2100-01-01T00:00:00Z

// The fixed nonce: byte i of every request is 0xA0 + i.
ssize_t fixed_getrandom(void* buf, std::size_t len, unsigned) {
    auto* p = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
    return static_cast<ssize_t>(len);
}

struct GoldenCase {
    Backend backend;
    std::string_view token;
};

// Computed once, independently of this library, with Python's hashlib,
// cryptography 51.0.1 (AESGCM) and PyNaCl 1.6.2, following the token layout:
//
//   key     = (0x00112233445566778899AABBCCDDEEFF).to_bytes(16, "big")
//   context = b"\x01" + struct.pack(">Q", 4102444800) + bytes([10]) + b"invoice-42"
//   derived = hashlib.sha256(key + label).digest()   # label b"aes256gcm" / b"xchacha20poly1305"
//   nonce   = bytes(0xA0 + i for i in range(12 or 24))
//   sealed  = AESGCM(derived).encrypt(nonce, data, context)                   # AES-256-GCM
//           | nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(data, context, nonce, derived)
//   token   = ".".join(base64.urlsafe_b64encode(s).decode() for s in (nonce, context, sealed))
//
// with data = "golden token \u2713 \U0001F600".encode().
constexpr GoldenCase kGolden[] = {
    {Backend::Aes256Gcm,
     "oKGio6Slpqeoqaqr.AQAAAAD0hlcACmludm9pY2UtNDI=.Rk5fyfk7vgeCJlJRg2rCKhOSeFuFBC0NTeTeLHjqsPlNFw93tg=="},
    {Backend::XChaCha20Poly1305,
     "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3.AQAAAAD0hlcACmludm9pY2UtNDI=."
     "CaNm84p4AMziemOM4LBs5WsYiwDqg0UlmanhZHiP9jYP6J12iQ=="},
};

TEST(GoldenTokenTest, FixedNonceGivesTheKnownTokenAndItOpens) {
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(static_cast<int>(c.backend));
        auto t = Tarnwell::create(c.backend, kKey, std::nullopt);
        ASSERT_TRUE(t.has_value());

        os_random::Syscalls calls = os_random::system_calls();
        calls.getrandom = fixed_getrandom;
        os_random::testing::install(calls);
        const auto token = t->encrypt({reinterpret_cast<const std::uint8_t*>(kData.data()), kData.size()},
                                      kExpiry, kPurpose);
        os_random::testing::reset();

        ASSERT_TRUE(token.has_value()) << error_message(token.error());
        EXPECT_EQ(std::string_view(token->data(), token->size()), c.token);

        const auto opened = t->decrypt_for_at(c.token, kPurpose, kExpiry - 1);
        ASSERT_TRUE(opened.has_value()) << error_message(opened.error());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()), kData);
    }
}

}  // namespace
}  // namespace tarnwell
