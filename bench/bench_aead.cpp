// Seal and open throughput of the AEAD backends at token-sized payloads.
//
// AES-256-GCM runs in both engines (the libsodium AES-NI one is skipped, with
// a message, on CPUs without AES-NI and PCLMULQDQ); XChaCha20-Poly1305 runs
// through libsodium. The associated data is 18 bytes, the size of the context
// of a token with the default purpose. Sealing times the in-place encrypt of a
// buffer reserved to n + 16 bytes, including the copy of the plaintext into
// it; opening times decrypt, which copies the sealed payload once.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

#include "aes_backend.hpp"
#include "memory.hpp"
#include "xchacha_backend.hpp"

namespace {

using tarnwell::Bytes;
namespace aes = tarnwell::aes_backend;
namespace xchacha = tarnwell::xchacha_backend;

constexpr std::array<std::uint8_t, 32> kKey = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};
constexpr std::array<std::uint8_t, 24> kNonce = {
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b,
    0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
constexpr std::array<std::uint8_t, 18> kAad = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,
                                               's',  'e', 's', 's', 'i', 'o', 'n', 0};

Bytes plaintext(std::size_t n) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return pt;
}

std::span<const std::uint8_t, aes::NONCE_LEN> aes_nonce() {
    return std::span<const std::uint8_t, aes::NONCE_LEN>(kNonce.data(), aes::NONCE_LEN);
}

// Adapters so one template drives every backend.
struct AesSodium {
    static constexpr aes::Engine engine = aes::Engine::Sodium;
};
struct AesSoftware {
    static constexpr aes::Engine engine = aes::Engine::Software;
};

template <class E>
struct Aes {
    aes::Key key = aes::Key::create_with(E::engine, kKey);
    static bool available() { return aes::engine_available(E::engine); }
    void seal(Bytes& buffer) const { aes::encrypt(key, aes_nonce(), kAad, buffer); }
    auto open(const Bytes& sealed) const { return aes::decrypt(key, aes_nonce(), sealed, kAad); }
};

struct XChaCha {
    xchacha::Key key{kKey};
    static bool available() { return true; }
    void seal(Bytes& buffer) const { xchacha::encrypt(key, kNonce, kAad, buffer); }
    auto open(const Bytes& sealed) const { return xchacha::decrypt(key, kNonce, sealed, kAad); }
};

template <class Backend>
void BM_Seal(benchmark::State& state) {
    if (!Backend::available()) {
        state.SkipWithError("libsodium AES-256-GCM needs AES-NI and PCLMULQDQ");
        return;
    }
    const Backend backend;
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes pt = plaintext(n);
    Bytes buffer;
    buffer.reserve(n + 16);
    for (auto _ : state) {
        buffer.assign(pt.begin(), pt.end());
        backend.seal(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

template <class Backend>
void BM_Open(benchmark::State& state) {
    if (!Backend::available()) {
        state.SkipWithError("libsodium AES-256-GCM needs AES-NI and PCLMULQDQ");
        return;
    }
    const Backend backend;
    const auto n = static_cast<std::size_t>(state.range(0));
    Bytes sealed = plaintext(n);
    sealed.reserve(n + 16);
    backend.seal(sealed);
    if (!backend.open(sealed).has_value()) {
        state.SkipWithError("sealed payload did not open");
        return;
    }
    for (auto _ : state) {
        auto opened = backend.open(sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int n : {16, 100, 1024, 16384}) b->Arg(n);
}

BENCHMARK(BM_Seal<Aes<AesSodium>>)->Name("AES-256-GCM/sodium-aesni/seal")->Apply(Sizes);
BENCHMARK(BM_Open<Aes<AesSodium>>)->Name("AES-256-GCM/sodium-aesni/open")->Apply(Sizes);
BENCHMARK(BM_Seal<Aes<AesSoftware>>)->Name("AES-256-GCM/bearssl-ct/seal")->Apply(Sizes);
BENCHMARK(BM_Open<Aes<AesSoftware>>)->Name("AES-256-GCM/bearssl-ct/open")->Apply(Sizes);
BENCHMARK(BM_Seal<XChaCha>)->Name("XChaCha20-Poly1305/sodium/seal")->Apply(Sizes);
BENCHMARK(BM_Open<XChaCha>)->Name("XChaCha20-Poly1305/sodium/open")->Apply(Sizes);

}  // namespace
