// The associated-data context (context.hpp): writing the purpose and expiry
// into their byte form, and reading them back.
#include "codec/context.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

#include <ravezavod/errors.hpp>
#include <ravezavod/fatal.hpp>
#include <ravezavod/utf8.hpp>

namespace tarnwell::aad {

std::size_t Context::write(std::string_view purpose, std::optional<std::uint64_t> expires_at,
                           std::span<std::uint8_t, MAX_LEN> out) noexcept {
    // Sealing refuses longer purposes before it gets here; a longer one would
    // not fit the length byte and must never be written truncated.
    if (purpose.size() > MAX_PURPOSE_LEN) fatal("purpose fits the context length byte");
    const std::uint64_t expiry = expires_at.value_or(0);
    out[0] = CONTEXT_VERSION;
    for (std::size_t k = 0; k < 8; ++k) out[1 + k] = static_cast<std::uint8_t>(expiry >> (56 - 8 * k));
    out[9] = static_cast<std::uint8_t>(purpose.size());
    for (std::size_t k = 0; k < purpose.size(); ++k) out[HEADER_LEN + k] = static_cast<std::uint8_t>(purpose[k]);
    return HEADER_LEN + purpose.size();
}

std::optional<Context> Context::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty() || bytes[0] != CONTEXT_VERSION) return std::nullopt;
    if (bytes.size() < HEADER_LEN) return std::nullopt;
    const std::size_t purpose_len = bytes[9];
    if (bytes.size() - HEADER_LEN < purpose_len) return std::nullopt;

    // The expiry is read as one word and put in the host's order.
    std::uint64_t expiry;
    std::memcpy(&expiry, bytes.data() + 1, sizeof expiry);
    if constexpr (std::endian::native == std::endian::little) expiry = std::byteswap(expiry);

    const auto purpose = bytes.subspan(HEADER_LEN, purpose_len);
    if (!utf8::is_valid(purpose)) return std::nullopt;
    if (bytes.size() != HEADER_LEN + purpose_len) return std::nullopt;  // trailing bytes

    return Context{std::string_view(reinterpret_cast<const char*>(purpose.data()), purpose.size()), expiry};
}

}  // namespace tarnwell::aad
