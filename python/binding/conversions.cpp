// Argument objects converted to the values the core needs (conversions.hpp).
#include "conversions.hpp"

#include "int_to_u128.hpp"
#include "raising.hpp"
#include "str_forms.hpp"

namespace ravezavod {

bool convert_text(PyObject* object, TextArgument& out, LengthGate gate) noexcept {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, &PyUnicode_Type);
        return false;
    }
    if (compat::unicode_ready(object) < 0) return false;
    if (PyUnicode_IS_ASCII(object)) {
        // The characters are the UTF-8 bytes; the interpreter hands out its
        // own storage and keeps no copy.
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
        if (utf8 == nullptr) return false;
        out.text_ = std::string_view(utf8, static_cast<std::size_t>(length));
        return true;
    }
    // Every character takes at least one UTF-8 byte.
    if (gate != nullptr) {
        const auto refusal = gate(static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
        if (refusal && has_utf8_form(object)) {
            out.refused_ = refusal;
            return true;
        }
    }
    // A lone surrogate makes this fail with the interpreter's own error.
    PyObject* encoded = PyUnicode_AsUTF8String(object);
    if (encoded == nullptr) return false;
    out.temporary_ = encoded;
    out.text_ = std::string_view(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    return true;
}

bool convert_bytes(PyObject* object, std::span<const std::uint8_t>& out) noexcept {
    if (!PyBytes_Check(object)) {
        raise_not_instance(object, &PyBytes_Type);
        return false;
    }
    out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
}

bool convert_u64(PyObject* object, std::uint64_t& out) noexcept {
    PyObject* number = PyLong_Check(object) ? Py_NewRef(object) : PyNumber_Index(object);
    if (number == nullptr) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    // All ones is also 2^64 - 1 itself: only a pending exception makes it an error.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
    out = value;
    return true;
}

bool convert_u128(PyObject* object, tarnwell::u128& out) noexcept {
    PyObject* number = PyNumber_Index(object);
    if (number == nullptr) return false;
    bool ok = false;
    if (!PyLong_Check(number)) {
        raise_not_instance(number, &PyLong_Type);
    } else {
        ok = long_as_u128(number, out);
    }
    Py_DECREF(number);
    return ok;
}
}  // namespace ravezavod
