// Error kinds and limits of the tarnwell token core.
//
// Every failure of the core is one TarnwellError value. Kinds carry no
// payload; each renders one fixed English message. The numeric limits below
// are the only ones the core enforces, and every module uses these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell {

// TarnwellError is the single error type of the core. The numbers are part of
// the contract (they fit one byte and never change).
enum class TarnwellError : std::uint8_t {
    MissingKey = 0,
    InvalidKeyEnv = 1,
    ConflictingKey = 2,
    InvalidToken = 3,
    Tampered = 4,
    Expired = 5,
    ZeroExpiry = 6,
    WrongPurpose = 7,
    EmptyPurpose = 8,
    PurposeTooLong = 9,
    PlaintextTooLong = 10,
    InvalidUtf8 = 11,
    InvalidBase64 = 12,
    RandomnessUnavailable = 13,
};

inline constexpr std::size_t kErrorKindCount = 14;

// MAX_PLAINTEXT_LEN is the largest plaintext, in bytes, that sealing accepts.
inline constexpr std::size_t MAX_PLAINTEXT_LEN = 16384;
// MAX_PURPOSE_LEN is the largest purpose, in UTF-8 bytes; the context stores
// the length in a single byte.
inline constexpr std::size_t MAX_PURPOSE_LEN = 255;
// MAX_TOKEN_LEN is the largest token text, in bytes, that opening looks at.
inline constexpr std::size_t MAX_TOKEN_LEN = 32768;
// DEFAULT_PURPOSE is used when sealing is given no purpose, and is what the
// plain decrypt expects.
inline constexpr std::string_view DEFAULT_PURPOSE = "session";
// CONTEXT_VERSION is the first byte of every context record.
inline constexpr std::uint8_t CONTEXT_VERSION = 1;

// error_message returns the message of |kind| as UTF-8. The view points at
// static storage. The two limit messages carry the limit constants, never the
// size that was offered.
std::string_view error_message(TarnwellError kind) noexcept;

}  // namespace tarnwell
