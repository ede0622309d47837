// The Backend class of the module: its two instances, their int and
// comparison behaviour, and their conversion to the core's Backend
// (backend_type.hpp).
#include "backend_type.hpp"

#include <cstdint>

#include "borrow.hpp"
#include "boundary.hpp"
#include "once_object.hpp"
#include "raising.hpp"
#include "type_slots.hpp"

namespace ravezavod {
namespace {

constexpr const char* BACKEND_DOC =
    "Which standard AEAD construction to use. There is no \"auto\" option \u2014\n"
    "a token minted under one backend can't be read by the other, so pick\n"
    "one explicitly and keep it consistent across every process that needs\n"
    "to read the same tokens.";

// One entry per variant, indexed by the core Backend number.
struct Variant {
    const char* attribute;
    const char* repr;
    const char* init_error;
};

// Indexed by the core Backend number, so index 0 is AES256_GCM and index 1 is XCHACHA20_POLY1305;
// the static_asserts below pin this order.
constexpr Variant VARIANTS[2] = {
    {"AES256_GCM", "Backend.AES256_GCM", "An error occurred while initializing `Backend.AES256_GCM`"},
    {"XCHACHA20_POLY1305", "Backend.XCHACHA20_POLY1305",
     "An error occurred while initializing `Backend.XCHACHA20_POLY1305`"},
};

// These tie VARIANTS indices to the core enum, so the cast in extract_backend and the value int()
// returns are the core numbers.
static_assert(static_cast<int>(tarnwell::Backend::Aes256Gcm) == 0);
static_assert(static_cast<int>(tarnwell::Backend::XChaCha20Poly1305) == 1);

struct BackendObject {
    PyObject_HEAD
    std::uint8_t variant;  // index into VARIANTS; never changes
    // Always 0 from new_instance; calls take shared holds on it, and only an exclusive hold of -1
    // makes them fail.
    BorrowCounter borrow;
};

// Valid because PyObject_HEAD is the first member of BackendObject.
BackendObject* as_backend(PyObject* object) noexcept { return reinterpret_cast<BackendObject*>(object); }

// Filled on the first backend_type call through create_backend_class.
OnceObject backend_class;

// ---- slots ---------------------------------------------------------------------------

PyObject* repr_impl(PyObject* self) noexcept {
    BackendObject* backend = as_backend(self);
    // The hold lasts until the function returns and fails only while the counter is held
    // exclusively.
    const auto hold = SharedBorrow::acquire(backend->borrow);
    if (!hold) return nullptr;
    return owned_or_panic(PyUnicode_FromString(VARIANTS[backend->variant].repr));
}

PyObject* int_impl(PyObject* self) noexcept {
    BackendObject* backend = as_backend(self);
    const auto hold = SharedBorrow::acquire(backend->borrow);
    if (!hold) return nullptr;
    return owned_or_panic(PyLong_FromLong(backend->variant));
}

// Backends compare equal to themselves and to the int of their variant; any
// other operand, and every ordering, is left to the interpreter.
PyObject* richcompare_impl(PyObject* self, PyObject* other, int op) noexcept {
    // Any op outside the six comparison codes is handed back to the interpreter before self is
    // touched.
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    BackendObject* backend = as_backend(self);
    const auto hold = SharedBorrow::acquire(backend->borrow);
    if (!hold) return nullptr;

    long long other_value = 0;
    if (const auto other_backend = extract_backend(other)) {
        other_value = static_cast<long long>(*other_backend);
    } else {
        // extract_backend left a TypeError for a non-Backend operand; it is cleared so the int
        // path can try.
        PyErr_Clear();
        other_value = PyLong_AsLongLong(other);
        // Returns -1 with an error for a non-int or an out-of-range int; both yield NotImplemented
        // rather than an error.
        if (other_value == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        if (other_value < PY_SSIZE_T_MIN || other_value > PY_SSIZE_T_MAX) Py_RETURN_NOTIMPLEMENTED;
    }
    // Example: XCHACHA20_POLY1305 == 1 gives other_value 1 and variant 1, so Py_EQ returns True;
    // against AES256_GCM, other_value is 0 and the result is False.
    const bool equal = other_value == backend->variant;
    switch (op) {
        case Py_EQ:
            return PyBool_FromLong(equal);
        case Py_NE:
            return PyBool_FromLong(!equal);
        default:
            Py_RETURN_NOTIMPLEMENTED;
    }
}

// Each slot goes through leave, so a nullptr without an exception becomes a SystemError.
PyObject* backend_repr(PyObject* self) noexcept { return leave(repr_impl(self)); }

PyObject* backend_int(PyObject* self) noexcept { return leave(int_impl(self)); }

PyObject* backend_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return leave(richcompare_impl(self, other, op));
}

// The type is read before the free because the instance memory is gone afterwards, and it is
// released last because each heap-type instance holds a reference to its class.
void backend_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    run_unraisable(reinterpret_cast<PyObject*>(type), [&] {
        // Untracking before tp_free keeps the collector from visiting a freed object.
        PyObject_GC_UnTrack(self);
        type->tp_free(self);
    });
    Py_DECREF(type);
}

// Instances refer to nothing but their (heap) class.
int backend_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Nothing to break: the only reference an instance holds is its class, which dealloc releases.
int backend_clear(PyObject*) noexcept { return 0; }

// ---- class creation -------------------------------------------------------------------

PyObject* new_instance(PyObject* type, std::uint8_t variant) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    PyObject* object = cls->tp_alloc(cls, 0);
    if (object == nullptr) return nullptr;
    as_backend(object)->variant = variant;
    // Set explicitly so the counter starts with no readers and no exclusive hold.
    as_backend(object)->borrow.value = 0;
    return object;
}

