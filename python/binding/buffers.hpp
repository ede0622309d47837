// Building str and bytes objects in place: StrWriter assembles a str from
// pieces, BytesBuffer lends memory that becomes a bytes object.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ravezavod {

// StrWriter assembles a str from pieces (compat::UnicodeWriter). Each write
// returns 0, or -1 with an exception set; after a failure the writer only
// discards.
class StrWriter {
public:
    StrWriter() noexcept : writer_(compat::unicode_writer_create()) {}
    StrWriter(const StrWriter&) = delete;
    StrWriter& operator=(const StrWriter&) = delete;
    ~StrWriter() { compat::unicode_writer_discard(writer_); }

    // write_utf8 appends |text|, which must be well-formed UTF-8.
    int write_utf8(std::string_view text) noexcept {
        if (writer_ == nullptr) return -1;
        return compat::unicode_writer_write_utf8(writer_, text);
    }

    // write_str appends the str |text| unchanged.
    int write_str(PyObject* text) noexcept {
        if (writer_ == nullptr) return -1;
        return compat::unicode_writer_write_str(writer_, text);
    }

    // finish returns the assembled str (new reference), or nullptr with an
    // exception set. The writer is empty afterwards.
    PyObject* finish() noexcept {
        if (writer_ == nullptr) return nullptr;
        return compat::unicode_writer_finish(writer_);
    }

private:
    compat::UnicodeWriter writer_;
};

// BytesBuffer lends |capacity| writable bytes that become a bytes object of
// any shorter length, without a further copy where the interpreter allows
// (compat::BytesWriter). A buffer that is not finished is released by the
// destructor as it is: whoever wrote secrets into it wipes them first.
class BytesBuffer {
public:
    // On failure the buffer is empty (ok() is false) and an exception is set.
    explicit BytesBuffer(std::size_t capacity) noexcept
        : writer_(compat::bytes_writer_create(static_cast<Py_ssize_t>(capacity))), capacity_(capacity) {}
    BytesBuffer(const BytesBuffer&) = delete;
    BytesBuffer& operator=(const BytesBuffer&) = delete;
    ~BytesBuffer() { compat::bytes_writer_discard(writer_); }

    bool ok() const noexcept { return writer_ != nullptr; }

    // data is the writable memory; only while ok().
    std::span<std::uint8_t> data() noexcept { return {compat::bytes_writer_data(writer_), capacity_}; }

    // finish returns the first |size| bytes (at most the capacity) as a
    // bytes object (new reference), or nullptr with an exception set. The
    // buffer is empty afterwards.
    PyObject* finish(std::size_t size) noexcept {
        return compat::bytes_writer_finish(writer_, static_cast<Py_ssize_t>(size));
    }

private:
    compat::BytesWriter writer_;
    std::size_t capacity_;
};

}  // namespace ravezavod
