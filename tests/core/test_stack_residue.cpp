// Secrets left on the dead stack. Every engine runs sealing and opening
// (accepted, and refused for each kind of change) over a region of stack that
// was first filled with a pattern; the region is then copied out and searched
// for the per-call secrets of that call, computed here with other code than
// the engine's:
//   XChaCha20-Poly1305  the key, the HChaCha20 subkey, keystream block 0 (the
//                       Poly1305 one-time key and the rest of that block) and
//                       the last keystream block of the message;
//   AES-256-GCM         the round keys (as AES-NI and as BearSSL's bitsliced
//                       code hold them), H = AES(K, 0), the tag mask
//                       AES(K, J0) and the last keystream block.
// A secret counts as found when any 8 consecutive bytes of it, in memory
// order or as a byte-swapped 64-bit word, show up anywhere in the region.
// HChaCha20, which spills single 32-bit state words, is searched for those on
// its own, and each library that leaves secrets has its stack use measured
// against the depth scrub_stack wipes.
#include <gtest/gtest.h>
#include <bearssl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ravezavod/memory.hpp>
#include "aead/engine_ops.hpp"
#include "aead/engines.hpp"
#include "platform/sodium_init.hpp"

// AddressSanitizer moves locals into frames of its own, with redzones, and so
// does its scrubbed region: what this file measures is the stack of a plain
// build, and a sanitized build skips it (the plain build in `make test` runs it).
#if defined(__SANITIZE_ADDRESS__)
#define TARNWELL_STACK_PROBE_USABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWELL_STACK_PROBE_USABLE 0
#endif
#endif
#ifndef TARNWELL_STACK_PROBE_USABLE
#define TARNWELL_STACK_PROBE_USABLE 1
#endif

#define SKIP_UNLESS_STACK_PROBE_USABLE()                                                            \
    do {                                                                                            \
        if (!TARNWELL_STACK_PROBE_USABLE) GTEST_SKIP() << "AddressSanitizer changes the stack layout"; \
    } while (0)

