// Interpreter-version differences of the extension module, all in one place,
// each as a small named operation; this header is also where python/binding/
// gets Python.h from.
//
// The module builds against CPython 3.11 to 3.15. Version 3.15 is the
// reference: there the module is found through the export hook of PEP 793
// and its classes are built from PySlot tables with PyType_FromSlots. Older
// interpreters get the nearest equivalent of each call. Every #if on the
// interpreter version, and every use of the RAVEZAVOD_HAS_* names below,
// lives in this header; the rest of python/binding/ is written once against
// its operations (tests/lint/test_source_lint.py holds the line). It
// includes nothing from the core.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#if PY_VERSION_HEX < 0x030B0000
#error "ravezavod needs CPython 3.11 or newer"
#endif
#if defined(RAVEZAVOD_EXPECT_PY_DEBUG) && !defined(Py_DEBUG)
#error "building for a debug interpreter, but its pyconfig.h was not the one included"
#endif

// PEP 793 export hook, PySlot records, PyType_FromSlots, PyABIInfo and the
// sub-slot entry (Py_slot_subslots) of legacy definitions.
#define RAVEZAVOD_HAS_EXPORT_HOOK (PY_VERSION_HEX >= 0x030F0000)
// PyLong_Export / PyLong_GetNativeLayout and the public PyUnicodeWriter.
#define RAVEZAVOD_HAS_LONG_EXPORT (PY_VERSION_HEX >= 0x030E0000)
#define RAVEZAVOD_HAS_UNICODE_WRITER (PY_VERSION_HEX >= 0x030E0000)
// PyLong_AsNativeBytes and the Py_mod_gil module slot.
#define RAVEZAVOD_HAS_NATIVE_BYTES (PY_VERSION_HEX >= 0x030D0000)
#define RAVEZAVOD_HAS_MOD_GIL (PY_VERSION_HEX >= 0x030D0000)
// PyErr_GetRaisedException / PyErr_SetRaisedException.
#define RAVEZAVOD_HAS_RAISED_EXCEPTION (PY_VERSION_HEX >= 0x030C0000)
// PyBytesWriter (PEP 782); from then on PyBytes_FromStringAndSize(NULL, n)
// and _PyBytes_Resize are soft-deprecated.
#define RAVEZAVOD_HAS_BYTES_WRITER (PY_VERSION_HEX >= 0x030F0000)
// str objects that may not be ready yet (PyUnicode_READY does work).
#define RAVEZAVOD_HAS_UNREADY_UNICODE (PY_VERSION_HEX < 0x030C0000)


