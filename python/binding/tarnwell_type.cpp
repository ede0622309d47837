// The Tarnwell class (tarnwell_type.hpp): its constructor, its three
// methods and the conversion of their arguments and results.
//
// 32-bit glibc: read the clock through the 64-bit time_t interface. Set
// before any header; nothing this file uses from the interpreter's headers
// involves time_t.
#ifndef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#endif

#include "tarnwell_type.hpp"

#include <time.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "arguments.hpp"
#include "backend_type.hpp"
#include "borrow.hpp"
#include "boundary.hpp"
#include "buffers.hpp"
#include "conversions.hpp"
#include <ravezavod/errors.hpp>
#include "once_object.hpp"
#include "raising.hpp"
#include <ravezavod/tarnwell.hpp>
#include "type_slots.hpp"
#include <ravezavod/utf8.hpp>

namespace ravezavod {
namespace {

constexpr const char* TARNWELL_DOC =
    "Tarnwell(backend, key=None, key_env=None)\n"
    "--\n"
    "\n"
    "Encrypts UTF-8 bytes using the selected AEAD backend.\n"
    "\n"
    "Pass exactly one of key (a random 128-bit integer) or key_env\n"
    "(the name of an environment variable containing a decimal key).\n"
    "Reuse the same key and backend across processes that share tokens.\n"
    "Invalid key configuration raises ValueError; a direct key above\n"
    "2**128 - 1 raises OverflowError. A negative direct key raises ValueError\n"
    "or OverflowError depending on the Python interpreter.\n"
    "\n"
    "Version 3.0 reads 2.x tokens, but rejects expires_at=0 on encryption.";

constexpr const char* ENCRYPT_DOC =
    "encrypt($self, data, expires_at=None, purpose=None)\n"
    "--\n"
    "\n"
    "Encrypts up to 16,384 UTF-8 bytes and returns a str token.\n"
    "\n"
    "expires_at must be None (no expiry) or a positive Unix timestamp\n"
    "in seconds; zero raises ValueError. An explicit purpose must contain\n"
    "1 to 255 UTF-8 bytes; None uses \"session\".\n"
    "\n"
    "Token-core encryption errors, unavailable operating-system randomness\n"
    "included, raise ValueError. An expiry outside the\n"
    "unsigned 64-bit integer range raises OverflowError.";

constexpr const char* DECRYPT_DOC =
    "decrypt($self, token)\n"
    "--\n"
    "\n"
    "Decrypts a str token for the default purpose (\"session\") to bytes.\n"
    "\n"
    "Raises ValueError for malformed, oversized, tampered, expired,\n"
    "wrong-key, wrong-backend, or wrong-purpose tokens. Authenticity is\n"
    "verified before purpose and expiry. Use decrypt_for for another purpose.";

constexpr const char* DECRYPT_FOR_DOC =
    "decrypt_for($self, token, purpose)\n"
    "--\n"
    "\n"
    "Decrypts a str token to bytes, requiring an exact purpose match.\n"
    "\n"
    "purpose is a required str and can also be \"session\". Token errors\n"
    "raise ValueError, as with decrypt; authenticity is checked before\n"
    "purpose and expiry.";

constexpr std::string_view NEW_PARAMETERS[] = {"backend", "key", "key_env"};
constexpr std::string_view ENCRYPT_PARAMETERS[] = {"data", "expires_at", "purpose"};
constexpr std::string_view DECRYPT_PARAMETERS[] = {"token"};
constexpr std::string_view DECRYPT_FOR_PARAMETERS[] = {"token", "purpose"};

constexpr FunctionDescription NEW_FUNCTION{"Tarnwell", "__new__", NEW_PARAMETERS, 1};
constexpr FunctionDescription ENCRYPT_FUNCTION{"Tarnwell", "encrypt", ENCRYPT_PARAMETERS, 1};
constexpr FunctionDescription DECRYPT_FUNCTION{"Tarnwell", "decrypt", DECRYPT_PARAMETERS, 1};
constexpr FunctionDescription DECRYPT_FOR_FUNCTION{"Tarnwell", "decrypt_for", DECRYPT_FOR_PARAMETERS, 2};

// The instance: the core object is built in place by __new__ and destroyed by
// the deallocator; no instance exists without one.
struct TarnwellObject {
    PyObject_HEAD
    BorrowCounter borrow;
    alignas(tarnwell::Tarnwell) unsigned char core[sizeof(tarnwell::Tarnwell)];
};

// The interpreter's allocators align objects to at least 8 bytes.
static_assert(alignof(tarnwell::Tarnwell) <= 8);

TarnwellObject* as_tarnwell(PyObject* object) noexcept { return reinterpret_cast<TarnwellObject*>(object); }

tarnwell::Tarnwell* core_of(TarnwellObject* self) noexcept {
    return std::launder(reinterpret_cast<tarnwell::Tarnwell*>(self->core));
}

// unix_now reads the real-time clock in whole seconds since the epoch
// (truncated). A clock that reads before 1970, or that cannot be read at all,
// gives 2^64 - 1: every token that carries an expiry then reads as expired,
// while a token without one still opens. Opening fails closed, and no clock
// fault turns into an error of its own.
std::uint64_t unix_now() noexcept {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(now.tv_sec);
}

PyObject* raise_utf8_error(const tarnwell::utf8::Fault& fault) noexcept {
    if (fault.incomplete) {
        PyErr_Format(PyExc_ValueError, "incomplete utf-8 byte sequence from index %zu", fault.index);
    } else {
        PyErr_Format(PyExc_ValueError, "invalid utf-8 sequence of %zu bytes from index %zu", fault.length,
                     fault.index);
    }
    return nullptr;
}

// raise_refusal raises the core's refusal, or, when the str or bytes object
// the result was to land in could not be made, passes that failure on.
PyObject* raise_refusal(const tarnwell::Refusal& refusal) noexcept {
    return refusal.by_sink() ? owned_or_panic(nullptr) : raise_core_error(refusal.error());
}

// ---- __new__ ------------------------------------------------------------------------

PyObject* new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* arguments[3];
    if (!bind_tuple(NEW_FUNCTION, args, kwargs, arguments)) return nullptr;