PyObject* create_backend_class() noexcept {
    // Kept for the life of the process, as the interpreter may refer to it.
    static TypeSlot slots[] = {
        type_name("builtins.Backend"),
        type_doc(BACKEND_DOC),
        type_basicsize(sizeof(BackendObject)),
        type_flags(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION),
        type_func(Py_tp_repr, &backend_repr),
        type_func(Py_nb_int, &backend_int),
        type_func(Py_tp_richcompare, &backend_richcompare),
        type_func(Py_tp_dealloc, &backend_dealloc),
        type_func(Py_tp_traverse, &backend_traverse),
        type_func(Py_tp_clear, &backend_clear),
        type_end(),
    };
    PyObject* type = make_type(slots);
    if (type == nullptr) return nullptr;

    // Starting at nullptr lets the failure path release both slots with Py_XDECREF, whether or not
    // each was created.
    PyObject* instances[2] = {nullptr, nullptr};
    bool ok = true;
    // The ok test stops at the first failure, so only that variant's RuntimeError is raised, with
    // the allocation error as its cause.
    for (std::uint8_t i = 0; ok && i < 2; ++i) {
        instances[i] = new_instance(type, i);
        if (instances[i] == nullptr) {
            raise_with_cause(PyExc_RuntimeError, VARIANTS[i].init_error);
            ok = false;
        }
    }
    // Skipped entirely when an instance failed; otherwise it stops at the first attribute that
    // cannot be set.
    for (std::uint8_t i = 0; ok && i < 2; ++i) {
        if (PyObject_SetAttrString(type, VARIANTS[i].attribute, instances[i]) < 0) {
            raise_with_cause(PyExc_RuntimeError, "An error occurred while initializing `Backend.__dict__`");
            ok = false;
        }
    }
    if (!ok) {
        Py_XDECREF(instances[0]);
        Py_XDECREF(instances[1]);
        Py_DECREF(type);
        return nullptr;
    }
    // The creation references are never released: the two instances live as
    // long as the process, whatever becomes of the class's attributes.
    return type;
}

}  // namespace

// The first caller creates the class; later calls return the same borrowed reference.
PyObject* backend_type() noexcept { return backend_class.get(create_backend_class); }

std::optional<tarnwell::Backend> extract_backend(PyObject* object) noexcept {
    PyObject* type = backend_type();
    if (type == nullptr) return std::nullopt;
    // A subclass instance also passes, and its variant is read the same way.
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
        raise_not_instance(object, reinterpret_cast<PyTypeObject*>(type));
        return std::nullopt;
    }
    BackendObject* backend = as_backend(object);
    const auto hold = SharedBorrow::acquire(backend->borrow);
    if (!hold) return std::nullopt;
    return static_cast<tarnwell::Backend>(backend->variant);
}

}  // namespace ravezavod
