// Python ints read as the core's unsigned 128-bit keys (int_to_u128.hpp), in
// whichever form compat::read_long hands them over. Every copy of the key
// made on the way is wiped.
#include "int_to_u128.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace ravezavod {
namespace {

constexpr const char* NEGATIVE_UNSIGNED_MESSAGE = "can't convert negative int to unsigned";
constexpr const char* KEY_TOO_LARGE_MESSAGE = "Python int larger than 128 bits";

// Accumulates base-2^30 digits, most significant first, into a 128-bit value
// held as two 64-bit halves (32-bit x86 has no 128-bit integer type).
// Its two halves are the key: wiped when it goes.
struct Accumulator {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    Accumulator() noexcept = default;
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;
    ~Accumulator() {
        tarnwell::secure_wipe(&high, sizeof high);
        tarnwell::secure_wipe(&low, sizeof low);
    }

    void push_digit(std::uint32_t digit) noexcept {
        high = (high << 30) | (low >> 34);
        low = (low << 30) | digit;
    }
};

// KeyReader takes an int from compat::read_long into |out|.
class KeyReader {
public:
    explicit KeyReader(tarnwell::u128& out) noexcept : out_(out) {}
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    ~KeyReader() { tarnwell::secure_wipe(bytes_, sizeof bytes_); }

    bool from_int64(std::int64_t value) noexcept {
        if (value < 0) {
            PyErr_SetString(PyExc_ValueError, NEGATIVE_UNSIGNED_MESSAGE);
            return false;
        }
        out_ = tarnwell::u128(static_cast<std::uint64_t>(value));
        return true;
    }

    bool from_digits(bool negative, std::span<const std::uint32_t> digits) noexcept {
        if (negative) {
            PyErr_SetString(PyExc_ValueError, NEGATIVE_UNSIGNED_MESSAGE);
            return false;
        }
        // 4 digits of 30 bits plus 8 bits of a fifth make 128 bits.
        if (digits.size() > 5 || (digits.size() == 5 && digits[4] >= 256)) {
            PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE_MESSAGE);
            return false;
        }
        Accumulator acc;
        for (std::size_t i = digits.size(); i > 0; --i) acc.push_digit(digits[i - 1]);
        out_ = tarnwell::make_u128(acc.high, acc.low);
        return true;
    }

    std::span<unsigned char> native_bytes() noexcept { return bytes_; }

    bool from_native_bytes(Py_ssize_t needed) noexcept {
        if (needed > static_cast<Py_ssize_t>(sizeof bytes_)) {
            PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE_MESSAGE);
            return false;
        }
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        const tarnwell::WipeOnExit wipe_first(first);
        const tarnwell::WipeOnExit wipe_second(second);
        std::memcpy(&first, bytes_, 8);
        std::memcpy(&second, bytes_ + 8, 8);
        if constexpr (std::endian::native == std::endian::little) {
            out_ = tarnwell::make_u128(second, first);
        } else {
            out_ = tarnwell::make_u128(first, second);
        }
        return true;
    }

    // from_number reads the sign first, then the two 64-bit halves.
    bool from_number(PyObject* value) noexcept {
        PyObject* zero = PyLong_FromLong(0);
        if (zero == nullptr) return false;
        const int negative = PyObject_RichCompareBool(value, zero, Py_LT);
        Py_DECREF(zero);
        if (negative < 0) return false;
        if (negative != 0) {
            PyErr_SetString(PyExc_ValueError, NEGATIVE_UNSIGNED_MESSAGE);
            return false;
        }
        PyObject* shift = PyLong_FromLong(64);
        if (shift == nullptr) return false;
        PyObject* upper = PyNumber_Rshift(value, shift);
        Py_DECREF(shift);
        if (upper == nullptr) return false;
        unsigned long long high = PyLong_AsUnsignedLongLong(upper);
        const tarnwell::WipeOnExit wipe_high(high);
        Py_DECREF(upper);
        if (high == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE_MESSAGE);
            }
            return false;
        }
        unsigned long long low = PyLong_AsUnsignedLongLongMask(value);
        const tarnwell::WipeOnExit wipe_low(low);
        if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
        out_ = tarnwell::make_u128(high, low);
        return true;
    }

private:
    tarnwell::u128& out_;
    unsigned char bytes_[16] = {};
};

}  // namespace

bool long_as_u128(PyObject* value, tarnwell::u128& out) noexcept {
    KeyReader reader(out);
    return compat::read_long(value, reader);
}

}  // namespace ravezavod
