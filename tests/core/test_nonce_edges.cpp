// The nonce source at its edges, on every forced path: a fork while another
// thread makes the process's first choice, children that share their
// parent's memory (clone(CLONE_VM) without CLONE_THREAD, vfork), a raw clone
// into a new pid namespace from a process that is pid 1, states that can no
// longer be mapped, threads that draw while they end or are jumped out of a
// draw, and the vDSO lookup over altered copies of this kernel's vDSO. Every
// case that could hang or crash runs in a child with a time limit: a hang or
// a crash is a failure, reported as such.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <csetjmp>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nonce_log.hpp"
#include "platform/os_random.hpp"
#include "platform/vdso_getrandom.hpp"

namespace tarnwell::os_random {
namespace {

// How a child ended: still running at its time limit (then killed with
// SIGKILL, which a child with every signal blocked cannot refuse), or its
// wait status.
struct Outcome {
    bool hung = false;
    int status = 0;
    bool ok() const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    int code() const { return !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string describe() const {
        if (hung) return "hung (killed at its time limit)";
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
};

Outcome await_child(pid_t pid, int seconds) {
    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t got = waitpid(pid, &out.status, WNOHANG | __WALL);
        if (got == pid) return out;
        if (got < 0 && errno != EINTR) {
            out.status = 0xff00;  // exit 255: nothing to wait for
            return out;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &out.status, __WALL);
            out.hung = true;
            return out;
        }
        usleep(1000);
    }
}

// Runs |body| in a forked child, whose exit code is what it returns.
Outcome in_child(int seconds, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return await_child(pid, seconds);
}

bool draw_n(int n) {
    for (int i = 0; i < n; ++i) {
        Nonce x{};
        if (!fill(x)) return false;
    }
    return true;
}

class NonceEdgeTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { testing::force(GetParam()); }
    void TearDown() override { testing::reset(); }
    bool on_vdso() const { return nonce_source_name() == "vdso"; }
    // Whether draws claim the thread's slot: the vdso path, and the libc path
    // where glibc's state is kept per thread pointer.
    bool claims_slot() const {
#if defined(__x86_64__) || defined(__aarch64__)
        return on_vdso() || nonce_source_name() == "libc";
#else
        return on_vdso();
#endif
    }
};

TEST_P(NonceEdgeTest, ForkWhileAnotherThreadMakesTheFirstChoice) {
    // A thread forgets the choice and makes it again without pause (each of
    // its draws is a process's first), while this one forks: every child must
    // draw, whatever state the choice was in at its fork.
    constexpr int kForks = 200;
    const std::string mode = GetParam();
    std::atomic<bool> stop{false};
    std::thread chooser([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            testing::force(mode);
            Nonce n{};
            (void)fill(n);
        }
    });
    std::string failure;
    for (int f = 0; f < kForks && failure.empty(); ++f) {
        const pid_t pid = fork();
        if (pid == 0) _exit(draw_n(3) ? 0 : 1);
        const Outcome child = await_child(pid, 5);
        if (!child.ok()) failure = "fork " + std::to_string(f) + ": the child " + child.describe();
    }
    stop = true;
    chooser.join();
    EXPECT_EQ(failure, "");
}

int draw_into_log(void* log) {
    auto* l = static_cast<NonceLog*>(log);
    for (int i = 0; i < 100000; ++i)
        if (!l->draw()) return 1;
    return 0;
}

// A vfork child that draws a nonce into |log| (which POSIX does not allow it)
// and exits.
[[gnu::noinline]] pid_t vfork_and_draw(NonceLog* log) {
    const pid_t child = vfork();
    if (child == 0) _exit(log->draw() ? 0 : 1);
    return child;
}