namespace ravezavod::compat {

// ---- exceptions --------------------------------------------------------------

// take_exception removes the pending exception and returns it (a new,
// normalised reference), or nullptr when none is pending.
inline PyObject* take_exception() noexcept {
#if RAVEZAVOD_HAS_RAISED_EXCEPTION
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// restore_exception makes |exception| (stolen; nullptr allowed) the pending
// exception again.
inline void restore_exception(PyObject* exception) noexcept {
#if RAVEZAVOD_HAS_RAISED_EXCEPTION
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) return;
    PyErr_Restore(Py_NewRef(Py_TYPE(exception)), exception, PyException_GetTraceback(exception));
#endif
}

// ---- reading str objects -----------------------------------------------------

// unicode_ready makes the kind, length and data of the str |text| readable
// through the PyUnicode_* macros: 0, or -1 with an exception set. Only
// 3.11 still knows strings that are not ready; later versions have none.
inline int unicode_ready(PyObject* text) noexcept {
#if RAVEZAVOD_HAS_UNREADY_UNICODE
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// ---- building str objects ----------------------------------------------------

// A UnicodeWriter assembles a str from pieces: the public PyUnicodeWriter
// (3.14 on), or before that the str built so far, extended by concatenation.
// A writer of nullptr has failed (or was never made) and only discards. Each
// write returns 0, or -1 with an exception set.
#if RAVEZAVOD_HAS_UNICODE_WRITER
using UnicodeWriter = PyUnicodeWriter*;
#else
using UnicodeWriter = PyObject*;
#endif

// unicode_writer_create returns an empty writer, or nullptr with an
// exception set.
inline UnicodeWriter unicode_writer_create() noexcept {
#if RAVEZAVOD_HAS_UNICODE_WRITER
    return PyUnicodeWriter_Create(0);
#else
    return PyUnicode_FromStringAndSize("", 0);
#endif
}

// unicode_writer_write_utf8 appends |text|, which must be well-formed UTF-8,
// to the live |writer|.
inline int unicode_writer_write_utf8(UnicodeWriter& writer, std::string_view text) noexcept {
#if RAVEZAVOD_HAS_UNICODE_WRITER
    return PyUnicodeWriter_WriteUTF8(writer, text.data(), static_cast<Py_ssize_t>(text.size()));
#else
    PyObject* piece = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (piece == nullptr) return -1;
    PyUnicode_AppendAndDel(&writer, piece);
    return writer == nullptr ? -1 : 0;
#endif
}

// unicode_writer_write_str appends the str |text| unchanged to the live
// |writer|.
inline int unicode_writer_write_str(UnicodeWriter& writer, PyObject* text) noexcept {
#if RAVEZAVOD_HAS_UNICODE_WRITER
    return PyUnicodeWriter_WriteStr(writer, text);
#else
    PyUnicode_Append(&writer, text);
    return writer == nullptr ? -1 : 0;
#endif
}

// unicode_writer_finish returns the str that the live |writer| holds (new
// reference), or nullptr with an exception set; |writer| is nullptr after.
inline PyObject* unicode_writer_finish(UnicodeWriter& writer) noexcept {
#if RAVEZAVOD_HAS_UNICODE_WRITER
    return PyUnicodeWriter_Finish(std::exchange(writer, nullptr));
#else
    return std::exchange(writer, nullptr);
#endif
}

// unicode_writer_discard releases |writer| (nullptr allowed).
inline void unicode_writer_discard(UnicodeWriter writer) noexcept {
#if RAVEZAVOD_HAS_UNICODE_WRITER
    if (writer != nullptr) PyUnicodeWriter_Discard(writer);
#else
    Py_XDECREF(writer);
#endif
}

// ---- building bytes objects in place -----------------------------------------

// A BytesWriter lends writable memory that becomes a bytes object of any
// shorter length without a further copy where the interpreter allows:
//   3.11-3.14  a bytes object from PyBytes_FromStringAndSize(NULL, capacity),
//              cut to length by _PyBytes_Resize (which reallocates it in
//              place, or for a short result may move it);
//   3.15+      a PyBytesWriter, which does the same above its inline buffer
//              and copies a result that fits the inline buffer (256 bytes)
//              into a new object.
// A writer of nullptr has failed or was finished.
#if RAVEZAVOD_HAS_BYTES_WRITER
using BytesWriter = PyBytesWriter*;
#else
using BytesWriter = PyObject*;
#endif

// bytes_writer_create returns a writer of |capacity| bytes, or nullptr with
// an exception set.
inline BytesWriter bytes_writer_create(Py_ssize_t capacity) noexcept {
#if RAVEZAVOD_HAS_BYTES_WRITER
    return PyBytesWriter_Create(capacity);
#else
    return PyBytes_FromStringAndSize(nullptr, capacity);
#endif
}

// bytes_writer_data is the writable memory of the live |writer|.
inline std::uint8_t* bytes_writer_data(BytesWriter writer) noexcept {
#if RAVEZAVOD_HAS_BYTES_WRITER
    return static_cast<std::uint8_t*>(PyBytesWriter_GetData(writer));
#else
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(writer));
#endif
}

// bytes_writer_finish returns the first |size| bytes (at most the capacity)
// of the live |writer| as a bytes object (new reference), or nullptr with an
// exception set; |writer| is nullptr after.
inline PyObject* bytes_writer_finish(BytesWriter& writer, Py_ssize_t size) noexcept {
#if RAVEZAVOD_HAS_BYTES_WRITER
    return PyBytesWriter_FinishWithSize(std::exchange(writer, nullptr), size);
#else
    PyObject* bytes = std::exchange(writer, nullptr);
    if (_PyBytes_Resize(&bytes, size) < 0) return nullptr;
    return bytes;
#endif
}

// bytes_writer_discard releases |writer| (nullptr allowed) as it is.
inline void bytes_writer_discard(BytesWriter writer) noexcept {
#if RAVEZAVOD_HAS_BYTES_WRITER
    PyBytesWriter_Discard(writer);
#else
    Py_XDECREF(writer);
#endif
}

// ---- reading ints ------------------------------------------------------------

#if RAVEZAVOD_HAS_LONG_EXPORT
namespace detail {

// Whether the interpreter stores ints as 30-bit digits in 4-byte words, least
// significant digit first, each in little-endian byte order: the layout that
// read_long hands on from PyLong_Export. Computed once per process; racing
// threads compute the same answer.
inline bool export_layout_matches() noexcept {
    // 0 = not asked yet, 1 = matches, 2 = does not match.
    static std::atomic<int> cached{0};
    int answer = cached.load(std::memory_order_relaxed);
    if (answer == 0) {
        const PyLongLayout* layout = PyLong_GetNativeLayout();
        const bool matches = layout->bits_per_digit == 30 && layout->digit_size == 4 &&
                             layout->digits_order == -1 && layout->digit_endianness == -1;
        answer = matches ? 1 : 2;
        cached.store(answer, std::memory_order_relaxed);
    }
    return answer == 1;
}

}  // namespace detail
#endif

// read_long hands the int |value| (an int or subclass) to |reader| in the
// cheapest form the interpreter lends it, and returns the reader's answer:
// true, or false with an exception set. The forms:
//   3.14 on, where ints are stored as 30-bit digits in 4-byte words
//   (PyLong_Export):
//     reader.from_int64(v)       a value the interpreter gives as a machine
//                                integer;
//     reader.from_digits(negative, digits)  otherwise: the sign and the
//                                magnitude's digits, least significant first;
//   3.13 on, otherwise (PyLong_AsNativeBytes):
//     reader.from_native_bytes(needed)  the value was written in native byte
//                                order into reader.native_bytes(), a
//                                std::span<unsigned char>, as far as it fits;
//                                |needed| is its size in bytes. A negative
//                                value fails before this with the
//                                interpreter's ValueError;
//   3.11, 3.12:
//     reader.from_number(value)  the reader uses public number operations.
// A failure of the interpreter's own call returns false without the reader.
template <class Reader>
bool read_long(PyObject* value, Reader& reader) noexcept {
#if RAVEZAVOD_HAS_LONG_EXPORT
    if (detail::export_layout_matches()) {
        PyLongExport exported;
        if (PyLong_Export(value, &exported) < 0) return false;
        const bool ok =
            exported.digits == nullptr
                ? reader.from_int64(exported.value)
                : reader.from_digits(exported.negative != 0,
                                     std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(exported.digits),
                                                                    static_cast<std::size_t>(exported.ndigits)));
        PyLong_FreeExport(&exported);
        return ok;
    }
#endif
#if RAVEZAVOD_HAS_NATIVE_BYTES
    const std::span<unsigned char> buffer = reader.native_bytes();
    const Py_ssize_t needed =
        PyLong_AsNativeBytes(value, buffer.data(), static_cast<Py_ssize_t>(buffer.size()),
                             Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                 Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) return false;
    return reader.from_native_bytes(needed);
#else
    return reader.from_number(value);
#endif
}

