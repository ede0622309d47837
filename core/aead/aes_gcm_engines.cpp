// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag, in
// four engines with identical output, and their ops for the engine table
// (engines.cpp says which runs where).
//
// The two BearSSL engines build GCM from BearSSL's pieces: AES in counter
// mode and GHASH. The tag is recomputed over the ciphertext and compared in
// constant time before a single byte is deciphered. BearSSL keeps expanded
// round keys, H and keystream blocks in its stack frames and does not wipe
// them: every call that runs its AES or GHASH is followed by scrub_stack. The software pieces are
// constant-time (bitsliced AES, no table look-ups; carry-less multiplication
// in integer registers); the hardware ones use AES-NI and PCLMULQDQ.
//
// IPsec-MB and libsodium decipher while they authenticate, so a refused
// payload has held plaintext; the seam wipes it (engine_ops.hpp).
#include <ravezavod/memory.hpp>
#include "aead/engine_ops.hpp"
#include "aead/ipsec_mb.hpp"
#include "platform/sodium_init.hpp"

#include <bearssl.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace tarnwell::detail {
namespace {

constexpr std::size_t BLOCK_LEN = 16;
constexpr std::size_t NONCE_LEN = aead::AES_GCM_NONCE_LEN;
constexpr std::size_t TAG_LEN = aead::TAG_LEN;

// Counter blocks are J0 = nonce || 00000001 (the tag mask AES(K, J0)), then
// inc32(J0) = nonce || 00000002 onwards for the message. The head is the first
// few of them, made by one CTR call: the mask followed by the keystream for up
// to HEAD_LEN message bytes. The bitsliced AES works on several blocks per
// pass, so a short message costs one pass instead of two.
constexpr std::uint32_t J0_COUNTER = 1;
constexpr std::size_t HEAD_LEN = 3 * BLOCK_LEN;
constexpr std::uint32_t AFTER_HEAD_COUNTER = J0_COUNTER + 1 + HEAD_LEN / BLOCK_LEN;

struct Head {
    std::uint8_t mask[BLOCK_LEN];
    std::uint8_t keystream[HEAD_LEN];
};
static_assert(sizeof(Head) == BLOCK_LEN + HEAD_LEN);

// head_len is how many message bytes the head keystream covers.
constexpr std::size_t head_len(std::size_t n) { return n < HEAD_LEN ? n : HEAD_LEN; }

void store_be64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// BearGcm is GCM over one of BearSSL's CTR implementations and GHASH
// functions: the AES-256 round keys and the GHASH subkey H = AES-256(K, 0^128).
template <class Keys, auto CtrInit, auto CtrRun, auto Ghash>
struct BearGcm {
    Keys ctr;
    alignas(16) std::uint8_t h[BLOCK_LEN];

    void prepare(const std::uint8_t* key) noexcept {
        CtrInit(&ctr, key, aead::KEY_LEN);
        std::memset(h, 0, sizeof h);
        // H = AES(K, 0^128): counter block 0^96 || 0^32 over a zero block.
        const std::uint8_t zero_iv[NONCE_LEN] = {};
        CtrRun(&ctr, zero_iv, 0, h, sizeof h);
        scrub_stack();
    }

    void make_head(const std::uint8_t* nonce, std::size_t n, Head& head) const noexcept {
        std::memset(&head, 0, sizeof head);
        CtrRun(&ctr, nonce, J0_COUNTER, &head, BLOCK_LEN + head_len(n));
    }

    // xor_message applies the keystream to |data| (n bytes) in place: the
    // head covers the first HEAD_LEN bytes, AFTER_HEAD_COUNTER onwards the rest.
    void xor_message(const std::uint8_t* nonce, const Head& head, std::uint8_t* data,
                     std::size_t n) const noexcept {
        const std::size_t k = head_len(n);
        for (std::size_t i = 0; i < k; ++i) data[i] ^= head.keystream[i];
        if (n > k) CtrRun(&ctr, nonce, AFTER_HEAD_COUNTER, data + k, n - k);
    }

    // tag computes the GCM tag of |ct| under |aad|:
    // GHASH_H(aad || pad, ct || pad, [len(aad)]64 || [len(ct)]64) xor AES(K, J0).
    void tag(const Head& head, std::span<const std::uint8_t> aad, const std::uint8_t* ct, std::size_t ct_len,
             std::uint8_t out[BLOCK_LEN]) const noexcept {
        std::uint8_t y[BLOCK_LEN] = {};
        Ghash(y, h, aad.data(), aad.size());
        Ghash(y, h, ct, ct_len);
        std::uint8_t lengths[BLOCK_LEN];
        store_be64(lengths, static_cast<std::uint64_t>(aad.size()) * 8U);
        store_be64(lengths + 8, static_cast<std::uint64_t>(ct_len) * 8U);
        Ghash(y, h, lengths, sizeof lengths);
        for (std::size_t i = 0; i < BLOCK_LEN; ++i) out[i] = static_cast<std::uint8_t>(y[i] ^ head.mask[i]);
        // Y alone, next to a known ciphertext, gives away H.
        secure_wipe(y, sizeof y);
    }

    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              std::uint8_t* out_tag) const noexcept {
        Head head;
        make_head(nonce, n, head);
        xor_message(nonce, head, data, n);
        tag(head, aad, data, n, out_tag);
        secure_wipe(&head, sizeof head);
        scrub_stack();
    }

    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              const std::uint8_t* received_tag) const noexcept {
        Head head;
        make_head(nonce, n, head);
        std::uint8_t expected_tag[TAG_LEN];
        tag(head, aad, data, n, expected_tag);
        const bool match = declassify(crypto_verify_16(expected_tag, received_tag) == 0);
        secure_wipe(expected_tag, sizeof expected_tag);
        if (match) xor_message(nonce, head, data, n);
        secure_wipe(&head, sizeof head);
        scrub_stack();
        return match;
    }
};

