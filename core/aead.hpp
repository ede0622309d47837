// What the two AEAD backends share: the tag length and the opening
// discipline around the sealed payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "errors.hpp"
#include "memory.hpp"

namespace tarnwell::aead {

inline constexpr std::size_t TAG_LEN = 16;

// open_in_copy opens |sealed| (ciphertext || tag) in a private copy: a payload
// shorter than the tag (the empty one included) is Tampered; otherwise the
// copy's ciphertext and tag go to |verify_then_decrypt(data, ct_len, tag)|,
// which must check the tag before it deciphers |data| in place and return
// whether the tag matched. On a mismatch the copy is wiped and released and
// the result is Tampered; on a match the copy, cut to the ciphertext length,
// is the plaintext. |sealed| itself is only read.
template <class VerifyThenDecrypt>
std::expected<Bytes, TarnwellError> open_in_copy(std::span<const std::uint8_t> sealed,
                                                 VerifyThenDecrypt&& verify_then_decrypt) noexcept {
    if (sealed.size() < TAG_LEN) return std::unexpected(TarnwellError::Tampered);
    Bytes copy(sealed.begin(), sealed.end());
    const std::size_t ct_len = copy.size() - TAG_LEN;
    if (!verify_then_decrypt(copy.data(), ct_len, copy.data() + ct_len)) {
        discard(copy);
        return std::unexpected(TarnwellError::Tampered);
    }
    copy.resize(ct_len);
    return copy;
}

}  // namespace tarnwell::aead
