// The AEAD engines: every engine this build carries, behind the seam that
// sealing and opening use (engines.hpp).
//
// One table-driven suite runs the behaviour every engine shares (tamper
// detection, sizes, opening in place, wiping on refusal). The engines of one
// backend are cross-checked on random inputs against that backend's portable
// engine (BearSSL's constant-time AES-256-GCM, libsodium's XChaCha20-Poly1305).
// Published vectors are read at run time from tests/vectors
// (RAVEZAVOD_VECTORS_DIR), where a missing or unreadable file fails its test,
// and go through every engine of their backend:
//  - wycheproof/aes_gcm_test.json, groups with a 256-bit key, 96-bit IV and
//    128-bit tag;
//  - nist-cavp/gcmEncryptExtIV256.rsp.gz and gcmDecrypt256.rsp.gz (NIST CAVS
//    14.0), records with a 96-bit IV and a 128-bit tag;
//  - wycheproof/xchacha20_poly1305_test.json, groups with a 192-bit nonce, and
//    xchacha20poly1305_draft_a31.json (draft-irtf-cfrg-xchacha-03, A.3.1).
// An engine this CPU cannot run skips, saying so.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "death_test.hpp"
#include <ravezavod/errors.hpp>
#include <ravezavod/memory.hpp>
#include <ravezavod/tarnwell.hpp>
#include "aead/engine_ops.hpp"
#include "aead/engines.hpp"
#include "vector_files.hpp"


namespace tarnwell {
namespace {

using Opened = std::expected<Bytes, TarnwellError>;

/***** Engines under test *****/

// engines_where lists the built engines that |keep| accepts.
template <class Keep>
std::vector<Engine> engines_where(Keep keep) {
    std::vector<Engine> out;
    for (const Engine& e : engines::built()) {
        if (keep(e)) out.push_back(e);
    }
    return out;
}

std::vector<Engine> engines_of(Backend backend) {
    return engines_where([&](const Engine& e) { return e.backend == backend; });
}

// engine_named returns the row called |name|, or, where this build lacks it,
// an empty row that every check and CipherState::create_with refuses.
Engine engine_named(std::string_view name) {
    const Engine* e = engines::find(name);
    return e != nullptr ? *e : Engine{};
}

bool is_built(std::string_view name) { return engines::find(name) != nullptr; }

// runs_here: built, and this CPU can run it.
bool runs_here(std::string_view name) {
    const Engine* e = engines::find(name);
    return e != nullptr && engines::available(*e);
}

// The portable engine of each backend: built everywhere, runs everywhere, and
// the one the others are checked against.
Engine reference_of(Backend backend) {
    return engine_named(backend == Backend::Aes256Gcm ? "aes256gcm-bearssl-ct" : "xchacha20poly1305-sodium");
}

std::string test_name(const Engine& e) {
    std::string s(e.name);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

std::string unavailable(const Engine& e) {
    return "engine " + std::string(e.name) + " is not available on this CPU";
}

// Where the machine is known to run every engine the build carries (CI's
// hosts and chroots set RAVEZAVOD_REQUIRE_ALL_ENGINES=1), an engine that does
// not start is a failure rather than a skip.
bool all_engines_required() {
    const char* v = std::getenv("RAVEZAVOD_REQUIRE_ALL_ENGINES");
    return v != nullptr && std::string_view(v) == "1";
}

#define SKIP_UNLESS_AVAILABLE(engine)                                   \
    do {                                                                \
        if (!engines::available(engine)) {                              \
            if (all_engines_required()) FAIL() << unavailable(engine); \
            GTEST_SKIP() << unavailable(engine);                        \
        }                                                               \
    } while (0)

}  // namespace

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

namespace {

using namespace test_vectors;

// TestKey seals a plaintext and opens a payload through one engine, the way
// sealing and opening use a CipherState.
class TestKey {
public:
    TestKey(const Engine& engine, std::span<const std::uint8_t> key) : state_(make(engine, key)) {}

    const CipherState& state() const { return state_; }

    Bytes seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> plaintext) const {
        Bytes buffer(plaintext.begin(), plaintext.end());
        buffer.resize(plaintext.size() + 16);
        state_.seal(nonce, aad, buffer);
        return buffer;
    }