TEST_P(NonceEdgeTest, ChildrenSharingMemoryNeitherShareAStateNorDropThePool) {
    constexpr int kDraws = 100000, kVforks = 300;
    NonceLog log(2 * kDraws);
    Nonce warm{};
    ASSERT_TRUE(fill(warm));  // this thread holds a state, and the pool has free ones
    const testing::VdsoStats before = testing::vdso_stats();

    // clone(CLONE_VM) without CLONE_THREAD or CLONE_SETTLS: a process that
    // shares this thread's memory and its thread pointer, drawing while this
    // thread draws. Whichever state the path uses (ours on the vdso path,
    // glibc's, one per thread pointer, on the libc path where glibc runs the
    // vDSO's generator), the two must never draw from it at once: no repeats.
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    const int pid = clone(draw_into_log, static_cast<char*>(stack) + kStack, CLONE_VM | SIGCHLD, &log);
    if (pid < 0) {
        // qemu-user refuses CLONE_VM without the thread flags.
        std::printf("clone(CLONE_VM) refused here (%s): the vfork children only\n", std::strerror(errno));
        EXPECT_TRUE(errno == EINVAL || errno == EPERM || errno == ENOSYS) << std::strerror(errno);
    } else {
        for (int i = 0; i < kDraws; ++i) ASSERT_TRUE(log.draw());
        const Outcome child = await_child(pid, 20);
        EXPECT_TRUE(child.ok()) << "the CLONE_VM child " << child.describe();
        const auto [n, repeats] = log.count_repeats();
        EXPECT_EQ(n, static_cast<std::size_t>(2 * kDraws));
        EXPECT_EQ(repeats, 0u) << "repeated or all-zero nonces among " << n;
        std::printf("%s: %zu draws of the CLONE_VM child or its parent found the other's claim and took the "
                    "system call\n",
                    std::string(nonce_source_name()).c_str(), testing::vdso_stats().nested - before.nested);
    }
    munmap(stack, kStack);

    // vfork children that draw (which POSIX does not allow them), from a
    // thread that holds no state yet, then as many draws of the thread. A
    // vfork child's parent stands still while it runs, so on every path,
    // glibc's included, no two draws use one state at once: no repeats.
    NonceLog turns(2 * kVforks);
    std::thread vforker([&] {
        for (int i = 0; i < kVforks; ++i) EXPECT_TRUE(await_child(vfork_and_draw(&turns), 5).ok());
        for (int i = 0; i < kVforks; ++i) EXPECT_TRUE(turns.draw());
    });
    vforker.join();
    const auto [n, repeats] = turns.count_repeats();
    EXPECT_EQ(n, static_cast<std::size_t>(2 * kVforks));
    EXPECT_EQ(repeats, 0u) << "repeated or all-zero nonces among the vfork children's and their parent's " << n;

    const testing::VdsoStats after = testing::vdso_stats();
    if (on_vdso()) {
        // The vforking thread took one state (and gave it back); the children
        // took none and dropped nothing.
        EXPECT_LE(after.pages, before.pages + 1);
        EXPECT_GE(after.states_free, before.states_free);
        EXPECT_GE(after.stateless - before.stateless, static_cast<std::size_t>(kVforks));
    } else {
        EXPECT_EQ(after.pages, before.pages);
    }
}

// A raw clone() into a new pid namespace: the child is pid 1 like the
// process that made it. It must still start from a pool of its own, and
// never wait on anything the parent's other threads held at the clone.
int raw_clone_newpid() {
    return static_cast<int>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
}

TEST_P(NonceEdgeTest, RawCloneIntoANewPidNamespaceFromPidOne) {
    const std::string mode = GetParam();
    const Outcome harness = in_child(60, [&]() -> int {
        if (unshare(CLONE_NEWPID) != 0) return errno == EPERM ? 77 : 78;  // not root; no namespaces here
        const Outcome init = in_child(50, [&]() -> int {
            if (getpid() != 1) return 10;
            testing::force(mode);
            const bool vdso = nonce_source_name() == "vdso";
            if (!draw_n(10)) return 11;
            // Threads that take and give back states without pause, while
            // fresh threads clone.
            std::atomic<bool> stop{false};
            std::thread churn([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    std::thread t([] { (void)draw_n(2); });
                    t.join();
                }
            });
            int result = 0;
            for (int round = 0; round < 40 && result == 0; ++round) {
                std::thread cloner([&] {
                    const int child = raw_clone_newpid();
                    if (child == 0) {
                        // Pid 1 again; no thread of its own has a state, so
                        // the first draw takes one from this process's pool.
                        const std::size_t pages = testing::vdso_stats().pages;
                        Nonce n{};
                        if (!fill(n)) syscall(SYS_exit_group, 21);
                        // A pool of its own: the first state came from a new page.
                        if (vdso && testing::vdso_stats().pages != pages + 1) syscall(SYS_exit_group, 22);
                        syscall(SYS_exit_group, draw_n(50) ? 0 : 23);
                    }
                    if (child < 0) {
                        // qemu-user may refuse the flag: 79 says so.
                        result = errno == EINVAL || errno == EPERM ? 79 : 12;
                        return;
                    }
                    const Outcome o = await_child(child, 5);
                    if (!o.ok()) result = o.hung ? 24 : o.code() > 0 ? o.code() : 25;
                });
                cloner.join();
            }
            stop = true;
            churn.join();
            return result;
        });
        return init.ok() ? 0 : init.code() > 0 ? init.code() : init.hung ? 30 : 31;
    });
    if (harness.code() == 77) GTEST_SKIP() << "unshare(CLONE_NEWPID) not permitted here (not root)";
    if (harness.code() == 78) GTEST_SKIP() << "unshare(CLONE_NEWPID) not supported here";
    if (harness.code() == 79) {
        // What is possible here: pid 1 in a new namespace drew (the raw clone
        // into another one was refused).
        std::printf("raw clone(CLONE_NEWPID) refused here: pid 1 of a new namespace drew, no child of it\n");
        return;
    }
    // 22: the child kept the parent's pool; 24: a child hung.
    EXPECT_TRUE(harness.ok()) << harness.describe();
}

