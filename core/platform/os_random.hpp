// Kernel randomness for nonces.
//
// Bytes come from getrandom(2) with flags 0. Where the call is missing or
// refused (ENOSYS, EPERM on a zero-length probe), they come from /dev/urandom
// instead, after /dev/random has been polled once for readability so that
// the kernel pool is known to be initialised. The choice is made once per
// process, on the first request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <poll.h>
#include <sys/types.h>

namespace tarnwell::os_random {

// fill writes kernel randomness into every byte of |out| and returns true,
// or returns false. After a failure the contents of |out| must not be used.
[[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept;

// Syscalls is the seam through which tests replace the system interface.
// A null getrandom means the C library does not offer it.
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
// (closing nothing: descriptors belong to the installed fakes).
void install(const Syscalls& calls) noexcept;
// reset restores the real system interface and forgets the choice.
void reset() noexcept;
}  // namespace testing

}  // namespace tarnwell::os_random
