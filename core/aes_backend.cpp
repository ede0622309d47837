// AES-256-GCM with a 96-bit nonce and a 128-bit tag, in two engines with
// identical output.
//
// Engine::Sodium hands the work to libsodium's AES-NI/PCLMULQDQ code. That
// code writes unauthenticated plaintext into its output before it has checked
// the tag (it clears it again on a mismatch), so it only ever decrypts into
// the private copy that decrypt() makes, never into memory the caller sees.
//
// Engine::Software builds GCM from BearSSL's constant-time pieces: AES in
// counter mode (bitsliced, no table lookups) and the carry-less multiply
// GHASH. The tag is recomputed over the ciphertext and compared in constant
// time before a single byte is deciphered.
#include "aes_backend.hpp"

#include "aead.hpp"
#include "runtime.hpp"

#include <bearssl.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tarnwell::aes_backend {
namespace {

// BearSSL's 64-bit bitsliced AES (ct64) and GHASH (ctmul64) are the fastest
// constant-time choice where 64-bit registers exist; 32-bit builds use the
// 32-bit bitsliced AES (ct) and the strict 32-bit GHASH (ctmul32).
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8)
using CtrKeys = br_aes_ct64_ctr_keys;
constexpr auto ctr_init = br_aes_ct64_ctr_init;
constexpr auto ctr_run = br_aes_ct64_ctr_run;
constexpr auto ghash = br_ghash_ctmul64;
#else
using CtrKeys = br_aes_ct_ctr_keys;
constexpr auto ctr_init = br_aes_ct_ctr_init;
constexpr auto ctr_run = br_aes_ct_ctr_run;
constexpr auto ghash = br_ghash_ctmul32;
#endif

constexpr std::size_t BLOCK_LEN = 16;
constexpr std::size_t STATE_ALIGN = 16;

// The prepared state of Engine::Software: the AES-256 round keys and the GHASH
// subkey H = AES-256(K, 0^128), in one block.
struct SoftwareState {
    CtrKeys ctr;
    alignas(16) std::uint8_t h[BLOCK_LEN];
};

static_assert(sizeof(crypto_aead_aes256gcm_state) % STATE_ALIGN == 0);
static_assert(alignof(crypto_aead_aes256gcm_state) <= STATE_ALIGN);
static_assert(alignof(SoftwareState) <= STATE_ALIGN);
static_assert(crypto_aead_aes256gcm_KEYBYTES == KEY_LEN);
static_assert(crypto_aead_aes256gcm_NPUBBYTES == NONCE_LEN);
static_assert(crypto_aead_aes256gcm_ABYTES == TAG_LEN);
static_assert(aead::TAG_LEN == TAG_LEN);

constexpr std::size_t round_up(std::size_t n) {
    return (n + STATE_ALIGN - 1) / STATE_ALIGN * STATE_ALIGN;
}

constexpr std::size_t state_size(Engine engine) {
    return engine == Engine::Sodium ? round_up(sizeof(crypto_aead_aes256gcm_state))
                                    : round_up(sizeof(SoftwareState));
}

// allocate_state returns a 16-byte-aligned heap block of state_size(engine)
// bytes, or aborts through out_of_memory.
void* allocate_state(Engine engine) noexcept {
    const std::size_t size = state_size(engine);
    void* p = std::aligned_alloc(STATE_ALIGN, size);
    if (p == nullptr) out_of_memory(size);
    return p;
}

// The engine decision: sodium_init() first (it runs libsodium's cpuid probe),
// then libsodium's own availability answer. Function-local statics are
// initialised exactly once, thread-safely.
Engine decide_engine() noexcept {
    static const Engine engine = [] {
        init_libsodium();
        return crypto_aead_aes256gcm_is_available() != 0 ? Engine::Sodium : Engine::Software;
    }();
    return engine;
}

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

void make_head(const SoftwareState& st, const std::uint8_t* nonce, std::size_t n,
               Head& head) noexcept {
    std::memset(&head, 0, sizeof head);
    ctr_run(&st.ctr, nonce, J0_COUNTER, &head, BLOCK_LEN + head_len(n));
}

// xor_message applies the keystream to |data| (n bytes) in place: the head
// covers the first HEAD_LEN bytes, AFTER_HEAD_COUNTER onwards the rest.
void xor_message(const SoftwareState& st, const std::uint8_t* nonce, const Head& head,
                 std::uint8_t* data, std::size_t n) noexcept {
    const std::size_t k = head_len(n);
    for (std::size_t i = 0; i < k; ++i) data[i] ^= head.keystream[i];
    if (n > k) ctr_run(&st.ctr, nonce, AFTER_HEAD_COUNTER, data + k, n - k);
}