// On the libc path, in a process that fork() did not make (a raw clone()),
// draws never enter glibc's getrandom: none of glibc's fork handlers ran
// there, and a lock of its state allocator that another thread held at the
// clone would stay held for good (the test above, with threads churning,
// hung now and then on it). fork() runs them, from such a process too.
// Whether the kernel zeroes a page marked MADV_WIPEONFORK in a child (qemu-user
// takes the advice and ignores it).
bool wipe_on_fork_honoured() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto* word = static_cast<volatile int*>(p);
    *word = 1;
    const bool honoured =
        madvise(p, page, MADV_WIPEONFORK) == 0 && in_child(10, [&] { return *word == 0 ? 0 : 1; }).ok();
    munmap(p, page);
    return honoured;
}

TEST_P(NonceEdgeTest, TheLibcPathLeavesGlibcAloneWhereForkDidNotRun) {
    ASSERT_TRUE(draw_n(1));  // the path is chosen
    if (!claims_slot() || on_vdso()) return;  // glibc keeps no states on this path
    if (!wipe_on_fork_honoured()) {
        // Nor does glibc there: the emulator's vDSO has no generator.
        std::printf("MADV_WIPEONFORK has no effect here: a raw clone() cannot be told from this process\n");
        return;
    }
    // 0: drawn by system call, 1: through glibc, 2: no draw.
    const auto how_drawn = []() -> int {
        const std::size_t before = testing::vdso_stats().stateless;
        if (!draw_n(1)) return 2;
        return testing::vdso_stats().stateless > before ? 0 : 1;
    };
    struct Row {
        const char* child;
        bool raw_clone;
        int expected;        // how_drawn() in the child
        int grandchild = 0;  // the child's fork(), if any: how_drawn() there, plus 10
    };
    const Row rows[] = {
        {"fork()", false, 1},
        {"raw clone()", true, 0},
        {"raw clone(), then its fork()", true, 0, 11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.child);
        const pid_t pid = row.raw_clone ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            const int got = how_drawn();
            if (got != row.expected) _exit(50 + got);
            if (row.grandchild != 0) {
                const Outcome inner = in_child(10, [&] { return how_drawn() + 10; });
                _exit(inner.code() == row.grandchild ? 0 : 60 + inner.code());
            }
            _exit(0);
        }
        // 50 + how the child drew, 60 + the grandchild's code.
        const Outcome o = await_child(pid, 10);
        EXPECT_TRUE(o.ok()) << o.describe();
    }
}

