// The module definition of `ravezavod` and its two exported hooks.
//
// On CPython 3.15 the interpreter calls PyModExport_ravezavod and reads the
// PySlot table SLOTS. PyInit_ravezavod leads to the same table: its legacy
// definition embeds SLOTS through the sub-slot entry (Py_slot_subslots).
// Before 3.15 only PyInit_ravezavod exists, with classic slots for exec and,
// from 3.13, the GIL declaration. Either way the module has no state of its
// own: exec places the two process-wide classes and __all__ into it.
#include "compat.hpp"

#include <cstdint>

#include "backend.hpp"
#include "boundary.hpp"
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

#if RAVEZAVOD_HAS_EXPORT_HOOK
// Interpreter ABI this build targets. Version fields of zero skip the version
// checks: the module uses no API whose layout differs between 3.15 releases.
#ifdef Py_GIL_DISABLED
constexpr std::uint16_t ABI_FLAGS = PyABIInfo_FREETHREADED;
#else
constexpr std::uint16_t ABI_FLAGS = PyABIInfo_GIL;
#endif
const PyABIInfo ABI_INFO = {1, 0, ABI_FLAGS, 0, 0};

PySlot SLOTS[] = {
    compat::slot_func(Py_mod_exec, &module_exec),
    compat::slot_static(Py_mod_abi, &ABI_INFO),
    compat::slot_intptr(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    compat::slot_static(Py_mod_name, MODULE_NAME),
    compat::slot_static(Py_mod_doc, MODULE_DOC),
    compat::slot_end(),
};

PyModuleDef_Slot SECONDARY_SLOTS[] = {
    {Py_slot_subslots, SLOTS},
    {0, nullptr},
};
#else
PyModuleDef_Slot SECONDARY_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if RAVEZAVOD_HAS_MOD_GIL
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};
#endif

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,      // m_name
    MODULE_DOC,       // m_doc
    0,                // m_size: no per-module state
    nullptr,          // m_methods
    SECONDARY_SLOTS,  // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

}  // namespace
}  // namespace ravezavod

#if RAVEZAVOD_HAS_EXPORT_HOOK
PyMODEXPORT_FUNC PyModExport_ravezavod(void) { return ravezavod::SLOTS; }
#endif

PyMODINIT_FUNC PyInit_ravezavod(void) { return PyModuleDef_Init(&ravezavod::MODULE_DEF); }
