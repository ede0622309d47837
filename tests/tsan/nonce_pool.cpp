// The vdso path's pool of generator states under churn: LONG threads draw
// nonces without pause while a spawner makes and ends SHORT threads, a few at
// a time, each drawing a few (each takes a state from the pool and gives it
// back as it ends), and the main thread forks children that draw and exit.
// Each thread checks that its own nonces never repeat one another. Built with
// -fsanitize=thread (tools/ci/tsan.sh) it proves the pool's lock, the
// per-thread states and the at-fork reset free of data races. Where the vDSO
// generator is missing the path falls back to the system call and the run
// proves less; the program says which path served.
//
//   nonce_pool [SHORT]      (default: 2000 short threads)
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_random.hpp"

namespace {

using namespace tarnwell;
using Nonce = std::array<std::uint8_t, 16>;

constexpr int LONG = 4;
constexpr int AT_ONCE = 4;
constexpr int FORKS = 10;

std::atomic<int> failures{0};

void draw_many(int count) {
    std::set<Nonce> seen;
    for (int i = 0; i < count; ++i) {
        Nonce n{};
        if (!os_random::fill(n) || !seen.insert(n).second) failures.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int shorts = argc > 1 ? std::atoi(argv[1]) : 2000;
    os_random::testing::force("vdso");
    std::printf("nonce_pool: nonce source: %s\n", std::string(os_random::nonce_source_name()).c_str());

    std::atomic<bool> stop{false};
    std::vector<std::thread> longs;
    for (int i = 0; i < LONG; ++i)
        longs.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) draw_many(200);
        });
    std::thread spawner([&] {
        for (int made = 0; made < shorts; made += AT_ONCE) {
            std::vector<std::thread> batch;
            for (int t = 0; t < AT_ONCE; ++t) batch.emplace_back([] { draw_many(5); });
            for (auto& t : batch) t.join();
        }
    });

    for (int f = 0; f < FORKS; ++f) {
        draw_many(50);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child allocates nothing (the sanitizer's allocator lock may
            // have been held by another thread at the fork) and counts only
            // its own faults.
            alarm(30);
            static std::array<Nonce, 500> drawn;
            for (auto& n : drawn)
                if (!os_random::fill(n)) _exit(1);
            std::sort(drawn.begin(), drawn.end());
            _exit(std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end() ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "nonce_pool: child %d failed (status %#x)\n", f, status);
            failures.fetch_add(1);
        }
    }
    spawner.join();
    stop = true;
    for (auto& t : longs) t.join();

    const auto stats = os_random::testing::vdso_stats();
    std::printf("nonce_pool: %d short threads; pages %zu, states %zu, free %zu\n", shorts, stats.pages,
                stats.states_made, stats.states_free);
    if (failures.load() != 0) {
        std::fprintf(stderr, "nonce_pool: %d failed or repeated draws\n", failures.load());
        return 1;
    }
    return 0;
}