namespace tarnwell {
namespace {

using ByteVec = std::vector<std::uint8_t>;

/***** The dead-stack probe *****/

constexpr std::size_t kRegion = 32 * 1024;  // painted below the probe's frame
constexpr std::size_t kPad = 1024;          // between the probe and the operation
constexpr std::uint8_t kPaint = 0xA5;

struct DeadStack {
    ByteVec bytes;        // the region after the operation, lowest address first
    std::size_t depth{};  // bytes of the region the operation wrote (from the top)
};

// Where paint() put the region; read by snapshot() after the operation.
std::uintptr_t g_low = 0;
std::size_t g_len = 0;

[[gnu::noinline]] void paint() {
    volatile std::uint8_t region[kRegion];
    for (std::size_t i = 0; i < kRegion; ++i) region[i] = kPaint;
    g_low = reinterpret_cast<std::uintptr_t>(region);
    g_len = kRegion;
}

// run_below runs |op| under a padding frame, so that everything the
// operation writes lies below what snapshot's own frame covers.
[[gnu::noinline]] void run_below(const std::function<void()>& op) {
    std::uint8_t pad[kPad];
    pad[0] = 0;
    op();
    asm volatile("" : : "r"(pad) : "memory");
}

// snapshot copies the painted region, up to a margin below its own frame,
// with plain loads and no calls.
[[gnu::noinline]] void snapshot(std::uint8_t* out, std::size_t* len) {
    volatile std::uint8_t here = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&here) - 256;
    const volatile std::uint8_t* low = reinterpret_cast<const volatile std::uint8_t*>(g_low);
    std::size_t n = g_len;
    if (g_low + n > top) n = top - g_low;
    for (std::size_t i = 0; i < n; ++i) out[i] = low[i];
    *len = n;
}

// observe paints the region, runs |op| and returns what it left there. The
// three steps are calls from this one frame, so they share the same stack.
[[gnu::noinline]] DeadStack observe(const std::function<void()>& op) {
    DeadStack seen;
    seen.bytes.resize(kRegion);
    std::size_t len = 0;
    paint();
    run_below(op);
    snapshot(seen.bytes.data(), &len);
    seen.bytes.resize(len);
    // The lowest byte that is no longer the paint gives the depth. The
    // region must reach below it, or the probe could miss the deepest frames.
    const auto first = std::find_if(seen.bytes.begin(), seen.bytes.end(), [](std::uint8_t b) { return b != kPaint; });
    seen.depth = static_cast<std::size_t>(seen.bytes.end() - first);
    EXPECT_NE(first, seen.bytes.begin()) << "the operation used the whole probed region";
    return seen;
}

struct Secret {
    std::string name;
    ByteVec bytes;
};

// find_secrets lists the secrets any window of which occurs in |stack|.
std::vector<std::string> find_secrets(const DeadStack& stack, const std::vector<Secret>& secrets) {
    std::unordered_map<std::uint64_t, std::size_t> windows;
    for (std::size_t s = 0; s < secrets.size(); ++s) {
        const ByteVec& b = secrets[s].bytes;
        for (std::size_t i = 0; i + 8 <= b.size(); ++i) {
            std::uint64_t w;
            std::memcpy(&w, b.data() + i, 8);
            // A run of equal bytes (the pattern, or zeros) proves nothing.
            if (std::all_of(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + 8),
                            [&](std::uint8_t x) { return x == b[i]; })) {
                continue;
            }
            windows.emplace(w, s);
            windows.emplace(__builtin_bswap64(w), s);
        }
    }
    // For each secret found: how far below the probe's frame its highest
    // window lies.
    std::vector<std::size_t> at(secrets.size(), 0);
    for (std::size_t i = 0; i + 8 <= stack.bytes.size(); ++i) {
        std::uint64_t w;
        std::memcpy(&w, stack.bytes.data() + i, 8);
        if (const auto it = windows.find(w); it != windows.end()) at[it->second] = stack.bytes.size() - i;
    }
    std::vector<std::string> found;
    for (std::size_t s = 0; s < secrets.size(); ++s) {
        if (at[s] != 0) found.push_back(secrets[s].name + " (" + std::to_string(at[s]) + " bytes down)");
    }
    return found;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

ByteVec pseudo_random(std::size_t n, std::uint8_t seed) {
    ByteVec out(n);
    randombytes_buf_deterministic(out.data(), n, std::array<std::uint8_t, 32>{seed}.data());
    return out;
}

/***** The probe finds what it should *****/

[[gnu::noinline]] void leave_on_stack(const ByteVec& secret, bool wipe) {
    volatile std::uint8_t copy[64];
    for (std::size_t i = 0; i < secret.size() && i < sizeof copy; ++i) copy[i] = secret[i];
    if (wipe) secure_wipe(const_cast<std::uint8_t*>(copy), sizeof copy);
}

// The first call of a function in a shared library goes through the dynamic
// linker's lazy binding, which saves the vector registers (whatever they hold)
// deep on the stack. The probe looks at calls after the first: both tests run
// everything once before they observe it. (CPython loads extension modules
// with RTLD_NOW, which binds every symbol at load time.)
TEST(StackResidueProbeTest, FindsASecretLeftInADeadFrameAndNotAWipedOne) {
    SKIP_UNLESS_STACK_PROBE_USABLE();
    const std::vector<Secret> secrets = {{"secret", pseudo_random(32, 1)}};
    leave_on_stack(pseudo_random(32, 9), true);
    const DeadStack left = observe([&] { leave_on_stack(secrets[0].bytes, false); });
    const auto found = find_secrets(left, secrets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("secret (", 0), 0u) << found[0];
    EXPECT_GE(left.depth, 32u);
    const DeadStack wiped = observe([&] { leave_on_stack(secrets[0].bytes, true); });
    EXPECT_EQ(joined(find_secrets(wiped, secrets)), "");
}

/***** Operations and their secrets *****/

constexpr std::size_t kTag = 16;
const std::size_t kLengths[] = {0, 1, 17, 64, 100, 1000};

enum class Step { Seal, Open, OpenTamperedText, OpenTamperedTag, OpenTamperedAad };
constexpr Step kSteps[] = {Step::Seal, Step::Open, Step::OpenTamperedText, Step::OpenTamperedTag,
                           Step::OpenTamperedAad};

const char* step_name(Step s) {
    switch (s) {
        case Step::Seal: return "seal";
        case Step::Open: return "open";
        case Step::OpenTamperedText: return "open with a changed ciphertext";
        case Step::OpenTamperedTag: return "open with a changed tag";
        case Step::OpenTamperedAad: break;
    }
    return "open with changed associated data";
}

// Everything one call needs, on the heap: the probe then sees only what the
// engine itself put on the stack.
struct Call {
    ByteVec key, nonce, aad, plaintext, sealed;
};

Call make_call(const CipherState& state, const ByteVec& key, std::size_t n) {
    Call c{key, pseudo_random(state.nonce_len(), 2), pseudo_random(17, 3), pseudo_random(n, 4), {}};
    c.sealed = c.plaintext;
    c.sealed.resize(n + kTag);
    state.seal(c.nonce, c.aad, c.sealed);
    return c;
}

// run_step runs |step| on a heap copy of the call's data and checks its
// outcome; the probe runs it over painted stack.
void run_step(const CipherState& state, const Call& c, Step step, ByteVec& buffer, bool& ok) {
    ByteVec aad = c.aad;
    if (step == Step::Seal) {
        buffer = c.plaintext;
        buffer.resize(c.plaintext.size() + kTag);
        state.seal(c.nonce, aad, buffer);
        ok = buffer == c.sealed;
        return;
    }
    buffer = c.sealed;
    if (step == Step::OpenTamperedText && !c.plaintext.empty()) buffer[0] ^= 1;
    if (step == Step::OpenTamperedText && c.plaintext.empty()) aad.back() ^= 1;
    if (step == Step::OpenTamperedTag) buffer.back() ^= 0x80;
    if (step == Step::OpenTamperedAad) aad[0] ^= 1;
    const Opening verdict = state.open(c.nonce, aad, buffer);
    ok = (verdict == Opening::Accepted) == (step == Step::Open);
}

// XChaCha20-Poly1305 per call: HChaCha20 subkey, block 0 under it (its first
// 32 bytes are the Poly1305 key), the last block of the message.
std::vector<Secret> xchacha_secrets(const Call& c) {
    ByteVec subkey(32), iv(12, 0), block0(64), zeros(64, 0);
    crypto_core_hchacha20(subkey.data(), c.nonce.data(), c.key.data(), nullptr);
    std::memcpy(iv.data() + 4, c.nonce.data() + 16, 8);
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), iv.data(), subkey.data());
    std::vector<Secret> out = {{"key", c.key}, {"HChaCha20 subkey", subkey}, {"keystream block 0", block0}};
    if (!c.plaintext.empty()) {
        ByteVec last(64);
        const auto counter = static_cast<std::uint32_t>(1 + (c.plaintext.size() - 1) / 64);
        crypto_stream_chacha20_ietf_xor_ic(last.data(), zeros.data(), 64, iv.data(), counter, subkey.data());
        out.push_back({"last keystream block", last});
    }
    return out;
}

