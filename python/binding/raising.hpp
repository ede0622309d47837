// The exceptions the module raises itself: core errors as ValueError,
// TypeErrors of the wrong type, internal faults as
// pyo3_runtime.PanicException, and the replacements of one exception by
// another.
#pragma once

#include "compat.hpp"

#include "buffers.hpp"
#include <ravezavod/errors.hpp>

namespace ravezavod {

// raise_core_error raises ValueError whose only argument is the message of
// |kind|. Always returns nullptr.
PyObject* raise_core_error(tarnwell::TarnwellError kind) noexcept;

// raise_not_instance raises TypeError "'{type}' object is not an instance of
// '{target}'" ("'None' is not an instance of '{target}'" for None), with both
// names being qualified type names.
void raise_not_instance(PyObject* object, PyTypeObject* target) noexcept;

// raise_type_error raises TypeError with the text that |writer| holds (or
// leaves the writer's own failure pending).
void raise_type_error(StrWriter& writer) noexcept;

// raise_panic raises pyo3_runtime.PanicException(|message|) for an internal
// fault; an exception already pending is first reported through
// PyErr_WriteUnraisable. If the fault cannot even be raised, the process
// aborts with "uncaught panic at ffi boundary". Always returns nullptr.
PyObject* raise_panic(const char* message) noexcept;

// owned_or_panic passes a new reference through; nullptr (the interpreter
// made no object) becomes the internal fault "PyObject pointer is null".
inline PyObject* owned_or_panic(PyObject* object) noexcept {
    return object != nullptr ? object : raise_panic("PyObject pointer is null");
}

// raise_with_cause replaces the pending exception with |type|(|message|) whose
// __cause__ is the replaced exception.
void raise_with_cause(PyObject* type, const char* message) noexcept;

// raise_missing_exception sets SystemError "attempted to fetch exception but
// none was set" for an interpreter call that failed without an exception.
void raise_missing_exception() noexcept;

}  // namespace ravezavod
