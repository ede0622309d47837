// Error kinds and limits of the tarnwell token core.
//
// Every failure of the core is one TarnwellError value. Kinds carry no
// payload; each renders one fixed English message. The numeric limits below
// are the only ones the core enforces, and every module uses these names.
// Implemented by the platform layer (core/platform/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwell {

// TarnwellError is the single error type of the core. The numbers are part of
// the contract (they fit one byte and never change). Which operation returns
// each kind, and when (tarnwell.hpp lists them per function, in order):
enum class TarnwellError : std::uint8_t {
    MissingKey = 0,              // create: neither key source given
    InvalidKeyEnv = 1,           // create: the key variable unset or not a decimal key
    ConflictingKey = 2,          // create: both key sources given
    InvalidToken = 3,            // decrypt_for_at: malformed, oversized, other backend's
    Tampered = 4,                // decrypt_for_at: authentication failed
    Expired = 5,                 // decrypt_for_at: expires_at reached
    ZeroExpiry = 6,              // encrypt: expires_at given as 0
    WrongPurpose = 7,            // decrypt_for_at: minted for another purpose
    EmptyPurpose = 8,            // encrypt: purpose given as ""
    PurposeTooLong = 9,          // encrypt: purpose over MAX_PURPOSE_LEN bytes
    PlaintextTooLong = 10,       // encrypt: plaintext over MAX_PLAINTEXT_LEN bytes
    InvalidUtf8 = 11,            // decrypt_for_at: authentic plaintext not UTF-8
    InvalidBase64 = 12,          // decrypt_for_at: a segment not strict base64url
    RandomnessUnavailable = 13,  // encrypt: the kernel gave no nonce
};

inline constexpr std::size_t kErrorKindCount = 14;

// MAX_PLAINTEXT_LEN is the largest plaintext, in bytes, that sealing accepts.
inline constexpr std::size_t MAX_PLAINTEXT_LEN = 16384;
// MAX_PURPOSE_LEN is the largest purpose, in UTF-8 bytes; the context stores
// the length in a single byte.
inline constexpr std::size_t MAX_PURPOSE_LEN = 255;
// MAX_TOKEN_LEN is the largest token text, in bytes, that opening looks at.
inline constexpr std::size_t MAX_TOKEN_LEN = 32768;

// token_length_refusal is opening's first check, the one that looks at a
// token's length alone: InvalidToken for a text over MAX_TOKEN_LEN bytes,
// nothing otherwise. A caller that knows a text has at least |bytes| bytes
// may ask before it produces the text (the Python module does, for a str of
// that many characters, which it then never encodes).
constexpr std::optional<TarnwellError> token_length_refusal(std::size_t bytes) noexcept {
    if (bytes > MAX_TOKEN_LEN) return TarnwellError::InvalidToken;
    return std::nullopt;
}
// DEFAULT_PURPOSE is used when sealing is given no purpose, and is what the
// plain decrypt expects.
inline constexpr std::string_view DEFAULT_PURPOSE = "session";
// CONTEXT_VERSION is the first byte of every context record.
inline constexpr std::uint8_t CONTEXT_VERSION = 1;

// error_message returns the message of |kind| as UTF-8: lower-case English
// without a final full stop, three of them with an em dash (U+2014). The
// messages are as stable as the numbers. The view points at static storage
// (valid for the life of the process, safe from any thread). The two limit
// messages carry the limit constants, never the size that was offered.
std::string_view error_message(TarnwellError kind) noexcept;

}  // namespace tarnwell