// AES-256-GCM, computed with BearSSL's table-driven AES (which no engine uses).
ByteVec aes_block(const ByteVec& key, const std::uint8_t* nonce12, std::uint32_t counter) {
    br_aes_big_ctr_keys k;
    br_aes_big_ctr_init(&k, key.data(), key.size());
    ByteVec out(16, 0);
    const std::uint8_t zero_iv[12] = {};
    br_aes_big_ctr_run(&k, nonce12 != nullptr ? nonce12 : zero_iv, counter, out.data(), out.size());
    return out;
}

// The AES-256 key schedule as bytes (AES-NI round keys, IPsec-MB's expanded
// keys), from BearSSL's table-driven schedule, and BearSSL's bitsliced round
// keys as its 64-bit constant-time code expands them for each call.
ByteVec aes_round_keys(const ByteVec& key) {
    br_aes_big_ctr_keys k;
    br_aes_big_ctr_init(&k, key.data(), key.size());
    ByteVec out(4 * 60);
    for (std::size_t i = 0; i < 60; ++i) {
        for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(k.skey[i] >> (24 - 8 * j));
    }
    return out;
}

ByteVec ct64_expanded_round_keys(const ByteVec& key) {
    br_aes_ct64_ctr_keys k;
    br_aes_ct64_ctr_init(&k, key.data(), key.size());
    std::vector<std::uint64_t> words;
    for (unsigned u = 0; u < (k.num_rounds + 1) * 2; ++u) {
        const std::uint64_t x = k.skey[u];
        const std::uint64_t x0 = x & 0x1111111111111111u, x1 = (x & 0x2222222222222222u) >> 1,
                            x2 = (x & 0x4444444444444444u) >> 2, x3 = (x & 0x8888888888888888u) >> 3;
        for (const std::uint64_t b : {x0, x1, x2, x3}) words.push_back((b << 4) - b);
    }
    ByteVec out(words.size() * 8);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

std::vector<Secret> aes_gcm_secrets(const Call& c) {
    std::vector<Secret> out = {{"key", c.key},
                               {"round keys", aes_round_keys(c.key)},
                               {"bitsliced round keys", ct64_expanded_round_keys(c.key)},
                               {"H", aes_block(c.key, nullptr, 0)},
                               {"tag mask", aes_block(c.key, c.nonce.data(), 1)}};
    if (!c.plaintext.empty()) {
        const auto counter = static_cast<std::uint32_t>(2 + (c.plaintext.size() - 1) / 16);
        out.push_back({"last keystream block", aes_block(c.key, c.nonce.data(), counter)});
    }
    return out;
}

/***** Every engine leaves nothing *****/

class StackResidueTest : public ::testing::TestWithParam<Engine> {};

TEST_P(StackResidueTest, NoPerCallSecretOutlivesSealingOrOpening) {
    SKIP_UNLESS_STACK_PROBE_USABLE();
    const Engine& engine = GetParam();
    if (!engines::available(engine)) GTEST_SKIP() << engine.name << " is not available on this CPU";
    const ByteVec key = pseudo_random(32, 5);
    const CipherState state = CipherState::create_with(engine, std::span<const std::uint8_t, 32>(key.data(), 32));
    std::size_t deepest = 0;
    {  // preparing a key: the round keys and H
        const Call none{key, ByteVec(state.nonce_len(), 0), {}, {}, {}};
        const auto secrets = state.backend() == Backend::XChaCha20Poly1305 ? xchacha_secrets(none)
                                                                          : aes_gcm_secrets(none);
        (void)CipherState::create_with(engine, std::span<const std::uint8_t, 32>(key.data(), 32));
        const DeadStack left = observe(
            [&] { (void)CipherState::create_with(engine, std::span<const std::uint8_t, 32>(key.data(), 32)); });
        EXPECT_EQ(joined(find_secrets(left, secrets)), "") << "preparing the key left these on the stack";
    }
    {  // each library function once, before any observation
        const Call warm = make_call(state, key, 1);
        ByteVec buffer;
        bool ok = false;
        for (const Step step : kSteps) run_step(state, warm, step, buffer, ok);
    }
    for (const std::size_t n : kLengths) {
        const Call c = make_call(state, key, n);
        const auto secrets = state.backend() == Backend::XChaCha20Poly1305 ? xchacha_secrets(c) : aes_gcm_secrets(c);
        for (const Step step : kSteps) {
            ByteVec buffer;
            bool ok = false;
            const DeadStack left = observe([&] { run_step(state, c, step, buffer, ok); });
            EXPECT_TRUE(ok) << step_name(step) << " gave the wrong result at " << n << " bytes";
            deepest = std::max(deepest, left.depth);
            EXPECT_EQ(joined(find_secrets(left, secrets)), "")
                << step_name(step) << " of " << n << " bytes left these on the stack";
        }
    }
    std::printf("%s: deepest stack use %zu bytes\n", std::string(engine.name).c_str(), deepest);
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, StackResidueTest, ::testing::ValuesIn(engines::built().begin(), engines::built().end()),
                         [](const auto& row) {
                             std::string s(row.param.name);
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

/***** HChaCha20 alone *****/

// HChaCha20's sixteen state words outnumber the registers, so libsodium's
// HChaCha20 spills some of them to its frame in every round, and those of the
// last round stay on the dead stack: 32-bit words, not runs of the subkey.
// hchacha20_last_round_words lists every value a state word takes in the last
// double round (each step of each quarter round), computed here.
std::vector<std::uint32_t> hchacha20_last_round_words(const ByteVec& key, const ByteVec& nonce) {
    std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::memcpy(x + 4, key.data(), 32);
    std::memcpy(x + 12, nonce.data(), 16);
    std::vector<std::uint32_t> seen;
    const auto step = [&](std::uint32_t& a, std::uint32_t b, std::uint32_t& d, int r) {
        a += b;
        d ^= a;
        seen.insert(seen.end(), {a, d});
        d = (d << r) | (d >> (32 - r));
        seen.push_back(d);
    };
    const auto quarter = [&](int a, int b, int c, int d) {
        step(x[a], x[b], x[d], 16);
        step(x[c], x[d], x[b], 12);
        step(x[a], x[b], x[d], 8);
        step(x[c], x[d], x[b], 7);
    };
    for (int round = 0; round < 10; ++round) {
        seen.clear();
        quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14);
    }
    return seen;
}

// The IPsec-MB XChaCha20 engine derives its subkey with libsodium's HChaCha20
// (hchacha20_subkey). IPsec-MB's own calls that follow happen to write over
// what HChaCha20 left, which the engine does not rely on: the subkey step
// scrubs. Here the step runs on its own, against HChaCha20 bare, and the dead
// stack is searched, at 4-byte alignment, for those state words and, as
// elsewhere, for the key and the subkey. Both run once before they are
// observed.
TEST(HChaCha20ResidueTest, TheSubkeyStepLeavesNoneOfTheStateWordsHChaCha20Leaves) {
    SKIP_UNLESS_STACK_PROBE_USABLE();
    init_libsodium();
    const ByteVec key = pseudo_random(32, 5), nonce = pseudo_random(24, 6);
    ByteVec subkey(32);
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    const std::vector<Secret> secrets = {{"key", key}, {"HChaCha20 subkey", subkey}};
    const std::vector<std::uint32_t> state_words = hchacha20_last_round_words(key, nonce);
    const auto state_words_left = [&](const DeadStack& stack) {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 4 <= stack.bytes.size(); i += 4) {
            std::uint32_t w;
            std::memcpy(&w, stack.bytes.data() + i, 4);
            n += std::count(state_words.begin(), state_words.end(), w) != 0;
        }
        return n;
    };
    std::uint8_t out[32];
    struct Row {
        const char* name;
        void (*derive)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
        bool scrubs;
    };
    const Row rows[] = {
        {"crypto_core_hchacha20",
         [](std::uint8_t* o, const std::uint8_t* k, const std::uint8_t* n) { crypto_core_hchacha20(o, n, k, nullptr); },
         false},
        {"hchacha20_subkey",
         [](std::uint8_t* o, const std::uint8_t* k, const std::uint8_t* n) { detail::hchacha20_subkey(o, k, n); },
         true},
    };
    std::size_t left_by_bare = 0;
    for (const Row& row : rows) {
        row.derive(out, key.data(), nonce.data());
        const DeadStack left = observe([&] { row.derive(out, key.data(), nonce.data()); });
        EXPECT_EQ(std::memcmp(out, subkey.data(), sizeof out), 0) << row.name << " gave another subkey";
        const std::size_t words = state_words_left(left);
        std::printf("%s: %zu HChaCha20 state words left on the stack\n", row.name, words);
        if (!row.scrubs) {
            left_by_bare = words;
            continue;
        }
        EXPECT_EQ(words, 0u) << row.name << " left HChaCha20 state words on the stack";
        EXPECT_EQ(joined(find_secrets(left, secrets)), "") << row.name << " left these on the stack";
    }
#if defined(__x86_64__) || defined(__i386__)
    // Without the scrub they are there: the search finds what it looks for.
    EXPECT_GT(left_by_bare, 0u) << "HChaCha20 bare left none of its state words to find";
#else
    (void)left_by_bare;  // a CPU with more registers may spill none
#endif
}

/***** The scrub reaches well below the libraries it follows *****/

struct DepthRow {
    const char* name;
    std::function<void(ByteVec&)> call;
    std::size_t scrubbed = STACK_SCRUB_DEPTH;  // what the scrub after it wipes
};

// expect_within_half_the_scrub runs each library call straight from the
// probe, at several buffer sizes: its stack use, less that of an empty call,
// must stay within half of what the scrub after it wipes.
void expect_within_half_the_scrub(const std::vector<DepthRow>& rows) {
    std::size_t baseline = 0;
    for (const std::size_t n : {0u, 16u, 100u, 1000u, 16384u}) {
        ByteVec buffer(n);
        observe([] {});
        baseline = std::max(baseline, observe([] {}).depth);
        for (const auto& row : rows) {
            row.call(buffer);  // the first call of a shared library's function binds it
            const std::size_t used = observe([&] { row.call(buffer); }).depth - baseline;
            EXPECT_LE(2 * used, row.scrubbed) << row.name << " at " << n << " bytes uses " << used << " bytes";
            if (n == 16384) std::printf("%s: %zu bytes of stack\n", row.name, used);
        }
    }
}

// libsodium picks its code paths in sodium_init, and the AVX2 ChaCha20 it
// picks here goes more than twice as deep as the portable one it runs before.
// Every test first initialises it as the core does, so that what is measured
// is the code the core runs, whether this test runs alone or after others.
TEST(StackScrubDepthTest, EveryLibraryThatLeavesSecretsUsesAtMostHalfTheScrubbedDepth) {
    SKIP_UNLESS_STACK_PROBE_USABLE();
    init_libsodium();
    const ByteVec key = pseudo_random(32, 5), nonce = pseudo_random(24, 6), aad = pseudo_random(17, 7);
    br_aes_ct64_ctr_keys ct64;
    br_aes_ct64_ctr_init(&ct64, key.data(), key.size());
    std::uint8_t y[16] = {}, h[16] = {1};
    std::vector<DepthRow> rows = {
        {"libsodium XChaCha20-Poly1305 seal",
         [&](ByteVec& b) {
             crypto_aead_xchacha20poly1305_ietf_encrypt_detached(b.data(), y, nullptr, b.data(), b.size(), aad.data(),
                                                                 aad.size(), nullptr, nonce.data(), key.data());
         }},
        {"libsodium XChaCha20-Poly1305 open",
         [&](ByteVec& b) {
             h[0] = static_cast<std::uint8_t>(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                 b.data(), nullptr, b.data(), b.size(), y, aad.data(), aad.size(), nonce.data(), key.data()));
         }},
        {"libsodium HChaCha20", [&](ByteVec&) { crypto_core_hchacha20(y, nonce.data(), key.data(), nullptr); },
         HCHACHA20_SCRUB_DEPTH},
        {"BearSSL ct64 AES-CTR", [&](ByteVec& b) { br_aes_ct64_ctr_run(&ct64, nonce.data(), 1, b.data(), b.size()); }},
        {"BearSSL ctmul64 GHASH", [&](ByteVec& b) { br_ghash_ctmul64(y, h, b.data(), b.size()); }},
        {"BearSSL ctmul32 GHASH", [&](ByteVec& b) { br_ghash_ctmul32(y, h, b.data(), b.size()); }},
    };
#if defined(__x86_64__) || defined(__i386__)
    br_aes_x86ni_ctr_keys x86ni;
    if (br_aes_x86ni_ctr_get_vtable() != nullptr && br_ghash_pclmul_get() != nullptr) {
        br_aes_x86ni_ctr_init(&x86ni, key.data(), key.size());
        rows.push_back({"BearSSL x86ni AES-CTR",
                        [&](ByteVec& b) { br_aes_x86ni_ctr_run(&x86ni, nonce.data(), 1, b.data(), b.size()); }});
        rows.push_back({"BearSSL pclmul GHASH", [&](ByteVec& b) { br_ghash_pclmul(y, h, b.data(), b.size()); }});
    }
#endif
    expect_within_half_the_scrub(rows);
}

