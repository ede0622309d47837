// Whole-token minting and opening through the core, both backends.
#include <benchmark/benchmark.h>

#include <string>

#include <ravezavod/tarnwell.hpp>

namespace {

using tarnwell::Backend;
using tarnwell::Tarnwell;

// Takes the value out of create's result and moves it, with a fixed u128 and no optional argument.
Tarnwell make(Backend backend) {
    return std::move(*Tarnwell::create(backend, tarnwell::make_u128(0x1234, 0x5678), std::nullopt));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_Mint(benchmark::State& state, Backend backend) {
    const Tarnwell t = make(backend);
    const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto token = t.encrypt(bytes_of(plaintext), 1'900'000'000, "session");
        benchmark::DoNotOptimize(token);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The token is minted once with expiry 1'900'000'000, then opened on each iteration at time
// 1'700'000'000, which is before that expiry, with the same purpose it was minted for.
void BM_Open(benchmark::State& state, Backend backend) {
    const Tarnwell t = make(backend);
    const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
    const auto token = t.encrypt(bytes_of(plaintext), 1'900'000'000, "session");
    for (auto _ : state) {
        auto opened = t.decrypt_for_at(*token, "session", 1'700'000'000);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// These are the four sizes that the AEAD benchmarks use.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {16, 100, 1024, 16384}) b->Arg(n);
}

// Each capture produces a row named like BM_Mint/aes256gcm/16.
BENCHMARK_CAPTURE(BM_Mint, aes256gcm, Backend::Aes256Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Open, aes256gcm, Backend::Aes256Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Mint, xchacha20poly1305, Backend::XChaCha20Poly1305)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Open, xchacha20poly1305, Backend::XChaCha20Poly1305)->Apply(Sizes);

}  // namespace
