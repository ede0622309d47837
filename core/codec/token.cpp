// The token text (token.hpp): writing the three segments into memory of the
// laid-out size, and cutting a text back into segments.
#include "codec/token.hpp"

#include <cstdint>

#include <ravezavod/detail/fatal.hpp>
#include <ravezavod/utf8.hpp>

namespace tarnwell {
namespace {

constexpr char kSeparator = '.';

}  // namespace

void write_token(const TokenLayout& layout, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                 std::span<const std::uint8_t> sealed, std::span<char> out) noexcept {
    // The writer has no failure for any input: a buffer of another size is a
    // caller's bug, caught here before anything is written.
    if (out.size() != layout.total) fatal("token buffer has the token's length");
    char* p = out.data();
    base64url::encode(nonce, std::span<char>(p, layout.nonce_chars));
    p += layout.nonce_chars;
    *p++ = kSeparator;
    base64url::encode(context, std::span<char>(p, layout.context_chars));
    p += layout.context_chars;
    *p++ = kSeparator;
    base64url::encode(sealed, std::span<char>(p, layout.sealed_chars));
#ifndef NDEBUG
    if (!utf8::is_ascii(std::string_view(out.data(), out.size()))) fatal("base64url and separators are ASCII");
#endif
}

bool DecodedField::decode_long(std::string_view segment) noexcept {
    heap_.resize(base64url::max_decoded_len(segment.size()));
    const auto n = base64url::decode(segment, heap_);
    heap_.resize(n.value_or(0));
    len_ = 0;
    return n.has_value();
}

}  // namespace tarnwell
