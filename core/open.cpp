// Opening (open.hpp): token text to plaintext, the checks in their fixed
// order, and no plaintext kept from a token that fails one.
#include "open.hpp"

#include "context.hpp"
#include "aead.hpp"
#include "utf8.hpp"

namespace tarnwell {
namespace {

// open_checked runs the checks of open_into from decoding on; it leaves the
// wiping of |out| on failure to its caller.
[[nodiscard]] std::expected<std::size_t, TarnwellError> open_checked(const CipherState& cipher, const TokenSegments& segments,
                                                       std::string_view purpose, std::uint64_t now,
                                                       std::span<std::uint8_t> out) noexcept {
    const auto parts = decode_segments(segments, out);
    if (!parts) return std::unexpected(parts.error());
    if (parts->nonce.size() != cipher.nonce_len()) return std::unexpected(TarnwellError::InvalidToken);

    // Authenticate with the context bytes exactly as they stand in the token.
    // The sealed payload is deciphered where it was decoded and becomes the
    // plaintext; a refusal has wiped it.
    if (cipher.open(parts->nonce, parts->context, out.first(parts->sealed_len)) == Opening::Refused) {
        return std::unexpected(TarnwellError::Tampered);
    }
    // Accepted payloads are at least a tag long.
    const std::span<const std::uint8_t> plaintext = out.first(parts->sealed_len - aead::TAG_LEN);

    const std::optional<aad::Context> context = aad::Context::from_bytes(parts->context);
    if (!context) return std::unexpected(TarnwellError::InvalidToken);

    // Purpose and expiry travel in clear and are already authenticated, so a
    // plain comparison is fine here.
    if (std::string_view(context->purpose) != purpose) return std::unexpected(TarnwellError::WrongPurpose);
    // Valid while expires_at - 1 (wrapping, so 0 = never) is at least now.
    if (context->expires_at - 1u < now) return std::unexpected(TarnwellError::Expired);
    if (!utf8::is_valid(plaintext)) return std::unexpected(TarnwellError::InvalidUtf8);
    return plaintext.size();
}

}  // namespace

std::expected<std::size_t, TarnwellError> open_into(const CipherState& cipher, const TokenSegments& segments,
                                                    std::string_view purpose, std::uint64_t now,
                                                    std::span<std::uint8_t> out) noexcept {
    auto opened = open_checked(cipher, segments, purpose, now, out);
    // A refused token leaves nothing behind: neither an authentic plaintext
    // nor the decoded payload.
    if (!opened) secure_wipe(out.data(), out.size());
    return opened;
}

std::expected<Bytes, TarnwellError> open_token(const CipherState& cipher, std::string_view token,
                                               std::string_view purpose, std::uint64_t now) noexcept {
    const auto segments = split_token(token);
    if (!segments) return std::unexpected(segments.error());
    Bytes buffer(sealed_capacity(*segments));
    const auto n = open_into(cipher, *segments, purpose, now, buffer);
    if (!n) return std::unexpected(n.error());  // |buffer| is wiped already
    buffer.resize(*n);
    return buffer;
}

}  // namespace tarnwell
