// Test helper: a token's text from its three parts and back, with the very
// pieces sealing and opening use (TokenLayout and write_token; split_token,
// DecodedField and the base64url decoder), for tests, the vector writer and
// the fuzzers that build or take apart tokens by hand.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ravezavod/errors.hpp>
#include "codec/base64url.hpp"
#include "codec/token.hpp"

namespace tarnwell::test_support {

// TokenParts are the three decoded segments of a token text.
struct TokenParts {
    std::vector<std::uint8_t> nonce, context, sealed;
};

// encode_token lays out and writes the token text of the three parts, as
// sealing does.
inline std::string encode_token(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t> sealed) {
    const TokenLayout layout = TokenLayout::of(nonce.size(), context.size(), sealed.size());
    std::string text(layout.total, '\0');
    write_token(layout, nonce, context, sealed, text);
    return text;
}

inline std::string encode_token(const TokenParts& parts) {
    return encode_token(parts.nonce, parts.context, parts.sealed);
}

// decode_token splits |text| and decodes its segments as opening does,
// giving the first refusal opening gives before the AEAD.
inline std::expected<TokenParts, TarnwellError> decode_token(std::string_view text) {
    const auto segments = split_token(text);
    if (!segments) return std::unexpected(segments.error());
    DecodedField nonce, context;
    if (!nonce.decode(segments->nonce) || !context.decode(segments->context)) {
        return std::unexpected(TarnwellError::InvalidBase64);
    }
    std::vector<std::uint8_t> sealed(base64url::max_decoded_len(segments->sealed.size()));
    const auto n = base64url::decode(segments->sealed, sealed);
    if (!n) return std::unexpected(TarnwellError::InvalidBase64);
    sealed.resize(*n);
    return TokenParts{{nonce.bytes().begin(), nonce.bytes().end()},
                      {context.bytes().begin(), context.bytes().end()},
                      sealed};
}

}  // namespace tarnwell::test_support
