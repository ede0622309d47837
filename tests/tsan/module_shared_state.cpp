// Many threads against the extension module's process-wide state: the
// once-only guard (python/binding/once.hpp) and the per-instance hold count
// (python/binding/borrow.hpp). Neither needs the interpreter, so this program drives
// them directly; built with -fsanitize=thread (the tsan preset, which
// tools/ci/tsan.sh uses) it also proves them free of data races. It checks its own results and exits
// non-zero on the first wrong one.
//
// Scenarios:
//   first use        THREADS threads released at once onto a fresh cell, many
//                    times: one creation, one object, seen fully built by all
//   failed creation  creations that fail are retried, never overlap, and the
//                    first success is what every later call sees
//   re-entry         a creation that asks its own cell for its result is
//                    refused on its thread (no self-deadlock) while other
//                    threads wait, and may still create another cell
//   shared holds     THREADS threads take and give back holds on one counter
//                    while a writer sometimes holds it exclusively: readers
//                    never overlap the writer and always see its last write
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "borrow.hpp"
#include "once.hpp"

namespace {

constexpr int THREADS = 8;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "module_shared_state: %s\n", what);
    std::exit(1);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// What a creation makes: plain fields written before publication, which
// every thread reads after get() without further synchronisation.
struct Made {
    int round;
    std::uint64_t payload[4];
};

constexpr std::uint64_t MIX = UINT64_C(0x9E3779B97F4A7C15);

bool intact(const Made* made, int round) {
    if (made->round != round) return false;
    for (std::uint64_t word : made->payload) {
        if (word != static_cast<std::uint64_t>(round) * MIX) return false;
    }
    return true;
}

Made* make(int round) {
    auto* made = new Made{round, {}};
    for (std::uint64_t& word : made->payload) word = static_cast<std::uint64_t>(round) * MIX;
    return made;
}

// The waits of the module detach from the interpreter; here they only count.
struct Waits {
    std::atomic<int> count{0};
    auto callback() {
        return [this](auto&& lock) {
            count.fetch_add(1, std::memory_order_relaxed);
            lock();
        };
    }
};

Made* not_reentered() {
    fail("a call was taken for a re-entry");
}

template <class Body>
void run_threads(Body body) {
    std::vector<std::jthread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(body, t);
}

// ---- first use ----------------------------------------------------------------------

void first_use() {
    constexpr int ROUNDS = 400;
    auto cells = std::make_unique<ravezavod::OnceCell<Made>[]>(ROUNDS);
    std::atomic<int> creations[ROUNDS] = {};
    Made* seen[ROUNDS][THREADS] = {};
    Waits waits;
    std::barrier start(THREADS);

    run_threads([&](int thread) {
        for (int round = 0; round < ROUNDS; ++round) {
            start.arrive_and_wait();
            Made* made = cells[static_cast<std::size_t>(round)].get(
                [&] {
                    creations[round].fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();  // widen the window for the others
                    return make(round);
                },
                waits.callback(), not_reentered);
            check(made != nullptr && intact(made, round), "first use: an object not fully built");
            seen[round][thread] = made;
        }
    });
    for (int round = 0; round < ROUNDS; ++round) {
        check(creations[round].load() == 1, "first use: not exactly one creation");
        for (int thread = 1; thread < THREADS; ++thread) {
            check(seen[round][thread] == seen[round][0], "first use: threads got different objects");
        }
        delete seen[round][0];
    }
    std::printf("first use: %d rounds x %d threads, one creation each, %d waits\n", ROUNDS, THREADS,
                waits.count.load());
}

// ---- failed creation ------------------------------------------------------------------

