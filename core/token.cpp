// The token text codec (token.hpp): three padded base64url segments joined
// by dots, written into a buffer of known size and split back.
#include "token.hpp"

#include <cstdint>

#include "base64url.hpp"
#include "utf8.hpp"

namespace tarnwell {
namespace {

constexpr char kSeparator = '.';

// invariant aborts with |what| when |holds| is false. The token writer has no
// failure for any input, so a false invariant is a bug: in this file, or in a
// caller that hands over a buffer of the wrong size.
void invariant(bool holds, const char* what) noexcept {
    if (!holds) fatal(what);
}

// add_len adds sizes, treating a sum past SIZE_MAX like a failed allocation
// (no such token could ever be held in memory).
std::size_t add_len(std::size_t a, std::size_t b) noexcept {
    if (b > SIZE_MAX - a) out_of_memory(SIZE_MAX);
    return a + b;
}

// segment_len is base64url::encoded_len, aborting like a failed allocation
// when the encoding of |n| bytes would not fit a size_t.
std::size_t segment_len(std::size_t n) noexcept {
    if (n / 3 >= SIZE_MAX / 4) out_of_memory(SIZE_MAX);
    return base64url::encoded_len(n);
}

}  // namespace

std::size_t token_len(std::size_t nonce_len, std::size_t context_len, std::size_t sealed_len) noexcept {
    return add_len(add_len(add_len(segment_len(nonce_len), segment_len(context_len)), segment_len(sealed_len)), 2);
}

void write_token(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                 std::span<const std::uint8_t> sealed, std::span<char> out) noexcept {
    const std::size_t nonce_chars = segment_len(nonce.size());
    const std::size_t context_chars = segment_len(context.size());
    const std::size_t sealed_chars = segment_len(sealed.size());
    invariant(out.size() == token_len(nonce.size(), context.size(), sealed.size()),
              "token buffer has the token's length");

    std::span<char> rest = out;
    invariant(base64url::encode(nonce, rest) == nonce_chars, "nonce buffer has the encoded length");
    rest[nonce_chars] = kSeparator;
    rest = rest.subspan(nonce_chars + 1);
    invariant(base64url::encode(context, rest) == context_chars, "context buffer has the encoded length");
    rest[context_chars] = kSeparator;
    rest = rest.subspan(context_chars + 1);
    invariant(rest.size() == sealed_chars && base64url::encode(sealed, rest) == sealed_chars,
              "ciphertext buffer has the encoded length");
    invariant(utf8::is_ascii(std::string_view(out.data(), out.size())), "base64url and separators are ASCII");
}

Text encode_token(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> context,
                  std::span<const std::uint8_t> sealed) noexcept {
    const std::size_t total = token_len(nonce.size(), context.size(), sealed.size());
    Text token;
    // The callback works on |total| rather than the size it is handed: the
    // libstdc++ of GCC 12.2 passes the grown capacity instead when a short
    // string leaves its inline buffer (a 15-byte nonce alone gets 30, not 22).
    token.resize_and_overwrite(total, [&](char* buf, std::size_t) noexcept {
        write_token(nonce, context, sealed, std::span<char>(buf, total));
        return total;
    });
    return token;
}

bool DecodedField::decode(std::string_view segment) noexcept {
    const std::size_t capacity = base64url::max_decoded_len(segment.size());
    if (capacity <= INLINE_CAPACITY) {
        heap_.clear();
        const auto n = base64url::decode(segment, inline_);
        len_ = n.value_or(0);
        return n.has_value();
    }
    heap_.resize(capacity);
    const auto n = base64url::decode(segment, heap_);
    heap_.resize(n.value_or(0));
    len_ = 0;
    return n.has_value();
}

std::expected<TokenSegments, TarnwellError> split_token(std::string_view text) noexcept {
    if (text.size() > MAX_TOKEN_LEN) return std::unexpected(TarnwellError::InvalidToken);

    const std::size_t first = text.find(kSeparator);
    if (first == std::string_view::npos) return std::unexpected(TarnwellError::InvalidToken);
    const std::size_t second = text.find(kSeparator, first + 1);
    if (second == std::string_view::npos) return std::unexpected(TarnwellError::InvalidToken);
    return TokenSegments{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

std::size_t sealed_capacity(const TokenSegments& segments) noexcept {
    return base64url::max_decoded_len(segments.sealed.size());
}

std::expected<DecodedSegments, TarnwellError> decode_segments(const TokenSegments& segments,
                                                              std::span<std::uint8_t> sealed_out) noexcept {
    invariant(sealed_out.size() >= sealed_capacity(segments), "sealed buffer has the sealed capacity");
    // Built in place in the result: the inline fields are not copied.
    std::expected<DecodedSegments, TarnwellError> decoded(std::in_place);
    if (!decoded->nonce.decode(segments.nonce) || !decoded->context.decode(segments.context)) {
        decoded = std::unexpected(TarnwellError::InvalidBase64);
        return decoded;
    }
    const auto sealed_len = base64url::decode(segments.sealed, sealed_out);
    if (!sealed_len) {
        decoded = std::unexpected(TarnwellError::InvalidBase64);
        return decoded;
    }
    decoded->sealed_len = *sealed_len;
    return decoded;
}

std::expected<TokenParts, TarnwellError> decode_token(std::string_view text) noexcept {
    const auto segments = split_token(text);
    if (!segments) return std::unexpected(segments.error());
    Bytes sealed(sealed_capacity(*segments));
    auto decoded = decode_segments(*segments, sealed);
    if (!decoded) return std::unexpected(decoded.error());
    sealed.resize(decoded->sealed_len);
    const auto nonce = decoded->nonce.bytes();
    const auto context = decoded->context.bytes();
    return TokenParts{Bytes(nonce.begin(), nonce.end()), Bytes(context.begin(), context.end()), std::move(sealed)};
}

}  // namespace tarnwell