// BearSSL's 64-bit bitsliced AES (ct64) and GHASH (ctmul64) are the fastest
// constant-time choice where 64-bit registers exist; 32-bit builds use the
// 32-bit bitsliced AES (ct) and the strict 32-bit GHASH (ctmul32).
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8)
struct BearCt : BearGcm<br_aes_ct64_ctr_keys, br_aes_ct64_ctr_init, br_aes_ct64_ctr_run, br_ghash_ctmul64> {
    static bool available() noexcept { return true; }
};
#else
struct BearCt : BearGcm<br_aes_ct_ctr_keys, br_aes_ct_ctr_init, br_aes_ct_ctr_run, br_ghash_ctmul32> {
    static bool available() noexcept { return true; }
};
#endif

#if RAVEZAVOD_ENGINE_BEARSSL_X86NI
// The getters return NULL where the CPU lacks the instructions (or BearSSL was
// built without them); calling the functions there would be an illegal
// instruction.
struct BearX86ni : BearGcm<br_aes_x86ni_ctr_keys, br_aes_x86ni_ctr_init, br_aes_x86ni_ctr_run, br_ghash_pclmul> {
    static bool available() noexcept {
        static const bool ok = br_aes_x86ni_ctr_get_vtable() != nullptr && br_ghash_pclmul_get() != nullptr;
        return ok;
    }
};
#endif

#if RAVEZAVOD_IPSEC_MB
// IPsec-MB's direct GCM API. The expanded key and GHASH powers are made once;
// each call keeps its running state in a context on its own stack.
struct IpsecMbGcm {
    alignas(64) gcm_key_data key;

    static bool available() noexcept { return ipsec_mb::manager() != nullptr; }

    void prepare(const std::uint8_t* raw) noexcept { IMB_AES256_GCM_PRE(ipsec_mb::manager(), raw, &key); }

    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              std::uint8_t* out_tag) const noexcept {
        gcm_context_data ctx;
        IMB_AES256_GCM_ENC(ipsec_mb::manager(), &key, &ctx, data, data, n, nonce, non_null(aad), aad.size(), out_tag,
                           TAG_LEN);
        secure_wipe(&ctx, sizeof ctx);
    }

    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              const std::uint8_t* received_tag) const noexcept {
        gcm_context_data ctx;
        std::uint8_t computed[TAG_LEN];
        unwritten_tag_cannot_match(computed, received_tag, TAG_LEN);
        IMB_AES256_GCM_DEC(ipsec_mb::manager(), &key, &ctx, data, data, n, nonce, non_null(aad), aad.size(),
                           computed, TAG_LEN);
        const bool match = declassify(crypto_verify_16(computed, received_tag) == 0);
        secure_wipe(computed, sizeof computed);
        secure_wipe(&ctx, sizeof ctx);
        return match;
    }
};
#endif

#if RAVEZAVOD_ENGINE_AES_SODIUM
// libsodium's AES-256-GCM: AES-NI and PCLMULQDQ on x86-64, the ARMv8 crypto
// extensions on arm64 (libsodium 1.0.19 and later). Its ARMv8 opening leaves
// round keys and keystream on the dead stack (measured with 1.0.22), so every
// call is followed by scrub_stack, like BearSSL's.
struct SodiumGcm {
    crypto_aead_aes256gcm_state st;

    static bool available() noexcept {
        static const bool ok = [] {
            init_libsodium();
            return crypto_aead_aes256gcm_is_available() != 0;
        }();
        return ok;
    }

    void prepare(const std::uint8_t* raw) noexcept {
        crypto_aead_aes256gcm_beforenm(&st, raw);
        scrub_stack();
    }

    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              std::uint8_t* out_tag) const noexcept {
        crypto_aead_aes256gcm_encrypt_detached_afternm(data, out_tag, nullptr, data, n, aad.data(), aad.size(),
                                                       nullptr, nonce, &st);
        scrub_stack();
    }

    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t n,
              const std::uint8_t* received_tag) const noexcept {
        const bool match = declassify(crypto_aead_aes256gcm_decrypt_detached_afternm(
                                   data, nullptr, data, n, received_tag, aad.data(), aad.size(), nonce, &st) == 0);
        scrub_stack();
        return match;
    }
};
static_assert(crypto_aead_aes256gcm_KEYBYTES == aead::KEY_LEN);
static_assert(crypto_aead_aes256gcm_NPUBBYTES == NONCE_LEN);
static_assert(crypto_aead_aes256gcm_ABYTES == TAG_LEN);
#endif

}  // namespace

constexpr EngineOps kAesGcmBearCtOps = make_ops<BearCt>();
#if RAVEZAVOD_ENGINE_BEARSSL_X86NI
constexpr EngineOps kAesGcmBearX86niOps = make_ops<BearX86ni>();
#endif
#if RAVEZAVOD_IPSEC_MB
constexpr EngineOps kAesGcmIpsecMbOps = make_ops<IpsecMbGcm>();
#endif
#if RAVEZAVOD_ENGINE_AES_SODIUM
constexpr EngineOps kAesGcmSodiumOps = make_ops<SodiumGcm>();
#endif

}  // namespace tarnwell::detail
