// Padded base64url (RFC 4648 section 5), in constant time with respect to the
// data: no branch and no table look-up depends on a byte's or a character's
// value, only on lengths.
//
// The decoder is strict: it accepts exactly what the encoder writes (length a
// multiple of 4, "=" only as the last one or two characters, the unused low
// bits of the last group zero, no whitespace, no "+" or "/"), so every byte
// string has one accepted encoding.
//
// The interface works on caller-provided spans. Two code paths stand behind
// it with identical output and identical strictness: the portable one (64-bit
// lanes, any CPU) and, on x86-64 CPUs with AVX2, one that handles 32
// characters per step. The choice is made once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwell::base64url {

// encoded_len is 4 * ceil(n / 3): the exact length encode writes for n bytes.
constexpr std::size_t encoded_len(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// max_decoded_len is the largest output decode can write for |text_len|
// characters (before padding is taken off).
constexpr std::size_t max_decoded_len(std::size_t text_len) noexcept { return text_len / 4 * 3; }

// encode writes the encoding of |in| to |out| and returns the number of
// characters written, which is encoded_len(in.size()). |out| must hold at
// least that many characters.
std::size_t encode(std::span<const std::uint8_t> in, std::span<char> out) noexcept;

// decode strictly decodes |text| into |out|, which must hold at least
// max_decoded_len(text.size()) bytes, and returns the decoded length, or
// nullopt when |text| is not a canonical padded base64url string. After a
// failure |out| holds unspecified bytes.
[[nodiscard]] std::optional<std::size_t> decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Path names one implementation of the codec.
enum class Path : std::uint8_t {
    Portable = 0,  // 64-bit lanes, on every CPU
    Avx2 = 1,      // 256-bit registers, on x86-64 CPUs with AVX2
};

// path_available reports whether |path| can run here: Portable always; Avx2
// in x86-64 builds on a CPU that has AVX2 and an OS that saves its registers.
bool path_available(Path path) noexcept;

// preferred_path is the path encode and decode take: Avx2 where available,
// Portable otherwise. Decided once per process.
Path preferred_path() noexcept;

// encode_with and decode_with are encode and decode through |path|, which
// must be available (otherwise the process aborts with a message). Tests and
// benchmarks use them to hold each path against the other.
std::size_t encode_with(Path path, std::span<const std::uint8_t> in, std::span<char> out) noexcept;
[[nodiscard]] std::optional<std::size_t> decode_with(Path path, std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace tarnwell::base64url