// Makes the kernel refuse every droppable mapping to this process (a filter
// that answers EPERM to mmap with the MAP_DROPPABLE type, as a sandbox's
// might), in every thread, leaving every other mapping alone (the
// sanitizers' own among them).
bool refuse_droppable_mappings() {
    constexpr std::uint32_t kDroppable = 0x08;  // MAP_DROPPABLE, a mapping type (MAP_TYPE is 0x0f)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),  // flags, low word
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDroppable, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

TEST_P(NonceEdgeTest, RefusedMappingTakesTheSystemCallUntilAStateComesBack) {
    const std::string mode = GetParam();
    const Outcome child = in_child(30, [&]() -> int {
        testing::force(mode);
        const bool vdso = nonce_source_name() == "vdso";
        // Threads that each hold a state, until the pool has none free, and
        // one more that holds none.
        std::atomic<int> phase{0};
        std::vector<std::thread> holders;
        while (vdso && holders.size() < 200 && (holders.empty() || testing::vdso_stats().states_free > 0)) {
            std::atomic<bool> took{false};
            holders.emplace_back([&] {
                (void)draw_n(1);
                took = true;
                while (phase.load() < 2) usleep(100);
            });
            while (!took.load()) usleep(100);
        }
        // _exit on a failure: the threads are still running.
        if (vdso && testing::vdso_stats().states_free != 0) _exit(10);
        std::atomic<int> verdict{-1};
        std::thread stateless([&] {
            while (phase.load() < 1) usleep(100);
            const testing::VdsoStats before = testing::vdso_stats();
            if (!draw_n(2000)) {
                verdict = 11;
                return;
            }
            const testing::VdsoStats mid = testing::vdso_stats();
            // No page came, and every draw was counted as served without one.
            if (vdso && (mid.pages != before.pages || mid.stateless - before.stateless < 2000)) {
                verdict = 12;
                return;
            }
            phase = 2;  // the holders end, giving their states back
            for (auto& h : holders) h.join();
            if (!draw_n(100)) {
                verdict = 13;
                return;
            }
            const testing::VdsoStats late = testing::vdso_stats();
            if (vdso && (testing::this_thread_state() == nullptr || late.stateless - mid.stateless > 1)) {
                verdict = 14;
                return;
            }
            verdict = 0;
        });
        // The filter only where states are mapped (qemu-user, whose own
        // system calls it would see, is never on the vdso path).
        if (vdso && !refuse_droppable_mappings()) _exit(15);
        phase = 1;
        stateless.join();
        if (verdict.load() != 0) _exit(verdict.load());
        if (!vdso) std::printf("%s: no states on this path, nothing to map\n", std::string(nonce_source_name()).c_str());
        return verdict.load();
    });
    // 12: the refused mapping was tried again or not counted; 14: no state
    // once one was given back.
    EXPECT_TRUE(child.ok()) << child.describe();
}

pthread_key_t late_key;
std::atomic<int> late_failures{0};
std::atomic<int> late_done{0};
thread_local int late_rounds = 0;

// A destructor of a key made after the source's: it runs after the source
// has taken the thread's state back, draws, and asks to run again, as many
// rounds as the C library runs destructors; then says it is done (which also
// orders its draws before the test's next steps for ThreadSanitizer).
void draw_while_ending(void*) {
    Nonce n{};
    if (!fill(n)) late_failures.fetch_add(1);
    if (++late_rounds < PTHREAD_DESTRUCTOR_ITERATIONS) {
        pthread_setspecific(late_key, &late_key);
    } else {
        late_done.fetch_add(1, std::memory_order_release);
    }
}

TEST_P(NonceEdgeTest, AThreadThatIsEndingDrawsBySystemCall) {
    constexpr int kThreads = 300;
    Nonce warm{};
    ASSERT_TRUE(fill(warm));  // the source's key exists before the test's
    static const bool made = pthread_key_create(&late_key, draw_while_ending) == 0;
    ASSERT_TRUE(made);
    const testing::VdsoStats before = testing::vdso_stats();
    late_failures = 0;
    late_done = 0;
    for (int i = 0; i < kThreads; ++i) {
        std::thread t([] {
            Nonce n{};
            (void)fill(n);
            pthread_setspecific(late_key, &late_key);
        });
        t.join();
    }
    while (late_done.load(std::memory_order_acquire) < kThreads) std::this_thread::yield();
    const testing::VdsoStats after = testing::vdso_stats();
    EXPECT_EQ(late_failures.load(), 0);
    if (on_vdso()) {
        // Every state the threads took is back, none taken while ending.
        EXPECT_EQ(after.states_free - before.states_free, after.states_made - before.states_made);
        EXPECT_GE(after.stateless - before.stateless, static_cast<std::size_t>(kThreads));
    }
}

sigjmp_buf jump_out;
std::atomic<bool> jump_armed{false};
std::atomic<void*> cut_state{nullptr};

// Draws; when that draw was nested in one the signal interrupted, jumps out
// of the interrupted draw for good.
NONCE_TEST_SIGNAL_HANDLER void draw_and_maybe_jump(int) {
    const int saved = errno;
    const std::size_t nested = testing::vdso_stats().nested;
    Nonce n{};
    (void)fill(n);
    if (jump_armed.load() && testing::vdso_stats().nested > nested) {
        jump_armed = false;
        cut_state = testing::this_thread_state();
        siglongjmp(jump_out, 1);
    }
    errno = saved;
}

TEST_P(NonceEdgeTest, AJumpOutOfADrawLeavesItsStateBehind) {
    struct sigaction sa{};
    sa.sa_handler = draw_and_maybe_jump;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    const bool vdso = on_vdso(), claimed = claims_slot();
    cut_state = nullptr;
    std::atomic<bool> jumped{false}, done{false};
    std::size_t nested_after_jump = 0, abandoned_before = 0;
    bool drew = true;
    std::thread drawer([&] {
        Nonce n{};
        drew = fill(n);
        abandoned_before = testing::vdso_stats().abandoned;
        jump_armed = claimed;
        if (sigsetjmp(jump_out, 1) == 0) {
            // Until a signal lands inside a draw (where draws claim the
            // thread's slot), or a bounded number of draws.
            for (int i = 0; i < 3000000 && jump_armed.load(); ++i) drew = drew && fill(n);
        } else {
            jumped = true;
        }
        jump_armed = false;
        // The signals this thread is sent until the test sees the jump stay
        // pending from here on: one landing in the draws below would draw
        // nested, as the signal it is, whatever the slot's state.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        const std::size_t nested = testing::vdso_stats().nested;
        for (int i = 0; i < 1000; ++i) drew = drew && fill(n);
        nested_after_jump = testing::vdso_stats().nested - nested;
        done = true;
    });
    while (!done.load()) {
        pthread_kill(drawer.native_handle(), SIGUSR1);
        usleep(50);
        if (jumped.load()) break;
    }
    drawer.join();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_TRUE(drew);
    if (!claimed) return;
    ASSERT_TRUE(jumped.load()) << "no signal landed inside a draw";
    // The handler's draw took the system call; later draws on the thread
    // claim its slot again (the draw left by the jump is taken over): on the
    // vdso path they run on the vDSO with a new state, on the libc path
    // through glibc's function.
    EXPECT_EQ(nested_after_jump, 0u);
    if (!vdso) return;
    EXPECT_GT(testing::vdso_stats().abandoned, abandoned_before);
    // The state cut off mid-draw is never handed on: take every free state.
    void* cut = cut_state.load();
    ASSERT_NE(cut, nullptr);
    std::atomic<bool> release{false};
    std::vector<std::thread> takers;
    std::vector<void*> taken(64, nullptr);
    for (std::size_t i = 0; i < taken.size() && testing::vdso_stats().states_free > 0; ++i) {
        std::atomic<bool> took{false};
        takers.emplace_back([&, i] {
            (void)draw_n(1);
            taken[i] = testing::this_thread_state();
            took = true;
            while (!release.load()) usleep(100);
        });
        while (!took.load()) usleep(100);
    }
    release = true;
    for (auto& t : takers) t.join();
    for (void* s : taken) EXPECT_NE(s, cut);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, NonceEdgeTest, ::testing::Values("auto", "libc", "vdso", "syscall"),
                         [](const auto& row) { return std::string(row.param); });

/***** The vDSO lookup over altered copies of the image *****/

struct Wanted {
    const char* name;
    const char* version;
};
// A function every vDSO of these architectures exports, so that the lookup
// is tried on every one of them, getrandom or not.
#if defined(__x86_64__) || defined(__i386__)
constexpr Wanted kClock{"__vdso_clock_gettime", "LINUX_2.6"};
#elif defined(__aarch64__)
constexpr Wanted kClock{"__kernel_clock_gettime", "LINUX_2.6.39"};
#else
constexpr Wanted kClock{"", ""};
#endif

// The vDSO's extent, from /proc/self/maps.
std::size_t vdso_size(unsigned long image) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return 0;
    char line[512];
    std::size_t size = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        if (std::strstr(line, "[vdso]") != nullptr && std::sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo == image)
            size = hi - lo;
    }
    std::fclose(f);
    return size;
}