    // open deciphers a copy of |sealed| of exactly its size in place, as
    // opening does with the decoded segment. (What a refusal leaves in the
    // copy is opening's to wipe: test_seal_open.cpp.)
    Opened open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                std::span<const std::uint8_t> aad) const {
        Bytes buffer(sealed.begin(), sealed.end());
        const Opening verdict = state_.open(nonce, aad, buffer);
        if (verdict == Opening::ForeignNonce) {
            ADD_FAILURE() << "a nonce of " << nonce.size() << " bytes was taken for another backend's";
            return std::unexpected(TarnwellError::InvalidToken);
        }
        if (verdict == Opening::Refused) return std::unexpected(TarnwellError::Tampered);
        if (buffer.size() < 16) {
            ADD_FAILURE() << "accepted a payload of " << buffer.size() << " bytes";
            return std::unexpected(TarnwellError::InvalidToken);
        }
        buffer.resize(buffer.size() - 16);
        return buffer;
    }

private:
    static CipherState make(const Engine& engine, std::span<const std::uint8_t> key) {
        EXPECT_EQ(key.size(), 32u);
        return CipherState::create_with(engine, std::span<const std::uint8_t, 32>(key.data(), 32));
    }

    CipherState state_;
};

::testing::AssertionResult IsTampered(const Opened& r) {
    if (r.has_value()) {
        return ::testing::AssertionFailure() << "opened to " << r->size() << " bytes";
    }
    if (r.error() != TarnwellError::Tampered) {
        return ::testing::AssertionFailure()
               << "failed with kind " << static_cast<int>(r.error()) << ", not Tampered";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult OpensTo(const Opened& r, const Bytes& expected) {
    if (!r.has_value()) {
        return ::testing::AssertionFailure()
               << "refused with kind " << static_cast<int>(r.error());
    }
    if (*r != expected) return ::testing::AssertionFailure() << "opened to other bytes";
    return ::testing::AssertionSuccess();
}

/***** Small helpers *****/

class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(gen_());
        return out;
    }
    std::size_t below(std::size_t n) {
        return static_cast<std::size_t>(gen_() % static_cast<std::uint64_t>(n));
    }

private:
    std::mt19937_64 gen_;
};

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/***** Behaviour every engine shares *****/

class AeadEngineTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(GetParam());
    }
    const Engine& engine() const { return GetParam(); }
    TestKey make_key(const Bytes& key) const { return TestKey(engine(), key); }
    Bytes nonce() { return rng.bytes(aead::nonce_len(engine().backend)); }

    Rng rng{0x7a11'2025};
};

TEST_P(AeadEngineTest, EmptyPlaintextSealsToTheTagAloneAndOpensToEmpty) {
    const TestKey key = make_key(rng.bytes(32));
    const Bytes n = nonce(), aad = rng.bytes(11);
    const Bytes sealed = key.seal(n, aad, {});
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(OpensTo(key.open(n, sealed, aad), Bytes{}));
    // No associated data at all, as a library sees an empty span.
    const Bytes bare = key.seal(n, {}, {});
    EXPECT_TRUE(OpensTo(key.open(n, bare, {}), Bytes{}));
    EXPECT_TRUE(IsTampered(key.open(n, bare, aad)));
}

TEST_P(AeadEngineTest, LargestPlaintextSealsToLengthPlusTagAndOpens) {
    const TestKey key = make_key(rng.bytes(32));
    const Bytes n = nonce(), aad = rng.bytes(265), pt = rng.bytes(MAX_PLAINTEXT_LEN);
    const Bytes sealed = key.seal(n, aad, pt);
    EXPECT_EQ(sealed.size(), 16400u);
    EXPECT_TRUE(OpensTo(key.open(n, sealed, aad), pt));
}

TEST_P(AeadEngineTest, RoundTripsAtEveryLengthAroundTheBlockSizes) {
    const TestKey key = make_key(rng.bytes(32));
    for (std::size_t len = 0; len <= 160; ++len) {
        SCOPED_TRACE(len);
        const Bytes n = nonce(), aad = rng.bytes(len % 37), pt = rng.bytes(len);
        const Bytes sealed = key.seal(n, aad, pt);
        ASSERT_EQ(sealed.size(), len + 16);
        EXPECT_TRUE(OpensTo(key.open(n, sealed, aad), pt));
    }
}

