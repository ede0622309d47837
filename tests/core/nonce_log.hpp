// Nonces from every process and thread of a test, in shared memory, for the
// nonce source's tests: drawn through the core's fill, then sorted and
// searched for a repeat; and what the tests need to know of the machine
// (whether its vDSO and its glibc run the kernel's generator in user space).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "platform/os_random.hpp"

// The tests' signal handlers realign their stack on entry on x86: qemu-user
// 7.2 (Debian 12's, under which the Nehalem stage runs) enters a handler with
// its stack 8 bytes off the 16 the ABI promises, and the compiler's aligned
// SSE stores to the handler's frame then fault.
#if defined(__x86_64__) || defined(__i386__)
#define NONCE_TEST_SIGNAL_HANDLER [[gnu::force_align_arg_pointer]]
#else
#define NONCE_TEST_SIGNAL_HANDLER
#endif

namespace tarnwell::os_random {

using Nonce = std::array<std::uint8_t, 16>;

// glibc's own loader knows the vDSO: an answer independent of the core's
// reading of its symbol table.
inline bool vdso_has_getrandom() {
    void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (vdso == nullptr) return false;
#if defined(__x86_64__)
    const bool found = dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6") != nullptr;
#elif defined(__aarch64__)
    const bool found = dlvsym(vdso, "__kernel_getrandom", "LINUX_2.6.39") != nullptr;
#else
    const bool found = false;
#endif
    dlclose(vdso);
    return found;
}

// glibc runs the vDSO generator in its getrandom from 2.41 on, over a state
// of its own per thread.
inline bool glibc_has_vdso_getrandom() {
#if defined(__GLIBC__)
    unsigned major = 0, minor = 0;
    return std::sscanf(gnu_get_libc_version(), "%u.%u", &major, &minor) == 2 &&
           (major > 2 || (major == 2 && minor >= 41));
#else
    return false;
#endif
}

// The libc path runs glibc's generator in user space, over glibc's state.
inline bool libc_runs_vdso_generator() { return glibc_has_vdso_getrandom() && vdso_has_getrandom(); }

// Shared memory for nonces from every process of a test: a count and slots,
// filled through an atomic index so threads, handlers and children can all
// add to it.
class NonceLog {
public:
    explicit NonceLog(std::size_t capacity) : capacity_(capacity) {
        bytes_ = sizeof(std::atomic<std::size_t>) + capacity * sizeof(Nonce);
        void* m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        next_ = new (m) std::atomic<std::size_t>(0);
        slots_ = reinterpret_cast<Nonce*>(static_cast<char*>(m) + sizeof(std::atomic<std::size_t>));
    }
    ~NonceLog() { munmap(next_, bytes_); }
    NonceLog(const NonceLog&) = delete;
    NonceLog& operator=(const NonceLog&) = delete;

    // Draws one nonce and records it; false when the log is full or the draw
    // failed (async-signal-safe).
    bool draw() noexcept {
        const std::size_t i = next_->fetch_add(1, std::memory_order_relaxed);
        if (i >= capacity_) return false;
        return fill(slots_[i]);
    }
    std::size_t count() const noexcept { return next_->load(std::memory_order_relaxed); }
    bool full() const noexcept { return count() >= capacity_; }

    // The number of nonces recorded and, among them, the number of repeats
    // (an all-zero slot, never written or written as zeros, counts as one).
    std::pair<std::size_t, std::size_t> count_repeats() const {
        const std::size_t n = std::min(next_->load(), capacity_);
        std::vector<Nonce> all(slots_, slots_ + n);
        std::sort(all.begin(), all.end());
        std::size_t repeats = 0;
        for (std::size_t i = 1; i < all.size(); ++i) repeats += all[i] == all[i - 1];
        repeats += static_cast<std::size_t>(std::count(all.begin(), all.end(), Nonce{}));
        return {n, repeats};
    }

private:
    std::size_t capacity_;
    std::size_t bytes_;
    std::atomic<std::size_t>* next_;
    Nonce* slots_;
};

}  // namespace tarnwell::os_random
