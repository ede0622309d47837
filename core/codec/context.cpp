// The associated-data context (context.hpp): writing the purpose and expiry
// into their byte form, and reading them back.
#include "codec/context.hpp"

#include <cstddef>

#include <ravezavod/errors.hpp>
#include <ravezavod/detail/fatal.hpp>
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

}  // namespace tarnwell::aad
