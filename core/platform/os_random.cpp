// Nonce bytes from the kernel (os_random.hpp): getrandom(2), or
// /dev/urandom where the call is missing or refused.
#include "platform/os_random.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tarnwell::os_random {
namespace {

ssize_t sys_getrandom(void* buf, std::size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }
int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_poll(struct pollfd* fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); }
ssize_t sys_read(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
int sys_close(int fd) { return ::close(fd); }

enum class Path : int {
    Undecided = 0,
    GetRandom = 1,
    Device = 2,
};

// Process-wide state. The path is decided once, under the mutex; the device
// descriptor is opened at most once successfully and then kept.
struct Source {
    std::mutex lock;
    Syscalls calls = system_calls();
    std::atomic<Path> path{Path::Undecided};
    std::atomic<int> device_fd{-1};
};

Source& source() noexcept {
    static Source s;
    return s;
}

// Reads until |out| is full. |step| performs one request of at most the
// remaining count; EINTR repeats it; 0, an over-long count or any other
// error is a failure.
template <class Step>
bool read_fully(std::span<std::uint8_t> out, Step step) noexcept {
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t remaining = out.size() - pos;
        const ssize_t got = step(out.data() + pos, remaining);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0 || static_cast<std::size_t>(got) > remaining) return false;
        pos += static_cast<std::size_t>(got);
    }
    return true;
}

int open_retrying(const Syscalls& calls, const char* path) noexcept {
    for (;;) {
        const int fd = calls.open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Waits until /dev/random is readable, which means the kernel pool has been
// initialised, then opens /dev/urandom for good. Runs under the lock.
int open_device(const Syscalls& calls) noexcept {
    const int random_fd = open_retrying(calls, "/dev/random");
    if (random_fd < 0) return -1;
    struct pollfd pfd = {random_fd, POLLIN, 0};
    int ready;
    do {
        ready = calls.poll(&pfd, 1, -1);
    } while (ready < 0 && errno == EINTR);
    calls.close(random_fd);
    if (ready != 1) return -1;
    return open_retrying(calls, "/dev/urandom");
}

Path decide(Source& s) noexcept {
    Path path = s.path.load(std::memory_order_acquire);
    if (path != Path::Undecided) return path;
    std::lock_guard guard(s.lock);
    path = s.path.load(std::memory_order_relaxed);
    if (path != Path::Undecided) return path;

    path = Path::GetRandom;
    if (s.calls.getrandom == nullptr) {
        path = Path::Device;
    } else if (s.calls.getrandom(nullptr, 0, 0) < 0 && (errno == ENOSYS || errno == EPERM)) {
        path = Path::Device;
    }
    s.path.store(path, std::memory_order_release);
    return path;
}

int device(Source& s) noexcept {
    int fd = s.device_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard guard(s.lock);
    fd = s.device_fd.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    fd = open_device(s.calls);  // a failure is retried on the next request
    if (fd >= 0) s.device_fd.store(fd, std::memory_order_release);
    return fd;
}

}  // namespace

Syscalls system_calls() noexcept { return {sys_getrandom, sys_open, sys_poll, sys_read, sys_close}; }

bool fill(std::span<std::uint8_t> out) noexcept {
    Source& s = source();
    if (decide(s) == Path::GetRandom) {
        const auto getrandom_fn = s.calls.getrandom;
        return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return getrandom_fn(p, n, 0); });
    }
    const int fd = device(s);
    if (fd < 0) return false;
    const auto read_fn = s.calls.read;
    return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return read_fn(fd, p, n); });
}

namespace testing {

void install(const Syscalls& calls) noexcept {
    Source& s = source();
    std::lock_guard guard(s.lock);
    s.calls = calls;
    s.path.store(Path::Undecided, std::memory_order_release);
    s.device_fd.store(-1, std::memory_order_release);
}

void reset() noexcept { install(system_calls()); }

}  // namespace testing
}  // namespace tarnwell::os_random
