// Seal and open of every AEAD engine this build carries, at token-sized
// payloads (16 B, 100 B, 1 KiB, 16 KiB), through the CipherState seam that
// sealing and opening use.
//
// Each benchmark is named AEAD/<engine>/<seal|open>/<bytes>; an engine this CPU
// cannot run reports an error instead of a time, and the context lines at the
// top name the engine each backend has chosen. The associated data is 18
// bytes, the size of the context of a token with the default purpose.
//
// Both operations work in place, so each iteration first copies its input
// into the working buffer: the plaintext before sealing, the sealed payload
// before opening (in a token that copy is the base64url decode, which writes
// the buffer that is then opened). AEAD/copy/<bytes> times that copy alone.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <ravezavod/memory.hpp>
#include "aead/engines.hpp"

namespace {

using tarnwell::Bytes;
using tarnwell::CipherState;
using tarnwell::Engine;
using tarnwell::Opening;
namespace engines = tarnwell::engines;
namespace aead = tarnwell::aead;

constexpr std::array<std::uint8_t, 32> kKey = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};
constexpr std::array<std::uint8_t, 24> kNonce = {
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b,
    0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
constexpr std::array<std::uint8_t, 18> kAad = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,
                                               's',  'e', 's', 's', 'i', 'o', 'n', 0};
constexpr int kSizes[] = {16, 100, 1024, 16384};

Bytes plaintext(std::size_t n) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return pt;
}

std::span<const std::uint8_t> nonce_for(const Engine& engine) {
    return std::span<const std::uint8_t>(kNonce.data(), aead::nonce_len(engine.backend));
}

void BM_Copy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes src = plaintext(n + aead::TAG_LEN);
    Bytes buffer(n + aead::TAG_LEN);
    for (auto _ : state) {
        std::memcpy(buffer.data(), src.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The stack scrub that follows each call into libsodium's XChaCha20-Poly1305
// and BearSSL's AES and GHASH (memory.hpp): its cost is part of those
// engines' figures, and this is it alone.
void BM_StackScrub(benchmark::State& state) {
    for (auto _ : state) {
        tarnwell::scrub_stack();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StackScrub)->Name("AEAD/stack-scrub");

// The shallower scrub after the IPsec-MB engine's HChaCha20 subkey step.
void BM_StackScrubHChaCha20(benchmark::State& state) {
    for (auto _ : state) {
        tarnwell::scrub_stack<tarnwell::HCHACHA20_SCRUB_DEPTH>();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StackScrubHChaCha20)->Name("AEAD/stack-scrub-hchacha20");

void BM_Seal(benchmark::State& state, const Engine& engine) {
    if (!engines::available(engine)) {
        state.SkipWithError("engine not available on this CPU");
        return;
    }
    const CipherState cipher = CipherState::create_with(engine, kKey);
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes pt = plaintext(n);
    Bytes buffer(n + aead::TAG_LEN);
    for (auto _ : state) {
        std::memcpy(buffer.data(), pt.data(), n);
        cipher.seal(nonce_for(engine), kAad, buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state, const Engine& engine) {
    if (!engines::available(engine)) {
        state.SkipWithError("engine not available on this CPU");
        return;
    }
    const CipherState cipher = CipherState::create_with(engine, kKey);
    const auto n = static_cast<std::size_t>(state.range(0));
    Bytes sealed = plaintext(n);
    sealed.resize(n + aead::TAG_LEN);
    cipher.seal(nonce_for(engine), kAad, sealed);
    Bytes buffer(sealed.size());
    bool all_accepted = true;
    for (auto _ : state) {
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        all_accepted &= cipher.open(nonce_for(engine), kAad, buffer) == Opening::Accepted;
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    if (!all_accepted) state.SkipWithError("a sealed payload was refused");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The XChaCha20 subkey step alone (libsodium's HChaCha20), which both
// XChaCha20-Poly1305 engines pay once per call.
void BM_HChaCha20(benchmark::State& state) {
    std::array<std::uint8_t, 32> out{};
    for (auto _ : state) {
        crypto_core_hchacha20(out.data(), kNonce.data(), kKey.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HChaCha20)->Name("AEAD/hchacha20-sodium");

const bool registered = [] {
    benchmark::AddCustomContext("aes256gcm engine",
                                std::string(engines::chosen(tarnwell::Backend::Aes256Gcm).name));
    benchmark::AddCustomContext("xchacha20poly1305 engine",
                                std::string(engines::chosen(tarnwell::Backend::XChaCha20Poly1305).name));
    for (const int n : kSizes) benchmark::RegisterBenchmark("AEAD/copy", BM_Copy)->Arg(n);
    for (const Engine& engine : engines::built()) {
        const std::string base = "AEAD/" + std::string(engine.name);
        for (const int n : kSizes) {
            benchmark::RegisterBenchmark((base + "/seal").c_str(), BM_Seal, engine)->Arg(n);
            benchmark::RegisterBenchmark((base + "/open").c_str(), BM_Open, engine)->Arg(n);
        }
    }
    return true;
}();

}  // namespace
