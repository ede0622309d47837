// The engine seam (engines.hpp): which engines this build carries, which
// can run here, the one choice per backend, and CipherState over the choice.
#include "engines.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "engine_ops.hpp"
#include "memory.hpp"
#include "sodium_init.hpp"

namespace tarnwell {
namespace {

using detail::EngineOps;

// Every engine of this build, in preference order within each backend.
constexpr const EngineOps* kBuilt[] = {
#if TARNWELL_ENGINE_IPSEC_MB
    &detail::kAesGcmIpsecMb,
#endif
#if TARNWELL_ENGINE_BEARSSL_X86NI
    &detail::kAesGcmBearX86ni,
#endif
#if TARNWELL_ENGINE_AES_SODIUM
    &detail::kAesGcmSodium,
#endif
    &detail::kAesGcmBearCt,
#if TARNWELL_ENGINE_IPSEC_MB
    &detail::kXChaChaIpsecMb,
#endif
    &detail::kXChaChaSodium,
};

// Counts the engines this build carries, which depends on the build flags; it sizes the list that
// built() returns.
constexpr std::size_t kBuiltCount = sizeof kBuilt / sizeof kBuilt[0];


// Scans kBuilt for |engine| and returns its ops, or nullptr when this build does not carry it. It
// does not ask whether the engine can run here.
const EngineOps* find(Engine engine) noexcept {
    for (const EngineOps* ops : kBuilt) {
        if (ops->engine == engine) return ops;
    }
    return nullptr;
}

// The one decision: for each backend, the first built engine that can run
// here. The software engines at the end of each list always can.
struct Choice {
    const EngineOps* aes;
    const EngineOps* xchacha;
};

// Walks kBuilt in preference order and returns the first engine of |backend| whose available()
// check passes. If none passes, the process aborts.
const EngineOps* first_available(Backend backend) noexcept {
    for (const EngineOps* ops : kBuilt) {
        if (ops->backend == backend && ops->available()) return ops;
    }
    fatal("no AEAD engine can run here");  // LCOV_EXCL_LINE
}

// The static is initialised on the first call only. libsodium is initialised before any
// available() probe runs, and every later call returns the same pair.
const Choice& choice() noexcept {
    static const Choice c = [] {
        init_libsodium();
        return Choice{first_available(Backend::Aes256Gcm), first_available(Backend::XChaCha20Poly1305)};
    }();
    return c;
}

// Uses %.*s because a string_view need not end in a terminator. snprintf cuts a message longer
// than 159 characters rather than overrun the buffer.
[[noreturn]] void broken(const char* what, std::string_view engine) noexcept {
    char message[160];
    std::snprintf(message, sizeof message, "%s (engine %.*s)", what, static_cast<int>(engine.size()), engine.data());
    fatal(message);
}

}  // namespace

namespace engines {

std::span<const Engine> built() noexcept {
    // Copied once from kBuilt, so the list keeps kBuilt's order.
    static const std::array<Engine, kBuiltCount> list = [] {
        std::array<Engine, kBuiltCount> out{};
        for (std::size_t i = 0; i < kBuiltCount; ++i) out[i] = kBuilt[i]->engine;
        return out;
    }();
    return list;
}

// An engine this build does not carry answers false without initialising libsodium. A built engine
// is probed only after that initialisation.
bool available(Engine engine) noexcept {
    const EngineOps* ops = find(engine);
    if (ops == nullptr) return false;
    init_libsodium();
    return ops->available();
}

Engine chosen(Backend backend) noexcept {
    const Choice& c = choice();
    // Any backend other than Aes256Gcm gets the XChaCha20-Poly1305 choice.
    return (backend == Backend::Aes256Gcm ? c.aes : c.xchacha)->engine;
}

// XChaChaIpsecMb, XChaChaSodium and any value outside the listed enumerators all fall through to
// XChaCha20Poly1305.
Backend backend_of(Engine engine) noexcept {
    switch (engine) {
        case Engine::AesGcmIpsecMb:
        case Engine::AesGcmBearX86ni:
        case Engine::AesGcmSodium:
        case Engine::AesGcmBearCt:
            return Backend::Aes256Gcm;
        case Engine::XChaChaIpsecMb:
        case Engine::XChaChaSodium:
            break;
    }
    return Backend::XChaCha20Poly1305;
}

// XChaChaSodium, and any value outside the listed cases, gets the last name.
std::string_view name(Engine engine) noexcept {
    switch (engine) {
        case Engine::AesGcmIpsecMb: return "aes256gcm-ipsec-mb";
        case Engine::AesGcmBearX86ni: return "aes256gcm-bearssl-x86ni";
        case Engine::AesGcmSodium: return "aes256gcm-sodium";
        case Engine::AesGcmBearCt: return "aes256gcm-bearssl-ct";
        case Engine::XChaChaIpsecMb: return "xchacha20poly1305-ipsec-mb";
        case Engine::XChaChaSodium: break;
    }
    return "xchacha20poly1305-sodium";
}

}  // namespace engines

CipherState CipherState::create(Backend backend, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept {
    return create_with(engines::chosen(backend), key);
}

// Availability is checked again here, because an engine may be built yet not runnable on this CPU.
// The block has the engine's own size and alignment, and prepare writes the key into it.
CipherState CipherState::create_with(Engine engine, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept {
    init_libsodium();
    const EngineOps* ops = find(engine);
    if (ops == nullptr || !ops->available()) {
        broken("this engine is not available on this CPU or in this build", engines::name(engine));
    }
    void* block = checked_aligned_alloc(ops->state_align, ops->state_size);
    ops->prepare(block, key.data());
    return CipherState(ops, block);
}

// ops_ is copied so that a moved-from state can still name its engine in check_held's message.
// state_ is nulled so the source's destructor frees nothing.
CipherState::CipherState(CipherState&& other) noexcept
    : ops_(other.ops_), state_(std::exchange(other.state_, nullptr)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this guard a self-move would free the block and then keep the freed pointer.
    if (this != &other) {
        release();
        ops_ = other.ops_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

CipherState::~CipherState() { release(); }

// The block is wiped before it is freed. Nulling state_ makes a second release, such as the
// destructor's after a move assignment, do nothing.
void CipherState::release() noexcept {
    if (state_ == nullptr) return;
    secure_wipe(state_, ops_->state_size);
    std::free(state_);
    state_ = nullptr;
}

Engine CipherState::engine() const noexcept { return ops_->engine; }

Backend CipherState::backend() const noexcept { return ops_->backend; }

void CipherState::check_held() const noexcept {
    if (state_ == nullptr) broken("a moved-from cipher state was used", engines::name(ops_->engine));
}

void CipherState::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<std::uint8_t> buffer) const noexcept {
    check_held();
    if (nonce.size() != nonce_len()) broken("a nonce of the wrong length reached the engine", engines::name(ops_->engine));
    if (buffer.size() < aead::TAG_LEN) {
        broken("a sealing buffer without room for the tag", engines::name(ops_->engine));
    }
    // The tag goes in the last TAG_LEN bytes. A 48-byte buffer seals 32 plaintext bytes and writes
    // the tag to bytes 32 through 47.
    const std::size_t n = buffer.size() - aead::TAG_LEN;
    ops_->seal(state_, nonce.data(), aad, buffer.data(), n, buffer.data() + n);
}

Opening CipherState::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                          std::span<std::uint8_t> buffer) const noexcept {
    check_held();
    // A nonce of the wrong length is reported before the buffer is touched. A 24-byte nonce given
    // to an AES-256-GCM state (12 bytes) returns ForeignNonce.
    if (nonce.size() != nonce_len()) return Opening::ForeignNonce;
    // A buffer shorter than the tag is refused without being touched.
    if (buffer.size() < aead::TAG_LEN) return Opening::Refused;
    const std::size_t n = buffer.size() - aead::TAG_LEN;
    return ops_->open(state_, nonce.data(), aad, buffer.data(), n, buffer.data() + n) ? Opening::Accepted
                                                                                        : Opening::Refused;
}

}  // namespace tarnwell
