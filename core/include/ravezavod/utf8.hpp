// Strict UTF-8 validation (RFC 3629 / Unicode's well-formed table): overlong
// forms, encoded surrogates and code points above U+10FFFF are refused.
// The functions only read their input, keep nothing and cannot fail; they are
// safe from any thread. Tarnwell::encrypt expects text that is_valid accepts.
// Implemented by the codec layer (core/codec/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwell::utf8 {

// Fault describes the first ill-formed sequence.
//  index:      number of leading bytes that are well-formed UTF-8.
//  length:     for an invalid sequence, how many bytes of it were examined
//              before the misfit (1, 2 or 3); 0 when |incomplete|.
//  incomplete: the input ends inside a sequence whose bytes fitted so far.
struct Fault {
    std::size_t index;
    std::size_t length;
    bool incomplete;

    friend bool operator==(const Fault&, const Fault&) = default;
};

// find_fault returns the first fault in |bytes|, or nullopt when all of it is
// well-formed.
[[nodiscard]] std::optional<Fault> find_fault(std::span<const std::uint8_t> bytes) noexcept;

// is_valid reports whether |bytes| is entirely well-formed UTF-8.
bool is_valid(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid(std::string_view text) noexcept;

// is_ascii reports whether every byte of |text| is ASCII.
bool is_ascii(std::string_view text) noexcept;

}  // namespace tarnwell::utf8
