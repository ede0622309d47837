// ravezavod_floor: what a whole token costs against the sum of its parts,
// measured in one binary and one run.
//
// Parts, each timed bare:
//   nonce    12 or 24 bytes from the core's nonce source (os_random::fill),
//            through the path this process takes by default ("auto")
//   AEAD     every engine this build carries and this CPU runs, seal and
//            open in place through the CipherState seam. Sealing a caller's
//            const plaintext needs it in the output buffer first, so the seal
//            row includes that copy. Opening works on the buffer the decoder
//            has just written, so the open row is (copy + open) minus the
//            copy alone, both timed in the same repeats.
//   codec    each base64url path: the three segments of the token encoded
//            into one buffer, and the three decoded (nonce and context into
//            small buffers, the sealed payload into its own).
// Tokens, through the core's public interface:
//   mint     Tarnwell::encrypt through a sink that lends a buffer the caller
//            holds (what the Python module does with a new str), and the
//            Text form
//   open     Tarnwell::decrypt_for_at through a sink that lends a buffer the
//            caller holds (the module: a new bytes), and the Bytes form
// Each token row is printed as a ratio to the sum of its parts under the
// engine and codec path this process chose: mint = nonce + seal + encode,
// open = decode + open.
// Opening's parts are also timed in one loop ("parts in one loop"): the
// three segments of the same token text decoded and the payload opened in
// place, back to back, through the same buffers (the open-into row's token
// text and lent buffer), as the open path runs them. The
// summed parts never run the codec and the engine together; this row does,
// so any cost of the mix itself (a CPU that slows down for one kind of
// vector code after another) lands in it as it does in "open into", and the
// ratio to it is what the open path's own code adds.
// Nonce paths: the nonce rows and the AES-256-GCM and XChaCha20-Poly1305
// mint-into rows at 100 B once per path of the nonce source (auto, libc,
// vdso, syscall, each forced before its row runs, reported by the name of the
// path it actually took), and once more through a stub source whose
// getrandom only zeroes the buffer: a nonce that costs (almost) nothing, the
// floor of a mint. Each path's mint is printed as a ratio to the stub's.
//
// Timing: each row's loop is calibrated to last about |ms| milliseconds, the
// rows run round-robin |repeats| times (a burst of noise lands in one repeat
// of many rows rather than in every repeat of one row), and the median
// per-call time is kept.
//
// Usage: taskset -c 1 ravezavod_floor [--json PATH] [ms_per_repeat=10] [repeats=15]
// --json PATH also writes every row's median (ns per call), the chosen
// engines and the codec path to PATH as JSON.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ravezavod/detail/aead.hpp>
#include <ravezavod/memory.hpp>
#include <ravezavod/tarnwell.hpp>
#include "aead/engines.hpp"
#include "platform/os_random.hpp"
#include "codec/base64url.hpp"
#include "codec/context.hpp"
#include "codec/token.hpp"

namespace {

using tarnwell::Backend;
using tarnwell::Bytes;
using tarnwell::CipherState;
using tarnwell::Engine;
namespace engines = tarnwell::engines;
namespace b64 = tarnwell::base64url;
namespace aead = tarnwell::aead;

constexpr std::size_t kSizes[] = {16, 100, 1024, 16384};
// The size of the mints of the nonce paths' table.
constexpr std::size_t kNonceMintSize = 100;
constexpr std::uint64_t kExpiry = 1'900'000'000;
constexpr std::uint64_t kNow = 1'700'000'000;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "ravezavod_floor: %s\n", what);
    std::exit(1);
}

double now_ns() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A row is one measured operation: |run(n)| performs it n times and returns
// the elapsed nanoseconds; |prepare|, if set, runs untimed before each batch
// (it picks the nonce source the row needs).
struct Row {
    std::string name;
    std::function<double(long)> run;
    std::function<void()> prepare;
    long loop = 1;
    std::vector<double> samples;
    double median = 0;
};

template <class F>
std::function<double(long)> timed(F op) {
    return [op = std::move(op)](long n) mutable {
        const double t0 = now_ns();
        for (long i = 0; i < n; ++i) {
            op();
            asm volatile("" ::: "memory");
        }
        return now_ns() - t0;
    };
}

