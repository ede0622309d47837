// Kernel randomness for nonces.
//
// One source per process, chosen on the first request (or by
// RAVEZAVOD_NONCE_SOURCE=auto|libc|vdso|syscall, read then):
//   libc     the C library's getrandom, where it already runs the kernel's
//            vDSO generator in user space (glibc 2.41 and later);
//   vdso     the vDSO's getrandom called directly, over per-thread states
//            this file allocates as the kernel asks (an older glibc on
//            Linux 6.11 or later, x86-64 and aarch64);
//   syscall  the getrandom system call, with flags 0, everywhere else (no
//            vDSO generator, a state the kernel describes that cannot be
//            mapped, qemu-user, a seccomp filter).
// Where the system call is missing or refused (ENOSYS, EPERM on a
// zero-length probe), bytes come from /dev/urandom instead, after
// /dev/random has been polled once for readability so that the kernel pool
// is known to be initialised.
//
// The choice takes no lock: the first thread to ask makes it, and any other
// that asks meanwhile takes the system call. The at-fork handler is
// registered at static initialisation.
//
// The vdso path never lets two threads use one state: each thread takes a
// state from a lock-free pool on its first request and gives it back, zeroed,
// when it ends; a request made while the same thread is inside a request (a
// signal handler), or by a thread that is ending, uses the system call; a
// state whose draw was cut off (siglongjmp) is never used again nor handed on.
// A new process (fork(), or clone() without CLONE_VM, whatever its pid) is
// told by a word in a MADV_WIPEONFORK page, which it finds zeroed: its pool
// and every other thread's state are dropped, and the kernel wipes the
// states' pages (MAP_DROPPABLE), so its generators are reseeded before they
// give a byte. A task that shares this process's memory without being part of
// it (vfork(), clone(CLONE_VM) without CLONE_THREAD) finds the word intact
// under another pid, and takes the system call. When the kernel refuses a new
// page of states, threads without one take the system call until a state is
// given back. A negative answer from the vDSO (its pool not ready, a fault) is
// retried with the blocking system call.
//
// The libc path claims the calling thread's slot the same way around each
// call of the C library's getrandom (x86-64 and aarch64, where glibc's state
// is kept per thread pointer as the slot is): a task sharing the thread's
// memory and thread pointer (clone(CLONE_VM) without CLONE_SETTLS) that finds
// it claimed, or a signal handler that interrupted a draw, takes the system
// call instead of glibc's function, so no two tasks run glibc's generator on
// one state at once. A draw left by siglongjmp is taken over by the thread's
// next draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <poll.h>
#include <sys/types.h>

namespace tarnwell::os_random {

// fill writes kernel randomness into every byte of |out| and returns true,
// or returns false. After a failure the contents of |out| must not be used.
[[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept;

// nonce_source_name names the source fill uses, choosing it if no request
// has yet: "libc", "vdso", "syscall", "syscall (vdso unavailable)" or
// "syscall (libc unavailable)" when that path was asked for and cannot run
// here, "syscall (unknown RAVEZAVOD_NONCE_SOURCE)" for a value it does not
// know, or "urandom".
std::string_view nonce_source_name() noexcept;

// Syscalls is the seam through which tests replace the system interface.
// A null getrandom means the C library does not offer it. The real
// getrandom is the system call itself, never the C library's function.
struct Syscalls {
    ssize_t (*getrandom)(void* buf, std::size_t len, unsigned flags);
    int (*open)(const char* path, int flags);
    int (*poll)(struct pollfd* fds, nfds_t nfds, int timeout);
    ssize_t (*read)(int fd, void* buf, std::size_t len);
    int (*close)(int fd);
};

// system_calls returns the real system interface.
Syscalls system_calls() noexcept;

namespace testing {
// install replaces the system interface and forgets the process-wide choice
// (closing nothing: descriptors belong to the installed fakes). Until reset,
// every request goes through the installed getrandom (or the device).
void install(const Syscalls& calls) noexcept;
// reset restores the real system interface and forgets the choice; the next
// request chooses again, reading RAVEZAVOD_NONCE_SOURCE again.
void reset() noexcept;
// force restores the real system interface and chooses as the variable's
// value |mode| would ("auto", "libc", "vdso", "syscall"). Call it while no
// other thread makes requests.
void force(std::string_view mode) noexcept;

// What the vdso path has done in this process (counts only grow).
struct VdsoStats {
    std::size_t pages;        // pages mapped for states (the pool's, and the dropped pools' after a fork)
    std::size_t states_made;  // states carved from them
    std::size_t states_free;  // states in the pool now
    std::size_t nested;       // requests made inside a request, or while a task sharing the thread's
                              // slot was in one (vdso and libc paths), served by the system call
    std::size_t fallbacks;    // vDSO answers < 0 or 0, served by the system call
    std::size_t stateless;    // requests without a state, served by the system call: a mapping
                              // refused (until a state is given back), a thread that is ending,
                              // a task that shares this process's memory without being part of it;
                              // on the libc path, a process made by a raw clone()
    std::size_t abandoned;    // states never used again nor handed on: their draw was cut off
                              // (pthread_exit from a handler inside it, siglongjmp out of it)
};
VdsoStats vdso_stats() noexcept;

// this_thread_state returns the page-aligned start of the page holding the
// calling thread's state, or null if it has none (yet, or off the vdso path).
void* this_thread_state_page() noexcept;
// this_thread_state returns the calling thread's state itself, or null.
void* this_thread_state() noexcept;
}  // namespace testing

}  // namespace tarnwell::os_random
