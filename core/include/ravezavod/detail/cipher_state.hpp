// CipherState: one key prepared for the engine that serves its backend, and
// the two operations sealing and opening need from it. Which engine that is,
// and the table of engines, is the aead layer's business.
// Implemented by the aead layer (core/aead/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/backend.hpp>

namespace tarnwell {

struct Engine;  // a row of the aead layer's engine table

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
    // available here (not a row of this build's table, or one this CPU
    // cannot run) aborts with a message: running it could die on an illegal
    // instruction.
    static CipherState create_with(const Engine& engine, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept;

    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    ~CipherState();

    // engine is the row of the engine table this state was prepared for.
    const Engine& engine() const noexcept { return *engine_; }
    Backend backend() const noexcept { return backend_; }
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
    CipherState(const Engine* engine, Backend backend, void* state) noexcept
        : engine_(engine), backend_(backend), state_(state) {}
    void release() noexcept;
    void check_held() const noexcept;

    const Engine* engine_;  // a row of the engine table
    Backend backend_;       // the row's, kept here for the hot paths
    void* state_;           // the engine's prepared key, owned
};

}  // namespace tarnwell
