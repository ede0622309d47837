// The very first seal of a process, made by THREADS threads at once: each
// builds its own Tarnwell (half of them per backend) and seals and opens one
// token, released together from a barrier. That first use decides each
// backend's engine, starts libsodium and IPsec-MB, decides the randomness
// path and the base64url path, all of it process-wide and once. Only a fresh
// process makes it first: tools/ci/tsan.sh starts this program many times.
// Exits non-zero on a wrong result; built with -fsanitize=thread, on a race.
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <ravezavod/memory.hpp>
#include <ravezavod/tarnwell.hpp>

namespace {

constexpr int THREADS = 8;

}  // namespace

int main() {
    using namespace tarnwell;
    std::barrier start(THREADS);
    std::vector<int> ok(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            const Backend backend = i % 2 == 0 ? Backend::Aes256Gcm : Backend::XChaCha20Poly1305;
            const std::string_view text = "first";
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            start.arrive_and_wait();
            auto t = Tarnwell::create(backend, make_u128(0, static_cast<std::uint64_t>(i)), std::nullopt);
            if (!t) return;
            const auto token = t->encrypt(bytes, std::nullopt, std::nullopt);
            if (!token) return;
            auto opened = t->decrypt_for_at(*token, DEFAULT_PURPOSE, 0);
            if (!opened) return;
            ok[static_cast<std::size_t>(i)] =
                std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) == text;
            discard(*opened);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < THREADS; ++i) {
        if (ok[static_cast<std::size_t>(i)] == 0) {
            std::fprintf(stderr, "first_use: thread %d did not seal and open its first token\n", i);
            return 1;
        }
    }
    return 0;
}