// A copy of the image between two inaccessible pages.
class GuardedCopy {
public:
    GuardedCopy(const void* image, std::size_t size) : size_(size) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t rounded = (size + page_ - 1) / page_ * page_;
        total_ = rounded + 2 * page_;
        void* m = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        region_ = static_cast<char*>(m);
        // The copy ends where the upper guard page begins.
        data_ = region_ + page_ + (rounded - size);
        mprotect(region_ + page_, rounded, PROT_READ | PROT_WRITE);
        std::memcpy(data_, image, size);
    }
    ~GuardedCopy() { munmap(region_, total_); }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    char* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_, page_ = 0, total_ = 0;
    char* region_ = nullptr;
    char* data_ = nullptr;
};

// Where the fields the alterations change lie in an intact image.
struct Layout {
    ElfW(Phdr)* dynamic_ph = nullptr;
    ElfW(Dyn)* strtab = nullptr;
    ElfW(Dyn)* symtab = nullptr;
    ElfW(Dyn)* hash = nullptr;
    ElfW(Dyn)* verdef_dyn = nullptr;
    ElfW(Sym)* wanted = nullptr;
    ElfW(Verdef)* verdef = nullptr;
    std::uint32_t* gnu_hash = nullptr;
};

Layout layout_of(char* img) {
    Layout l;
    auto* eh = reinterpret_cast<ElfW(Ehdr)*>(img);
    auto* ph = reinterpret_cast<ElfW(Phdr)*>(img + eh->e_phoff);
    ElfW(Addr) vbase = 0;
    bool loaded = false;
    for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && !loaded) {
            vbase = ph[i].p_vaddr - ph[i].p_offset;
            loaded = true;
        }
        if (ph[i].p_type == PT_DYNAMIC) l.dynamic_ph = &ph[i];
    }
    for (auto* d = reinterpret_cast<ElfW(Dyn)*>(img + l.dynamic_ph->p_offset); d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_STRTAB: l.strtab = d; break;
            case DT_SYMTAB: l.symtab = d; break;
            case DT_HASH: l.hash = d; break;
            case DT_GNU_HASH:
                if (l.hash == nullptr) l.hash = d;
                l.gnu_hash = reinterpret_cast<std::uint32_t*>(img + (d->d_un.d_ptr - vbase));
                break;
            case DT_VERDEF: l.verdef_dyn = d; break;
            default: break;
        }
    }
    // Symbols up to the wanted one, which lies within the first hundred.
    const char* strings = img + (l.strtab->d_un.d_ptr - vbase);
    auto* syms = reinterpret_cast<ElfW(Sym)*>(img + (l.symtab->d_un.d_ptr - vbase));
    for (int i = 1; i < 100 && l.wanted == nullptr; ++i)
        if (std::strcmp(strings + syms[i].st_name, kClock.name) == 0) l.wanted = &syms[i];
    if (l.verdef_dyn != nullptr) l.verdef = reinterpret_cast<ElfW(Verdef)*>(img + (l.verdef_dyn->d_un.d_ptr - vbase));
    return l;
}

struct Alteration {
    const char* what;
    std::function<bool(char* img, Layout& l)> apply;  // false: the image has no such field
};

