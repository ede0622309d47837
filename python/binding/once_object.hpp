// OnceObject: a Python object of the module made once for the whole process
// (the two classes, the internal-fault exception class, interned names), over
// the interpreter-free guard of once.hpp.
#pragma once

#include <utility>

#include "compat.hpp"
#include "once.hpp"

namespace ravezavod {

// OnceObject holds a Python object created on first demand and kept for the
// life of the process. When threads race, one creates and the others wait,
// detached from the interpreter, and then share its object.
class OnceObject {
public:
    constexpr OnceObject() noexcept = default;
    OnceObject(const OnceObject&) = delete;
    OnceObject& operator=(const OnceObject&) = delete;

    // get returns the object (a borrowed reference), calling |create| first if
    // there is none yet. |create| returns a new reference, or nullptr with an
    // exception set; a failure is not remembered, so a later call tries again.
    // A call from within |create| on the same thread (a garbage-collector
    // callback that runs Python code while the object is being made, say)
    // fails with RuntimeError "reentrant call during once-only
    // initialization" instead of waiting for itself.
    template <class Create>
    PyObject* get(Create&& create) noexcept {
        // The holder may need the interpreter to finish: wait detached.
        const auto wait_detached = [](auto&& lock) {
            Py_BEGIN_ALLOW_THREADS
            lock();
            Py_END_ALLOW_THREADS
        };
        const auto raise_reentered = []() -> PyObject* {
            PyErr_SetString(PyExc_RuntimeError, "reentrant call during once-only initialization");
            return nullptr;
        };
        return cell_.get(std::forward<Create>(create), wait_detached, raise_reentered);
    }

private:
    OnceCell<PyObject> cell_;
};

}  // namespace ravezavod
