// Argument binding of the module's callables: positional and keyword
// arguments into one slot per parameter, with fixed TypeError texts, and the
// note that names the argument a conversion failed on.
#pragma once

#include "compat.hpp"

#include "buffers.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace ravezavod {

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

// note_argument adds the note "while processing '{parameter}'" to the pending
// exception (through its add_note method). When the note cannot be added,
// the exception stays as it was.
void note_argument(std::string_view parameter) noexcept;

// take_for_note takes the pending exception (SystemError when none is
// pending) for note_pending; nullptr only when even that fails.
PyObject* take_for_note() noexcept;

// restore_with_note adds the str |note| (a new reference, taken; nullptr for
// none) to |exception| through its add_note method and makes |exception|
// pending again. A note that cannot be added is dropped.
void restore_with_note(PyObject* exception, PyObject* note) noexcept;

// note_pending adds to the pending exception the note that |write| writes
// (int write(StrWriter&) noexcept, 0 on success). It runs with no exception
// pending; a write that fails, or an add_note that fails, adds nothing and
// leaves the pending exception as it was.
template <class Write>
void note_pending(Write&& write) noexcept {
    PyObject* exception = take_for_note();
    if (exception == nullptr) return;
    StrWriter writer;
    PyObject* note = write(writer) == 0 ? writer.finish() : nullptr;
    restore_with_note(exception, note);
}

}  // namespace ravezavod
