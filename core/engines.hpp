// The AEAD engines and the one place that decides which of them serves each
// backend in this process.
//
// A backend names the construction (AES-256-GCM or XChaCha20-Poly1305); an
// engine is one implementation of it. The engines of a backend produce
// byte-identical output and differ only in speed and in the CPUs they run
// on. In order of preference:
//
//   AES-256-GCM
//     aes256gcm-ipsec-mb        Intel IPsec-MB (x86-64 with AES-NI and PCLMULQDQ)
//     aes256gcm-bearssl-x86ni   BearSSL's AES-NI counter mode and PCLMULQDQ GHASH
//                               (x86 with both instructions, where IPsec-MB is not
//                               built: 32-bit x86, or RAVEZAVOD_IPSEC_MB=OFF)
//     aes256gcm-sodium          libsodium (CPUs other than x86 where libsodium
//                               offers AES-256-GCM)
//     aes256gcm-bearssl-ct      BearSSL's constant-time software AES and GHASH
//                               (every CPU)
//   XChaCha20-Poly1305
//     xchacha20poly1305-ipsec-mb  libsodium's HChaCha20, then IPsec-MB's
//                                 ChaCha20-Poly1305 (x86-64 with AES-NI and
//                                 PCLMULQDQ: IPsec-MB runs on no other CPU)
//     xchacha20poly1305-sodium    libsodium (every CPU)
//
// Each backend gets the first engine of its list that this build carries and
// this CPU can run, decided once per process. Sealing and opening go through
// a CipherState and never name an engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "aead.hpp"
#include "backend.hpp"

namespace tarnwell {

// The numbers order each backend's engines by preference.
enum class Engine : std::uint8_t {
    AesGcmIpsecMb = 0,
    AesGcmBearX86ni = 1,
    AesGcmSodium = 2,
    AesGcmBearCt = 3,
    XChaChaIpsecMb = 4,
    XChaChaSodium = 5,
};

namespace detail {
struct EngineOps;
}

namespace engines {

// built lists the engines this build carries, in preference order (AES-256-GCM
// first); whether each can run here is available's answer.
std::span<const Engine> built() noexcept;

// available reports whether |engine| is built and can run on this CPU. The
// answer is worked out once per engine and process.
bool available(Engine engine) noexcept;

// chosen returns the engine that serves |backend| in this process.
Engine chosen(Backend backend) noexcept;

// backend_of returns the backend |engine| implements.
Backend backend_of(Engine engine) noexcept;

// name returns the engine's name as listed above, e.g. "aes256gcm-bearssl-ct".
std::string_view name(Engine engine) noexcept;

}  // namespace engines

// Opening's verdict on a sealed payload.
enum class Opening : std::uint8_t {
    Accepted,
    Refused,       // the tag does not verify, or the payload is shorter than the tag
    ForeignNonce,  // the nonce is not this backend's length: another backend's token
};

// CipherState is one backend's key prepared for one engine: a heap block,
// 64-byte aligned where the engine asks for it, written once at creation and
// only read afterwards, so one state serves any number of threads at once.
// Move-only; a moved-from state holds no key. The destructor wipes the block.
class CipherState {
public:
    // create prepares |key| for the engine chosen for |backend|.
    static CipherState create(Backend backend, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept;
    // create_with prepares |key| for |engine|. An engine that is not
    // available here aborts with a message: running it could die on an
    // illegal instruction.
    static CipherState create_with(Engine engine, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept;

    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    ~CipherState();

    Engine engine() const noexcept;
    Backend backend() const noexcept;
    std::size_t nonce_len() const noexcept { return aead::nonce_len(backend()); }
    // holds_key is false once the state has been moved from.
    bool holds_key() const noexcept { return state_ != nullptr; }

    // seal encrypts in place: |buffer| holds the plaintext followed by
    // TAG_LEN spare bytes, and on return the ciphertext followed by the tag.
    // It has no failure. A nonce of another length than nonce_len() or a
    // buffer shorter than the tag is a broken invariant of the caller (the
    // sealer makes its nonce nonce_len() long) and aborts.
    void seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> buffer) const noexcept;

    // open authenticates and deciphers in place: |buffer| holds the
    // ciphertext followed by the tag. Accepted: the first buffer.size() -
    // TAG_LEN bytes are the plaintext. ForeignNonce: |nonce| is not this
    // backend's length, and nothing was done. Refused: the tag does not
    // verify (or the buffer is shorter than the tag), and |buffer| holds
    // unspecified bytes, deciphered ones among them: the caller wipes it
    // before it lets go. The caller owns the buffer; it must be memory nobody
    // else reads while this runs.
    [[nodiscard]] Opening open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                               std::span<std::uint8_t> buffer) const noexcept;

private:
    CipherState(const detail::EngineOps* ops, void* state) noexcept : ops_(ops), state_(state) {}
    void release() noexcept;
    void check_held() const noexcept;

    const detail::EngineOps* ops_;
    void* state_;  // the engine's prepared key, owned
};

}  // namespace tarnwell