class Bench {
public:
    template <class F>
    void add(std::string name, F op, std::function<void()> prepare = {}) {
        rows_.push_back(Row{std::move(name), timed(std::move(op)), std::move(prepare), 1, {}, 0});
    }

    void run(double ms, int repeats) {
        for (Row& row : rows_) {
            if (row.prepare) row.prepare();
            row.loop = calibrate(row, ms);
        }
        for (int r = 0; r < repeats; ++r) {
            for (Row& row : rows_) {
                if (row.prepare) row.prepare();
                row.samples.push_back(row.run(row.loop) / static_cast<double>(row.loop));
            }
        }
        for (Row& row : rows_) {
            std::vector<double> s = row.samples;
            std::sort(s.begin(), s.end());
            row.median = s[s.size() / 2];
        }
    }

    double operator[](const std::string& name) const {
        for (const Row& row : rows_) {
            if (row.name == name) return row.median;
        }
        std::fprintf(stderr, "ravezavod_floor: no row %s\n", name.c_str());
        std::exit(1);
    }
    bool has(const std::string& name) const {
        return std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.name == name; });
    }
    const std::vector<Row>& rows() const { return rows_; }

private:
    static long calibrate(Row& row, double ms) {
        long n = 1;
        double t = 0;
        for (;;) {
            t = row.run(n);
            if (t >= 1e6 || n >= (1L << 40)) break;
            n *= 2;
        }
        double per = t / static_cast<double>(n);
        for (int k = 0; k < 2; ++k) per = std::min(per, row.run(n) / static_cast<double>(n));
        const long loop = static_cast<long>(ms * 1e6 / per);
        return std::max(loop, 1L);
    }

    std::vector<Row> rows_;
};

constexpr std::array<std::uint8_t, 32> kKey = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};

// ASCII text, as most tokens carry.
Bytes plaintext(std::size_t n) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(' ' + (i * 7) % 95);
    return pt;
}

