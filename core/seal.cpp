// Sealing (seal.hpp): plaintext, purpose and expiry to a token text.
#include "seal.hpp"

#include "context.hpp"
#include "aead.hpp"
#include "os_random.hpp"
#include "token.hpp"

namespace tarnwell {

void SealedToken::write_text(std::span<char> out) const noexcept {
    write_token(std::span<const std::uint8_t>(nonce_.data(), nonce_len_),
                std::span<const std::uint8_t>(context_.data(), context_len_), sealed_, out);
}

std::expected<SealedToken, TarnwellError> seal(const CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                               std::optional<std::uint64_t> expires_at,
                                               std::optional<std::string_view> purpose) noexcept {
    if (plaintext.size() > MAX_PLAINTEXT_LEN) return std::unexpected(TarnwellError::PlaintextTooLong);
    if (expires_at && *expires_at == 0) return std::unexpected(TarnwellError::ZeroExpiry);
    const std::string_view label = purpose.value_or(DEFAULT_PURPOSE);
    if (label.empty()) return std::unexpected(TarnwellError::EmptyPurpose);
    if (label.size() > MAX_PURPOSE_LEN) return std::unexpected(TarnwellError::PurposeTooLong);

    SealedToken token;
    token.context_len_ = aad::Context::write(label, expires_at, token.context_);
    const std::span<const std::uint8_t> context(token.context_.data(), token.context_len_);

    token.nonce_len_ = cipher.nonce_len();
    const std::span<std::uint8_t> nonce(token.nonce_.data(), token.nonce_len_);
    if (!os_random::fill(nonce)) return std::unexpected(TarnwellError::RandomnessUnavailable);

    Bytes& sealed = token.sealed_;
    sealed.reserve(plaintext.size() + aead::TAG_LEN);
    sealed.assign(plaintext.begin(), plaintext.end());

    sealed.resize(plaintext.size() + aead::TAG_LEN);  // room for the tag, within the reserve
    cipher.seal(nonce, context, sealed);
    token.text_len_ = token_len(token.nonce_len_, context.size(), sealed.size());
    return token;
}

std::expected<Text, TarnwellError> seal_token(const CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                              std::optional<std::uint64_t> expires_at,
                                              std::optional<std::string_view> purpose) noexcept {
    const auto sealed = seal(cipher, plaintext, expires_at, purpose);
    if (!sealed) return std::unexpected(sealed.error());
    Text text;
    text.resize_and_overwrite(sealed->text_len(), [&](char* buf, std::size_t) noexcept {
        sealed->write_text(std::span<char>(buf, sealed->text_len()));
        return sealed->text_len();
    });
    return text;
}

}  // namespace tarnwell