// Sealing and opening work inside the span they are given: the guard bytes
// around it stay as they were, the plaintext comes out where the ciphertext
// was, and a refusal writes nowhere else either.
TEST_P(AeadEngineTest, SealingAndOpeningStayWithinTheirSpan) {
    constexpr std::size_t kGuard = 24;
    const TestKey key = make_key(rng.bytes(32));
    for (const std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 1024u, 16384u}) {
        SCOPED_TRACE(len);
        const Bytes n = nonce(), aad = rng.bytes(20), pt = rng.bytes(len);
        Bytes memory = rng.bytes(kGuard + len + 16 + kGuard);
        const Bytes before = memory;
        const std::span<std::uint8_t> span(memory.data() + kGuard, len + 16);
        std::copy(pt.begin(), pt.end(), span.begin());

        key.state().seal(n, aad, span);
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + kGuard, before.begin()));
        EXPECT_TRUE(std::equal(memory.end() - kGuard, memory.end(), before.end() - kGuard));
        const Bytes sealed(span.begin(), span.end());
        EXPECT_EQ(sealed, key.seal(n, aad, pt));

        ASSERT_EQ(key.state().open(n, aad, span), Opening::Accepted);
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), span.begin()));
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + kGuard, before.begin()));
        EXPECT_TRUE(std::equal(memory.end() - kGuard, memory.end(), before.end() - kGuard));

        std::copy(sealed.begin(), sealed.end(), span.begin());
        span[len / 2] ^= 0x40;  // ciphertext, or the tag when there is none
        ASSERT_EQ(key.state().open(n, aad, span), Opening::Refused);
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + kGuard, before.begin()));
        EXPECT_TRUE(std::equal(memory.end() - kGuard, memory.end(), before.end() - kGuard));
    }
}

TEST_P(AeadEngineTest, EverySingleBitFlipIsTampered) {
    const TestKey key = make_key(rng.bytes(32));
    const Bytes n = nonce(), aad = rng.bytes(27), pt = rng.bytes(45);
    const Bytes sealed = key.seal(n, aad, pt);
    ASSERT_TRUE(OpensTo(key.open(n, sealed, aad), pt));

    for (std::size_t bit = 0; bit < n.size() * 8; ++bit) {
        Bytes bad = n;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(IsTampered(key.open(bad, sealed, aad))) << "nonce bit " << bit;
    }
    for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes bad = aad;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(IsTampered(key.open(n, sealed, bad))) << "associated-data bit " << bit;
    }
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(IsTampered(key.open(n, bad, aad)))
            << (bit < pt.size() * 8 ? "ciphertext" : "tag") << " bit " << bit;
    }
}