Bytes context_bytes(std::optional<std::uint64_t> expires_at) {
    std::array<std::uint8_t, tarnwell::aad::MAX_LEN> out;
    const std::size_t n = tarnwell::aad::Context::write(tarnwell::DEFAULT_PURPOSE, expires_at, out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string size_name(std::size_t n) { return n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " B"; }
std::string key(std::string_view what, std::size_t n) { return std::string(what) + "/" + std::to_string(n); }

std::string_view path_name(b64::Path path) { return path == b64::Path::Avx2 ? "avx2" : "portable"; }

const char* backend_name(Backend b) { return b == Backend::Aes256Gcm ? "aes256gcm" : "xchacha20poly1305"; }

// ---- nonce sources ------------------------------------------------------------

namespace os_random = tarnwell::os_random;

// The paths of the nonce source, as RAVEZAVOD_NONCE_SOURCE names them, and
// the stub.
constexpr const char* kSources[] = {"auto", "libc", "vdso", "syscall", "stub"};
constexpr const char* kStub = "stub";

// The stub's getrandom writes zeros: nothing a token may carry, only a floor
// to measure against.
ssize_t stub_getrandom(void* buf, std::size_t len, unsigned) {
    std::memset(buf, 0, len);
    return static_cast<ssize_t>(len);
}

// use_source makes |source| the nonce source of this process; the benchmark
// runs on one thread, so the switch between batches is safe.
void use_source(std::string_view source) {
    if (source == kStub) {
        os_random::Syscalls calls = os_random::system_calls();
        calls.getrandom = stub_getrandom;
        os_random::testing::install(calls);
    } else {
        os_random::testing::force(source);
    }
}

std::function<void()> source_of(const char* source) {
    return [source] { use_source(source); };
}

// source_name is the path |source| actually takes here ("syscall (vdso
// unavailable)" where the vDSO has no generator, for one).
std::string source_name(const char* source) {
    if (std::string_view(source) == kStub) return "stub (zeros)";
    use_source(source);
    return std::string(os_random::nonce_source_name());
}

std::string nonce_key(const char* source, std::size_t len) { return key(std::string("nonce@") + source, len); }

// ---- parts ------------------------------------------------------------------

void add_nonce(Bench& bench) {
    for (const char* source : kSources) {
        for (const std::size_t len : {aead::AES_GCM_NONCE_LEN, aead::XCHACHA_NONCE_LEN}) {
            bench.add(
                nonce_key(source, len),
                [buf = std::array<std::uint8_t, 24>{}, len]() mutable {
                    if (!os_random::fill(std::span(buf.data(), len))) die("the nonce source failed");
                },
                source_of(source));
        }
    }
}

void add_engine(Bench& bench, const Engine& engine, std::size_t n) {
    const std::string name(engine.name);
    const Backend backend = engine.backend;
    const std::size_t nonce_len = aead::nonce_len(backend);
    const Bytes context = context_bytes(std::nullopt);
    auto cipher = std::make_shared<CipherState>(CipherState::create_with(engine, kKey));
    const std::array<std::uint8_t, 24> nonce{7, 6, 5, 4, 3, 2, 1};

    bench.add(key(name + "/seal", n), [cipher, context, nonce, nonce_len, pt = plaintext(n), buf = Bytes(n + aead::TAG_LEN)]() mutable {
        std::memcpy(buf.data(), pt.data(), pt.size());
        cipher->seal(std::span(nonce.data(), nonce_len), context, buf);
    });

    Bytes sealed = plaintext(n);
    sealed.resize(n + aead::TAG_LEN);
    cipher->seal(std::span(nonce.data(), nonce_len), context, sealed);
    bench.add(key(name + "/copy+open", n), [cipher, context, nonce, nonce_len, sealed, buf = Bytes(sealed.size())]() mutable {
        std::memcpy(buf.data(), sealed.data(), sealed.size());
        if (cipher->open(std::span(nonce.data(), nonce_len), context, buf) != tarnwell::Opening::Accepted) {
            die("a sealed payload was refused");
        }
    });
}

void add_copy(Bench& bench, std::size_t n) {
    bench.add(key("copy", n), [src = plaintext(n + aead::TAG_LEN), buf = Bytes(n + aead::TAG_LEN)]() mutable {
        std::memcpy(buf.data(), src.data(), src.size());
    });
}

// The codec rows work on the segments of a real token of |backend| at size n.
void add_codec(Bench& bench, b64::Path path, Backend backend, std::size_t n) {
    const std::size_t nonce_len = aead::nonce_len(backend);
    const Bytes nonce(nonce_len, 0x5a);
    const Bytes context = context_bytes(kExpiry);
    const Bytes sealed = plaintext(n + aead::TAG_LEN);
    const tarnwell::TokenLayout layout = tarnwell::TokenLayout::of(nonce.size(), context.size(), sealed.size());
    const std::size_t total = layout.total;
    const std::string prefix = std::string("codec-") + std::string(path_name(path)) + "/" + backend_name(backend);

    bench.add(key(prefix + "/encode", n), [=, out = std::string(total, '\0')]() mutable {
        std::span<char> rest(out);
        rest = rest.subspan(b64::encode_with(path, nonce, rest));
        rest[0] = '.';
        rest = rest.subspan(1);
        rest = rest.subspan(b64::encode_with(path, context, rest));
        rest[0] = '.';
        rest = rest.subspan(1);
        b64::encode_with(path, sealed, rest);
    });

    std::string text(total, '\0');
    tarnwell::write_token(layout, nonce, context, sealed, text);
    const auto segments = *tarnwell::split_token(text);
    const std::string s_nonce(segments.nonce), s_context(segments.context), s_sealed(segments.sealed);
    bench.add(key(prefix + "/decode", n),
              [=, small = std::array<std::uint8_t, 2 * 256>{}, out = Bytes(b64::max_decoded_len(s_sealed.size()))]() mutable {
                  bool ok = b64::decode_with(path, s_nonce, small).has_value();
                  ok &= b64::decode_with(path, s_context, std::span(small).subspan(256)).has_value();
                  ok &= b64::decode_with(path, s_sealed, out).has_value();
                  if (!ok) die("a segment did not decode");
              });
}

// ---- tokens -------------------------------------------------------------------

void add_tokens(Bench& bench, Backend backend, std::size_t n) {
    auto t = std::make_shared<tarnwell::Tarnwell>(
        std::move(*tarnwell::Tarnwell::create(backend, tarnwell::make_u128(0x1234, 0x5678), std::nullopt)));
    const std::string b = backend_name(backend);
    const Bytes pt = plaintext(n);

    const auto mint_into = [t, pt, out = std::string()]() mutable {
        const auto written = t->encrypt(pt, kExpiry, std::nullopt, [&](std::size_t len) noexcept {
            out.resize(len);  // reused: the same length every time
            return std::span<char>(out);
        });
        if (!written) die("mint failed");
    };
    bench.add(key(b + "/mint-into", n), mint_into, source_of("auto"));
    bench.add(
        key(b + "/mint", n),
        [t, pt]() {
            const auto token = t->encrypt(pt, kExpiry, std::nullopt);
            if (!token) die("mint failed");
            asm volatile("" : : "r"(token->data()) : "memory");
        },
        source_of("auto"));
    if (n == kNonceMintSize) {
        for (const char* source : kSources) bench.add(key(b + "/mint-into@" + source, n), mint_into, source_of(source));
    }

    // Opening into a lent buffer, and its parts in one loop, share one token
    // text and one lent buffer: both read the same bytes at the same
    // addresses (where a segment starts in a cache line changes what the
    // codec's loads cost) and write the same memory.
    const auto text = std::make_shared<const std::string>(*t->encrypt(pt, kExpiry, std::nullopt));
    const auto lent = std::make_shared<Bytes>();
    bench.add(key(b + "/open-into", n), [t, text, n, lent]() {
        const auto len = t->decrypt_for_at(*text, tarnwell::DEFAULT_PURPOSE, kNow, [&](std::size_t capacity) noexcept {
            lent->resize(capacity);  // the same capacity every time
            return std::span<std::uint8_t>(*lent);
        });
        if (!len || *len != n) die("open failed");
    });
    // The parts in one loop: the three segments, as views into the token
    // text, decoded by the codec's chosen path (the nonce and the context
    // into small buffers, the sealed payload into the lent buffer), and the
    // payload opened in place with this object's own key.
    const auto segments = *tarnwell::split_token(*text);
    lent->resize(b64::max_decoded_len(segments.sealed.size()));
    bench.add(key(b + "/parts-loop", n), [t, text, segments, n, lent, small = std::array<std::uint8_t, 2 * 256>{}]() mutable {
        const auto nonce_len = b64::decode(segments.nonce, small);
        const auto context_len = b64::decode(segments.context, std::span(small).subspan(256));
        const auto sealed_len = b64::decode(segments.sealed, *lent);
        if (!nonce_len || !context_len || !sealed_len) die("a segment did not decode");
        const auto opening = t->cipher().open(std::span(small.data(), *nonce_len), std::span(small.data() + 256, *context_len),
                                              std::span(lent->data(), *sealed_len));
        if (opening != tarnwell::Opening::Accepted || *sealed_len - aead::TAG_LEN != n) die("open failed");
    });
    bench.add(key(b + "/open", n), [t, text, n]() {
        const auto opened = t->decrypt_for_at(*text, tarnwell::DEFAULT_PURPOSE, kNow);
        if (!opened || opened->size() != n) die("open failed");
        asm volatile("" : : "r"(opened->data()) : "memory");
    });
}

double open_part(const Bench& bench, const Engine& engine, std::size_t n) {
    const std::string name(engine.name);
    return bench[key(name + "/copy+open", n)] - bench[key("copy", n)];
}

// print_table_head prints a titled markdown table whose label columns are
// followed by one column per size of kSizes.
void print_table_head(const char* title, std::initializer_list<const char*> labels) {
    std::printf("\n### %s\n\n|", title);
    for (const char* label : labels) std::printf(" %s |", label);
    for (const std::size_t n : kSizes) std::printf(" %s |", size_name(n).c_str());
    std::printf("\n|");
    for (std::size_t i = 0; i < labels.size(); ++i) std::printf("---|");
    for (std::size_t i = 0; i < std::size(kSizes); ++i) std::printf("---:|");
    std::printf("\n");
}

void print_engines(const Bench& bench) {
    print_table_head("AEAD engines (ns per call; seal includes the copy of the plaintext into the buffer)",
                     {"engine", "op"});
    for (const Engine& engine : engines::built()) {
        const std::string name(engine.name);
        if (!bench.has(key(name + "/seal", kSizes[0]))) {
            std::printf("| %s | not available on this CPU |", name.c_str());
            for (std::size_t i = 1; i < std::size(kSizes); ++i) std::printf(" |");
            std::printf("\n");
            continue;
        }
        std::printf("| %s | seal |", name.c_str());
        for (const std::size_t n : kSizes) std::printf(" %.0f |", bench[key(name + "/seal", n)]);
        std::printf("\n| %s | open |", name.c_str());
        for (const std::size_t n : kSizes) std::printf(" %.0f |", open_part(bench, engine, n));
        std::printf("\n");
    }
    std::printf("| (copy of n + 16 bytes) | copy |");
    for (const std::size_t n : kSizes) std::printf(" %.0f |", bench[key("copy", n)]);
    std::printf("\n");
}

void print_codec(const Bench& bench) {
    print_table_head("base64url, the three segments of a token (ns per call)", {"path", "backend", "op"});
    for (const b64::Path path : {b64::Path::Portable, b64::Path::Avx2}) {
        for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
            const std::string prefix = std::string("codec-") + std::string(path_name(path)) + "/" + backend_name(backend);
            if (!bench.has(key(prefix + "/encode", kSizes[0]))) continue;
            for (const char* op : {"encode", "decode"}) {
                std::printf("| %s | %s | %s |", std::string(path_name(path)).c_str(), backend_name(backend), op);
                for (const std::size_t n : kSizes) std::printf(" %.0f |", bench[key(prefix + "/" + op, n)]);
                std::printf("\n");
            }
        }
    }
}

void print_tokens(const Bench& bench) {
    const std::string path(path_name(b64::preferred_path()));
    std::printf("\n### Whole tokens against the sum of their parts (ns per call; ratio = token / parts, the sum of its "
                "parts each timed alone; / loop = token / opening's parts in one loop)\n\n");
    std::printf("Mint parts = nonce + AEAD seal + encode; open parts = decode + AEAD open. Parts in one loop: the "
                "same token's decode and AEAD open back to back in one loop, through the same buffers.\n\n");
    std::printf("| backend | size | nonce | AEAD seal | encode | mint parts | mint into | ratio | mint (Text) | ratio |"
                " decode | AEAD open | open parts | parts in one loop | open into | ratio | / loop | open (Bytes) | ratio |"
                " / loop |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double worst = 0;
    double worst_loop = 0;
    for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        const Engine& engine = engines::chosen(backend);
        const std::string e(engine.name);
        const std::string b = backend_name(backend);
        const std::string codec = "codec-" + path + "/" + b;
        for (const std::size_t n : kSizes) {
            const double nonce = bench[nonce_key("auto", aead::nonce_len(backend))];
            const double seal = bench[key(e + "/seal", n)];
            const double encode = bench[key(codec + "/encode", n)];
            const double decode = bench[key(codec + "/decode", n)];
            const double open = open_part(bench, engine, n);
            const double mint_parts = nonce + seal + encode;
            const double open_parts = decode + open;
            const double parts_loop = bench[key(b + "/parts-loop", n)];
            const double mint_into = bench[key(b + "/mint-into", n)];
            const double mint = bench[key(b + "/mint", n)];
            const double open_into = bench[key(b + "/open-into", n)];
            const double open_bytes = bench[key(b + "/open", n)];
            worst = std::max({worst, mint_into / mint_parts, open_into / open_parts, mint / mint_parts,
                              open_bytes / open_parts});
            worst_loop = std::max({worst_loop, open_into / parts_loop, open_bytes / parts_loop});
            std::printf("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.0f | %.2f | %.0f | %.0f | %.0f | %.0f | %.0f "
                        "| %.2f | %.2f | %.0f | %.2f | %.2f |\n",
                        b.c_str(), size_name(n).c_str(), nonce, seal, encode, mint_parts, mint_into,
                        mint_into / mint_parts, mint, mint / mint_parts, decode, open, open_parts, parts_loop, open_into,
                        open_into / open_parts, open_into / parts_loop, open_bytes, open_bytes / open_parts,
                        open_bytes / parts_loop);
        }
    }
    std::printf("\nLargest token / parts ratio: %.2f; largest open / parts in one loop: %.2f\n", worst, worst_loop);
}

void print_nonce_paths(const Bench& bench, const std::vector<std::string>& names) {
    const std::string size = size_name(kNonceMintSize);
    std::printf("\n### Nonce paths (ns per call): the nonce alone, and a whole mint into a lent buffer at %s\n\n",
                size.c_str());
    std::printf("| source | path taken | nonce 12 B | nonce 24 B | aes256gcm mint | / stub | xchacha20poly1305 mint "
                "| / stub |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    const double stub_aes = bench[key(std::string("aes256gcm/mint-into@") + kStub, kNonceMintSize)];
    const double stub_xchacha = bench[key(std::string("xchacha20poly1305/mint-into@") + kStub, kNonceMintSize)];
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
        const char* source = kSources[i];
        const double aes = bench[key(std::string("aes256gcm/mint-into@") + source, kNonceMintSize)];
        const double xchacha = bench[key(std::string("xchacha20poly1305/mint-into@") + source, kNonceMintSize)];
        std::printf("| %s | %s | %.0f | %.0f | %.0f | %.2f | %.0f | %.2f |\n", source, names[i].c_str(),
                    bench[nonce_key(source, aead::AES_GCM_NONCE_LEN)], bench[nonce_key(source, aead::XCHACHA_NONCE_LEN)],
                    aes, aes / stub_aes, xchacha, xchacha / stub_xchacha);
    }
}

// write_json writes the medians of every row (row names and engine names are
// plain ASCII without quotes or backslashes, so they need no escaping).
void write_json(const Bench& bench, const std::vector<std::string>& names, const char* path, double ms, int repeats) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) die("cannot open the --json file");
    std::fprintf(out, "{\n \"ms_per_repeat\": %g,\n \"repeats\": %d,\n \"unit\": \"ns per call (median)\",\n", ms, repeats);
    std::fprintf(out, " \"engines_chosen\": {\"aes256gcm\": \"%s\", \"xchacha20poly1305\": \"%s\"},\n",
                 std::string(engines::chosen(Backend::Aes256Gcm).name).c_str(),
                 std::string(engines::chosen(Backend::XChaCha20Poly1305).name).c_str());
    std::fprintf(out, " \"base64url_path\": \"%s\",\n", std::string(path_name(b64::preferred_path())).c_str());
    std::fprintf(out, " \"nonce_paths\": {");
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
        std::fprintf(out, "%s\"%s\": \"%s\"", i == 0 ? "" : ", ", kSources[i], names[i].c_str());
    }
    std::fprintf(out, "},\n \"rows\": {");
    const char* separator = "\n";
    for (const Row& row : bench.rows()) {
        std::fprintf(out, "%s  \"%s\": %.3f", separator, row.name.c_str(), row.median);
        separator = ",\n";
    }
    std::fprintf(out, "\n }\n}\n");
    if (std::fclose(out) != 0) die("cannot write the --json file");
}

}  // namespace