    const std::optional<tarnwell::Backend> backend = extract_backend(arguments[0]);
    if (!backend) {
        note_argument("backend");
        return nullptr;
    }
    // The key's copies here are wiped on every path out (memory.hpp).
    std::optional<tarnwell::u128> key;
    const tarnwell::WipeOnExit wipe_key(key);
    if (!is_absent(arguments[1])) {
        tarnwell::u128 value{};
        const tarnwell::WipeOnExit wipe_value(value);
        if (!convert_u128(arguments[1], value)) {
            note_argument("key");
            return nullptr;
        }
        key = value;
    }
    std::optional<std::string_view> key_env;
    TextArgument key_env_text;
    if (!is_absent(arguments[2])) {
        if (!convert_text(arguments[2], key_env_text)) {
            note_argument("key_env");
            return nullptr;
        }
        key_env = key_env_text.text();
    }

    auto core = tarnwell::Tarnwell::create(*backend, key, key_env);
    if (!core) return raise_core_error(core.error());

    // On failure |core| releases its key material on the way out.
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    TarnwellObject* self = as_tarnwell(object);
    self->borrow.value = 0;
    std::construct_at(reinterpret_cast<tarnwell::Tarnwell*>(self->core), std::move(*core));
    return object;
}

PyObject* tarnwell_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return leave(new_impl(type, args, kwargs));
}

// ---- methods ----------------------------------------------------------------------------

PyObject* encrypt_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* arguments[3];
    if (!bind_vectorcall(ENCRYPT_FUNCTION, args, nargs, kwnames, arguments)) return nullptr;
    TarnwellObject* object = as_tarnwell(self);
    const auto hold = SharedBorrow::acquire(object->borrow);
    if (!hold) return nullptr;

    std::span<const std::uint8_t> data;
    if (!convert_bytes(arguments[0], data)) {
        note_argument("data");
        return nullptr;
    }
    std::optional<std::uint64_t> expires_at;
    if (!is_absent(arguments[1])) {
        std::uint64_t value = 0;
        if (!convert_u64(arguments[1], value)) {
            note_argument("expires_at");
            return nullptr;
        }
        expires_at = value;
    }
    std::optional<std::string_view> purpose;
    TextArgument purpose_text;
    if (!is_absent(arguments[2])) {
        if (!convert_text(arguments[2], purpose_text)) {
            note_argument("purpose");
            return nullptr;
        }
        purpose = purpose_text.text();
    }

    // The data must be text; this precedes every limit of the core.
    if (const auto fault = tarnwell::utf8::find_fault(data)) return raise_utf8_error(*fault);

    // The text is ASCII: the core writes it straight into a new str of the
    // one-byte ASCII kind.
    PyObject* token = nullptr;
    const auto written = core_of(object)->encrypt(data, expires_at, purpose, [&](std::size_t n) noexcept {
        token = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (token == nullptr) return std::span<char>();
        return std::span<char>(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(token)), n);
    });
    if (!written) {
        Py_XDECREF(token);
        return raise_refusal(written.error());
    }
    return token;
}

