// Argument objects converted to the values the core needs, and str objects
// read without side effects (conversions.hpp).
#include "conversions.hpp"

#include "int_to_u128.hpp"
#include "raising.hpp"

namespace ravezavod {
namespace {

// has_utf8_form tells whether the str |text| (ready) can be encoded as UTF-8,
// that is holds no lone surrogate; it neither allocates nor caches anything
// on |text|.
bool has_utf8_form(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_2BYTE_KIND: {
            const auto* units = static_cast<const Py_UCS2*>(data);
            for (Py_ssize_t i = 0; i < length; ++i) {
                if ((units[i] & 0xF800U) == 0xD800U) return false;
            }
            return true;
        }
        case PyUnicode_4BYTE_KIND: {
            const auto* units = static_cast<const Py_UCS4*>(data);
            for (Py_ssize_t i = 0; i < length; ++i) {
                if ((units[i] & 0xFFFFF800U) == 0xD800U) return false;
            }
            return true;
        }
        default:  // one byte per character: Latin-1 holds no surrogate
            return true;
    }
}

}  // namespace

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

PyObject* lenient_text(PyObject* text) noexcept {
    if (compat::unicode_ready(text) < 0) return nullptr;
    if (has_utf8_form(text)) return Py_NewRef(text);
    PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (encoded == nullptr) return nullptr;
    PyObject* decoded =
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded), "replace");
    Py_DECREF(encoded);
    return decoded;
}

}  // namespace ravezavod
