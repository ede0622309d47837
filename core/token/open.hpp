// Opening, internal to the core: a token text back to its plaintext, written
// through the caller's sink, authenticity first. Tarnwell::decrypt_for_at is
// its public face.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <ravezavod/detail/cipher_state.hpp>
#include <ravezavod/sink.hpp>

namespace tarnwell {

// open reads |token| with |cipher| for |purpose| at time |now|. Once the
// nonce and the context have decoded, |out| is asked once, for the sealed
// payload's capacity (its decoded length, or up to two bytes more); the
// payload is decoded into that memory and deciphered there. The result is
// the plaintext length n: the first n bytes of the lent memory. On every
// refusal after lending, all of the lent memory has been wiped before the
// call returns. Checks and their order: Tarnwell::decrypt_for_at.
[[nodiscard]] std::expected<std::size_t, Refusal> open(const CipherState& cipher, std::string_view token,
                                                       std::string_view purpose, std::uint64_t now,
                                                       ByteSink out) noexcept;

}  // namespace tarnwell
