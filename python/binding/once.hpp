// Once-only values shared by the whole process.
//
// OnceCell is the module's guard for its process-wide objects (the two
// classes, the internal-fault exception class, interned names). It knows
// nothing of the interpreter: the caller says how to wait for another
// thread's creation and what a re-entered creation becomes, so that a plain
// C++ program can drive the same code from many threads under
// ThreadSanitizer (tests/tsan).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace ravezavod {

// OnceCell holds a pointer made on first demand and kept for the life of the
// process. When threads race, exactly one runs the creation and the others
// wait for it and then share its result. A failed creation is not
// remembered: a later call tries again.
template <class T>
class OnceCell {
public:
    constexpr OnceCell() noexcept = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // get returns the pointer, first calling |create| if there is none yet.
    //   create()      returns the new pointer, or nullptr for a failure;
    //   wait(lock)    runs when another thread holds the creation: it must
    //                 call lock(), which blocks until that thread is done
    //                 (the module detaches from the interpreter around it);
    //   reentered()   runs instead of everything else when the calling
    //                 thread is inside |create| of this very cell (create
    //                 asked for its own result); get returns what it returns.
    // Without the re-entry check, such a thread would wait for itself forever.
    template <class Create, class Wait, class Reentered>
    T* get(Create&& create, Wait&& wait, Reentered&& reentered) noexcept {
        T* value = value_.load(std::memory_order_acquire);
        if (value != nullptr) return value;
        // Only this thread ever stores its own id here, so reading it back
        // means this thread is inside create right now.
        const std::thread::id self = std::this_thread::get_id();
        if (creator_.load(std::memory_order_relaxed) == self) return reentered();
        if (try_claim()) {
            // May wait a moment for a thread checking the claim (below),
            // never for a creation.
            mutex_.lock();
        } else {
            wait([this] { claim(); });
        }
        value = value_.load(std::memory_order_relaxed);
        if (value == nullptr) {
            creator_.store(self, std::memory_order_relaxed);
            value = create();
            creator_.store(std::thread::id(), std::memory_order_relaxed);
            if (value != nullptr) value_.store(value, std::memory_order_release);
        }
        claimed_.store(false, std::memory_order_release);
        mutex_.unlock();
        return value;
    }

private:
    // The right to create is the flag claimed_; the thread holding it also
    // holds mutex_ while it creates, and the others block on mutex_ until it
    // is done. (A flag rather than mutex_.try_lock(): glibc versions
    // pthread_mutex_trylock at 2.34, and that one symbol would set the glibc
    // floor of the wheels.)
    bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acquire); }

    // Returns holding both the claim and mutex_.
    void claim() noexcept {
        for (;;) {
            mutex_.lock();
            if (try_claim()) return;
            mutex_.unlock();
            // The claim's holder has not taken mutex_ yet: let it.
            std::this_thread::yield();
        }
    }

    std::atomic<T*> value_{nullptr};
    std::atomic<std::thread::id> creator_{};
    std::atomic<bool> claimed_{false};
    std::mutex mutex_;
};

}  // namespace ravezavod
