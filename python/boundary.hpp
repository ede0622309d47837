// The call boundary between the interpreter and the module.
//
// Every entry from the interpreter (constructor, methods, Backend slots,
// deallocation, module exec) goes through the helpers here. They bind
// arguments with fixed TypeError texts, convert argument objects to the
// values the core needs (a failed conversion keeps its exception and gains
// the note "while processing '<parameter>'"), turn core errors into
// ValueError, hold `self` with a shared borrow, and report internal faults as
// pyo3_runtime.PanicException.
//
// Threads: no helper releases the interpreter lock except the wait for
// another thread's once-only initialisation. Objects are only ever released
// while attached, so no release has to be deferred.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "borrow.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "once_object.hpp"

namespace ravezavod {

// ---- argument binding ------------------------------------------------------------

// FunctionDescription names one bound operation and its parameters, for
// binding and for the messages of binding errors ("Tarnwell.decrypt()").
// Every parameter may be given by position or by keyword; the first
// |required| ones must be given. The views point at string literals, so
// data() is NUL-terminated.
struct FunctionDescription {
    std::string_view class_name;
    std::string_view function_name;
    std::span<const std::string_view> parameters;
    std::size_t required;
};

// bind_vectorcall binds a METH_FASTCALL | METH_KEYWORDS call: |nargs|
// positional arguments in |args|, followed by the values of the keywords
// named in the tuple |kwnames| (nullptr for none). |slots| has one entry per
// parameter; each ends up holding a borrowed argument or nullptr. Fails with
// TypeError, in this order of checks:
//   "... takes N positional arguments but K were given" (or "from R to N")
//   "... got an unexpected keyword argument 'X'"
//   "... got multiple values for argument 'X'"
//   "... missing M required positional argument(s): 'a', 'b', and 'c'"
bool bind_vectorcall(const FunctionDescription& function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> slots) noexcept;

// bind_tuple binds a tp_new call (a positional tuple and a keyword dict or
// nullptr) by the same rules and with the same messages as bind_vectorcall.
bool bind_tuple(const FunctionDescription& function, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> slots) noexcept;

// is_absent reports whether an optional argument was left out or is None.
inline bool is_absent(PyObject* argument) noexcept {
    return argument == nullptr || argument == Py_None;
}

// ---- conversions -------------------------------------------------------------------
// Each fails with an exception set and no note; the caller names the
// argument with note_argument.

// raise_not_instance raises TypeError "'{type}' object is not an instance of
// '{target}'" ("'None' is not an instance of '{target}'" for None), with both
// names being qualified type names.
void raise_not_instance(PyObject* object, PyTypeObject* target) noexcept;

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

    // text is the UTF-8 bytes; empty when oversized().
    std::string_view text() const noexcept { return text_; }
    // oversized tells that the text was longer than the conversion's limit
    // and was not converted.
    bool oversized() const noexcept { return oversized_; }

private:
    friend bool convert_text(PyObject* object, TextArgument& out, std::size_t limit) noexcept;

    std::string_view text_;
    PyObject* temporary_ = nullptr;
    bool oversized_ = false;
};

// convert_text reads a str (or subclass) as UTF-8 into |out|, which must be
// fresh. A text that has a UTF-8 form certainly longer than |limit| bytes
// (more than |limit| characters) is not converted: |out| is marked
// oversized, so that a caller with a size gate refuses it without encoding
// it. Fails with the TypeError above (target str) or the interpreter's
// UnicodeEncodeError for a lone surrogate, whatever the length.
bool convert_text(PyObject* object, TextArgument& out, std::size_t limit = SIZE_MAX) noexcept;

// convert_bytes reads a bytes (or subclass) object in place. Fails with the
// TypeError above (target bytes).
bool convert_bytes(PyObject* object, std::span<const std::uint8_t>& out) noexcept;

// convert_u64 reads an int, or any object with __index__, as an unsigned
// 64-bit integer. Fails with the interpreter's TypeError (no integer value)
// or OverflowError (negative, or above 2^64 - 1).
bool convert_u64(PyObject* object, std::uint64_t& out) noexcept;

// convert_u128 reads any object with __index__ as an unsigned 128-bit
// integer. Fails with the interpreter's TypeError (no integer value), then
// as compat::long_as_u128 describes.
bool convert_u128(PyObject* object, tarnwell::u128& out) noexcept;

// note_argument adds the note "while processing '{parameter}'" to the pending
// exception (through its add_note method). When the note cannot be added,
// the exception stays as it was.
void note_argument(std::string_view parameter) noexcept;

// ---- errors ------------------------------------------------------------------------

// raise_core_error raises ValueError whose only argument is the message of
// |kind|. Always returns nullptr.
PyObject* raise_core_error(tarnwell::TarnwellError kind) noexcept;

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

// ---- shared borrow of self ------------------------------------------------------

// SharedBorrow holds an instance for reading for the length of a call
// (borrow.hpp); the hold is given back when it goes out of scope.
struct SharedBorrow {
    // acquire takes a shared hold, or fails with RuntimeError "Already mutably
    // borrowed" when the instance is held exclusively.
    static std::optional<SharedHold> acquire(BorrowCounter& counter) noexcept;
};

// ---- entry and exit -----------------------------------------------------------------

// leave ends an entry that returns an object: a failure without an exception
// becomes raise_missing_exception's SystemError.
inline PyObject* leave(PyObject* result) noexcept {
    if (result == nullptr && PyErr_Occurred() == nullptr) raise_missing_exception();
    return result;
}

// leave_status is leave for entries that return 0 or -1.
inline int leave_status(int status) noexcept {
    if (status < 0 && PyErr_Occurred() == nullptr) raise_missing_exception();
    return status;
}

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <FastcallFunction Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return leave(Impl(self, args, nargs, kwnames));
}

// fastcall_method returns the PyMethodDef entry point for |Impl|, to be
// registered with METH_FASTCALL | METH_KEYWORDS.
template <FastcallFunction Impl>
PyCFunction fastcall_method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Impl>));
}

// run_unraisable runs |body|, which must not raise (a deallocation), so that
// any exception it leaves is reported through PyErr_WriteUnraisable with
// |context| and an exception pending before the call survives it.
template <class Body>
void run_unraisable(PyObject* context, Body&& body) noexcept {
    PyObject* pending = compat::take_exception();
    body();
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(context);
    compat::restore_exception(pending);
}

}  // namespace ravezavod