void failed_creation() {
    constexpr int FAILURES = 50;
    constexpr int CALLS = 2000;
    ravezavod::OnceCell<Made> cell;
    std::atomic<int> attempts{0};
    std::atomic<int> refused{0};
    std::atomic<bool> inside{false};
    Made* seen[THREADS] = {};
    Waits waits;

    run_threads([&](int thread) {
        Made* last = nullptr;
        for (int call = 0; call < CALLS; ++call) {
            Made* made = cell.get(
                [&]() -> Made* {
                    check(!inside.exchange(true), "failed creation: two creations at once");
                    const int attempt = attempts.fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();
                    inside.store(false);
                    return attempt < FAILURES ? nullptr : make(attempt);
                },
                waits.callback(), not_reentered);
            if (made == nullptr) {
                check(last == nullptr, "failed creation: a failure after a success");
                refused.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            check(intact(made, FAILURES), "failed creation: not the first success");
            check(last == nullptr || last == made, "failed creation: the object changed");
            last = made;
        }
        seen[thread] = last;
    });
    check(attempts.load() == FAILURES + 1, "failed creation: not retried until the first success only");
    check(refused.load() == FAILURES, "failed creation: not every failure reached its caller");
    for (Made* made : seen) check(made == seen[0] && made != nullptr, "failed creation: threads disagree");
    delete seen[0];
    std::printf("failed creation: %d failures retried, then one object for %d threads\n", FAILURES, THREADS);
}

// ---- re-entry -------------------------------------------------------------------------

void reentry() {
    constexpr int ROUNDS = 200;
    auto cells = std::make_unique<ravezavod::OnceCell<Made>[]>(ROUNDS);
    auto inner = std::make_unique<ravezavod::OnceCell<Made>[]>(ROUNDS);
    std::atomic<int> reentries{0};
    Made* seen[ROUNDS][THREADS] = {};
    Made* inner_seen[ROUNDS] = {};
    Made refused{-1, {}};
    Waits waits;
    std::barrier start(THREADS);

    run_threads([&](int thread) {
        for (int round = 0; round < ROUNDS; ++round) {
            start.arrive_and_wait();
            ravezavod::OnceCell<Made>& cell = cells[static_cast<std::size_t>(round)];
            Made* made = cell.get(
                [&] {
                    // Asking for itself: refused on this thread, at once.
                    Made* self = cell.get([]() -> Made* { fail("re-entry: created twice"); },
                                          [](auto&&) { fail("re-entry: the creating thread waits for itself"); },
                                          [&] {
                                              reentries.fetch_add(1, std::memory_order_relaxed);
                                              return &refused;
                                          });
                    check(self == &refused, "re-entry: not refused");
                    // Another cell may still be created from inside.
                    inner_seen[round] = inner[static_cast<std::size_t>(round)].get([&] { return make(round + ROUNDS); },
                                                         waits.callback(), not_reentered);
                    return make(round);
                },
                waits.callback(), not_reentered);
            check(made != nullptr && intact(made, round), "re-entry: wrong object");
            seen[round][thread] = made;
        }
    });
    check(reentries.load() == ROUNDS, "re-entry: not one refusal per creation");
    for (int round = 0; round < ROUNDS; ++round) {
        for (int thread = 1; thread < THREADS; ++thread) {
            check(seen[round][thread] == seen[round][0], "re-entry: threads got different objects");
        }
        check(inner_seen[round] != nullptr && intact(inner_seen[round], round + ROUNDS),
              "re-entry: the inner cell was not created");
        delete seen[round][0];
        delete inner_seen[round];
    }
    std::printf("re-entry: %d creations refused their own re-entry, %d threads waiting\n", ROUNDS, THREADS);
}

// ---- shared holds -----------------------------------------------------------------------

// What the holds protect: two words that the writer changes together.
struct Guarded {
    ravezavod::BorrowCounter counter{0};
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

// The exclusive hold (-1) that the module itself never takes.
bool try_exclusive(ravezavod::BorrowCounter& counter) {
    std::int32_t expected = 0;
    return std::atomic_ref<std::int32_t>(counter.value)
        .compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

void release_exclusive(ravezavod::BorrowCounter& counter) {
    std::atomic_ref<std::int32_t>(counter.value).store(0, std::memory_order_release);
}

std::int32_t count_of(ravezavod::BorrowCounter& counter) {
    return std::atomic_ref<std::int32_t>(counter.value).load(std::memory_order_relaxed);
}

void shared_holds() {
    constexpr int HOLDS = 20000;
    constexpr int WRITES = 100;
    Guarded guarded;
    std::atomic<int> reading{0};
    std::atomic<bool> want{false};  // the writer waits: readers stand back
    std::atomic<bool> written{false};
    std::atomic<long> refusals{0};
    std::atomic<int> max_readers{0};
    int writes = 0;

    // Refusal while held exclusively, on one thread first.
    check(try_exclusive(guarded.counter), "shared holds: no exclusive hold on a free counter");
    check(!ravezavod::SharedHold::try_acquire(guarded.counter), "shared holds: a hold during an exclusive one");
    release_exclusive(guarded.counter);

    std::jthread writer([&] {
        // Writes start once every reader is busy, so that they interleave.
        while (reading.load(std::memory_order_relaxed) < THREADS) std::this_thread::yield();
        while (writes < WRITES) {
            want.store(true, std::memory_order_relaxed);
            while (!try_exclusive(guarded.counter)) std::this_thread::yield();
            ++writes;
            guarded.first = static_cast<std::uint64_t>(writes);
            guarded.second = static_cast<std::uint64_t>(writes) * 3;
            release_exclusive(guarded.counter);
            want.store(false, std::memory_order_relaxed);
            want.notify_all();
            std::this_thread::yield();
        }
        written.store(true, std::memory_order_relaxed);
    });
    run_threads([&](int) {
        for (int i = 0; i < HOLDS || !written.load(std::memory_order_relaxed); ++i) {
            want.wait(true, std::memory_order_relaxed);
            auto hold = ravezavod::SharedHold::try_acquire(guarded.counter);
            if (!hold) {
                refusals.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const std::int32_t readers = count_of(guarded.counter);
            check(readers >= 1, "shared holds: a hold not counted");
            int seen_max = max_readers.load(std::memory_order_relaxed);
            while (readers > seen_max && !max_readers.compare_exchange_weak(seen_max, readers)) {
            }
            check(guarded.second == guarded.first * 3, "shared holds: a read overlapped a write");
            auto moved = std::move(*hold);  // a moved-from hold gives nothing back
            hold.reset();
            check(count_of(guarded.counter) >= 1, "shared holds: a moved hold was given back");
            if (i == 0) reading.fetch_add(1, std::memory_order_relaxed);
        }
    });
    writer.join();
    check(count_of(guarded.counter) == 0, "shared holds: the count did not return to zero");
    check(guarded.first == WRITES && guarded.second == 3 * WRITES, "shared holds: a write was lost");
    std::printf("shared holds: %d threads x %d+ holds, up to %d at once, %d exclusive writes, %ld refused\n",
                THREADS, HOLDS, max_readers.load(), writes, refusals.load());
}

}  // namespace

int main() {
    for (void (*scenario)() : {first_use, failed_creation, reentry, shared_holds}) {
        const auto start = std::chrono::steady_clock::now();
        scenario();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("  (%.2f s)\n", took.count());
        std::fflush(stdout);
    }
    std::puts("module shared state: all checks passed");
    return 0;
}
