// Test helper: a token sealed from any context and plaintext bytes with a
// Tarnwell's own key material, as another minter holding the same key could
// write it, through the core's own sealing seam and token writer. Tokens the
// library never mints (a context it would not write, a plaintext that is not
// UTF-8) are made this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/memory.hpp>
#include <ravezavod/tarnwell.hpp>
#include "token_parts.hpp"

namespace tarnwell::test_support {

inline std::string forged_token(const Tarnwell& t, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> context, std::string_view plaintext) {
    Bytes sealed(plaintext.begin(), plaintext.end());
    sealed.resize(sealed.size() + aead::TAG_LEN);
    t.cipher().seal(nonce, context, sealed);
    return encode_token(nonce, context, sealed);
}

}  // namespace tarnwell::test_support
