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
#include <new>

#include <fcntl.h>
#include <pthread.h>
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
    Choosing = 5,  // one thread is choosing; the others use the system call meanwhile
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

// Process-wide state, constant-initialised. The path is chosen by the one
// thread that moves it from Undecided to Choosing; nobody waits for it (the
// others take the system call until it is published), so no lock exists that
// a child made by fork() or clone() could inherit held. The device descriptor
// is opened by whoever needs it first; a second one opened at the same time
// is closed.
struct Source {
    Syscalls calls{sys_getrandom, sys_open, sys_poll, sys_read, sys_close};
    bool installed = false;  // calls are a test's fakes
    bool forced = false;     // mode comes from force(), not the environment
    Mode forced_mode = Mode::Auto;
    std::atomic<Path> path{Path::Undecided};
    std::atomic<const char*> name{nullptr};
    std::atomic<int> device_fd{-1};
};
constinit Source the_source;

Source& source() noexcept { return the_source; }

/***** The vDSO's generator and its states *****/

// The vDSO's function and the shape of its states, found once by the thread
// that chooses the path and only read after the path is published.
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

// Where glibc's getrandom may run in this process. Its own states come from
// an allocator under a lock of glibc's, taken for a thread's first state and
// when a thread gives its state back; the child's half of fork() resets that
// lock, but a process made by a raw clone() (or _Fork()) runs no fork
// handler, and a lock another thread held at the clone stays held there for
// good. libc_forked is a word in a page marked MADV_WIPEONFORK, mapped by the
// thread choosing the libc path: the kernel zeroes it in every new process
// that does not share this one's memory, and the child's half of fork() sets
// it again. Zero means such a process, where the libc path draws by system
// call from then on (a fork() of it sets the word in its child).
std::atomic<std::uint32_t>* libc_forked = nullptr;

// A page of |size| bytes marked MADV_WIPEONFORK; null when the kernel refuses
// the page or the advice.
void* map_wiped_on_fork(std::size_t size) noexcept {
    void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    if (madvise(page, size, MADV_WIPEONFORK) != 0) {
        munmap(page, size);
        return nullptr;
    }
    return page;
}

// Maps libc_forked, once per process; false when the page cannot be had.
bool libc_ready() noexcept {
    if (libc_forked != nullptr) return true;
    const long size = sysconf(_SC_PAGESIZE);
    void* word = size > 0 ? map_wiped_on_fork(static_cast<std::size_t>(size)) : nullptr;
    if (word == nullptr) return false;
    libc_forked = new (word) std::atomic<std::uint32_t>(1);
    return true;
}

// A page of states; bit i of free_mask set means state i is in the pool.
// The records live in a fixed table, never in the states' pages (the kernel
// may drop those pages' contents at any time) nor on the heap (a signal
// handler may take a state).
struct Page {
    Page* next;  // set before the page is published, then only read
    char* base;
    std::atomic<std::uint64_t> free_mask;
};
constexpr std::size_t kMaxPages = 1024;  // 64 states a page: 65,536 threads at once

// The pool of states not held by a thread, lock-free: a list of pages that
// only grows (by compare-and-swap on its head), each with a mask of its free
// states (taken and given back by compare-and-swap and fetch-or). Nothing in
// it waits, so a signal handler, a child of fork() or a raw clone() can never
// find it held.
//
// owner is a word in a page marked MADV_WIPEONFORK: the kernel zeroes it in
// any new process that does not share this one's memory (fork(), or clone()
// without CLONE_VM, whatever its pid), and leaves it intact in one that does
// (a vfork() child, clone(CLONE_VM) without CLONE_THREAD). Zero means "a new
// process of our own": the pool is dropped and the word set again. Intact
// with another pid means "a task sharing our memory": it never touches the
// pool and never takes a state.
struct Pool {
    std::atomic<Page*> pages{nullptr};
    std::atomic<std::size_t> records_used{0};
    std::atomic<std::uint32_t>* owner = nullptr;  // 0 wiped, 1 set, 2 being reset
    std::atomic<pid_t> pid{0};
    std::atomic<bool> refused{false};  // a mapping was refused; no state given back since
    std::atomic<std::size_t> pages_mapped{0};
    std::atomic<std::size_t> states_made{0};
    std::atomic<std::size_t> nested{0};
    std::atomic<std::size_t> fallbacks{0};
    std::atomic<std::size_t> stateless{0};
    std::atomic<std::size_t> abandoned{0};
};
Pool pool;
Page page_records[kMaxPages];

