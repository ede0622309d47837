// The exceptions the module raises itself (raising.hpp).
#include "raising.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "once_object.hpp"
#include "str_forms.hpp"

namespace ravezavod {
namespace {

constexpr const char* PANIC_DOC =
    "Raised when native code called from Python fails with an internal fault.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it is not swallowed by ordinary error handling and usually\n"
    "propagates all the way up and ends the interpreter.";

OnceObject panic_type;

// write_type_name appends the qualified name of |type|, or
// "<failed to extract type name>" when the interpreter cannot give one.
int write_type_name(StrWriter& writer, PyTypeObject* type) noexcept {
    PyObject* name = PyType_GetQualName(type);
    PyObject* rendered = nullptr;
    if (name != nullptr) {
        rendered = lenient_text(name);
        Py_DECREF(name);
    }
    if (rendered == nullptr) {
        PyErr_Clear();
        return writer.write_utf8("<failed to extract type name>");
    }
    const int status = writer.write_str(rendered);
    Py_DECREF(rendered);
    return status;
}

}  // namespace

PyObject* raise_core_error(tarnwell::TarnwellError kind) noexcept {
    const std::string_view text = tarnwell::error_message(kind);
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (message == nullptr) return nullptr;
    PyErr_SetObject(PyExc_ValueError, message);
    Py_DECREF(message);
    return nullptr;
}

void raise_not_instance(PyObject* object, PyTypeObject* target) noexcept {
    StrWriter writer;
    if (object == Py_None) {
        if (writer.write_utf8("'None' is not an instance of '") < 0) return;
    } else {
        if (writer.write_utf8("'") < 0 || write_type_name(writer, Py_TYPE(object)) < 0 ||
            writer.write_utf8("' object is not an instance of '") < 0) {
            return;
        }
    }
    if (write_type_name(writer, target) < 0 || writer.write_utf8("'") < 0) return;
    raise_type_error(writer);
}

void raise_type_error(StrWriter& writer) noexcept {
    PyObject* message = writer.finish();
    if (message == nullptr) return;
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
}

PyObject* raise_panic(const char* message) noexcept {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    PyObject* type = panic_type.get([] {
        return PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", PANIC_DOC, PyExc_BaseException,
                                         nullptr);
    });
    PyObject* text = type != nullptr ? PyUnicode_FromString(message) : nullptr;
    if (text == nullptr) {
        // Raising the fault failed as well: nothing sound is left to do.
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        std::abort();
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

void raise_with_cause(PyObject* type, const char* message) noexcept {
    PyObject* cause = compat::take_exception();
    PyErr_SetString(type, message);
    if (cause == nullptr) return;
    PyObject* raised = compat::take_exception();
    PyException_SetCause(raised, cause);
    compat::restore_exception(raised);
}

void raise_missing_exception() noexcept {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

}  // namespace ravezavod
