// The call boundary: what every entry from the interpreter (constructor,
// methods, Backend slots, deallocation, module exec) does on the way in and
// out. On the way in it holds `self` for reading; on the way out a failure
// without an exception becomes an error, and a deallocation reports what it
// raised as unraisable.
//
// Threads: nothing in the module releases the interpreter lock except the
// wait for another thread's once-only initialisation (once_object.hpp).
// Objects are only ever released while attached, so no release has to be
// deferred.
#pragma once

#include "compat.hpp"

#include <optional>
#include <utility>

#include "borrow.hpp"
#include "raising.hpp"

namespace ravezavod {

// SharedBorrow holds an instance for reading for the length of a call
// (borrow.hpp); the hold is given back when it goes out of scope.
struct SharedBorrow {
    // acquire takes a shared hold, or fails with RuntimeError "Already mutably
    // borrowed" when the instance is held exclusively.
    static std::optional<SharedHold> acquire(BorrowCounter& counter) noexcept {
        std::optional<SharedHold> hold = SharedHold::try_acquire(counter);
        if (!hold) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return hold;
    }
};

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