// The calling thread's state. claim is the frame address of the draw that is
// using the thread's generator state (0 when none is), taken by
// compare-and-swap: a task that shares this thread's memory and thread
// pointer (a clone(CLONE_VM) child without CLONE_SETTLS) reaches the same
// slot, and must never run the generator on the state at the same time. The
// state is ours on the vdso path and glibc's on the libc path (glibc keeps
// one per thread pointer, as this slot is kept). It is kEnding for good once
// the thread has given its state back (vdso path). owner is the thread id of
// the thread the slot belongs to, set by its first claim of a state (vdso)
// or of the slot (libc). Plain data with constant initialisers: no
// constructor or destructor of its own (the pthread key's destructor gives
// the state back).
struct ThreadSlot {
    std::atomic<std::uintptr_t> claim;
    void* state;
    pid_t owner;  // the thread id that took the state
};
constexpr std::uintptr_t kEnding = 1;  // no frame's address
// How far below a new draw's frame a draw left by siglongjmp may lie.
constexpr std::uintptr_t kLeftDrawReach = 64 * 1024;
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kSlotPerThread = true;
thread_local ThreadSlot tls_slot{{0}, nullptr, 0};
#else
constexpr bool kSlotPerThread = false;
// No vDSO getrandom on this architecture, so no thread ever holds a state
// (ours or glibc's) and no draw claims the slot: one slot that stays empty. (A thread_local here would tie the 32-bit x86
// module to the newest glibc's TLS marker, GLIBC_ABI_GNU_TLS, for nothing.)
ThreadSlot tls_slot{{0}, nullptr, 0};
#endif

