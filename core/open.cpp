#include "open.hpp"

#include "aad.hpp"
#include "token.hpp"
#include "utf8.hpp"

namespace tarnwell {
namespace {

// Authenticates and deciphers with the backend of |cipher|. The nonce length
// has already been checked against that backend.
std::expected<Bytes, TarnwellError> open_sealed(const CipherState& cipher, const TokenParts& parts) noexcept {
    if (const auto* key = std::get_if<aes_backend::Key>(&cipher)) {
        return aes_backend::decrypt(*key, std::span<const std::uint8_t, aes_backend::NONCE_LEN>(parts.nonce),
                                    parts.sealed, parts.context);
    }
    return xchacha_backend::decrypt(std::get<xchacha_backend::Key>(cipher),
                                    std::span<const std::uint8_t, xchacha_backend::NONCE_LEN>(parts.nonce),
                                    parts.sealed, parts.context);
}


// Refuses an authentic plaintext: it is wiped before its buffer goes.
std::unexpected<TarnwellError> refuse(Bytes& plaintext, TarnwellError kind) noexcept {
    discard(plaintext);
    return std::unexpected(kind);
}

}  // namespace

std::expected<Bytes, TarnwellError> open_token(const CipherState& cipher, std::string_view token,
                                               std::string_view purpose, std::uint64_t now) noexcept {
    std::expected<TokenParts, TarnwellError> parts = decode_token(token);
    if (!parts) return std::unexpected(parts.error());
    if (parts->nonce.size() != nonce_len(cipher)) return std::unexpected(TarnwellError::InvalidToken);

    // Authenticate with the context bytes exactly as they stand in the token.
    std::expected<Bytes, TarnwellError> plaintext = open_sealed(cipher, *parts);
    if (!plaintext) return std::unexpected(plaintext.error());

    const std::optional<aad::Context> context = aad::Context::from_bytes(parts->context);
    if (!context) return refuse(*plaintext, TarnwellError::InvalidToken);

    // Purpose and expiry travel in clear and are already authenticated, so a
    // plain comparison is fine here.
    if (std::string_view(context->purpose) != purpose) return refuse(*plaintext, TarnwellError::WrongPurpose);
    // Valid while expires_at - 1 (wrapping, so 0 = never) is at least now.
    if (context->expires_at - 1u < now) return refuse(*plaintext, TarnwellError::Expired);
    if (!utf8::is_valid(std::span<const std::uint8_t>(*plaintext))) return refuse(*plaintext, TarnwellError::InvalidUtf8);
    return plaintext;
}

}  // namespace tarnwell