TEST_P(AeadEngineTest, ShortAndTruncatedPayloadsAreTampered) {
    const TestKey key = make_key(rng.bytes(32));
    const Bytes n = nonce(), aad = rng.bytes(11);
    const Bytes sealed = key.seal(n, aad, rng.bytes(20));
    // Every prefix, 0 to 15 bytes included; each in a buffer of exactly its
    // length so that a sanitizer build catches any access past it.
    for (std::size_t len = 0; len < sealed.size(); ++len) {
        const Bytes prefix(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_TRUE(IsTampered(key.open(n, prefix, aad))) << "length " << len;
    }
    // Random payloads shorter than a tag, not prefixes of anything real.
    for (std::size_t len = 0; len < 16; ++len) {
        EXPECT_TRUE(IsTampered(key.open(n, rng.bytes(len), aad))) << "random, length " << len;
    }
}

TEST_P(AeadEngineTest, AnotherKeyIsTampered) {
    const Bytes raw = rng.bytes(32);
    Bytes near = raw;
    near[31] ^= 0x80;
    const TestKey key = make_key(raw);
    const Bytes n = nonce(), aad = rng.bytes(11), pt = rng.bytes(33);
    const Bytes sealed = key.seal(n, aad, pt);
    EXPECT_TRUE(IsTampered(make_key(near).open(n, sealed, aad)));
    EXPECT_TRUE(IsTampered(make_key(rng.bytes(32)).open(n, sealed, aad)));
}

TEST_P(AeadEngineTest, MovingLeavesTheSourceEmptyAndTheTargetWorking) {
    const Bytes raw = rng.bytes(32), n = nonce(), pt = rng.bytes(40);
    const std::span<const std::uint8_t, 32> k(raw.data(), 32);

    CipherState a = CipherState::create_with(engine(), k);
    Bytes sealed(pt);
    sealed.resize(pt.size() + 16);
    a.seal(n, {}, sealed);

    CipherState b(std::move(a));
    EXPECT_FALSE(a.holds_key());
    EXPECT_EQ(b.engine(), engine());
    Bytes copy = sealed;
    ASSERT_EQ(b.open(n, {}, copy), Opening::Accepted);
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), copy.begin()));

    const Bytes other = rng.bytes(32);
    CipherState c = CipherState::create_with(engine(), std::span<const std::uint8_t, 32>(other.data(), 32));
    c = std::move(b);
    EXPECT_FALSE(b.holds_key());
    EXPECT_EQ(c.engine(), engine());
    copy = sealed;
    ASSERT_EQ(c.open(n, {}, copy), Opening::Accepted);
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), copy.begin()));
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, AeadEngineTest, ::testing::ValuesIn(engines_where([](const Engine&) { return true; })),
                         [](const auto& row) { return test_name(row.param); });

/***** The seam: which engine serves, and what it refuses to run *****/

// cpu_has_aes_clmul asks the compiler's CPU probe, independently of the
// core's own check.
bool cpu_has_aes_clmul() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

