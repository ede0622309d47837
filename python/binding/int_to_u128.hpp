// Python ints read as the core's unsigned 128-bit keys.
#pragma once

#include "compat.hpp"

#include <ravezavod/tarnwell.hpp>

namespace ravezavod {

// long_as_u128 reads the int |value| (the result of PyNumber_Index) as an
// unsigned 128-bit integer. It fails with an exception set:
//   ValueError     "can't convert negative int to unsigned" for a negative
//                  value (3.14+ with 30-bit digits, and 3.11/3.12); elsewhere
//                  the interpreter's own rejection of negative values
//   OverflowError  "Python int larger than 128 bits" from 2^128 on
bool long_as_u128(PyObject* value, tarnwell::u128& out) noexcept;

}  // namespace ravezavod
