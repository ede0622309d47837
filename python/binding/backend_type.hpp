// The Backend class: names one of the two AEAD constructions.
//
// Backend is a small native class, not an enum.Enum: two canonical instances
// (class attributes AES256_GCM and XCHACHA20_POLY1305), repr, int() and
// equality with other Backend objects and with ints. It cannot be
// instantiated, subclassed or hashed.
#pragma once

#include "compat.hpp"

#include <optional>

#include <ravezavod/tarnwell.hpp>

namespace ravezavod {

// backend_type returns the Backend class (a borrowed reference), creating it
// and its two canonical instances once per process. Fails (nullptr, exception
// set) with the interpreter's error from creating the class, or with
// RuntimeError "An error occurred while initializing `Backend.<attribute>`"
// or "... `Backend.__dict__`" whose __cause__ is the underlying error.
PyObject* backend_type() noexcept;

// extract_backend returns which backend |object| names: it must be a Backend
// instance (or of a subtype). Fails with TypeError "'<type>' object is not an
// instance of 'Backend'" (no note), or with backend_type's error.
std::optional<tarnwell::Backend> extract_backend(PyObject* object) noexcept;

}  // namespace ravezavod