// ---- type objects ------------------------------------------------------------

// A class is described by one table of TypeSlot records ended by
// type_slot_end(). From 3.15 on a record is a PySlot and the table goes to
// PyType_FromSlots as it is; before that a record is the module's own, and
// type_from_slots sorts the table into a PyType_Spec for PyType_FromSpec.
// The name, instance size and flags are fields of PyType_Spec, not slots:
// there they get private ids (TYPE_NAME, TYPE_BASICSIZE, TYPE_FLAGS).
#if RAVEZAVOD_HAS_EXPORT_HOOK
// PySlot records (3.15), for module and type tables alike. The header's
// PySlot_* macros use designated initialisers that -Wextra flags in C++, so
// the records are filled field by field here.
inline PySlot slot_end() noexcept { return PySlot{}; }

inline PySlot slot_static(int id, const void* data) noexcept {
    PySlot s{};
    s.sl_id = static_cast<std::uint16_t>(id);
    s.sl_flags = PySlot_STATIC;
    s.sl_ptr = const_cast<void*>(data);
    return s;
}

inline PySlot slot_intptr(int id, void* value) noexcept {
    PySlot s{};
    s.sl_id = static_cast<std::uint16_t>(id);
    s.sl_flags = PySlot_INTPTR;
    s.sl_ptr = value;
    return s;
}