int main(int argc, char** argv) {
    const char* json_path = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--json") == 0) {
        json_path = argv[2];
        argc -= 2;
        argv += 2;
    }
    const double ms = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
    if (ms <= 0 || repeats <= 0) die("usage: ravezavod_floor [--json PATH] [ms_per_repeat=10] [repeats=15]");

    Bench bench;
    add_nonce(bench);
    for (const std::size_t n : kSizes) add_copy(bench, n);
    for (const Engine& engine : engines::built()) {
        if (!engines::available(engine)) continue;
        for (const std::size_t n : kSizes) add_engine(bench, engine, n);
    }
    for (const b64::Path path : {b64::Path::Portable, b64::Path::Avx2}) {
        if (!b64::path_available(path)) continue;
        for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
            for (const std::size_t n : kSizes) add_codec(bench, path, backend, n);
        }
    }
    for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        for (const std::size_t n : kSizes) add_tokens(bench, backend, n);
    }

    std::vector<std::string> names;
    for (const char* source : kSources) names.push_back(source_name(source));
    use_source("auto");

    std::printf("ravezavod_floor: medians of %d round-robin repeats, ~%.0f ms each\n", repeats, ms);
    std::printf("nonce source: %s (auto); engines chosen: aes256gcm -> %s, xchacha20poly1305 -> %s; base64url path: %s\n",
                names[0].c_str(),
                std::string(engines::chosen(Backend::Aes256Gcm).name).c_str(),
                std::string(engines::chosen(Backend::XChaCha20Poly1305).name).c_str(),
                std::string(path_name(b64::preferred_path())).c_str());
    std::fflush(stdout);
    bench.run(ms, repeats);
    print_engines(bench);
    print_codec(bench);
    print_tokens(bench);
    print_nonce_paths(bench, names);
    if (json_path != nullptr) write_json(bench, names, json_path, ms, repeats);
    return 0;
}