TEST(EngineChoiceTest, EachBackendGetsTheFastestEngineThisCpuCanRun) {
    const Engine& aes = engines::chosen(Backend::Aes256Gcm);
    const Engine& xchacha = engines::chosen(Backend::XChaCha20Poly1305);
    // The CI logs show which engines served on each machine.
    std::printf("chosen engines: aes256gcm=%s xchacha20poly1305=%s\n", std::string(aes.name).c_str(),
                std::string(xchacha.name).c_str());
    EXPECT_EQ(aes.backend, Backend::Aes256Gcm);
    EXPECT_EQ(xchacha.backend, Backend::XChaCha20Poly1305);

    // Hardware engines run exactly where the CPU has the instructions; the
    // portable ones run everywhere.
    const bool hw = cpu_has_aes_clmul();
    EXPECT_TRUE(runs_here("aes256gcm-bearssl-ct"));
    EXPECT_TRUE(runs_here("xchacha20poly1305-sodium"));
    for (const std::string_view name : {"aes256gcm-ipsec-mb", "aes256gcm-bearssl-x86ni"}) {
        if (is_built(name)) {
            EXPECT_EQ(runs_here(name), hw) << name;
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_FALSE(is_built("aes256gcm-sodium")) << "libsodium's AES-256-GCM is slower on x86";
    EXPECT_TRUE(is_built("aes256gcm-bearssl-x86ni"));
    // With AES-NI, never the software AES.
    EXPECT_EQ(aes.name == "aes256gcm-bearssl-ct", !hw);
    if (is_built("aes256gcm-ipsec-mb") && hw) {
        EXPECT_EQ(aes.name, "aes256gcm-ipsec-mb");
    }
#else
    EXPECT_EQ(aes.name == "aes256gcm-sodium", runs_here("aes256gcm-sodium"));
#endif
    EXPECT_EQ(xchacha.name == "xchacha20poly1305-ipsec-mb", runs_here("xchacha20poly1305-ipsec-mb"));
    // IPsec-MB starts on no CPU without AES-NI, for ChaCha20-Poly1305 either.
    if (is_built("xchacha20poly1305-ipsec-mb")) {
        EXPECT_EQ(runs_here("xchacha20poly1305-ipsec-mb"), hw);
    }

    // A Tarnwell's state and a plain one use the chosen engine's own row.
    const std::array<std::uint8_t, 32> raw{};
    EXPECT_EQ(&CipherState::create(Backend::Aes256Gcm, raw).engine(), &aes);
    EXPECT_EQ(&CipherState::create(Backend::XChaCha20Poly1305, raw).engine(), &xchacha);
    for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        auto t = Tarnwell::create(backend, make_u128(1, 2), std::nullopt);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(&t->cipher().engine(), &engines::chosen(backend));
    }
}

TEST(EngineChoiceTest, EveryEngineHasItsOwnNameAndBackend) {
    std::vector<std::string_view> names;
    for (const Engine& e : engines::built()) {
        EXPECT_EQ(std::count(names.begin(), names.end(), e.name), 0) << e.name;
        names.push_back(e.name);
        const std::string_view prefix = e.backend == Backend::Aes256Gcm ? "aes256gcm-" : "xchacha20poly1305-";
        EXPECT_EQ(e.name.substr(0, prefix.size()), prefix) << e.name;
        EXPECT_EQ(engines::find(e.name), &e) << e.name;
    }
    EXPECT_TRUE(is_built("aes256gcm-bearssl-ct"));
    EXPECT_TRUE(is_built("xchacha20poly1305-sodium"));
    EXPECT_EQ(engines::find("aes256gcm"), nullptr);
    EXPECT_EQ(engines::find(""), nullptr);
    // The portable engine closes each backend's rows, so the choice above
    // always finds one, and all AES-256-GCM rows come first.
    const auto rows = engines::built();
    const auto xchacha_first = std::find_if(rows.begin(), rows.end(),
                                            [](const Engine& e) { return e.backend == Backend::XChaCha20Poly1305; });
    ASSERT_NE(xchacha_first, rows.begin());
    ASSERT_NE(xchacha_first, rows.end());
    EXPECT_EQ(std::prev(xchacha_first)->name, "aes256gcm-bearssl-ct");
    EXPECT_EQ(rows.back().name, "xchacha20poly1305-sodium");
    EXPECT_TRUE(std::all_of(xchacha_first, rows.end(),
                            [](const Engine& e) { return e.backend == Backend::XChaCha20Poly1305; }));
}

TEST(CipherStateDeathTest, BrokenCallerInvariantsAbortWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::array<std::uint8_t, 32> raw{};
    for (const Backend backend : {Backend::Aes256Gcm, Backend::XChaCha20Poly1305}) {
        SCOPED_TRACE(static_cast<int>(backend));
        const CipherState state = CipherState::create(backend, raw);
        Bytes nonce(state.nonce_len() + 1), buffer(32), short_buffer(15);
        const std::span<const std::uint8_t> wrong(nonce);
        const std::span<const std::uint8_t> right(nonce.data(), state.nonce_len());
        EXPECT_DEATH(state.seal(wrong, {}, buffer), "nonce of the wrong length");
        // Opening a token of the other backend is not a broken invariant but
        // a refusal, and nothing is deciphered.
        const Bytes before = buffer;
        EXPECT_EQ(state.open(wrong, {}, buffer), Opening::ForeignNonce);
        EXPECT_EQ(buffer, before);
        EXPECT_DEATH(state.seal(right, {}, short_buffer), "without room for the tag");
    }
    // An engine this build does not carry, or this CPU cannot run, is never
    // started: a row that is not the table's (here a real row's ops under
    // another name) and every built engine that cannot run here. The child
    // must run on this very CPU: under qemu-user a re-executed child would
    // run on the host's.
    GTEST_FLAG_SET(death_test_style, "fast");
    Engine forged = engines::chosen(Backend::Aes256Gcm);
    forged.name = "aes256gcm-forged";
    EXPECT_FALSE(engines::available(forged));
    EXPECT_DEATH(CipherState::create_with(forged, raw),
                 TARNWELL_ONLY_LINE("tarnwell: this engine is not available on this CPU or in this build "
                                    "\\(aes256gcm-forged\\)"));
    for (const Engine& e : engines::built()) {
        if (engines::available(e)) continue;
        EXPECT_DEATH(CipherState::create_with(e, raw), "not available");
    }
}

// The buffer an engine has a library compute its tag into is readied so that
// a library that returns without writing it cannot produce a match. The worst
// stale contents are the received tag itself (an earlier opening of the same
// payload in the same frame), so each buffer starts as exactly that.
TEST(ComputedTagBufferTest, AnUnwrittenBufferNeverMatchesTheReceivedTag) {
    const std::array<std::uint8_t, 16> zeros{}, random = {0x3a, 0xc1, 0x07, 0x5e, 0xff, 0x00, 0x92, 0x6d,
                                                        0x18, 0xb4, 0x7f, 0x80, 0x21, 0xe9, 0x55, 0xaa};
    std::array<std::uint8_t, 16> ones, counting;
    ones.fill(0xff);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    for (const auto& received : {zeros, ones, counting, random}) {
        std::array<std::uint8_t, 16> computed = received;
        detail::unwritten_tag_cannot_match(computed.data(), received.data(), computed.size());
        EXPECT_NE(crypto_verify_16(computed.data(), received.data()), 0);
    }
}

/***** Engines of one backend agree *****/

class EngineCrossCheckTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(GetParam());
    }
};

