// The per-instance hold count of Tarnwell and Backend objects.
//
// Every method call holds its `self` for reading while it runs. On an
// interpreter without a global lock several threads may do so at once, so
// the count changes only through atomic operations. Nothing here knows the
// interpreter: tests/tsan drives the same code from many threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace ravezavod {

// BorrowCounter lives inside an instance's memory, which the interpreter
// allocates and zeroes: n >= 0 readers, -1 an exclusive hold (which the
// module never takes). Read and changed only through std::atomic_ref.
struct BorrowCounter {
    alignas(std::atomic_ref<std::int32_t>::required_alignment) std::int32_t value;
};

// SharedHold is one reader's hold on a counter; the destructor gives it back.
class SharedHold {
public:
    // try_acquire adds a reader, or returns nothing when the counter is held
    // exclusively.
    static std::optional<SharedHold> try_acquire(BorrowCounter& counter) noexcept {
        std::atomic_ref<std::int32_t> value(counter.value);
        std::int32_t current = value.load(std::memory_order_relaxed);
        for (;;) {
            if (current == -1) return std::nullopt;
            if (value.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return SharedHold(&counter);
            }
        }
    }

    SharedHold(SharedHold&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    SharedHold& operator=(SharedHold&&) = delete;
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() {
        if (counter_ != nullptr) {
            std::atomic_ref<std::int32_t>(counter_->value).fetch_sub(1, std::memory_order_release);
        }
    }

private:
    explicit SharedHold(BorrowCounter* counter) noexcept : counter_(counter) {}

    BorrowCounter* counter_;
};

}  // namespace ravezavod
