// The nonce source on the real kernel, with each path forced in turn (auto,
// libc, vdso, syscall): which path serves, and that no nonce ever repeats —
// across fork fan-outs, forks while other threads draw, a raw clone() that
// runs no at-fork handler, a signal handler drawing inside a draw, the
// states' page zeroed under the caller, and threads made and ended by the
// thousand. Every nonce drawn goes to memory shared with the forked children
// (MAP_SHARED), and the test sorts them all and looks for a repeat. The
// system calls the vdso path saves are counted by tracing a child with
// ptrace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "nonce_log.hpp"
#include "scaled.hpp"
#include "platform/os_random.hpp"

namespace tarnwell::os_random {
// Built with AddressSanitizer or ThreadSanitizer (GCC defines these; clang
// answers __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVEZAVOD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVEZAVOD_SANITIZED 1
#endif
#endif
#ifdef RAVEZAVOD_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

std::string expected_name(std::string_view mode) {
    if (mode == "libc") return "libc";
    if (mode == "syscall") return "syscall";
    if (mode == "vdso") return vdso_has_getrandom() ? "vdso" : "syscall (vdso unavailable)";
    if (glibc_has_vdso_getrandom()) return "libc";
    return vdso_has_getrandom() ? "vdso" : "syscall";
}

// Waits for |pid|; true when it exited with status 0.
bool exited_cleanly(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A forked child's body: an alarm ends a child that hangs (a lock held by a
// thread that is not in the child), and _exit skips the test framework's
// exit handlers.
template <class Body>
pid_t fork_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body() ? 0 : 1);
    }
    return pid;
}

// Ends the whole program with a message if the test that made it is still
// running after |seconds|: a deadlock fails the run instead of hanging it.
class Watchdog {
public:
    Watchdog(const char* what, int seconds)
        : thread_([this, what, seconds] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "%s: still running after %d s (a deadlock)\n", what, seconds);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

class NonceSourceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { testing::force(GetParam()); }
    void TearDown() override { testing::reset(); }
    bool on_vdso() const { return nonce_source_name() == "vdso"; }
};

TEST_P(NonceSourceTest, TheForcedPathServesOrSaysWhyNot) {
    EXPECT_EQ(nonce_source_name(), expected_name(GetParam()));
    Nonce a{}, b{};
    std::array<std::uint8_t, 1000> big{};
    ASSERT_TRUE(fill(a));
    ASSERT_TRUE(fill(b));
    ASSERT_TRUE(fill(big));
    EXPECT_NE(a, b);
    EXPECT_NE(std::count(big.begin(), big.end(), 0), 1000);
    std::span<std::uint8_t> none;
    EXPECT_TRUE(fill(none));
    // A state on the vdso path only, and whole inside its page.
    EXPECT_EQ(testing::this_thread_state_page() != nullptr, on_vdso());
}

TEST_P(NonceSourceTest, ForkFanOutNeverRepeats) {
    constexpr int kRounds = 4, kChildren = 12, kEach = 400;
    NonceLog log(kRounds * (kChildren * 2 + 1) * kEach);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(log.draw());  // the parent's state is warm at each fork
        std::vector<pid_t> children;
        for (int c = 0; c < kChildren; ++c) {
            children.push_back(fork_child([&] {
                for (int i = 0; i < kEach / 2; ++i)
                    if (!log.draw()) return false;
                // A grandchild, forked from a state already drawn from in this child.
                const pid_t grandchild = fork_child([&] {
                    for (int i = 0; i < kEach; ++i)
                        if (!log.draw()) return false;
                    return true;
                });
                for (int i = 0; i < kEach / 2; ++i)
                    if (!log.draw()) return false;
                return exited_cleanly(grandchild);
            }));
        }
        for (pid_t pid : children) EXPECT_TRUE(exited_cleanly(pid));
    }
    const auto [n, repeats] = log.count_repeats();
    EXPECT_EQ(n, static_cast<std::size_t>(kRounds * (kChildren * 2 + 1) * kEach));
    EXPECT_EQ(repeats, 0u);
}