template <class Function>
inline PySlot slot_func(int id, Function* function) noexcept {
    PySlot s{};
    s.sl_id = static_cast<std::uint16_t>(id);
    s.sl_func = reinterpret_cast<_Py_funcptr_t>(function);
    return s;
}

using TypeSlot = PySlot;

inline constexpr int TYPE_NAME = Py_tp_name;
inline constexpr int TYPE_BASICSIZE = Py_tp_basicsize;
inline constexpr int TYPE_FLAGS = Py_tp_flags;

// type_slot_static records data that outlives the class (names, docs,
// method tables).
inline TypeSlot type_slot_static(int id, const void* data) noexcept { return slot_static(id, data); }
inline TypeSlot type_slot_size(int id, std::size_t size) noexcept {
    PySlot s{};
    s.sl_id = static_cast<std::uint16_t>(id);
    s.sl_size = static_cast<Py_ssize_t>(size);
    return s;
}
inline TypeSlot type_slot_flags(int id, unsigned long flags) noexcept {
    PySlot s{};
    s.sl_id = static_cast<std::uint16_t>(id);
    s.sl_uint64 = flags;
    return s;
}
template <class Function>
inline TypeSlot type_slot_func(int id, Function* function) noexcept {
    return slot_func(id, function);
}
inline TypeSlot type_slot_end() noexcept { return slot_end(); }

// type_from_slots creates the class that |slots| describes; a new reference,
// or nullptr with an exception set.
inline PyObject* type_from_slots(TypeSlot* slots) noexcept { return PyType_FromSlots(slots); }
#else
struct TypeSlot {
    int id;
    void* pointer;
    unsigned long long number;
};

inline constexpr int TYPE_NAME = -1;
inline constexpr int TYPE_BASICSIZE = -2;
inline constexpr int TYPE_FLAGS = -3;

inline TypeSlot type_slot_static(int id, const void* data) noexcept { return {id, const_cast<void*>(data), 0}; }
inline TypeSlot type_slot_size(int id, std::size_t size) noexcept { return {id, nullptr, size}; }
inline TypeSlot type_slot_flags(int id, unsigned long flags) noexcept { return {id, nullptr, flags}; }
template <class Function>
inline TypeSlot type_slot_func(int id, Function* function) noexcept {
    return {id, reinterpret_cast<void*>(function), 0};
}
inline TypeSlot type_slot_end() noexcept { return {0, nullptr, 0}; }

