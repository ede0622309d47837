// Inside the base64url codec: the code paths behind base64url::encode and
// base64url::decode, shared by base64url.cpp (the portable path and the
// dispatch) and base64url_avx2.cpp (the AVX2 path). Not for other callers.
//
// Every path works on raw pointers whose sizes the dispatcher has checked,
// branches and indexes memory on lengths only, and leaves the one decision
// that depends on the data (accept or refuse) to the dispatcher: a decoder
// returns a fault word that is zero exactly when the text is canonical.
#pragma once

#include <cstddef>
#include <cstdint>

// The AVX2 path exists in x86-64 builds by GCC or Clang, which compile it
// with a function-level target attribute; it runs only where the CPU has AVX2
// and the OS saves its registers (cpu_features.hpp).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RAVEZAVOD_BASE64URL_AVX2 1
#else
#define RAVEZAVOD_BASE64URL_AVX2 0
#endif

namespace tarnwell::base64url::detail {

// encode_portable writes the encoding of the |n| bytes at |in| to |out|
// (encoded_len(n) characters) and returns the number written.
std::size_t encode_portable(const std::uint8_t* in, std::size_t n, char* out) noexcept;

// decode_portable decodes the |n| characters at |text|, with n a positive
// multiple of 4, into |out| (max_decoded_len(n) bytes). It sets |len| to the
// decoded length the padding implies and returns the fault word: zero when
// the text is canonical, non-zero otherwise (then |out| and |len| are
// meaningless). It reads every character whatever it finds.
unsigned decode_portable(const char* text, std::size_t n, std::uint8_t* out, std::size_t& len) noexcept;

#if RAVEZAVOD_BASE64URL_AVX2
// encode_avx2 and decode_avx2 have the contracts of the portable pair; they
// may only run where cpu_features().avx2 is true (cpu_features.hpp).
std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) noexcept;
unsigned decode_avx2(const char* text, std::size_t n, std::uint8_t* out, std::size_t& len) noexcept;

// AVX2_DECODE_STEP is the shortest text decode_avx2 runs one 32-character
// step on (the step, and the last group, which the portable path keeps);
// anything shorter it hands to decode_portable whole, so the dispatcher
// sends such text there itself (a token's nonce and context segments).
inline constexpr std::size_t AVX2_DECODE_STEP = 36;
#endif

}  // namespace tarnwell::base64url::detail