TEST_P(NonceSourceTest, ForkWhileOtherThreadsDrawNeverRepeatsNorHangs) {
    constexpr int kThreads = 4, kForks = 30, kChildDraws = 300;
    Watchdog watchdog("fork while threads draw", 60);
    constexpr std::size_t kThreadShare = 300000;  // the rest is the children's
    NonceLog log(kThreadShare + kThreads + kForks * kChildDraws);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed) && log.count() < kThreadShare && log.draw()) {
            }
        });
    for (int f = 0; f < kForks; ++f) {
        const bool vdso = on_vdso() && !kSanitized;
        const pid_t pid = fork_child([&] {
            // The forking thread, then on the vdso path a thread born in the
            // child (which takes a state from the child's pool), then the
            // forking thread again. (qemu-user, where the vdso path is never
            // taken, cannot start a thread in a child of a threaded process,
            // nor can a sanitizer's runtime, whose allocator lock another
            // thread may have held at the fork.)
            bool ok = true;
            for (int i = 0; i < kChildDraws / 3; ++i) ok = ok && log.draw();
            if (vdso) {
                std::thread fresh([&] {
                    for (int i = 0; i < kChildDraws / 3; ++i) ok = ok && log.draw();
                });
                fresh.join();
            } else {
                for (int i = 0; i < kChildDraws / 3; ++i) ok = ok && log.draw();
            }
            for (int i = 0; i < kChildDraws / 3; ++i) ok = ok && log.draw();
            return ok;
        });
        EXPECT_TRUE(exited_cleanly(pid)) << "fork " << f;
    }
    stop = true;
    for (auto& t : threads) t.join();
    const auto [n, repeats] = log.count_repeats();
    EXPECT_GT(n, static_cast<std::size_t>(kForks * kChildDraws));
    EXPECT_EQ(repeats, 0u);
}

// clone() made by hand, without CLONE_VM: a new process, like fork(), but the
// C library runs no at-fork handler. Flags first and every other argument 0
// is the same call on every architecture.
pid_t raw_clone() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

TEST_P(NonceSourceTest, RawCloneChildNeverRepeats) {
    constexpr int kDraws = 2000;
    constexpr std::size_t kBusyShare = 100000;
    Watchdog watchdog("raw clone", 60);
    NonceLog log(kBusyShare + 1 + 6 * kDraws);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed) && log.count() < kBusyShare && log.draw()) {
        }
    });
    // From a thread with a state it has drawn from, and from a thread with
    // none yet (it takes one from the pool inside the child).
    for (bool warm : {true, false}) {
        std::thread cloner([&] {
            for (int i = 0; warm && i < kDraws; ++i) ASSERT_TRUE(log.draw());
            const pid_t pid = raw_clone();
            if (pid == 0) {
                alarm(20);
                bool ok = true;
                for (int i = 0; i < kDraws; ++i) ok = ok && log.draw();
                syscall(SYS_exit_group, ok ? 0 : 1);
            }
            ASSERT_GT(pid, 0) << std::strerror(errno);
            for (int i = 0; i < kDraws; ++i) ASSERT_TRUE(log.draw());
            EXPECT_TRUE(exited_cleanly(pid));
        });
        cloner.join();
    }
    stop = true;
    busy.join();
    const auto [n, repeats] = log.count_repeats();
    EXPECT_GE(n, static_cast<std::size_t>(5 * kDraws));
    EXPECT_EQ(repeats, 0u);
}

NonceLog* handler_log = nullptr;
std::atomic<int> handler_draws{0};
NONCE_TEST_SIGNAL_HANDLER void draw_in_handler(int) {
    const int saved = errno;
    if (handler_log->draw()) handler_draws.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
}

TEST_P(NonceSourceTest, SignalHandlerDrawingInsideADrawNeverRepeats) {
    // Blocks the timer's signal in its own thread, so that it lands in this one.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    Watchdog watchdog("signal handler drawing", 60);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    NonceLog log(200000);
    handler_log = &log;
    handler_draws = 0;
    const std::size_t nested_before = testing::vdso_stats().nested;
    struct sigaction sa{};
    sa.sa_handler = draw_in_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    // A signal every 20 microseconds.
    const itimerval fast{{0, 20}, {0, 20}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &fast, nullptr), 0);
    // Until the handler has drawn enough (and on the vdso path, has landed
    // inside a draw), or the log fills.
    while (!log.full()) {
        if (!log.draw()) break;
        if (handler_draws.load() >= 300 && (!on_vdso() || testing::vdso_stats().nested > nested_before)) break;
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    handler_log = nullptr;

    const auto [n, repeats] = log.count_repeats();
    EXPECT_GE(handler_draws.load(), 300);
    EXPECT_EQ(repeats, 0u) << n << " nonces";
    if (on_vdso()) {
        EXPECT_GT(testing::vdso_stats().nested, nested_before);
    }
}

TEST_P(NonceSourceTest, StatePageZeroedUnderTheCallerStaysUnique) {
    constexpr int kRounds = 200, kEach = 20;
    NonceLog log(kRounds * kEach);
    ASSERT_TRUE(log.draw());
    void* page = testing::this_thread_state_page();
    ASSERT_EQ(page != nullptr, on_vdso());
    const long page_size = sysconf(_SC_PAGESIZE);
    for (int r = 0; r < kRounds; ++r) {
        if (page != nullptr) {
            ASSERT_EQ(madvise(page, static_cast<std::size_t>(page_size), MADV_DONTNEED), 0);
        }
        for (int i = 0; i < kEach && !log.full(); ++i) ASSERT_TRUE(log.draw());
    }
    const auto [n, repeats] = log.count_repeats();
    EXPECT_EQ(n, static_cast<std::size_t>(kRounds * kEach));
    EXPECT_EQ(repeats, 0u);
}