inline PyObject* type_from_slots(TypeSlot* slots) noexcept {
    constexpr std::size_t MAX_TYPE_SLOTS = 16;
    PyType_Slot classic[MAX_TYPE_SLOTS + 1] = {};
    std::size_t count = 0;
    PyType_Spec type_spec = {};
    for (const TypeSlot* s = slots; s->id != 0; ++s) {
        switch (s->id) {
            case TYPE_NAME:
                type_spec.name = static_cast<const char*>(s->pointer);
                break;
            case TYPE_BASICSIZE:
                type_spec.basicsize = static_cast<int>(s->number);
                break;
            case TYPE_FLAGS:
                type_spec.flags = static_cast<unsigned int>(s->number);
                break;
            default:
                if (count == MAX_TYPE_SLOTS) {
                    PyErr_SetString(PyExc_SystemError, "too many slots in a type description");
                    return nullptr;
                }
                classic[count++] = PyType_Slot{s->id, s->pointer};
                break;
        }
    }
    classic[count] = PyType_Slot{0, nullptr};
    type_spec.slots = classic;
    return PyType_FromSpec(&type_spec);
}
#endif

// ---- the module definition -----------------------------------------------------

// ModuleSlots holds the slot tables of a module that has no state of its own,
// whose one slot function is |exec|, and that needs no global lock:
//   3.15 on   the PySlot table that the export hook returns (exec, the ABI
//             this build targets, GIL not used, name, doc), and the legacy
//             table for PyModuleDef.m_slots, which embeds it through the
//             sub-slot entry (Py_slot_subslots);
//   before    the legacy table alone: exec and, from 3.13, GIL not used.
// An instance lives as long as the module definition that points into it.
#if RAVEZAVOD_HAS_EXPORT_HOOK
namespace detail {
// Interpreter ABI this build targets. Version fields of zero skip the version
// checks: the module uses no API whose layout differs between 3.15 releases.
#ifdef Py_GIL_DISABLED
inline constexpr std::uint16_t ABI_FLAGS = PyABIInfo_FREETHREADED;
#else
inline constexpr std::uint16_t ABI_FLAGS = PyABIInfo_GIL;
#endif
inline const PyABIInfo ABI_INFO = {1, 0, ABI_FLAGS, 0, 0};
}  // namespace detail

struct ModuleSlots {
    ModuleSlots(int (*exec)(PyObject*), const char* name, const char* doc) noexcept
        : slots{slot_func(Py_mod_exec, exec),
                slot_static(Py_mod_abi, &detail::ABI_INFO),
                slot_intptr(Py_mod_gil, Py_MOD_GIL_NOT_USED),
                slot_static(Py_mod_name, name),
                slot_static(Py_mod_doc, doc),
                slot_end()},
          legacy{{Py_slot_subslots, slots}, {0, nullptr}} {}
    ModuleSlots(const ModuleSlots&) = delete;
    ModuleSlots& operator=(const ModuleSlots&) = delete;

    PySlot slots[6];
    PyModuleDef_Slot legacy[2];
};

// RAVEZAVOD_EXPORT_HOOK(module, module_slots) defines the export hook
// PyModExport_<module> of PEP 793, which hands the interpreter the slot table
// of the ModuleSlots |module_slots|; nothing where the interpreter has no
// such hook.
#define RAVEZAVOD_EXPORT_HOOK(module, module_slots) \
    PyMODEXPORT_FUNC PyModExport_##module(void) { return (module_slots).slots; }
#else
struct ModuleSlots {
    ModuleSlots(int (*exec)(PyObject*), const char*, const char*) noexcept
        : legacy{{Py_mod_exec, reinterpret_cast<void*>(exec)},
#if RAVEZAVOD_HAS_MOD_GIL
                 {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
                 {0, nullptr}} {
    }
    ModuleSlots(const ModuleSlots&) = delete;
    ModuleSlots& operator=(const ModuleSlots&) = delete;

#if RAVEZAVOD_HAS_MOD_GIL
    PyModuleDef_Slot legacy[3];
#else
    PyModuleDef_Slot legacy[2];
#endif
};

#define RAVEZAVOD_EXPORT_HOOK(module, module_slots)
#endif

}  // namespace ravezavod::compat