std::uint64_t full_mask(std::size_t n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Forgets every page and state of the pool (leaving them mapped: a state on
// them may be the calling thread's own). In a new process the other threads
// are gone, and the states they held must never be handed out again; the
// pages stay mapped but are never touched, and being droppable they hold no
// memory once wiped. Called while no other thread of the process can reach
// the pool.
void drop_pool(pid_t now) noexcept {
    pool.pages.store(nullptr, std::memory_order_relaxed);
    pool.records_used.store(0, std::memory_order_relaxed);
    pool.refused.store(false, std::memory_order_relaxed);
    pool.pid.store(now, std::memory_order_relaxed);
}

// The child's half of fork(), registered at static initialisation so that
// every child runs it, whatever the path and however far the choice got:
// a choice cut short by the fork is made again, and the pool is dropped.
void after_fork_in_child() noexcept {
    Source& s = source();
    Path choosing = Path::Choosing;
    s.path.compare_exchange_strong(choosing, Path::Undecided, std::memory_order_relaxed);
    // The forking thread is the child's only one, under a new thread id: its
    // slot stays its own (a draw it leaves by siglongjmp can be taken over).
    if (tls_slot.owner != 0) tls_slot.owner = static_cast<pid_t>(::syscall(SYS_gettid));
    if (libc_forked != nullptr) libc_forked->store(1, std::memory_order_relaxed);
    if (pool.owner != nullptr) {
        drop_pool(getpid());
        pool.owner->store(1, std::memory_order_release);
    }
}

[[maybe_unused]] const int at_fork_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

// True when the calling task may take and give back states: it belongs to the
// process the pool was made in, or to a new process that does not share its
// memory (whose pool is dropped first). False in a task that shares the
// memory of the pool's process without being part of it.
bool pool_is_ours() noexcept {
    std::atomic<std::uint32_t>& owner = *pool.owner;
    std::uint32_t word = owner.load(std::memory_order_acquire);
    if (word == 0) {
        // A new process (fork() ran no handler: a raw clone()). Its first
        // thread here resets the pool; any other waits for nothing.
        if (!owner.compare_exchange_strong(word, 2, std::memory_order_acquire)) return false;
        drop_pool(getpid());
        owner.store(1, std::memory_order_release);
        return true;
    }
    return word == 1 && pool.pid.load(std::memory_order_relaxed) == getpid();
}

// Maps a page of states and adds it to the pool with state 0 held by the
// caller when |take| is set; null when the kernel or the record table refuses.
char* add_page(bool take) noexcept {
    const Vdso& v = vdso_info;
    void* base = mmap(nullptr, v.page, v.prot, v.flags, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const std::size_t index = pool.records_used.fetch_add(1, std::memory_order_relaxed);
    if (index >= kMaxPages) {
        munmap(base, v.page);
        return nullptr;
    }
    Page& p = page_records[index];
    p.base = static_cast<char*>(base);
    p.free_mask.store(full_mask(v.per_page) & ~std::uint64_t{take ? 1u : 0u}, std::memory_order_relaxed);
    Page* head = pool.pages.load(std::memory_order_relaxed);
    do {
        p.next = head;
    } while (!pool.pages.compare_exchange_weak(head, &p, std::memory_order_release, std::memory_order_relaxed));
    pool.pages_mapped.fetch_add(1, std::memory_order_relaxed);
    pool.states_made.fetch_add(v.per_page, std::memory_order_relaxed);
    return p.base;
}

// Clears |state| and marks it free in the page that holds it; a state of no
// page of the pool (one of a pool dropped in a new process) stays unused.
// Cleared as the kernel may clear a droppable page at any time: the next
// owner's generator starts from nothing and is seeded afresh, and no flag of
// the last owner's draw (the kernel's own in_use among them) goes with it.
void give_back(void* state) noexcept {
    const Vdso& v = vdso_info;
    std::memset(state, 0, v.state_len);
    const auto at = reinterpret_cast<std::uintptr_t>(state);
    for (Page* p = pool.pages.load(std::memory_order_acquire); p != nullptr; p = p->next) {
        const auto base = reinterpret_cast<std::uintptr_t>(p->base);
        if (at >= base && at < base + v.page) {
            p->free_mask.fetch_or(std::uint64_t{1} << ((at - base) / v.stride), std::memory_order_release);
            pool.refused.store(false, std::memory_order_relaxed);
            return;
        }
    }
}

// Takes a state for the calling thread and registers it for return when the
// thread ends; null when none can be had: the task shares this process's
// memory without being part of it, or a mapping was refused and no state has
// been given back since (no mapping is tried again until one is).
void* acquire() noexcept {
    const Vdso& v = vdso_info;
    if (pool.refused.load(std::memory_order_relaxed) || !pool_is_ours()) return nullptr;
    void* state = nullptr;
    for (Page* p = pool.pages.load(std::memory_order_acquire); p != nullptr && state == nullptr; p = p->next) {
        std::uint64_t mask = p->free_mask.load(std::memory_order_relaxed);
        while (mask != 0) {
            const int i = std::countr_zero(mask);
            if (p->free_mask.compare_exchange_weak(mask, mask & ~(std::uint64_t{1} << i), std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                state = p->base + static_cast<std::size_t>(i) * v.stride;
                break;
            }
        }
    }
    if (state == nullptr) {
        state = add_page(true);
        if (state == nullptr) {
            pool.refused.store(true, std::memory_order_relaxed);
            return nullptr;
        }
    }
    if (pthread_setspecific(v.key, state) != 0) {
        // Without the destructor the state would be lost when the thread
        // ends; the thread goes without one instead.
        give_back(state);
        return nullptr;
    }
    return state;
}

// The pthread key's destructor: a thread that ends gives its state back, and
// draws by system call from then on (a signal handler, a later destructor).
// A state whose draw was interrupted for good (pthread_exit from a handler)
// is never handed on, nor one from a pool dropped in a new process.
void release(void* state) noexcept {
    ThreadSlot& t = tls_slot;
    t.state = nullptr;
    if (t.claim.exchange(kEnding, std::memory_order_acquire) != 0) {
        pool.abandoned.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (pool_is_ours()) give_back(state);
}

// Finds the vDSO's getrandom, asks it the size and mapping of a state, marks
// the owner page and maps the first page of states, once per process (by the
// thread choosing the path). Any step that fails leaves the vdso path
// unusable; so does a probe cut short by a fork (the child finds it probed).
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
    // The owner word: without a page the kernel wipes on fork, a new process
    // could not be told from a task sharing this one's memory.
    void* owner = map_wiped_on_fork(v.page);
    if (owner == nullptr) return false;
    if (pthread_key_create(&v.key, release) != 0) {
        munmap(owner, v.page);
        return false;
    }
    pool.owner = new (owner) std::atomic<std::uint32_t>(1);
    drop_pool(getpid());
    if (add_page(false) == nullptr) {
        pthread_key_delete(v.key);
        return false;
    }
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

// True when the getrandom system call is missing or refused (a zero-length
// probe answers ENOSYS or EPERM).
bool syscall_refused(const Source& s) noexcept {
    return s.calls.getrandom == nullptr || (s.calls.getrandom(nullptr, 0, 0) < 0 && (errno == ENOSYS || errno == EPERM));
}

bool syscall_fill(const Source& s, std::span<std::uint8_t> out) noexcept {
    const auto getrandom_fn = s.calls.getrandom;
    return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return getrandom_fn(p, n, 0); });
}

// What claiming the calling thread's slot for a draw found.
enum class Claim {
    Taken,      // the slot was free: the draw may use the thread's state
    TakenOver,  // held by a draw of this thread left by siglongjmp, which never ends
    Busy,       // held by another draw: one this draw interrupted, or a task sharing the slot's memory
    Ending,     // the thread has given its state back
};

// Claims |t| for the draw whose frame address is |here| (one compare-and-swap
// when the slot is free; the draw releases it with one store). Another draw
// may hold it: one that this draw interrupted (this is a signal handler,
// whose frame lies below the interrupted one's), one of a task that shares
// this thread's memory and slot, or one of this thread's left by siglongjmp,
// which never ends (its frame, gone, lies a little below this one's or at it,
// and the thread is the slot's owner). Only the last is taken over.
Claim claim_slot(ThreadSlot& t, std::uintptr_t here) noexcept {
    std::uintptr_t held = 0;
    if (t.claim.compare_exchange_strong(held, here, std::memory_order_acquire, std::memory_order_relaxed))
        return Claim::Taken;
    if (held == kEnding) return Claim::Ending;
    const bool left = held <= here && here - held <= kLeftDrawReach &&
                      static_cast<pid_t>(::syscall(SYS_gettid)) == t.owner &&
                      t.claim.compare_exchange_strong(held, here, std::memory_order_acquire);
    return left ? Claim::TakenOver : Claim::Busy;
}

bool vdso_fill(const Source& s, std::span<std::uint8_t> out) noexcept {
    ThreadSlot& t = tls_slot;
    switch (claim_slot(t, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) {
        case Claim::Taken: break;
        case Claim::Ending:
            pool.stateless.fetch_add(1, std::memory_order_relaxed);
            return syscall_fill(s, out);
        case Claim::Busy:
            pool.nested.fetch_add(1, std::memory_order_relaxed);
            return syscall_fill(s, out);
        case Claim::TakenOver:
            // The state, perhaps cut off mid-draw, is neither used again nor
            // handed on.
            t.state = nullptr;
            pool.abandoned.fetch_add(1, std::memory_order_relaxed);
            break;
    }
    void* state = t.state;
    if (state == nullptr) {
        state = acquire();
        t.state = state;
        if (state != nullptr) t.owner = static_cast<pid_t>(::syscall(SYS_gettid));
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
    } else {
        pool.stateless.fetch_add(1, std::memory_order_relaxed);
    }
    t.claim.store(0, std::memory_order_release);
    return pos == out.size() || syscall_fill(s, out.subspan(pos));
}

// The C library's getrandom, under the calling thread's claim: glibc 2.41
// and later run the vDSO generator there over a state of glibc's own per
// thread pointer, and guard it against a signal handler of the same thread
// but not against a task that shares the thread pointer (a clone(CLONE_VM)
// child without CLONE_SETTLS), which would run the generator on it at the
// same time and draw the same bytes. Such a task, finding the slot claimed,
// takes the system call; so does a signal handler that interrupted a draw. A
// draw left by siglongjmp is taken over by the thread's next one (glibc then
// finds its own state still marked in use, and takes the system call itself
// on that thread).
bool libc_fill(const Source& s, std::span<std::uint8_t> out) noexcept {
    const auto libc_getrandom = [](std::uint8_t* p, std::size_t n) { return ::getrandom(p, n, 0); };
    if constexpr (!kSlotPerThread) {
        return read_fully(out, libc_getrandom);
    } else {
        if (libc_forked->load(std::memory_order_relaxed) == 0) {
            // A process fork() did not make: glibc's allocator may be held.
            pool.stateless.fetch_add(1, std::memory_order_relaxed);
            return syscall_fill(s, out);
        }
        ThreadSlot& t = tls_slot;
        switch (claim_slot(t, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) {
            case Claim::Taken:
            case Claim::TakenOver: break;
            case Claim::Busy:
            case Claim::Ending:
                pool.nested.fetch_add(1, std::memory_order_relaxed);
                return syscall_fill(s, out);
        }
        if (t.owner == 0) t.owner = static_cast<pid_t>(::syscall(SYS_gettid));
        const bool ok = read_fully(out, libc_getrandom);
        t.claim.store(0, std::memory_order_release);
        return ok;
    }
}

int open_retrying(const Syscalls& calls, const char* path) noexcept {
    for (;;) {
        const int fd = calls.open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Waits until /dev/random is readable, which means the kernel pool has been
// initialised, then opens /dev/urandom for good.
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
    // One thread chooses; one that finds the choice being made does not wait
    // for it (the chooser may be a thread that a fork left behind).
    if (!s.path.compare_exchange_strong(path, Path::Choosing, std::memory_order_acquire)) return path;

    Mode mode = Mode::Installed;
    if (!s.installed) {
        const char* env = std::getenv("RAVEZAVOD_NONCE_SOURCE");
        mode = s.forced ? s.forced_mode : parse_mode(env == nullptr ? "" : env);
    }
    const char* name = "syscall";
    // Without the system call every path is the device: the vDSO reseeds
    // through it, and glibc's getrandom is the call where the vDSO is missing.
    if (syscall_refused(s)) {
        path = Path::Device;
        name = "urandom";
    } else {
        path = Path::Syscall;
        switch (mode) {
            case Mode::Installed:
            case Mode::Syscall: break;
            case Mode::Unknown: name = "syscall (unknown RAVEZAVOD_NONCE_SOURCE)"; break;
            case Mode::Libc:
                if (libc_ready()) {
                    path = Path::Libc;
                    name = "libc";
                } else {
                    name = "syscall (libc unavailable)";
                }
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
                if (libc_uses_vdso() && libc_ready()) {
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

// Opens the device once; two threads that open it at once keep the first.
int device(Source& s) noexcept {
    int fd = s.device_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    const int mine = open_device(s.calls);  // a failure is retried on the next request
    if (mine < 0) return -1;
    if (s.device_fd.compare_exchange_strong(fd, mine, std::memory_order_acq_rel)) return mine;
    s.calls.close(mine);
    return fd;
}

void replace(const Syscalls& calls, bool installed, bool forced, Mode mode) noexcept {
    Source& s = source();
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
            return libc_fill(s, out);
        case Path::Syscall:
        case Path::Undecided: return syscall_fill(s, out);
        case Path::Choosing:
            // Another thread is choosing: the system call meanwhile, or the
            // device where the call is refused.
            if (!syscall_refused(s)) return syscall_fill(s, out);
            break;
        case Path::Device: break;
    }
    const int fd = device(s);
    if (fd < 0) return false;
    const auto read_fn = s.calls.read;
    return read_fully(out, [&](std::uint8_t* p, std::size_t n) { return read_fn(fd, p, n); });
}

std::string_view nonce_source_name() noexcept {
    Source& s = source();
    if (decide(s) == Path::Choosing) return syscall_refused(s) ? "urandom" : "syscall";
    return s.name.load(std::memory_order_relaxed);
}

namespace testing {

void install(const Syscalls& calls) noexcept { replace(calls, true, false, Mode::Auto); }

void reset() noexcept { replace(system_calls(), false, false, Mode::Auto); }

void force(std::string_view mode) noexcept { replace(system_calls(), false, true, parse_mode(mode)); }

VdsoStats vdso_stats() noexcept {
    std::size_t free_states = 0;
    if (vdso_info.usable && pool_is_ours()) {
        for (Page* p = pool.pages.load(std::memory_order_acquire); p != nullptr; p = p->next)
            free_states += static_cast<std::size_t>(std::popcount(p->free_mask.load(std::memory_order_relaxed)));
    }
    return {pool.pages_mapped.load(std::memory_order_relaxed),
            pool.states_made.load(std::memory_order_relaxed),
            free_states,
            pool.nested.load(std::memory_order_relaxed),
            pool.fallbacks.load(std::memory_order_relaxed),
            pool.stateless.load(std::memory_order_relaxed),
            pool.abandoned.load(std::memory_order_relaxed)};
}

void* this_thread_state_page() noexcept {
    void* state = tls_slot.state;
    if (state == nullptr || source().path.load(std::memory_order_acquire) != Path::Vdso) return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(state) & ~(vdso_info.page - 1));
}

void* this_thread_state() noexcept {
    if (source().path.load(std::memory_order_acquire) != Path::Vdso) return nullptr;
    return tls_slot.state;
}

}  // namespace testing
}  // namespace tarnwell::os_random