// Seals random inputs with the engine and with its backend's reference; the
// bytes must match, and each must open what the other sealed.
TEST_P(EngineCrossCheckTest, AgreesWithTheReferenceOnRandomInputsInBothDirections) {
    const Engine& engine = GetParam();
    const Backend backend = engine.backend;
    Rng rng(0xa65'0001 + std::hash<std::string_view>{}(engine.name));
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 300; ++len) lengths.push_back(len);
    for (const std::size_t len : {511u, 512u, 513u, 1023u, 1024u, 4095u, 4096u, 16383u, 16384u}) {
        lengths.push_back(len);
    }
    for (const std::size_t len : lengths) {
        SCOPED_TRACE(len);
        const Bytes raw = rng.bytes(32), n = rng.bytes(aead::nonce_len(backend)), aad = rng.bytes(rng.below(266));
        const Bytes pt = rng.bytes(len);
        const TestKey fast(engine, raw), ref(reference_of(backend), raw);
        const Bytes by_fast = fast.seal(n, aad, pt);
        const Bytes by_ref = ref.seal(n, aad, pt);
        ASSERT_EQ(by_fast, by_ref);
        EXPECT_TRUE(OpensTo(ref.open(n, by_fast, aad), pt));
        EXPECT_TRUE(OpensTo(fast.open(n, by_ref, aad), pt));
    }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineCrossCheckTest);
INSTANTIATE_TEST_SUITE_P(
    EveryOtherEngine, EngineCrossCheckTest,
    ::testing::ValuesIn(engines_where([](const Engine& e) { return e != reference_of(e.backend); })),
    [](const auto& row) { return test_name(row.param); });

/***** AES-256-GCM: published vectors through every engine *****/

class AesGcmVectorTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(GetParam());
    }
    const Engine& engine() const { return GetParam(); }
};

// check_wycheproof runs every case of a Wycheproof AEAD file with a 256-bit
// key, a |nonce_bits| nonce and a 128-bit tag through |engine|: valid cases
// seal to exactly ct || tag and open back, invalid ones open to Tampered.
// "acceptable" would be a legal encryption with a weakness; with the sizes
// fixed here it still has to match exactly, as "valid" does.
void check_wycheproof(const Engine& engine, const char* file, unsigned nonce_bits) {
    const auto vectors = load_wycheproof(file, 256, nonce_bits, 128);
    ASSERT_FALSE(vectors.empty());
    for (const AeadVector& v : vectors) {
        SCOPED_TRACE("tcId " + std::to_string(v.id) + ": " + v.comment);
        ASSERT_EQ(v.key.size(), 32u);
        ASSERT_EQ(v.nonce.size(), nonce_bits / 8);
        ASSERT_EQ(v.tag.size(), 16u);
        const TestKey key(engine, v.key);
        const Bytes sealed = concat(v.ct, v.tag);
        if (v.result == "invalid") {
            EXPECT_TRUE(IsTampered(key.open(v.nonce, sealed, v.aad)));
            continue;
        }
        EXPECT_EQ(key.seal(v.nonce, v.aad, v.msg), sealed);
        EXPECT_TRUE(OpensTo(key.open(v.nonce, sealed, v.aad), v.msg));
    }
}

