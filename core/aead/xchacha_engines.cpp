// XChaCha20-Poly1305: the RFC 8439 AEAD under the subkey HChaCha20(key,
// nonce[0..16]) with the 96-bit nonce 00000000 || nonce[16..24]; 128-bit tag.
// Two engines with identical output, and their ops for the engine table
// (engines.cpp says which runs where).
//
// libsodium's detached API wipes the buffers it derives inside each call (the
// subkey, the Poly1305 key block and state, the computed tag) and verifies the
// tag before it deciphers, but its ChaCha20 and HChaCha20 code leaves copies
// of the subkey and of keystream blocks in dead stack frames: the engine
// scrubs that stack after each call (memory.hpp). The IPsec-MB engine derives
// the subkey with libsodium's HChaCha20 (hchacha20_subkey, which scrubs after
// it) and runs IPsec-MB's ChaCha20-Poly1305 under it; the subkey and the
// per-call context are wiped here on every path, and since the library
// deciphers while it authenticates, a refused payload has held plaintext that
// the seam wipes (engine_ops.hpp).
#include <ravezavod/memory.hpp>
#include "aead/engine_ops.hpp"
#include "aead/ipsec_mb.hpp"
#include "platform/sodium_init.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tarnwell::detail {
namespace {

constexpr std::size_t TAG_LEN = aead::TAG_LEN;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == aead::KEY_LEN);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == aead::XCHACHA_NONCE_LEN);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_LEN);
static_assert(crypto_core_hchacha20_OUTPUTBYTES == aead::KEY_LEN);
static_assert(crypto_core_hchacha20_INPUTBYTES == 16);

// Both engines keep the 32-byte key as it is: the subkey depends on the nonce.
struct SodiumXChaCha {
    std::array<std::uint8_t, aead::KEY_LEN> key;

    static bool available() noexcept { return true; }

    void prepare(const std::uint8_t* raw) noexcept { std::memcpy(key.data(), raw, key.size()); }

    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              std::uint8_t* tag) const noexcept {
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, tag, nullptr, data, n, aad.data(), aad.size(),
                                                            nullptr, nonce, key.data());
        scrub_stack();
    }

    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              const std::uint8_t* tag) const noexcept {
        const bool match = declassify(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                                   data, nullptr, data, n, tag, aad.data(), aad.size(), nonce, key.data()) == 0);
        scrub_stack();
        return match;
    }
};

#if RAVEZAVOD_IPSEC_MB
struct IpsecMbXChaCha {
    std::array<std::uint8_t, aead::KEY_LEN> key;

    static bool available() noexcept { return ipsec_mb::manager() != nullptr; }

    void prepare(const std::uint8_t* raw) noexcept { std::memcpy(key.data(), raw, key.size()); }

    // Subkey and inner nonce of one call; wiped by the destructor, so on
    // every path out of seal and open.
    struct Call {
        std::uint8_t subkey[aead::KEY_LEN];
        std::uint8_t iv[12];
        chacha20_poly1305_context_data ctx;

        Call(const std::array<std::uint8_t, aead::KEY_LEN>& key, const std::uint8_t* nonce) noexcept {
            hchacha20_subkey(subkey, key.data(), nonce);
            std::memset(iv, 0, 4);
            std::memcpy(iv + 4, nonce + 16, 8);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { secure_wipe(this, sizeof *this); }
    };

    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              std::uint8_t* tag) const noexcept {
        const IMB_MGR* m = ipsec_mb::manager();
        Call call(key, nonce);
        IMB_CHACHA20_POLY1305_INIT(m, call.subkey, &call.ctx, call.iv, non_null(aad), aad.size());
        IMB_CHACHA20_POLY1305_ENC_UPDATE(m, call.subkey, &call.ctx, data, data, n);
        IMB_CHACHA20_POLY1305_ENC_FINALIZE(m, &call.ctx, tag, TAG_LEN);
    }

    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              const std::uint8_t* tag) const noexcept {
        const IMB_MGR* m = ipsec_mb::manager();
        Call call(key, nonce);
        std::uint8_t computed[TAG_LEN];
        unwritten_tag_cannot_match(computed, tag, TAG_LEN);
        IMB_CHACHA20_POLY1305_INIT(m, call.subkey, &call.ctx, call.iv, non_null(aad), aad.size());
        IMB_CHACHA20_POLY1305_DEC_UPDATE(m, call.subkey, &call.ctx, data, data, n);
        IMB_CHACHA20_POLY1305_DEC_FINALIZE(m, &call.ctx, computed, TAG_LEN);
        const bool match = declassify(crypto_verify_16(computed, tag) == 0);
        secure_wipe(computed, sizeof computed);
        return match;
    }
};
#endif

}  // namespace

void hchacha20_subkey(std::uint8_t subkey[32], const std::uint8_t* key, const std::uint8_t* nonce16) noexcept {
    crypto_core_hchacha20(subkey, nonce16, key, nullptr);
    scrub_stack<HCHACHA20_SCRUB_DEPTH>();
}

constexpr EngineOps kXChaChaSodiumOps = make_ops<SodiumXChaCha>();
#if RAVEZAVOD_IPSEC_MB
constexpr EngineOps kXChaChaIpsecMbOps = make_ops<IpsecMbXChaCha>();
#endif

}  // namespace tarnwell::detail
