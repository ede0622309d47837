// Many threads against one key: THREADS threads share one CipherState per
// engine this CPU runs, then one Tarnwell per backend, and each makes CALLS
// mixed calls on it: sealing, opening what it sealed, opening a changed copy
// (refused), and for the Tarnwell a wrong purpose. Every result is checked;
// the first wrong one ends the program with a message and exit code 1. Built
// with -fsanitize=thread (tools/ci/tsan.sh) it also proves sealing and
// opening free of data races.
//
//   core_stress [CALLS]      (default: RAVEZAVOD_STRESS_CALLS, else 100000)
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ravezavod/memory.hpp>
#include <ravezavod/tarnwell.hpp>
#include "aead/engines.hpp"

namespace {

using namespace tarnwell;

constexpr int THREADS = 8;

[[noreturn]] void fail(std::string_view where, const char* what) {
    std::fprintf(stderr, "core_stress: %.*s: %s\n", static_cast<int>(where.size()), where.data(), what);
    std::exit(1);
}

// A small generator per thread: the payloads differ between threads and calls.
struct Mix {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void fill(Bytes& b, Mix& mix) {
    for (auto& x : b) x = static_cast<std::uint8_t>(mix.next());
}

// One thread's calls on a shared CipherState.
void hammer_state(const CipherState& state, int thread, long calls, std::string_view name) {
    Mix mix{0x9E3779B97F4A7C15u * static_cast<std::uint64_t>(thread + 1)};
    Bytes nonce(state.nonce_len()), aad(18), plain, buffer;
    for (long i = 0; i < calls; i += 3) {
        fill(nonce, mix);
        fill(aad, mix);
        plain.resize(static_cast<std::size_t>(mix.next() % 200));
        fill(plain, mix);
        buffer = plain;
        buffer.resize(plain.size() + aead::TAG_LEN);
        state.seal(nonce, aad, buffer);
        const Bytes sealed = buffer;
        if (state.open(nonce, aad, buffer) != Opening::Accepted) fail(name, "a sealed payload was refused");
        if (std::memcmp(buffer.data(), plain.data(), plain.size()) != 0) fail(name, "opened to other bytes");
        buffer = sealed;
        buffer[static_cast<std::size_t>(mix.next() % buffer.size())] ^= 0x20;
        if (state.open(nonce, aad, buffer) != Opening::Refused) fail(name, "a changed payload was accepted");
    }
}

// One thread's calls on a shared Tarnwell.
void hammer_tarnwell(const Tarnwell& t, int thread, long calls, std::string_view name) {
    Mix mix{0xD1B54A32D192ED03u * static_cast<std::uint64_t>(thread + 1)};
    const std::string purpose = "thread-" + std::to_string(thread);
    std::string text;
    for (long i = 0; i < calls; i += 3) {
        text.assign(static_cast<std::size_t>(mix.next() % 200), 'a');
        for (auto& c : text) c = static_cast<char>('a' + mix.next() % 26);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const auto token = t.encrypt(bytes, std::nullopt, purpose);
        if (!token) fail(name, "encrypt failed");
        auto opened = t.decrypt_for_at(*token, purpose, 0);
        if (!opened || std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) != text) {
            fail(name, "a token did not open to its text");
        }
        discard(*opened);
        const auto other = t.decrypt_for_at(*token, "other", 0);
        if (other || other.error() != TarnwellError::WrongPurpose) fail(name, "a wrong purpose was not refused");
    }
}

template <class Target, class Work>
void run(const Target& target, long calls, std::string_view name, Work work) {
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            work(target, i, calls, name);
        });
    }
    for (auto& t : threads) t.join();
    std::printf("core_stress: %.*s: %d threads x %ld calls\n", static_cast<int>(name.size()), name.data(), THREADS,
                calls);
}

}  // namespace

int main(int argc, char** argv) {
    const char* count = argc > 1 ? argv[1] : std::getenv("RAVEZAVOD_STRESS_CALLS");
    const long calls = count != nullptr ? std::strtol(count, nullptr, 10) : 100000;
    if (calls <= 0) fail("arguments", "the call count must be a positive number");

    std::uint8_t key[aead::KEY_LEN];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    int ran = 0;
    for (const Engine& engine : engines::built()) {
        if (!engines::available(engine)) {
            std::printf("core_stress: %s not available on this CPU\n", std::string(engine.name).c_str());
            continue;
        }
        const CipherState state = CipherState::create_with(engine, key);
        run(state, calls, engine.name, hammer_state);
        ++ran;
    }
    for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        const auto t = Tarnwell::create(backend, make_u128(1, 2), std::nullopt);
        if (!t) fail("create", "a Tarnwell could not be made");
        run(*t, calls, backend == Backend::Aes256Gcm ? "Tarnwell aes256gcm" : "Tarnwell xchacha20poly1305",
            hammer_tarnwell);
        ++ran;
    }
    std::printf("core_stress: %d shared objects passed\n", ran);
    return 0;
}
