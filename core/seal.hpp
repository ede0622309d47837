// Sealing: plaintext, expiry and purpose to a token text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "context.hpp"
#include "engines.hpp"
#include "errors.hpp"
#include "memory.hpp"

namespace tarnwell {

// SealedToken is a minted token whose text has not been written yet: the
// nonce, the context and the sealed payload, none of them secret. Its text
// has exactly text_len() ASCII characters; write_text puts them into memory
// the caller provides, so that the text can land straight in the caller's
// own string object.
class SealedToken {
public:
    // text_len is the length of the token text, in characters (= bytes).
    std::size_t text_len() const noexcept { return text_len_; }

    // write_text writes the token text to |out|, which must hold exactly
    // text_len() characters (another size aborts). It has no failure.
    void write_text(std::span<char> out) const noexcept;

private:
    friend std::expected<SealedToken, TarnwellError> seal(const CipherState&, std::span<const std::uint8_t>,
                                                          std::optional<std::uint64_t>,
                                                          std::optional<std::string_view>) noexcept;

    SealedToken() noexcept = default;

    std::array<std::uint8_t, aead::MAX_NONCE_LEN> nonce_{};
    std::size_t nonce_len_ = 0;
    std::array<std::uint8_t, aad::MAX_LEN> context_;
    std::size_t context_len_ = 0;
    Bytes sealed_;
    std::size_t text_len_ = 0;
};

// seal mints a token with |cipher| up to its text, which the caller then
// writes with SealedToken::write_text. |plaintext| must already be valid
// UTF-8 (not checked again here). Checks, in order:
//   PlaintextTooLong       plaintext longer than MAX_PLAINTEXT_LEN bytes
//   ZeroExpiry             expires_at given as 0
//   EmptyPurpose           purpose given as ""
//   PurposeTooLong         purpose longer than MAX_PURPOSE_LEN bytes
//   RandomnessUnavailable  the kernel gave no nonce
// An absent purpose means DEFAULT_PURPOSE; an absent expiry means none.
[[nodiscard]] std::expected<SealedToken, TarnwellError> seal(const CipherState& cipher,
                                                             std::span<const std::uint8_t> plaintext,
                                                             std::optional<std::uint64_t> expires_at,
                                                             std::optional<std::string_view> purpose) noexcept;

// seal_token is seal with the text written into a buffer of its own; the
// same checks in the same order.
[[nodiscard]]
[[nodiscard]] std::expected<Text, TarnwellError> seal_token(const CipherState& cipher,
                                              std::span<const std::uint8_t> plaintext,
                                              std::optional<std::uint64_t> expires_at,
                                              std::optional<std::string_view> purpose) noexcept;

}  // namespace tarnwell