// open_to_bytes opens |token| for |purpose| at the current time. The sealed
// payload is decoded, and deciphered in place, straight in the memory of the
// bytes object that is returned; a refusal leaves that memory wiped.
PyObject* open_to_bytes(TarnwellObject* object, std::string_view token, std::string_view purpose) noexcept {
    std::optional<BytesBuffer> plaintext;
    const auto length = core_of(object)->decrypt_for_at(token, purpose, unix_now(), [&](std::size_t n) noexcept {
        plaintext.emplace(n);
        return plaintext->ok() ? plaintext->data() : std::span<std::uint8_t>();
    });
    if (!length) return raise_refusal(length.error());
    return owned_or_panic(plaintext->finish(*length));
}

// open_call is both decrypt methods: decrypt binds only `token` and asks for
// the default purpose, decrypt_for also binds and converts `purpose`.
PyObject* open_call(const FunctionDescription& function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    PyObject* arguments[2];
    const std::span<PyObject*> slots(arguments, function.parameters.size());
    if (!bind_vectorcall(function, args, nargs, kwnames, slots)) return nullptr;
    TarnwellObject* object = as_tarnwell(self);
    const auto hold = SharedBorrow::acquire(object->borrow);
    if (!hold) return nullptr;

    // Opening refuses a token by its length before it looks at anything
    // else, clock and purpose included: a str with more characters than a
    // token may have bytes is refused by that same gate, without being
    // encoded.
    TextArgument token;
    if (!convert_text(slots[0], token, tarnwell::token_length_refusal)) {
        note_argument("token");
        return nullptr;
    }
    TextArgument purpose;
    if (slots.size() > 1 && !convert_text(slots[1], purpose)) {
        note_argument("purpose");
        return nullptr;
    }
    if (const auto refusal = token.refused()) return raise_core_error(*refusal);
    return open_to_bytes(object, token.text(), slots.size() > 1 ? purpose.text() : tarnwell::DEFAULT_PURPOSE);
}

PyObject* decrypt_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return open_call(DECRYPT_FUNCTION, self, args, nargs, kwnames);
}

PyObject* decrypt_for_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return open_call(DECRYPT_FOR_FUNCTION, self, args, nargs, kwnames);
}

void tarnwell_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    run_unraisable(reinterpret_cast<PyObject*>(type), [&] {
        std::destroy_at(core_of(as_tarnwell(self)));  // wipes or frees the key material
        type->tp_free(self);
    });
    Py_DECREF(type);
}

// ---- class ------------------------------------------------------------------------------

PyMethodDef METHODS[] = {
    {"encrypt", fastcall_method<encrypt_impl>(), METH_FASTCALL | METH_KEYWORDS, ENCRYPT_DOC},
    {"decrypt", fastcall_method<decrypt_impl>(), METH_FASTCALL | METH_KEYWORDS, DECRYPT_DOC},
    {"decrypt_for", fastcall_method<decrypt_for_impl>(), METH_FASTCALL | METH_KEYWORDS, DECRYPT_FOR_DOC},
    {nullptr, nullptr, 0, nullptr},
};

OnceObject tarnwell_class;

PyObject* create_tarnwell_class() noexcept {
    // Kept for the life of the process, as the interpreter may refer to it.
    static TypeSlot slots[] = {
        type_name("builtins.Tarnwell"),
        type_doc(TARNWELL_DOC),
        type_basicsize(sizeof(TarnwellObject)),
        type_flags(Py_TPFLAGS_DEFAULT),
        type_func(Py_tp_new, &tarnwell_new),
        type_func(Py_tp_dealloc, &tarnwell_dealloc),
        type_methods(METHODS),
        type_end(),
    };
    return make_type(slots);
}

}  // namespace

PyObject* tarnwell_type() noexcept { return tarnwell_class.get(create_tarnwell_class); }

}  // namespace ravezavod
