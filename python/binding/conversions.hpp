// Argument objects converted to the values the core needs: str to UTF-8
// (without leaving anything behind on the str), bytes, ints to 64 and 128
// bits.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <ravezavod/tarnwell.hpp>

namespace ravezavod {

// Each convert_* fails with an exception set and no note; the caller names
// the argument with note_argument (arguments.hpp).

// LengthGate is a check that refuses a text by its length in bytes alone,
// as the core's token_length_refusal does.
using LengthGate = std::optional<tarnwell::TarnwellError> (*)(std::size_t bytes) noexcept;

// TextArgument is the UTF-8 form of a str argument for the length of a call.
// ASCII text is read in place. Other text is encoded into a temporary bytes
// object that the destructor releases: asking the interpreter for a str's
// UTF-8 in place would attach a cached copy to the caller's str for the rest
// of its life (for "\U0001F600" * 10_000_000, 40 MB beside its 40 MB).
class TextArgument {
public:
    TextArgument() noexcept = default;
    TextArgument(const TextArgument&) = delete;
    TextArgument& operator=(const TextArgument&) = delete;
    ~TextArgument() { Py_XDECREF(temporary_); }

    // text is the UTF-8 bytes; empty when refused().
    std::string_view text() const noexcept { return text_; }
    // refused is the conversion's length gate's verdict on a text it did not
    // convert, or nothing.
    std::optional<tarnwell::TarnwellError> refused() const noexcept { return refused_; }

private:
    friend bool convert_text(PyObject* object, TextArgument& out, LengthGate gate) noexcept;

    std::string_view text_;
    PyObject* temporary_ = nullptr;
    std::optional<tarnwell::TarnwellError> refused_;
};

// convert_text reads a str (or subclass) as UTF-8 into |out|, which must be
// fresh. With a |gate|, a text that is not ASCII is first shown to it as
// the least its UTF-8 form can take (a byte per character); a text the gate
// refuses on that alone is not encoded, and |out| carries the refusal.
// Fails with raise_not_instance's TypeError (target str) or the
// interpreter's UnicodeEncodeError for a lone surrogate, whatever the length.
bool convert_text(PyObject* object, TextArgument& out, LengthGate gate = nullptr) noexcept;

// convert_bytes reads a bytes (or subclass) object in place. Fails with
// raise_not_instance's TypeError (target bytes).
bool convert_bytes(PyObject* object, std::span<const std::uint8_t>& out) noexcept;

// convert_u64 reads an int, or any object with __index__, as an unsigned
// 64-bit integer. Fails with the interpreter's TypeError (no integer value)
// or OverflowError (negative, or above 2^64 - 1).
bool convert_u64(PyObject* object, std::uint64_t& out) noexcept;

// convert_u128 reads any object with __index__ as an unsigned 128-bit
// integer. Fails with the interpreter's TypeError (no integer value), then
// as long_as_u128 (int_to_u128.hpp) describes.
bool convert_u128(PyObject* object, tarnwell::u128& out) noexcept;
}  // namespace ravezavod
