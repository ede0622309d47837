// The tables that describe the module's classes: one TypeSlot record per
// property, ended by type_end(), turned into a class by make_type.
#pragma once

#include "compat.hpp"

#include <cstddef>

namespace ravezavod {

// A TypeSlot is one record of a class description (compat::TypeSlot).
// A table must stay alive as long as the class, as the interpreter may refer
// to it: the module keeps its tables in static storage.
using TypeSlot = compat::TypeSlot;

inline TypeSlot type_name(const char* name) noexcept { return compat::type_slot_static(compat::TYPE_NAME, name); }
inline TypeSlot type_doc(const char* doc) noexcept { return compat::type_slot_static(Py_tp_doc, doc); }
inline TypeSlot type_basicsize(std::size_t size) noexcept {
    return compat::type_slot_size(compat::TYPE_BASICSIZE, size);
}
inline TypeSlot type_flags(unsigned long flags) noexcept { return compat::type_slot_flags(compat::TYPE_FLAGS, flags); }
inline TypeSlot type_methods(PyMethodDef* methods) noexcept {
    return compat::type_slot_static(Py_tp_methods, methods);
}
// type_func records the slot function |function| under the slot id |id|
// (Py_tp_repr, Py_nb_int, ...).
template <class Function>
inline TypeSlot type_func(int id, Function* function) noexcept {
    return compat::type_slot_func(id, function);
}
inline TypeSlot type_end() noexcept { return compat::type_slot_end(); }

// make_type creates the class that |slots| describes; a new reference, or
// nullptr with an exception set.
inline PyObject* make_type(TypeSlot* slots) noexcept { return compat::type_from_slots(slots); }

}  // namespace ravezavod