void store_be64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// software_tag computes the GCM tag of |ct| under |aad|:
// GHASH_H(aad || pad, ct || pad, [len(aad)]64 || [len(ct)]64) xor AES(K, J0).
void software_tag(const SoftwareState& st, const Head& head, std::span<const std::uint8_t> aad,
                  const std::uint8_t* ct, std::size_t ct_len,
                  std::uint8_t out[BLOCK_LEN]) noexcept {
    std::uint8_t y[BLOCK_LEN] = {};
    ghash(y, st.h, aad.data(), aad.size());
    ghash(y, st.h, ct, ct_len);
    std::uint8_t lengths[BLOCK_LEN];
    store_be64(lengths, static_cast<std::uint64_t>(aad.size()) * 8U);
    store_be64(lengths + 8, static_cast<std::uint64_t>(ct_len) * 8U);
    ghash(y, st.h, lengths, sizeof lengths);
    for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
        out[i] = static_cast<std::uint8_t>(y[i] ^ head.mask[i]);
    }
    // Y alone, next to a known ciphertext, gives away H.
    secure_wipe(y, sizeof y);
}

}  // namespace

bool engine_available(Engine engine) noexcept {
    if (engine == Engine::Software) return true;
    return decide_engine() == Engine::Sodium;
}

Engine preferred_engine() noexcept { return decide_engine(); }

Key Key::create(std::span<const std::uint8_t, KEY_LEN> key) noexcept {
    return create_with(preferred_engine(), key);
}

Key Key::create_with(Engine engine, std::span<const std::uint8_t, KEY_LEN> key) noexcept {
    if (!engine_available(engine)) {
        // Running libsodium's AES-NI code here would die with SIGILL; say why.
        std::fputs("tarnwell: the AES-NI engine is not available on this CPU\n", stderr);
        std::abort();
    }
    void* block = allocate_state(engine);
    if (engine == Engine::Sodium) {
        auto* st = ::new (block) crypto_aead_aes256gcm_state;
        crypto_aead_aes256gcm_beforenm(st, key.data());
    } else {
        auto* st = ::new (block) SoftwareState;
        ctr_init(&st->ctr, key.data(), key.size());
        std::memset(st->h, 0, sizeof st->h);
        // H = AES(K, 0^128): counter block 0^96 || 0^32 over a zero block.
        const std::uint8_t zero_iv[NONCE_LEN] = {};
        ctr_run(&st->ctr, zero_iv, 0, st->h, sizeof st->h);
    }
    return Key(engine, block);
}

Key::Key(Key&& other) noexcept
    : engine_(other.engine_), state_(std::exchange(other.state_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        release();
        engine_ = other.engine_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Key::~Key() { release(); }

void Key::release() noexcept {
    if (state_ == nullptr) return;
    secure_wipe(state_, state_size(engine_));
    std::free(state_);
    state_ = nullptr;
}

void encrypt(const Key& key, std::span<const std::uint8_t, NONCE_LEN> nonce,
             std::span<const std::uint8_t> aad, Bytes& buffer) noexcept {
    const std::size_t n = buffer.size();
    buffer.resize(n + TAG_LEN);  // within the reserved capacity
    std::uint8_t* data = buffer.data();
    std::uint8_t* tag = data + n;

    if (key.engine() == Engine::Sodium) {
        const auto* st = static_cast<const crypto_aead_aes256gcm_state*>(key.state());
        crypto_aead_aes256gcm_encrypt_detached_afternm(
            data, tag, nullptr, data, static_cast<unsigned long long>(n), aad.data(),
            static_cast<unsigned long long>(aad.size()), nullptr, nonce.data(), st);
        return;
    }
    const auto* st = static_cast<const SoftwareState*>(key.state());
    Head head;
    make_head(*st, nonce.data(), n, head);
    xor_message(*st, nonce.data(), head, data, n);
    software_tag(*st, head, aad, data, n, tag);
    secure_wipe(&head, sizeof head);
}

std::expected<Bytes, TarnwellError> decrypt(const Key& key,
                                            std::span<const std::uint8_t, NONCE_LEN> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) noexcept {
    return aead::open_in_copy(sealed, [&](std::uint8_t* data, std::size_t ct_len, const std::uint8_t* received_tag) {
        if (key.engine() == Engine::Sodium) {
            // Deciphers while it authenticates; on a mismatch the caller
            // wipes what it wrote into the copy.
            const auto* st = static_cast<const crypto_aead_aes256gcm_state*>(key.state());
            return crypto_aead_aes256gcm_decrypt_detached_afternm(
                       data, nullptr, data, static_cast<unsigned long long>(ct_len), received_tag, aad.data(),
                       static_cast<unsigned long long>(aad.size()), nonce.data(), st) == 0;
        }
        const auto* st = static_cast<const SoftwareState*>(key.state());
        Head head;
        make_head(*st, nonce.data(), ct_len, head);
        std::uint8_t expected_tag[TAG_LEN];
        software_tag(*st, head, aad, data, ct_len, expected_tag);
        const bool match = crypto_verify_16(expected_tag, received_tag) == 0;
        secure_wipe(expected_tag, sizeof expected_tag);
        if (match) xor_message(*st, nonce.data(), head, data, ct_len);
        secure_wipe(&head, sizeof head);
        return match;
    });
}

}  // namespace tarnwell::aes_backend