TEST_P(AesGcmVectorTest, WycheproofVectorsSealAndOpenExactly) {
    check_wycheproof(engine(), "aes_gcm_test.json", 96);
}

TEST_P(AesGcmVectorTest, NistEncryptVectorsSealAndOpenExactly) {
    const auto records = load_nist("gcmEncryptExtIV256.rsp.gz");
    ASSERT_FALSE(records.empty());
    for (const NistRecord& r : records) {
        SCOPED_TRACE("record at line " + std::to_string(r.line));
        ASSERT_FALSE(r.fail);
        const TestKey key(engine(), r.key);
        const Bytes sealed = concat(r.ct, r.tag);
        EXPECT_EQ(key.seal(r.iv, r.aad, r.pt), sealed);
        EXPECT_TRUE(OpensTo(key.open(r.iv, sealed, r.aad), r.pt));
    }
}

TEST_P(AesGcmVectorTest, NistDecryptVectorsOpenOrAreRefused) {
    const auto records = load_nist("gcmDecrypt256.rsp.gz");
    ASSERT_FALSE(records.empty());
    std::size_t refused = 0;
    for (const NistRecord& r : records) {
        SCOPED_TRACE("record at line " + std::to_string(r.line));
        const TestKey key(engine(), r.key);
        const Bytes sealed = concat(r.ct, r.tag);
        if (r.fail) {
            ++refused;
            EXPECT_TRUE(IsTampered(key.open(r.iv, sealed, r.aad)));
            continue;
        }
        EXPECT_TRUE(OpensTo(key.open(r.iv, sealed, r.aad), r.pt));
        EXPECT_EQ(key.seal(r.iv, r.aad, r.pt), sealed);
    }
    // The file mixes both kinds; a reader that lost the FAIL lines would pass
    // the loop above only by accident.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, records.size());
}

INSTANTIATE_TEST_SUITE_P(EveryAesGcmEngine, AesGcmVectorTest, ::testing::ValuesIn(engines_of(Backend::Aes256Gcm)),
                         [](const auto& row) { return test_name(row.param); });

/***** XChaCha20-Poly1305: published vectors through every engine *****/

class XChaChaVectorTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(GetParam());
    }
    const Engine& engine() const { return GetParam(); }
};

TEST_P(XChaChaVectorTest, WycheproofVectorsWithA192BitNonceSealAndOpenExactly) {
    // The other groups carry nonces of other lengths, which opening refuses
    // before an engine is reached.
    check_wycheproof(engine(), "xchacha20_poly1305_test.json", 192);
}

TEST_P(XChaChaVectorTest, DraftA31VectorSealsAndOpensExactly) {
    const auto path = vectors_dir() / "xchacha20poly1305_draft_a31.json";
    const auto text = read_text(path);
    ASSERT_TRUE(text) << "cannot read " << path;
    const auto doc = parse_json(*text);
    ASSERT_TRUE(doc && doc->kind == Json::Kind::Object) << path;
    const auto field = [&](const char* name) {
        const auto bytes = unhex(text_of(doc->find(name)));
        EXPECT_TRUE(bytes) << name;
        return bytes.value_or(Bytes{});
    };
    const Bytes key = field("key"), nonce = field("nonce"), aad = field("aad");
    const Bytes pt = field("plaintext"), ct = field("ciphertext"), tag = field("tag");
    ASSERT_EQ(nonce.size(), 24u);
    ASSERT_FALSE(pt.empty());

    const TestKey k(engine(), key);
    const Bytes sealed = concat(ct, tag);
    EXPECT_EQ(k.seal(nonce, aad, pt), sealed);
    EXPECT_TRUE(OpensTo(k.open(nonce, sealed, aad), pt));
}

INSTANTIATE_TEST_SUITE_P(EveryXChaChaEngine, XChaChaVectorTest,
                         ::testing::ValuesIn(engines_of(Backend::XChaCha20Poly1305)),
                         [](const auto& row) { return test_name(row.param); });

}  // namespace
}  // namespace tarnwell