// A vDSO-shaped image built here, field by field, for where the process has
// none (qemu-user) and as a second shape everywhere: one loadable segment at
// a non-zero address, a GNU hash table (and a SysV one unless |gnu_only|),
// version definitions, a few functions and the wanted one among them.
class SyntheticImage {
public:
    explicit SyntheticImage(bool gnu_only) {
        constexpr ElfW(Addr) kVbase = 0x10000;
        const char* names[] = {"__vdso_other", "__vdso_time", kClock.name, "__vdso_getcpu"};
        constexpr std::uint32_t kSyms = 5;  // the null symbol and the four above
        // Where each part lies: the hash tables first, so that the alterations
        // that write past a chain's end still land inside the image.
        const std::size_t ehdr = 0, phdr = sizeof(ElfW(Ehdr));
        const std::size_t gnu = align(phdr + 2 * sizeof(ElfW(Phdr)), 8);
        const std::size_t gnu_len = 16 + sizeof(ElfW(Addr)) + 4 + 4 * (kSyms - 1);
        const std::size_t sysv = align(gnu + gnu_len + 256, 8);  // 256: room for a chain's run-on
        const std::size_t sysv_len = 4 * (2 + 1 + kSyms);
        const std::size_t versym = align(sysv + sysv_len, 8);
        const std::size_t verdef = align(versym + 2 * kSyms, 8);
        const std::size_t verdef_len = 2 * (sizeof(ElfW(Verdef)) + sizeof(ElfW(Verdaux)));
        const std::size_t strtab = verdef + verdef_len;
        std::string strings(1, '\0');
        const auto add_string = [&](const char* str) {
            const auto at = static_cast<ElfW(Word)>(strings.size());
            strings += str;
            strings += '\0';
            return at;
        };
        const ElfW(Word) soname = add_string("linux-vdso.so.1"), version = add_string(kClock.version);
        ElfW(Word) name_at[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i) name_at[i] = add_string(names[i]);
        const std::size_t symtab = align(strtab + strings.size(), 8);
        const std::size_t dynamic = align(symtab + kSyms * sizeof(ElfW(Sym)), 8);
        const std::size_t dyn_count = 8;
        const std::size_t text = align(dynamic + dyn_count * sizeof(ElfW(Dyn)), 16);
        size_ = text + 16 * std::size(names);
        bytes_.assign(size_, 0);

        auto* eh = put<ElfW(Ehdr)>(ehdr);
        std::memcpy(eh->e_ident, ELFMAG, SELFMAG);
        eh->e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        eh->e_ident[EI_DATA] = ELFDATA2LSB;
        eh->e_ident[EI_VERSION] = EV_CURRENT;
        eh->e_type = ET_DYN;
        eh->e_version = EV_CURRENT;
        eh->e_phoff = phdr;
        eh->e_ehsize = sizeof(ElfW(Ehdr));
        eh->e_phentsize = sizeof(ElfW(Phdr));
        eh->e_phnum = 2;
        auto* ph = put<ElfW(Phdr)>(phdr);
        ph[0].p_type = PT_LOAD;
        ph[0].p_vaddr = kVbase;
        ph[0].p_filesz = ph[0].p_memsz = size_;
        ph[1].p_type = PT_DYNAMIC;
        ph[1].p_offset = dynamic;
        ph[1].p_vaddr = kVbase + dynamic;
        ph[1].p_filesz = ph[1].p_memsz = dyn_count * sizeof(ElfW(Dyn));

        // One bucket holding every symbol from 1 on; the last ends the chain.
        auto* g = put<std::uint32_t>(gnu);
        g[0] = 1;  // nbuckets
        g[1] = 1;  // symoffset
        g[2] = 1;  // bloom words
        auto* g_buckets = reinterpret_cast<std::uint32_t*>(reinterpret_cast<ElfW(Addr)*>(g + 4) + 1);
        g_buckets[0] = 1;
        for (std::uint32_t i = 1; i < kSyms; ++i) g_buckets[i] = i == kSyms - 1 ? 1u : 0u;
        auto* h = put<std::uint32_t>(sysv);
        h[0] = 1;  // nbucket
        h[1] = kSyms;  // nchain: the symbol count
        h[2] = 1;  // bucket 0: symbol 1, then the chain
        for (std::uint32_t i = 1; i < kSyms; ++i) h[3 + i] = i + 1 < kSyms ? i + 1 : 0;

        auto* vs = put<ElfW(Half)>(versym);
        for (std::uint32_t i = 1; i < kSyms; ++i) vs[i] = 2;
        auto* vd = put<ElfW(Verdef)>(verdef);
        vd[0] = {1, VER_FLG_BASE, 1, 1, 0, sizeof(ElfW(Verdef)),
                 static_cast<ElfW(Word)>(sizeof(ElfW(Verdef)) + sizeof(ElfW(Verdaux)))};
        put<ElfW(Verdaux)>(verdef + sizeof(ElfW(Verdef)))->vda_name = soname;
        auto* vd2 = put<ElfW(Verdef)>(verdef + sizeof(ElfW(Verdef)) + sizeof(ElfW(Verdaux)));
        *vd2 = {1, 0, 2, 1, 0, sizeof(ElfW(Verdef)), 0};
        put<ElfW(Verdaux)>(verdef + 2 * sizeof(ElfW(Verdef)) + sizeof(ElfW(Verdaux)))->vda_name = version;
        std::memcpy(bytes_.data() + strtab, strings.data(), strings.size());

        auto* sym = put<ElfW(Sym)>(symtab);
        for (std::size_t i = 0; i < std::size(names); ++i) {
            ElfW(Sym)& x = sym[i + 1];
            x.st_name = name_at[i];
            x.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | STT_FUNC);
            x.st_shndx = 1;
            x.st_value = kVbase + text + 16 * i;
            x.st_size = 16;
            if (std::strcmp(names[i], kClock.name) == 0) expected_ = static_cast<std::ptrdiff_t>(text + 16 * i);
        }
        auto* d = put<ElfW(Dyn)>(dynamic);
        std::size_t n = 0;
        if (!gnu_only) d[n++] = dyn(DT_HASH, kVbase + sysv);
        d[n++] = dyn(DT_GNU_HASH, kVbase + gnu);
        d[n++] = dyn(DT_STRTAB, kVbase + strtab);
        d[n++] = dyn(DT_SYMTAB, kVbase + symtab);
        d[n++] = dyn(DT_VERSYM, kVbase + versym);
        d[n++] = dyn(DT_VERDEF, kVbase + verdef);
        d[n++] = dyn(DT_VERDEFNUM, 2);
        d[n] = dyn(DT_NULL, 0);
    }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    // The wanted function's offset, as built.
    std::ptrdiff_t expected() const { return expected_; }

