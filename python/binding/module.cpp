// The module definition of `ravezavod` and its exported hooks.
//
// Where the interpreter has the export hook of PEP 793 (3.15 on), it calls
// PyModExport_ravezavod; PyInit_ravezavod leads to the same slot table
// through the legacy definition. Older interpreters call PyInit_ravezavod
// alone (compat::ModuleSlots holds the tables of each). Either way the module
// has no state of its own: exec places the two process-wide classes and
// __all__ into it.
#include "compat.hpp"

#include "backend_type.hpp"
#include "boundary.hpp"
#include "once_object.hpp"
#include "raising.hpp"
#include "tarnwell_type.hpp"

namespace ravezavod {
namespace {

constexpr char MODULE_NAME[] = "ravezavod";

constexpr char MODULE_DOC[] =
    "Python binding of the tarnwell 3.0 core library: AES-256-GCM and XChaCha20-Poly1305 tokens.\n"
    "\n"
    "Encrypt UTF-8 bytes with Tarnwell and an explicit Backend. Version 3.0\n"
    "retains 2.x token compatibility; use expires_at=None for no expiry.";

OnceObject all_name;

// add_to_module appends |name| to the module's __all__ (creating the list if
// the module has none) and sets the attribute |name| to |value|. Fails with
// the interpreter's error, with TypeError "'<type>' object is not an instance
// of 'list'" when __all__ is not a list, or with the internal fault "could
// not append __name__ to __all__".
int add_to_module(PyObject* module, const char* name, PyObject* value) noexcept {
    PyObject* all_key = all_name.get([] { return PyUnicode_InternFromString("__all__"); });
    if (all_key == nullptr) return -1;
    PyObject* all = PyObject_GetAttr(module, all_key);
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttr(module, all_key, all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    if (!PyList_Check(all)) {
        raise_not_instance(all, &PyList_Type);
        Py_DECREF(all);
        return -1;
    }
    PyObject* text = PyUnicode_FromString(name);
    const int appended = text != nullptr ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (appended < 0) {
        raise_panic("could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttrString(module, name, value);
}

int exec_impl(PyObject* module) noexcept {
    PyObject* tarnwell = tarnwell_type();
    if (tarnwell == nullptr || add_to_module(module, "Tarnwell", tarnwell) < 0) return -1;
    PyObject* backend = backend_type();
    if (backend == nullptr || add_to_module(module, "Backend", backend) < 0) return -1;
    return 0;
}

int module_exec(PyObject* module) noexcept { return leave_status(exec_impl(module)); }

compat::ModuleSlots MODULE_SLOTS(&module_exec, MODULE_NAME, MODULE_DOC);

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,          // m_name
    MODULE_DOC,           // m_doc
    0,                    // m_size: no per-module state
    nullptr,              // m_methods
    MODULE_SLOTS.legacy,  // m_slots
    nullptr,              // m_traverse
    nullptr,              // m_clear
    nullptr,              // m_free
};

}  // namespace
}  // namespace ravezavod

RAVEZAVOD_EXPORT_HOOK(ravezavod, ravezavod::MODULE_SLOTS)

PyMODINIT_FUNC PyInit_ravezavod(void) { return PyModuleDef_Init(&ravezavod::MODULE_DEF); }
