// The Tarnwell class: a core tarnwell::Tarnwell behind the Python API
// Tarnwell(backend, key=None, key_env=None) with encrypt, decrypt and
// decrypt_for.
#pragma once

#include "compat.hpp"

namespace ravezavod {

// tarnwell_type returns the Tarnwell class (a borrowed reference), creating
// it once per process; nullptr with the interpreter's exception when the
// class cannot be created.
PyObject* tarnwell_type() noexcept;

}  // namespace ravezavod
