// Token text: base64url(nonce) "." base64url(context) "." base64url(sealed),
// each segment padded, with no prefix, suffix or whitespace.
//
// Both directions can work in memory the caller owns, so that a caller which
// keeps results in objects of its own (the Python module's str and bytes)
// gets them without an intermediate buffer and a copy:
//  - writing: token_len gives the exact size, write_token fills it;
//  - reading: split_token finds the segments, sealed_capacity gives the size
//    of the buffer that receives the sealed payload, decode_segments fills it.
// encode_token and decode_token do the same with buffers of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "context.hpp"
#include "aead.hpp"
#include "base64url.hpp"
#include "errors.hpp"
#include "memory.hpp"

namespace tarnwell {

struct TokenParts {
    Bytes nonce;
    Bytes context;
    Bytes sealed;
};

// token_len is the exact length of the token that encode_token writes.
std::size_t token_len(std::size_t nonce_len, std::size_t context_len, std::size_t sealed_len) noexcept;

// write_token writes the token text of the three parts to |out|, which must
// hold exactly token_len(nonce.size(), context.size(), sealed.size())
// characters; every character written is ASCII. It has no failure; a wrong
// size or a broken internal invariant aborts.
void write_token(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                 std::span<const std::uint8_t> sealed, std::span<char> out) noexcept;

// encode_token is write_token into one allocation of the final size.
Text encode_token(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                  std::span<const std::uint8_t> sealed) noexcept;

// TokenSegments are the three segment texts of a token, as views into it.
struct TokenSegments {
    std::string_view nonce;
    std::string_view context;
    std::string_view sealed;
};

// split_token cuts |text| at its first two ".". Checks, in order:
//   InvalidToken   text longer than MAX_TOKEN_LEN bytes
//   InvalidToken   fewer than two "." (the third segment keeps any further ".")
[[nodiscard]] std::expected<TokenSegments, TarnwellError> split_token(std::string_view text) noexcept;

// sealed_capacity is the size of the buffer that decode_segments needs for
// the sealed payload of |segments|: at least its decoded length, at most two
// bytes more (the padding is only looked at while decoding).
std::size_t sealed_capacity(const TokenSegments& segments) noexcept;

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
    operator std::span<const std::uint8_t>() const noexcept { return bytes(); }
    std::size_t size() const noexcept { return bytes().size(); }

    // decode strictly decodes |segment| into this field and returns true, or
    // returns false when it is not canonical padded base64url (the field's
    // contents are then meaningless).
    [[nodiscard]] bool decode(std::string_view segment) noexcept;

private:
    std::array<std::uint8_t, INLINE_CAPACITY> inline_;
    std::size_t len_ = 0;
    Bytes heap_;  // used when the field is longer than INLINE_CAPACITY
};

// DecodedSegments are the decoded nonce and context, and the length of the
// sealed payload that decode_segments wrote into the caller's buffer.
struct DecodedSegments {
    DecodedField nonce;
    DecodedField context;
    std::size_t sealed_len = 0;
};

// decode_segments decodes the nonce and the context into buffers of their
// own, and the sealed payload into the first bytes of |sealed_out|, which
// must hold at least sealed_capacity(segments) bytes. Checks, in order:
//   InvalidBase64  a segment that is not strict padded base64url, tried in
//                  order nonce, context, sealed
// The nonce length is not checked here. After a failure |sealed_out| holds
// unspecified bytes.
[[nodiscard]] std::expected<DecodedSegments, TarnwellError> decode_segments(const TokenSegments& segments,
                                                                           std::span<std::uint8_t> sealed_out) noexcept;

// decode_token is split_token, then decode_segments into a buffer of its own,
// with the checks of both in that order.
[[nodiscard]] std::expected<TokenParts, TarnwellError> decode_token(std::string_view text) noexcept;

}  // namespace tarnwell
