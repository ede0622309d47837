// Sealing, internal to the core: plaintext, purpose and expiry to a token
// text, written through the caller's sink. Tarnwell::encrypt is its public
// face.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <ravezavod/detail/cipher_state.hpp>
#include <ravezavod/sink.hpp>

namespace tarnwell {

// seal mints a token with |cipher| and writes its text through |out|, which
// is asked once, for the exact length; the result is that length. Checks and
// the meaning of each argument: Tarnwell::encrypt.
[[nodiscard]] std::expected<std::size_t, Refusal> seal(const CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                                       std::optional<std::uint64_t> expires_at,
                                                       std::optional<std::string_view> purpose, TextSink out) noexcept;

}  // namespace tarnwell