TEST_P(NonceSourceTest, ShortLivedThreadsGiveTheirStatesBack) {
    // Under emulation each thread costs a millisecond or more: fewer there.
    const int kThreads = test_loops::scaled(10000);
    constexpr int kAtOnce = 8;
    Nonce warm{};
    ASSERT_TRUE(fill(warm));
    const testing::VdsoStats before = testing::vdso_stats();
    std::atomic<int> failures{0};
    for (int made = 0; made < kThreads; made += kAtOnce) {
        std::vector<std::thread> batch;
        for (int t = 0; t < kAtOnce; ++t)
            batch.emplace_back([&] {
                Nonce n{};
                if (!fill(n)) failures.fetch_add(1);
            });
        for (auto& t : batch) t.join();
    }
    const testing::VdsoStats after = testing::vdso_stats();
    EXPECT_EQ(failures.load(), 0);
    if (on_vdso()) {
        // At most kAtOnce states in use at once beside this thread's, so at
        // most one more page, and every state the threads took is back.
        EXPECT_LE(after.pages, before.pages + 1);
        EXPECT_EQ(after.states_free, before.states_free + (after.states_made - before.states_made));
    } else {
        EXPECT_EQ(after.pages, before.pages);
    }
}

// Counts the getrandom system calls a child makes for |draws| nonces after
// its first, by tracing it with ptrace. -1 when this system cannot trace
// (qemu-user, a seccomp filter).
long traced_getrandom_calls(const char* mode, int draws) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        testing::force(mode);
        Nonce n{};
        if (!fill(n)) _exit(1);  // chooses the path and takes a state first
        raise(SIGSTOP);
        for (int i = 0; i < draws; ++i)
            if (!fill(n)) _exit(1);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 3 ? -1 : -2;
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return -2;
    long calls = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) return -2;
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) return -2;
        if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? calls : -2;
        if (WIFSIGNALED(status)) return -2;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return -2;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_getrandom) ++calls;
        } else if (WSTOPSIG(status) != SIGSTOP) {
            deliver = WSTOPSIG(status);
        }
    }
}

TEST_P(NonceSourceTest, SystemCallsPerNonce) {
    constexpr int kDraws = 5000;
    const long calls = traced_getrandom_calls(GetParam(), kDraws);
    ASSERT_NE(calls, -2) << "tracing the child failed";
    const std::string name(nonce_source_name());
    std::printf("getrandom system calls for %d nonces, %s: %ld\n", kDraws, name.c_str(), calls);
    if (calls == -1) {
        // No tracing here; then the vDSO is not in reach either.
        EXPECT_NE(name, "vdso");
        return;
    }
    const bool in_user_space = name == "vdso" || (name == "libc" && libc_runs_vdso_generator());
    if (in_user_space) {
        EXPECT_LE(calls, kDraws / 100);  // reseeds only
    } else {
        EXPECT_GE(calls, kDraws);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, NonceSourceTest, ::testing::Values("auto", "libc", "vdso", "syscall"),
                         [](const auto& row) { return std::string(row.param); });

TEST(NonceSourceChoiceTest, TheVariableChoosesAndTheChoiceIsShown) {
    testing::reset();
    // The CI logs show which source served on each machine.
    std::printf("nonce source: %s\n", std::string(nonce_source_name()).c_str());
    const char* env = std::getenv("RAVEZAVOD_NONCE_SOURCE");
    EXPECT_EQ(nonce_source_name(), expected_name(env == nullptr ? "auto" : env));

    struct Case {
        const char* value;
        std::string name;
    };
    const Case cases[] = {
        {"syscall", "syscall"},
        {"", expected_name("auto")},
        {"vdso", expected_name("vdso")},
        {"VDSO", "syscall (unknown RAVEZAVOD_NONCE_SOURCE)"},
    };
    const std::string saved = env == nullptr ? "" : env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("RAVEZAVOD_NONCE_SOURCE", c.value, 1);
        testing::reset();
        EXPECT_EQ(nonce_source_name(), c.name);
        Nonce n{};
        EXPECT_TRUE(fill(n));
    }
    if (env == nullptr) {
        unsetenv("RAVEZAVOD_NONCE_SOURCE");
    } else {
        setenv("RAVEZAVOD_NONCE_SOURCE", saved.c_str(), 1);
    }
    testing::reset();
}

}  // namespace
}  // namespace tarnwell::os_random
