// str objects read without side effects (str_forms.hpp).
#include "str_forms.hpp"

namespace ravezavod {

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