private:
    static std::size_t align(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }
    static ElfW(Dyn) dyn(long tag, ElfW(Addr) value) {
        ElfW(Dyn) d{};
        d.d_tag = tag;
        d.d_un.d_ptr = value;
        return d;
    }
    template <class T>
    T* put(std::size_t at) {
        return reinterpret_cast<T*>(bytes_.data() + at);
    }
    // 16-byte aligned storage, as a mapped image would be.
    struct alignas(16) Chunk {
        char bytes[16];
    };
    class Bytes {
    public:
        void assign(std::size_t n, char) { chunks_.assign((n + 15) / 16, Chunk{}); }
        char* data() { return chunks_.data()->bytes; }
        const char* data() const { return chunks_.data()->bytes; }

    private:
        std::vector<Chunk> chunks_;
    };
    Bytes bytes_;
    std::size_t size_ = 0;
    std::ptrdiff_t expected_ = -1;
};

// The lookup over |image| of |size| bytes, whose wanted function lies at
// |expected|: found intact, not found at another version or name, and over
// each alteration either not found or found inside the image, in a child
// with a time limit so that a crash or a hang is reported as a failure.
void check_lookup(const void* image, std::size_t size, std::ptrdiff_t expected) {
    {
        GuardedCopy copy(image, size);
        EXPECT_EQ(vdso::find_symbol(copy.data(), size, kClock.name, kClock.version), expected);
        EXPECT_EQ(vdso::find_symbol(copy.data(), size, kClock.name, "LINUX_0.0"), -1);
        EXPECT_EQ(vdso::find_symbol(copy.data(), size, "no_such_function", kClock.version), -1);
    }

    constexpr std::uint64_t kFar = 0x7ffffff0;
    auto eh = [](char* img) { return reinterpret_cast<ElfW(Ehdr)*>(img); };
    const Alteration alterations[] = {
        {"e_phoff far", [&](char* img, Layout&) { return eh(img)->e_phoff = kFar, true; }},
        {"e_phoff at the end", [&](char* img, Layout&) { return eh(img)->e_phoff = size - 8, true; }},
        {"e_phnum 0xffff", [&](char* img, Layout&) { return eh(img)->e_phnum = 0xffff, true; }},
        {"e_phentsize 8", [&](char* img, Layout&) { return eh(img)->e_phentsize = 8, true; }},
        {"dynamic p_offset far", [&](char*, Layout& l) { return l.dynamic_ph->p_offset = kFar, true; }},
        {"dynamic p_filesz far", [&](char*, Layout& l) { return l.dynamic_ph->p_filesz = kFar, true; }},
        {"dynamic without DT_NULL",
         [&](char* img, Layout& l) {
             auto* d = reinterpret_cast<ElfW(Dyn)*>(img + l.dynamic_ph->p_offset);
             for (std::size_t i = 0; i < l.dynamic_ph->p_filesz / sizeof *d; ++i)
                 if (d[i].d_tag == DT_NULL) d[i].d_tag = DT_DEBUG;
             return true;
         }},
        {"DT_STRTAB far", [&](char*, Layout& l) { return l.strtab->d_un.d_ptr += kFar, true; }},
        {"DT_SYMTAB far", [&](char*, Layout& l) { return l.symtab->d_un.d_ptr += kFar, true; }},
        {"DT_SYMTAB below the image", [&](char*, Layout& l) { return l.symtab->d_un.d_ptr = 0, true; }},
        {"hash table far", [&](char*, Layout& l) { return l.hash != nullptr && (l.hash->d_un.d_ptr += kFar, true); }},
        {"GNU hash nbuckets huge",
         [&](char*, Layout& l) { return l.gnu_hash != nullptr && (l.gnu_hash[0] = 0x7fffffff, true); }},
        {"GNU hash chains without an end",
         [&](char*, Layout& l) {
             if (l.gnu_hash == nullptr) return false;
             const std::uint32_t nbuckets = l.gnu_hash[0], bloom = l.gnu_hash[2];
             auto* buckets = reinterpret_cast<std::uint32_t*>(reinterpret_cast<ElfW(Addr)*>(l.gnu_hash + 4) + bloom);
             std::uint32_t* chain = buckets + nbuckets;
             for (std::uint32_t i = 0; i < 64; ++i) chain[i] &= ~1u;
             return true;
         }},
        {"st_name far", [&](char*, Layout& l) { return l.wanted != nullptr && (l.wanted->st_name = kFar, true); }},
        {"st_value far", [&](char*, Layout& l) { return l.wanted != nullptr && (l.wanted->st_value += kFar, true); }},
        {"vd_next far", [&](char*, Layout& l) { return l.verdef != nullptr && (l.verdef->vd_next = kFar, true); }},
        {"vd_aux far", [&](char*, Layout& l) {
             if (l.verdef == nullptr) return false;
             for (auto* vd = l.verdef;; vd = reinterpret_cast<ElfW(Verdef)*>(reinterpret_cast<char*>(vd) + vd->vd_next)) {
                 vd->vd_aux = kFar;
                 if (vd->vd_next == 0) return true;
             }
         }},
        {"DT_VERDEF far",
         [&](char*, Layout& l) { return l.verdef_dyn != nullptr && (l.verdef_dyn->d_un.d_ptr += kFar, true); }},
    };
    for (const Alteration& a : alterations) {
        SCOPED_TRACE(a.what);
        GuardedCopy copy(image, size);
        Layout l = layout_of(copy.data());
        ASSERT_NE(l.dynamic_ph, nullptr);
        if (!a.apply(copy.data(), l)) {
            std::printf("%s: this image has no such field\n", a.what);
            continue;
        }
        // In a child: a crash is reported, not suffered. Exit 0: nothing
        // found; 1: found inside the image; 2: an address outside it.
        const Outcome o = in_child(10, [&]() -> int {
            const std::ptrdiff_t at = vdso::find_symbol(copy.data(), size, kClock.name, kClock.version);
            if (at < 0) return 0;
            return static_cast<std::size_t>(at) < size ? 1 : 2;
        });
        EXPECT_TRUE(!o.hung && WIFEXITED(o.status) && o.code() <= 1) << o.describe();
    }
}

