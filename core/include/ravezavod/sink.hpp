// Sinks: memory a caller lends the core for one result, and the refusal of
// an operation that writes through one.
//
// An operation that produces a token text or a plaintext works out the size
// first, asks the caller's sink for that much memory once, and writes the
// result straight into it. The Python module lends the storage of the str or
// bytes object it is about to return, so that no result is copied; the core's
// own Text and Bytes forms lend a buffer of theirs.
// Header only; the token layer (core/token/) writes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include <ravezavod/errors.hpp>

namespace tarnwell {

// Sink<T> refers to a callable that, given a count n, returns a span of
// exactly n writable elements, or an empty span when it cannot lend them (an
// allocation of the caller's own failed; the caller keeps the reason). A Sink
// does not own the callable: it is made from one at the call and must not
// outlive it.
template <class T>
class Sink {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Sink> &&
                 std::is_nothrow_invocable_r_v<std::span<T>, std::remove_reference_t<F>&, std::size_t>)
    Sink(F&& lend) noexcept  // NOLINT: made implicitly from a lambda at the call
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(lend)))),
          call_([](void* object, std::size_t n) noexcept -> std::span<T> {
              return (*static_cast<std::remove_reference_t<F>*>(object))(n);
          }) {}

    // lend asks for |n| elements; the result has exactly n, or lending failed.
    [[nodiscard]] std::span<T> lend(std::size_t n) const noexcept { return call_(object_, n); }

private:
    void* object_;
    std::span<T> (*call_)(void*, std::size_t) noexcept;
};

using TextSink = Sink<char>;
using ByteSink = Sink<std::uint8_t>;

// Refusal is why an operation that writes through a sink gave no result:
// either the core refused (error() is the kind, as listed at the operation),
// or the sink could not lend the memory (by_sink(); the sink's owner knows
// why, and the core has nothing to add).
class Refusal {
public:
    constexpr Refusal(TarnwellError kind) noexcept : kind_(kind), by_sink_(false) {}  // NOLINT: implicit on purpose

    static constexpr Refusal sink_failed() noexcept { return Refusal(); }

    constexpr bool by_sink() const noexcept { return by_sink_; }
    // error is the core's kind; only meaningful when !by_sink().
    constexpr TarnwellError error() const noexcept { return kind_; }

private:
    constexpr Refusal() noexcept : kind_(TarnwellError::InvalidToken), by_sink_(true) {}

    TarnwellError kind_;
    bool by_sink_;
};

}  // namespace tarnwell
