// The call boundary (boundary.hpp): argument binding, conversions, raising
// and the fault report of every entry from the interpreter.
#include "boundary.hpp"

#include <cstdio>
#include <cstdlib>

namespace ravezavod {
namespace {

constexpr const char* PANIC_DOC =
    "Raised when native code called from Python fails with an internal fault.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it is not swallowed by ordinary error handling and usually\n"
    "propagates all the way up and ends the interpreter.";

OnceObject panic_type;
OnceObject add_note_name;

// ---- text helpers ------------------------------------------------------------------

// has_utf8_form tells whether the str |text| can be encoded as UTF-8, that is
// holds no lone surrogate; it neither allocates nor caches anything on |text|.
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

// lenient_text returns |text| (a str) as a str that has a UTF-8 form: lone
// surrogates are encoded with "surrogatepass" and the resulting invalid
// sequences decoded as U+FFFD. New reference, or nullptr with an exception.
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

// write_type_name appends the qualified name of |type|, or
// "<failed to extract type name>" when the interpreter cannot give one.
int write_type_name(compat::StrWriter& writer, PyTypeObject* type) noexcept {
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

int write_decimal(compat::StrWriter& writer, std::size_t value) noexcept {
    char digits[20];
    std::size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return writer.write_utf8(std::string_view(digits + start, sizeof digits - start));
}

int write_full_name(compat::StrWriter& writer, const FunctionDescription& function) noexcept {
    if (writer.write_utf8(function.class_name) < 0) return -1;
    if (writer.write_utf8(".") < 0) return -1;
    if (writer.write_utf8(function.function_name) < 0) return -1;
    return writer.write_utf8("()");
}

// raise_type_error raises TypeError with the text that |writer| holds.
void raise_type_error(compat::StrWriter& writer) noexcept {
    PyObject* message = writer.finish();
    if (message == nullptr) return;
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
}

// ---- binding ------------------------------------------------------------------------

bool raise_too_many_positional(const FunctionDescription& function, Py_ssize_t given) noexcept {
    const std::size_t count = function.parameters.size();
    const char* verb = given == 1 ? "was" : "were";
    if (function.required == count) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes %zu positional arguments but %zd %s given",
                     function.class_name.data(), function.function_name.data(), count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes from %zu to %zu positional arguments but %zd %s given",
                     function.class_name.data(), function.function_name.data(), function.required,
                     count, given, verb);
    }
    return false;
}

bool raise_unexpected_keyword(const FunctionDescription& function, PyObject* keyword) noexcept {
    PyObject* text = PyUnicode_Check(keyword) ? Py_NewRef(keyword) : PyObject_Str(keyword);
    if (text == nullptr) return false;
    PyObject* rendered = lenient_text(text);
    Py_DECREF(text);
    if (rendered == nullptr) return false;
    compat::StrWriter writer;
    if (write_full_name(writer, function) == 0 &&
        writer.write_utf8(" got an unexpected keyword argument '") == 0 && writer.write_str(rendered) == 0 &&
        writer.write_utf8("'") == 0) {
        raise_type_error(writer);
    }
    Py_DECREF(rendered);
    return false;
}

// place_keyword puts |value| into the slot of the parameter named |keyword|.
// The parameter names are ASCII, so only an ASCII keyword can match one; its
// UTF-8 form is its own storage.
bool place_keyword(const FunctionDescription& function, PyObject* keyword, PyObject* value,
                   std::span<PyObject*> slots) noexcept {
    std::string_view name;
    bool have_name = false;
    if (PyUnicode_Check(keyword)) {
        if (compat::unicode_ready(keyword) < 0) return false;
        if (PyUnicode_IS_ASCII(keyword)) {
            Py_ssize_t length = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &length);
            if (utf8 == nullptr) return false;
            name = std::string_view(utf8, static_cast<std::size_t>(length));
            have_name = true;
        }
    }
    if (have_name) {
        for (std::size_t i = 0; i < function.parameters.size(); ++i) {
            if (function.parameters[i] != name) continue;
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s.%s() got multiple values for argument '%s'",
                             function.class_name.data(), function.function_name.data(),
                             function.parameters[i].data());
                return false;
            }
            slots[i] = value;
            return true;
        }
    }
    return raise_unexpected_keyword(function, keyword);
}

