// The token text codec: constant-time base64url encode and decode from a
// nonce-sized 16 bytes up to 22 KiB (the longest token is 22258 characters),
// through each code path (portable, AVX2), with libsodium's constant-time
// codec as a baseline, and UTF-8 validation. The plain encode and decode
// rows take the path the process chose.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ravezavod/utf8.hpp>
#include "codec/base64url.hpp"

namespace {

namespace b64 = tarnwell::base64url;

// Fills n bytes with i * 131 + 7 truncated to a byte (i = 0 gives 7, i = 1 gives 138, i = 2 gives
// 269 - 256 = 13). Because 131 is odd, each run of 256 bytes holds every byte value once, so the
// encoder sees all sixty-four symbols.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

// The string is sized by encoded_len before encode writes into it, so the returned text is exactly
// the encoded length; encode's return value is not used here.
std::string encoded(const std::vector<std::uint8_t>& data) {
    std::string text(b64::encoded_len(data.size()), '\0');
    b64::encode(data, text);
    return text;
}

// Range with multiplier 4 gives 16, 64, 256, 1024, 4096 and 16384, and then the upper bound 22528
// (22 * 1024) itself, so every benchmark that applies this runs at seven sizes.
void sizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(4)->Range(16, 22 * 1024); }

// The input and the output buffer are built once, outside the timed loop, so each iteration times
// only encode. DoNotOptimize takes encode's return value, and ClobberMemory forces the writes to
// out.
void BM_Base64urlEncode(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    std::string out(b64::encoded_len(data.size()), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64::encode(data, out));
        benchmark::ClobberMemory();
    }
    // Throughput counts raw bytes (the range argument), not encoded characters, so encode and
    // decode rows at one size report the same byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64urlEncode)->Apply(sizes);

// The text is encoded once before timing, and out is sized by max_decoded_len of that text. The
// decoder rewrites the same buffer on every iteration.
void BM_Base64urlDecode(benchmark::State& state) {
    const std::string text = encoded(pattern(static_cast<std::size_t>(state.range(0))));
    std::vector<std::uint8_t> out(b64::max_decoded_len(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64::decode(text, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64urlDecode)->Apply(sizes);

// When path_available is false, the benchmark reports an error and returns before the loop, so
// that path is never called on this CPU. Otherwise this matches the plain encode row but names the
// path explicitly.
template <b64::Path path>
void BM_Base64urlEncodeVia(benchmark::State& state) {
    if (!b64::path_available(path)) {
        state.SkipWithError("this code path is not available on this CPU");
        return;
    }
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    std::string out(b64::encoded_len(data.size()), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64::encode_with(path, data, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Base64urlEncodeVia, b64::Path::Portable)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Base64urlEncodeVia, b64::Path::Avx2)->Apply(sizes);

// The decode counterpart of the row above: the same guard, the same once-built text, and
// decode_with forced onto one path.
template <b64::Path path>
void BM_Base64urlDecodeVia(benchmark::State& state) {
    if (!b64::path_available(path)) {
        state.SkipWithError("this code path is not available on this CPU");
        return;
    }
    const std::string text = encoded(pattern(static_cast<std::size_t>(state.range(0))));
    std::vector<std::uint8_t> out(b64::max_decoded_len(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64::decode_with(path, text, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Base64urlDecodeVia, b64::Path::Portable)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Base64urlDecodeVia, b64::Path::Avx2)->Apply(sizes);

void BM_SodiumBase64Encode(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    // sodium_base64_ENCODED_LEN counts the trailing NUL that sodium_bin2base64 writes, so this
    // buffer is one byte longer than the text.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_URLSAFE), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_URLSAFE));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SodiumBase64Encode)->Apply(sizes);

// Decodes the text produced by this codec's own encoder, so both decoders read the same input at
// each size. The length output is reset inside the loop, and the ignore set and end pointer are
// null.
void BM_SodiumBase64Decode(benchmark::State& state) {
    const std::string text = encoded(pattern(static_cast<std::size_t>(state.range(0))));
    std::vector<std::uint8_t> out(b64::max_decoded_len(text.size()));
    for (auto _ : state) {
        std::size_t len = 0;
        benchmark::DoNotOptimize(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                                   nullptr, sodium_base64_VARIANT_URLSAFE));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SodiumBase64Decode)->Apply(sizes);

// Plaintext check: mostly ASCII with a multi-byte character every 64 bytes.
void BM_Utf8Validate(benchmark::State& state) {
    // Every 64 bytes from offset 0, three 'a's are replaced by a three-byte sequence. The check i
    // + 3 <= size keeps each sequence whole, so 16 bytes get one and 100 bytes get two, at offsets
    // 0 and 64.
    std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (std::size_t i = 0; i + 3 <= text.size(); i += 64) text.replace(i, 3, "\xE2\x82\xAC");
    // ClobberMemory is not called because nothing is written; only the result of is_valid is kept.
    for (auto _ : state) benchmark::DoNotOptimize(tarnwell::utf8::is_valid(std::string_view(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Utf8Validate)->Apply(sizes);

}  // namespace
