// Sealing (seal.hpp): the checks of minting in their order, the context, a
// fresh nonce, the AEAD in a buffer on the stack, then the text straight into
// the caller's memory.
#include "token/seal.hpp"

#include <array>
#include <cstring>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/errors.hpp>
#include "codec/context.hpp"
#include "codec/token.hpp"
#include "platform/os_random.hpp"

namespace tarnwell {

std::expected<std::size_t, Refusal> seal(const CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                         std::optional<std::uint64_t> expires_at,
                                         std::optional<std::string_view> purpose, TextSink out) noexcept {
    if (plaintext.size() > MAX_PLAINTEXT_LEN) return std::unexpected(TarnwellError::PlaintextTooLong);
    if (expires_at && *expires_at == 0) return std::unexpected(TarnwellError::ZeroExpiry);
    const std::string_view label = purpose.value_or(DEFAULT_PURPOSE);
    if (label.empty()) return std::unexpected(TarnwellError::EmptyPurpose);
    if (label.size() > MAX_PURPOSE_LEN) return std::unexpected(TarnwellError::PurposeTooLong);

    std::array<std::uint8_t, aad::MAX_LEN> context_bytes;
    const std::span<const std::uint8_t> context(context_bytes.data(),
                                                aad::Context::write(label, expires_at, context_bytes));

    std::array<std::uint8_t, aead::MAX_NONCE_LEN> nonce_bytes;
    const std::span<std::uint8_t> nonce(nonce_bytes.data(), cipher.nonce_len());
    if (!os_random::fill(nonce)) return std::unexpected(TarnwellError::RandomnessUnavailable);

    // The plaintext is copied in and sealed in place: ciphertext, then tag.
    // Nothing secret stays behind in this buffer once the seal has run.
    std::array<std::uint8_t, MAX_PLAINTEXT_LEN + aead::TAG_LEN> sealed_bytes;
    const std::span<std::uint8_t> sealed(sealed_bytes.data(), plaintext.size() + aead::TAG_LEN);
    if (!plaintext.empty()) std::memcpy(sealed.data(), plaintext.data(), plaintext.size());
    cipher.seal(nonce, context, sealed);

    const TokenLayout layout = TokenLayout::of(nonce.size(), context.size(), sealed.size());
    const std::span<char> text = out.lend(layout.total);
    if (text.size() != layout.total) return std::unexpected(Refusal::sink_failed());
    write_token(layout, nonce, context, sealed, text);
    return layout.total;
}

}  // namespace tarnwell