// check_required fails when a required parameter has no argument.
bool check_required(const FunctionDescription& function, std::size_t positional,
                    std::span<PyObject*> slots) noexcept {
    if (positional >= function.required) return true;
    bool missing_any = false;
    for (std::size_t i = positional; i < function.required; ++i) missing_any |= slots[i] == nullptr;
    if (!missing_any) return true;

    std::size_t missing = 0;
    for (std::size_t i = 0; i < function.required; ++i) missing += slots[i] == nullptr ? 1U : 0U;

    compat::StrWriter writer;
    if (write_full_name(writer, function) < 0 || writer.write_utf8(" missing ") < 0 ||
        write_decimal(writer, missing) < 0 ||
        writer.write_utf8(missing == 1 ? " required positional argument: "
                                       : " required positional arguments: ") < 0) {
        return false;
    }
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::size_t written = 0;
    for (std::size_t i = 0; i < function.required; ++i) {
        if (slots[i] != nullptr) continue;
        if (written > 0) {
            if (missing > 2 && writer.write_utf8(",") < 0) return false;
            if (writer.write_utf8(written + 1 == missing ? " and " : " ") < 0) return false;
        }
        if (writer.write_utf8("'") < 0 || writer.write_utf8(function.parameters[i]) < 0 ||
            writer.write_utf8("'") < 0) {
            return false;
        }
        ++written;
    }
    raise_type_error(writer);
    return false;
}

// place_positional copies the positional arguments into their slots.
bool place_positional(const FunctionDescription& function, PyObject* const* args, Py_ssize_t count,
                      std::span<PyObject*> slots) noexcept {
    for (PyObject*& slot : slots) slot = nullptr;
    if (static_cast<std::size_t>(count) > function.parameters.size()) {
        return raise_too_many_positional(function, count);
    }
    for (Py_ssize_t i = 0; i < count; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    return true;
}

}  // namespace

bool bind_vectorcall(const FunctionDescription& function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> slots) noexcept {
    // Method calls receive a plain count (no PY_VECTORCALL_ARGUMENTS_OFFSET).
    const Py_ssize_t positional = nargs;
    if (!place_positional(function, args, positional, slots)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!place_keyword(function, PyTuple_GET_ITEM(kwnames, i), args[positional + i], slots)) return false;
        }
    }
    return check_required(function, static_cast<std::size_t>(positional), slots);
}

bool bind_tuple(const FunctionDescription& function, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> slots) noexcept {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (!place_positional(function, &PyTuple_GET_ITEM(args, 0), positional, slots)) return false;
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!place_keyword(function, keyword, value, slots)) return false;
        }
    }
    return check_required(function, static_cast<std::size_t>(positional), slots);
}

// ---- conversions ---------------------------------------------------------------------

void raise_not_instance(PyObject* object, PyTypeObject* target) noexcept {
    compat::StrWriter writer;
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

bool convert_text(PyObject* object, TextArgument& out, std::size_t limit) noexcept {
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
    if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)) > limit && has_utf8_form(object)) {
        out.oversized_ = true;
        return true;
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
        ok = compat::long_as_u128(number, out);
    }
    Py_DECREF(number);
    return ok;
}

void note_argument(std::string_view parameter) noexcept {
    PyObject* exception = compat::take_exception();
    if (exception == nullptr) {
        raise_missing_exception();
        exception = compat::take_exception();
        if (exception == nullptr) return;
    }
    PyObject* method = add_note_name.get([] { return PyUnicode_InternFromString("add_note"); });
    compat::StrWriter writer;
    PyObject* note = nullptr;
    if (writer.write_utf8("while processing '") == 0 && writer.write_utf8(parameter) == 0 &&
        writer.write_utf8("'") == 0) {
        note = writer.finish();
    }
    if (method != nullptr && note != nullptr) {
        Py_XDECREF(PyObject_CallMethodOneArg(exception, method, note));
    }
    Py_XDECREF(note);
    PyErr_Clear();  // a failure to add the note is dropped; the argument's error stands
    compat::restore_exception(exception);
}

// ---- errors ----------------------------------------------------------------------------

PyObject* raise_core_error(tarnwell::TarnwellError kind) noexcept {
    const std::string_view text = tarnwell::error_message(kind);
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (message == nullptr) return nullptr;
    PyErr_SetObject(PyExc_ValueError, message);
    Py_DECREF(message);
    return nullptr;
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

// ---- shared borrow ----------------------------------------------------------------------

std::optional<SharedHold> SharedBorrow::acquire(BorrowCounter& counter) noexcept {
    std::optional<SharedHold> hold = SharedHold::try_acquire(counter);
    if (!hold) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return hold;
}

}  // namespace ravezavod
