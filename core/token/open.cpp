// Opening (open.hpp): the checks in their fixed order, and no plaintext kept
// from a token that fails one.
#include "token/open.hpp"

#include <cstring>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/memory.hpp>
#include <ravezavod/utf8.hpp>
#include "codec/base64url.hpp"
#include "codec/context.hpp"
#include "codec/token.hpp"

namespace tarnwell {
namespace {

// ends_equal compares n bytes of a and b, for a word size no larger than n
// and at least half of it, as their first and last Word, which overlap.
template <class Word>
[[nodiscard]] bool ends_equal(const char* a, const char* b, std::size_t n) noexcept {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// same_purpose compares two purposes byte for byte. Purposes are short (the
// default one has seven bytes), so from 4 to 16 bytes it compares the first
// and the last word of each, with no call to memcmp. Purposes are no secret:
// the comparison may stop early.
[[nodiscard]] bool same_purpose(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) return ends_equal<std::uint64_t>(a.data(), b.data(), n);
    if (n >= 4 && n < 8) return ends_equal<std::uint32_t>(a.data(), b.data(), n);
    return a == b;
}

// open_payload runs the checks from the AEAD on, over the sealed payload in
// |payload|; it leaves the wiping of that memory on refusal to its caller.
[[nodiscard]] std::expected<std::size_t, TarnwellError> open_payload(const CipherState& cipher,
                                                                     std::span<const std::uint8_t> nonce,
                                                                     std::span<const std::uint8_t> context_bytes,
                                                                     std::string_view purpose, std::uint64_t now,
                                                                     std::span<std::uint8_t> payload) noexcept {
    // Authenticate with the context bytes exactly as they stand in the token.
    switch (cipher.open(nonce, context_bytes, payload)) {
        case Opening::Accepted: break;
        case Opening::ForeignNonce: return std::unexpected(TarnwellError::InvalidToken);
        case Opening::Refused: return std::unexpected(TarnwellError::Tampered);
    }
    // Accepted payloads are at least a tag long.
    const std::span<const std::uint8_t> plaintext = payload.first(payload.size() - aead::TAG_LEN);

    const std::optional<aad::Context> context = aad::Context::from_bytes(context_bytes);
    if (!context) return std::unexpected(TarnwellError::InvalidToken);
    // Purpose and expiry travel in clear and are already authenticated, so a
    // plain comparison is fine here.
    if (!same_purpose(context->purpose, purpose)) return std::unexpected(TarnwellError::WrongPurpose);
    // Valid while expires_at - 1 (wrapping, so 0 = never) is at least now.
    if (context->expires_at - 1u < now) return std::unexpected(TarnwellError::Expired);
    if (!utf8::is_valid(plaintext)) return std::unexpected(TarnwellError::InvalidUtf8);
    return plaintext.size();
}

}  // namespace

std::expected<std::size_t, Refusal> open(const CipherState& cipher, std::string_view token, std::string_view purpose,
                                         std::uint64_t now, ByteSink out) noexcept {
    const auto segments = split_token(token);
    if (!segments) return std::unexpected(segments.error());
    DecodedField nonce;
    DecodedField context;
    if (!nonce.decode(segments->nonce) || !context.decode(segments->context)) {
        return std::unexpected(TarnwellError::InvalidBase64);
    }

    const std::size_t capacity = base64url::max_decoded_len(segments->sealed.size());
    const std::span<std::uint8_t> lent = out.lend(capacity);
    if (lent.size() != capacity) return std::unexpected(Refusal::sink_failed());

    std::expected<std::size_t, TarnwellError> opened = std::unexpected(TarnwellError::InvalidBase64);
    if (const auto sealed_len = base64url::decode(segments->sealed, lent)) {
        opened = open_payload(cipher, nonce.bytes(), context.bytes(), purpose, now, lent.first(*sealed_len));
    }
    if (opened) return *opened;
    // A refused token leaves nothing behind: neither an authentic plaintext
    // nor the decoded payload.
    secure_wipe(lent.data(), lent.size());
    return std::unexpected(opened.error());
}

}  // namespace tarnwell