TEST(VdsoLookupTest, AlteredImagesNeverCrashTheLookupNorPointOutside) {
    ASSERT_NE(kClock.name[0], '\0') << "no vDSO function known for this architecture";
    const unsigned long image = getauxval(AT_SYSINFO_EHDR);
    if (image == 0) {
        // qemu-user gives no vDSO: the lookup finds nothing, and the vdso
        // path takes the system call. The lookup itself runs over the
        // images built by SyntheticImage.
        testing::force("vdso");
        EXPECT_EQ(vdso::find_getrandom(), nullptr);
        EXPECT_EQ(nonce_source_name(), "syscall (vdso unavailable)");
        Nonce n{};
        EXPECT_TRUE(fill(n));
        testing::reset();
        std::printf("no vDSO in this process: the vdso path takes the system call\n");
        return;
    }
    const std::size_t size = vdso_size(image);
    ASSERT_GT(size, 0u);
    // glibc's loader, an independent reader, says where the symbol is.
    // (The 32-bit x86 vDSO is named linux-gate.so.1.)
    void* handle = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) handle = dlopen("linux-gate.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void* fn = dlvsym(handle, kClock.name, kClock.version);
    dlclose(handle);
    ASSERT_NE(fn, nullptr);
    check_lookup(reinterpret_cast<const void*>(image), size,
                 static_cast<const char*>(fn) - reinterpret_cast<const char*>(image));
}

// The same over images built here (every architecture, with or without a
// vDSO): with both hash tables, as the kernel links its vDSOs, and with the
// GNU one alone, whose chains then give the symbol count.
TEST(VdsoLookupTest, ImagesBuiltHereNeverCrashTheLookupNorPointOutside) {
    ASSERT_NE(kClock.name[0], '\0') << "no vDSO function known for this architecture";
    for (const bool gnu_only : {false, true}) {
        SCOPED_TRACE(gnu_only ? "GNU hash only" : "SysV and GNU hash");
        const SyntheticImage img(gnu_only);
        check_lookup(img.data(), img.size(), img.expected());
    }
}

}  // namespace
}  // namespace tarnwell::os_random
