// Nonce bytes from the kernel (os_random.hpp): the C library's getrandom
// where it runs the vDSO generator, the vDSO's getrandom over states of our
// own, or the getrandom system call; /dev/urandom where the call is missing
// or refused.
#include "platform/os_random.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "platform/vdso_getrandom.hpp"

namespace tarnwell::os_random {
namespace {

ssize_t sys_getrandom(void* buf, std::size_t len, unsigned flags) {
    return static_cast<ssize_t>(::syscall(SYS_getrandom, buf, len, flags));
}
int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_poll(struct pollfd* fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); }
ssize_t sys_read(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
int sys_close(int fd) { return ::close(fd); }

enum class Path : int {
    Undecided = 0,
    Libc = 1,
    Vdso = 2,
    Syscall = 3,
    Device = 4,
};

// What was asked for: the variable's value, a test's force(), or a test's
// installed fakes (which are used as the system call).
enum class Mode { Auto, Libc, Vdso, Syscall, Unknown, Installed };

Mode parse_mode(std::string_view v) noexcept {
    if (v.empty() || v == "auto") return Mode::Auto;
    if (v == "libc") return Mode::Libc;
    if (v == "vdso") return Mode::Vdso;
    if (v == "syscall") return Mode::Syscall;
    return Mode::Unknown;
}

// Process-wide state. The path is decided once, under the mutex; the device
// descriptor is opened at most once successfully and then kept.
struct Source {
    std::mutex lock;
    Syscalls calls = system_calls();
    bool installed = false;  // calls are a test's fakes
    bool forced = false;     // mode comes from force(), not the environment
    Mode forced_mode = Mode::Auto;
    std::atomic<Path> path{Path::Undecided};
    std::atomic<const char*> name{nullptr};
    std::atomic<int> device_fd{-1};
};

Source& source() noexcept {
    static Source s;
    return s;
}

/***** The vDSO's generator and its states *****/

// The vDSO's function and the shape of its states, found once (under the
// Source's lock) and then only read.
struct Vdso {
    bool probed = false;
    bool usable = false;
    vdso::GetrandomFn fn = nullptr;
    std::size_t state_len = 0;  // size_of_opaque_state, passed as opaque_len
    std::size_t stride = 0;     // distance between states within a page
    std::size_t per_page = 0;   // states carved from one page (at most 64)
    std::size_t page = 0;
    int prot = 0;
    int flags = 0;
    pthread_key_t key{};
};
Vdso vdso_info;

// A page of states; bit i of free_mask set means state i is in the pool.
// The records live on the heap, never in the states' pages: the kernel may
// drop those pages' contents at any time.
struct Page {
    Page* next;
    char* base;
    std::uint64_t free_mask;
};

// The pool of states not held by a thread. Its lock is taken only with every
// signal blocked, so a handler never runs while its own thread holds it.
// pid is the process the pool belongs to: a child that the at-fork handler
// did not see (a raw clone()) notices the difference and drops the pool
// before it takes the lock, which some thread of the parent may have held.
struct Pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Page* pages = nullptr;
    std::atomic<pid_t> pid{0};
    std::atomic<std::size_t> pages_mapped{0};
    std::atomic<std::size_t> states_made{0};
    std::atomic<std::size_t> nested{0};
    std::atomic<std::size_t> fallbacks{0};
};
Pool pool;

// The calling thread's state, and whether the thread is inside a request on
// it. Plain data: it needs no constructor or destructor of its own (the
// pthread key's destructor gives the state back).
struct ThreadSlot {
    void* state;
    bool in_use;
};
#if defined(__x86_64__) || defined(__aarch64__)
thread_local ThreadSlot tls_slot{nullptr, false};
#else
// No vDSO getrandom on this architecture, so no thread ever holds a state:
// one slot that stays empty. (A thread_local here would tie the 32-bit x86
// module to the newest glibc's TLS marker, GLIBC_ABI_GNU_TLS, for nothing.)
ThreadSlot tls_slot{nullptr, false};
#endif

class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

std::uint64_t full_mask(std::size_t n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Forgets every page and state of the pool (leaving them mapped: a state on
// them may be the calling thread's own), and the lock's state with them. In a
// child of fork() the other threads are gone, and the states they held or
// were giving back must never be handed out again; the pages stay mapped but
// are never touched, and being droppable they hold no memory once wiped.
void drop_pool(pid_t now) noexcept {
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(&pool.lock, &fresh, sizeof fresh);
    pool.pages = nullptr;
    pool.pid.store(now, std::memory_order_relaxed);
}

void after_fork_in_child() noexcept { drop_pool(getpid()); }

// Maps a page of states and adds it to the pool with |taken| of them held.
// Called with the pool's lock held; null when the kernel refuses.
char* add_page(std::uint64_t taken) noexcept {
    const Vdso& v = vdso_info;
    void* base = mmap(nullptr, v.page, v.prot, v.flags, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    Page* p = new (std::nothrow) Page{pool.pages, static_cast<char*>(base), full_mask(v.per_page) & ~taken};
    if (p == nullptr) {
        munmap(base, v.page);
        return nullptr;
    }
    pool.pages = p;
    pool.pages_mapped.fetch_add(1, std::memory_order_relaxed);
    pool.states_made.fetch_add(v.per_page, std::memory_order_relaxed);
    return p->base;
}

// Marks |state| free in the page that holds it; a state of no page of the
// pool (one of a pool dropped at a fork) stays unused. Called with the pool's
// lock held.
void give_back(void* state) noexcept {
    const Vdso& v = vdso_info;
    const auto at = reinterpret_cast<std::uintptr_t>(state);
    for (Page* p = pool.pages; p != nullptr; p = p->next) {
        const auto base = reinterpret_cast<std::uintptr_t>(p->base);
        if (at >= base && at < base + v.page) {
            p->free_mask |= std::uint64_t{1} << ((at - base) / v.stride);
            return;
        }
    }
}

// Takes a state for the calling thread and registers it for return when the
// thread ends; null when none can be had.
void* acquire() noexcept {
    const Vdso& v = vdso_info;
    void* state = nullptr;
    {
        SignalsBlocked blocked;
        const pid_t me = getpid();
        if (pool.pid.load(std::memory_order_relaxed) != me) drop_pool(me);
        pthread_mutex_lock(&pool.lock);
        for (Page* p = pool.pages; p != nullptr; p = p->next) {
            if (p->free_mask == 0) continue;
            const int i = std::countr_zero(p->free_mask);
            p->free_mask &= ~(std::uint64_t{1} << i);
            state = p->base + static_cast<std::size_t>(i) * v.stride;
            break;
        }
        if (state == nullptr) state = add_page(1);
        pthread_mutex_unlock(&pool.lock);
    }
    if (state != nullptr && pthread_setspecific(v.key, state) != 0) {
        // Without the destructor the state would be lost when the thread
        // ends; the thread goes without one instead.
        SignalsBlocked blocked;
        pthread_mutex_lock(&pool.lock);
        give_back(state);
        pthread_mutex_unlock(&pool.lock);
        state = nullptr;
    }
    return state;
}

// The pthread key's destructor: a thread that ends gives its state back. A
// state from a pool dropped at a fork is not in the pool and stays unused.
void release(void* state) noexcept {
    tls_slot.state = nullptr;
    SignalsBlocked blocked;
    if (pool.pid.load(std::memory_order_relaxed) != getpid()) return;
    pthread_mutex_lock(&pool.lock);
    give_back(state);
    pthread_mutex_unlock(&pool.lock);
}

// Finds the vDSO's getrandom, asks it the size and mapping of a state, and
// maps the first page, once per process (under the Source's lock). Any step
// that fails leaves the vdso path unusable.
bool vdso_ready() noexcept {
    Vdso& v = vdso_info;
    if (v.probed) return v.usable;
    v.probed = true;
    v.fn = vdso::find_getrandom();
    if (v.fn == nullptr) return false;
    vdso::OpaqueParams params{};
    if (v.fn(nullptr, 0, 0, &params, ~std::size_t{0}) != 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || params.size_of_opaque_state == 0 ||
        params.size_of_opaque_state > static_cast<unsigned long>(page))
        return false;
    v.page = static_cast<std::size_t>(page);
    v.state_len = params.size_of_opaque_state;
    // States a cache line apart, so that two threads' states share no line;
    // none crosses the end of its page.
    v.stride = std::min((v.state_len + 63) & ~std::size_t{63}, v.page);
    v.per_page = std::min<std::size_t>(v.page / v.stride, 64);
    v.prot = static_cast<int>(params.mmap_prot);
    v.flags = static_cast<int>(params.mmap_flags);
    if (pthread_key_create(&v.key, release) != 0) return false;
    {
        SignalsBlocked blocked;
        pthread_mutex_lock(&pool.lock);
        pool.pid.store(getpid(), std::memory_order_relaxed);
        const bool mapped = add_page(0) != nullptr;
        pthread_mutex_unlock(&pool.lock);
        if (!mapped) {
            pthread_key_delete(v.key);
            return false;
        }
    }
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) return false;
    v.usable = true;
    return true;
}

/***** Reading *****/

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

bool syscall_fill(const Source& s, std::span<std::uint8_t> out) noexcept {
    const auto getrandom_fn = s.calls.getrandom;
    return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return getrandom_fn(p, n, 0); });
}

bool vdso_fill(const Source& s, std::span<std::uint8_t> out) noexcept {
    ThreadSlot& t = tls_slot;
    if (t.in_use) {
        // A signal handler interrupted this thread inside a request.
        pool.nested.fetch_add(1, std::memory_order_relaxed);
        return syscall_fill(s, out);
    }
    t.in_use = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    void* state = t.state;
    if (state == nullptr) {
        state = acquire();
        t.state = state;
    }
    std::size_t pos = 0;
    if (state != nullptr) {
        const Vdso& v = vdso_info;
        while (pos < out.size()) {
            const std::size_t remaining = out.size() - pos;
            const ssize_t got = v.fn(out.data() + pos, remaining, 0, state, v.state_len);
            if (got <= 0 || static_cast<std::size_t>(got) > remaining) {
                pool.fallbacks.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            pos += static_cast<std::size_t>(got);
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.in_use = false;
    return pos == out.size() || syscall_fill(s, out.subspan(pos));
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

// Reads the decimal number at |p| (at most 9 digits) and moves |p| past it;
// -1 when no digit is there. By hand: strtol, built against a glibc of 2.38
// or later in C++23, binds to __isoc23_strtol, which would raise the oldest
// glibc the wheels run on.
long read_number(const char*& p) noexcept {
    long value = -1;
    for (int digits = 0; digits < 9 && *p >= '0' && *p <= '9'; ++digits, ++p)
        value = (value < 0 ? 0 : value * 10) + (*p - '0');
    return value;
}

// glibc runs the vDSO generator in its getrandom from 2.41 on.
bool libc_uses_vdso() noexcept {
#if defined(__GLIBC__)
    const char* p = gnu_get_libc_version();
    const long major = read_number(p);
    if (major < 0 || *p != '.') return false;
    ++p;
    const long minor = read_number(p);
    return major > 2 || (major == 2 && minor >= 41);
#else
    return false;
#endif
}

Path decide(Source& s) noexcept {
    Path path = s.path.load(std::memory_order_acquire);
    if (path != Path::Undecided) return path;
    // A signal handler that draws while this thread decides would wait on
    // the lock for ever: no handler runs until the choice is made.
    SignalsBlocked blocked;
    std::lock_guard guard(s.lock);
    path = s.path.load(std::memory_order_relaxed);
    if (path != Path::Undecided) return path;

    Mode mode = Mode::Installed;
    if (!s.installed) {
        const char* env = std::getenv("RAVEZAVOD_NONCE_SOURCE");
        mode = s.forced ? s.forced_mode : parse_mode(env == nullptr ? "" : env);
    }
    const char* name = "syscall";
    // Without the system call every path is the device: the vDSO reseeds
    // through it, and glibc's getrandom is the call where the vDSO is missing.
    if (s.calls.getrandom == nullptr || (s.calls.getrandom(nullptr, 0, 0) < 0 && (errno == ENOSYS || errno == EPERM))) {
        path = Path::Device;
        name = "urandom";
    } else {
        path = Path::Syscall;
        switch (mode) {
            case Mode::Installed:
            case Mode::Syscall: break;
            case Mode::Unknown: name = "syscall (unknown RAVEZAVOD_NONCE_SOURCE)"; break;
            case Mode::Libc:
                path = Path::Libc;
                name = "libc";
                break;
            case Mode::Vdso:
                if (vdso_ready()) {
                    path = Path::Vdso;
                    name = "vdso";
                } else {
                    name = "syscall (vdso unavailable)";
                }
                break;
            case Mode::Auto:
                if (libc_uses_vdso()) {
                    path = Path::Libc;
                    name = "libc";
                } else if (vdso_ready()) {
                    path = Path::Vdso;
                    name = "vdso";
                }
                break;
        }
    }
    // The C library's getrandom may be refused where the system call is not
    // (a library that lacks it, or a seccomp rule on its own way in): probed
    // like the system call, it falls back to the device the same way.
    if (path == Path::Libc && ::getrandom(nullptr, 0, 0) < 0 && (errno == ENOSYS || errno == EPERM)) {
        path = Path::Device;
        name = "urandom";
    }
    s.name.store(name, std::memory_order_relaxed);
    s.path.store(path, std::memory_order_release);
    return path;
}

int device(Source& s) noexcept {
    int fd = s.device_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    SignalsBlocked blocked;  // as in decide
    std::lock_guard guard(s.lock);
    fd = s.device_fd.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    fd = open_device(s.calls);  // a failure is retried on the next request
    if (fd >= 0) s.device_fd.store(fd, std::memory_order_release);
    return fd;
}

void replace(const Syscalls& calls, bool installed, bool forced, Mode mode) noexcept {
    Source& s = source();
    SignalsBlocked blocked;
    std::lock_guard guard(s.lock);
    s.calls = calls;
    s.installed = installed;
    s.forced = forced;
    s.forced_mode = mode;
    s.path.store(Path::Undecided, std::memory_order_release);
    s.device_fd.store(-1, std::memory_order_release);
}

}  // namespace

Syscalls system_calls() noexcept { return {sys_getrandom, sys_open, sys_poll, sys_read, sys_close}; }

bool fill(std::span<std::uint8_t> out) noexcept {
    Source& s = source();
    switch (decide(s)) {
        case Path::Vdso:
            if (out.empty()) return true;
            return vdso_fill(s, out);
        case Path::Libc:
            return read_fully(out, [](std::uint8_t* p, std::size_t n) { return ::getrandom(p, n, 0); });
        case Path::Syscall:
        case Path::Undecided: return syscall_fill(s, out);
        case Path::Device: break;
    }
    const int fd = device(s);
    if (fd < 0) return false;
    const auto read_fn = s.calls.read;
    return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return read_fn(fd, p, n); });
}

std::string_view nonce_source_name() noexcept {
    Source& s = source();
    decide(s);
    return s.name.load(std::memory_order_relaxed);
}

namespace testing {

void install(const Syscalls& calls) noexcept { replace(calls, true, false, Mode::Auto); }

void reset() noexcept { replace(system_calls(), false, false, Mode::Auto); }

void force(std::string_view mode) noexcept { replace(system_calls(), false, true, parse_mode(mode)); }

VdsoStats vdso_stats() noexcept {
    std::size_t free_states = 0;
    if (vdso_info.usable) {
        SignalsBlocked blocked;
        if (pool.pid.load(std::memory_order_relaxed) == getpid()) {
            pthread_mutex_lock(&pool.lock);
            for (Page* p = pool.pages; p != nullptr; p = p->next)
                free_states += static_cast<std::size_t>(std::popcount(p->free_mask));
            pthread_mutex_unlock(&pool.lock);
        }
    }
    return {pool.pages_mapped.load(std::memory_order_relaxed), pool.states_made.load(std::memory_order_relaxed),
            free_states, pool.nested.load(std::memory_order_relaxed),
            pool.fallbacks.load(std::memory_order_relaxed)};
}

void* this_thread_state_page() noexcept {
    void* state = tls_slot.state;
    if (state == nullptr || source().path.load(std::memory_order_acquire) != Path::Vdso) return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(state) & ~(vdso_info.page - 1));
}

}  // namespace testing
}  // namespace tarnwell::os_random