#if RAVEZAVOD_ENGINE_AES_SODIUM
// libsodium's AES-256-GCM, the engine of CPUs other than x86 (arm64), where
// this CPU has the instructions it needs: preparing a key, sealing, opening.
// x86 builds do not carry it (32-bit x86's libsodium does not even offer it).
TEST(StackScrubDepthTest, LibsodiumAesGcmUsesAtMostHalfTheScrubbedDepth) {
    SKIP_UNLESS_STACK_PROBE_USABLE();
    init_libsodium();
    if (crypto_aead_aes256gcm_is_available() == 0) {
        GTEST_SKIP() << "libsodium's AES-256-GCM is not available on this CPU "
                        "(crypto_aead_aes256gcm_is_available() is 0)";
    }
    const ByteVec key = pseudo_random(32, 5), nonce = pseudo_random(12, 6), aad = pseudo_random(17, 7);
    // The prepared state (512 bytes) is held on the heap: the probe should see
    // only what the library puts on the stack. Openings decipher into a
    // buffer of their own, so that every one is of the sealed buffer and is
    // accepted.
    const auto st = std::make_unique<crypto_aead_aes256gcm_state>();
    crypto_aead_aes256gcm_beforenm(st.get(), key.data());
    std::uint8_t tag[16] = {};
    ByteVec opened(16384);
    int refused = 0;
    expect_within_half_the_scrub({
        {"libsodium AES-256-GCM key preparation",
         [&](ByteVec&) { crypto_aead_aes256gcm_beforenm(st.get(), key.data()); }},
        {"libsodium AES-256-GCM seal",
         [&](ByteVec& b) {
             crypto_aead_aes256gcm_encrypt_detached_afternm(b.data(), tag, nullptr, b.data(), b.size(), aad.data(),
                                                            aad.size(), nullptr, nonce.data(), st.get());
         }},
        {"libsodium AES-256-GCM open",
         [&](ByteVec& b) {
             refused += crypto_aead_aes256gcm_decrypt_detached_afternm(opened.data(), nullptr, b.data(), b.size(),
                                                                       tag, aad.data(), aad.size(), nonce.data(),
                                                                       st.get()) != 0;
         }},
    });
    EXPECT_EQ(refused, 0) << "the openings measured are to be accepted ones";
}
#endif

}  // namespace
}  // namespace tarnwell
