// The token text, internal to the core: base64url(nonce) "." base64url(context)
// "." base64url(sealed), each segment padded, with no prefix, suffix or
// whitespace. Sealing lays a token out and writes it; opening splits one and
// decodes its segments.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/errors.hpp>
#include <ravezavod/memory.hpp>
#include "codec/base64url.hpp"
#include "codec/context.hpp"

namespace tarnwell {

// TokenLayout is the length of each segment of a token and of the whole
// text, worked out once from the lengths of the three parts.
struct TokenLayout {
    std::size_t nonce_chars;
    std::size_t context_chars;
    std::size_t sealed_chars;
    std::size_t total;  // the three segments and the two separators

    // of lays out a token of parts that fit a token (every part sealing
    // makes, or any part a token of MAX_TOKEN_LEN bytes decodes to): the
    // sealed part at most MAX_PLAINTEXT_LEN + TAG_LEN bytes in a minted
    // token, and no part long enough to overflow a size_t in any case.
    static constexpr TokenLayout of(std::size_t nonce_len, std::size_t context_len, std::size_t sealed_len) noexcept {
        const std::size_t n = base64url::encoded_len(nonce_len);
        const std::size_t c = base64url::encoded_len(context_len);
        const std::size_t s = base64url::encoded_len(sealed_len);
        return TokenLayout{n, c, s, n + c + s + 2};
    }
};

// write_token writes the token text of the three parts, laid out as |layout|
// (TokenLayout::of their lengths), into |out|, which holds exactly
// layout.total characters; every character written is ASCII. It has no
// failure.
void write_token(const TokenLayout& layout, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                 std::span<const std::uint8_t> sealed, std::span<char> out) noexcept;

// TokenSegments are the three segment texts of a token, as views into it.
struct TokenSegments {
    std::string_view nonce;
    std::string_view context;
    std::string_view sealed;
};

// split_token cuts |text| at its first two "." (the third segment keeps any
// further "."). Checks, in order:
//   InvalidToken   text longer than MAX_TOKEN_LEN bytes
//   InvalidToken   fewer than two "."
// Defined here, so that opening cuts a token without a call of its own.
[[nodiscard]] inline std::expected<TokenSegments, TarnwellError> split_token(std::string_view text) noexcept {
    if (const auto refusal = token_length_refusal(text.size())) return std::unexpected(*refusal);

    // The two separators, found with memchr on the bounds already known, and
    // the segments as views between them (an empty text, whose data may be
    // null, has none).
    if (text.empty()) return std::unexpected(TarnwellError::InvalidToken);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const auto* first = static_cast<const char*>(std::memchr(begin, '.', text.size()));
    if (first == nullptr) return std::unexpected(TarnwellError::InvalidToken);
    const auto* second = static_cast<const char*>(std::memchr(first + 1, '.', static_cast<std::size_t>(end - first - 1)));
    if (second == nullptr) return std::unexpected(TarnwellError::InvalidToken);
    return TokenSegments{std::string_view(begin, first), std::string_view(first + 1, second),
                         std::string_view(second + 1, end)};
}

// DecodedField is a decoded nonce or context. It is held inline when it fits
// (every nonce and every context that sealing writes does, so opening a
// genuine token allocates nothing for them), on the heap otherwise.
class DecodedField {
public:
    // INLINE_CAPACITY is what decoding the segment of the longest context
    // (or nonce) that sealing writes may need.
    static constexpr std::size_t INLINE_CAPACITY =
        base64url::max_decoded_len(base64url::encoded_len(std::max(aad::MAX_LEN, aead::MAX_NONCE_LEN)));

    std::span<const std::uint8_t> bytes() const noexcept {
        return heap_.empty() ? std::span<const std::uint8_t>(inline_.data(), len_) : std::span<const std::uint8_t>(heap_);
    }
    std::size_t size() const noexcept { return bytes().size(); }

    // decode strictly decodes |segment| into this field and returns true, or
    // returns false when it is not canonical padded base64url (the field's
    // contents are then meaningless). Defined here, so that opening decodes
    // the short segments of a genuine token without a call of its own.
    [[nodiscard]] bool decode(std::string_view segment) noexcept {
        if (base64url::max_decoded_len(segment.size()) > INLINE_CAPACITY) return decode_long(segment);
        heap_.clear();
        const auto n = base64url::decode(segment, inline_);
        len_ = n.value_or(0);
        return n.has_value();
    }

private:
    // decode_long is decode for a segment that does not fit inline.
    [[nodiscard]] bool decode_long(std::string_view segment) noexcept;

    std::array<std::uint8_t, INLINE_CAPACITY> inline_;
    std::size_t len_ = 0;
    Bytes heap_;  // used when the field is longer than INLINE_CAPACITY
};

}  // namespace tarnwell
