// The engine table and the seam over it (engines.hpp): which engines this
// build carries, which can run here, the one choice per backend, and
// CipherState over the choice.
#include "aead/engines.hpp"

#include <utility>

#include <ravezavod/detail/fatal.hpp>
#include <ravezavod/memory.hpp>
#include "aead/engine_ops.hpp"
#include "platform/sodium_init.hpp"

namespace tarnwell {
namespace {

// The engine table: one row per engine this build carries, AES-256-GCM
// first, each backend's rows in order of preference. The last row of each
// backend is portable code that runs on every CPU. An engine joins by adding
// its row here and its ops to its backend's file (declared in
// engine_ops.hpp).
constexpr Engine kEngines[] = {
#if RAVEZAVOD_IPSEC_MB
    // Intel IPsec-MB: x86-64 with AES-NI and PCLMULQDQ.
    {"aes256gcm-ipsec-mb", Backend::Aes256Gcm, &detail::kAesGcmIpsecMbOps},
#endif
#if RAVEZAVOD_ENGINE_BEARSSL_X86NI
    // BearSSL's AES-NI counter mode and PCLMULQDQ GHASH: x86 with both
    // instructions, where IPsec-MB is not built (32-bit x86, or
    // RAVEZAVOD_IPSEC_MB=OFF) or cannot start.
    {"aes256gcm-bearssl-x86ni", Backend::Aes256Gcm, &detail::kAesGcmBearX86niOps},
#endif
#if RAVEZAVOD_ENGINE_AES_SODIUM
    // libsodium: CPUs other than x86 where libsodium offers AES-256-GCM.
    {"aes256gcm-sodium", Backend::Aes256Gcm, &detail::kAesGcmSodiumOps},
#endif
    // BearSSL's constant-time software AES and GHASH: every CPU.
    {"aes256gcm-bearssl-ct", Backend::Aes256Gcm, &detail::kAesGcmBearCtOps},
#if RAVEZAVOD_IPSEC_MB
    // libsodium's HChaCha20, then IPsec-MB's ChaCha20-Poly1305: x86-64 with
    // AES-NI and PCLMULQDQ (IPsec-MB runs on no other CPU).
    {"xchacha20poly1305-ipsec-mb", Backend::XChaCha20Poly1305, &detail::kXChaChaIpsecMbOps},
#endif
    // libsodium: every CPU.
    {"xchacha20poly1305-sodium", Backend::XChaCha20Poly1305, &detail::kXChaChaSodiumOps},
};

// runs_here asks the engine itself; libsodium is started first, since some
// engines ask it.
bool runs_here(const Engine& engine) noexcept {
    init_libsodium();
    return engine.ops->available();
}

// row_of returns the table's own row equal to |engine|, or nullptr.
const Engine* row_of(const Engine& engine) noexcept {
    for (const Engine& row : kEngines) {
        if (row == engine) return &row;
    }
    return nullptr;
}

// The one decision: for each backend, the first row that can run here.
const Engine& first_available(Backend backend) noexcept {
    for (const Engine& row : kEngines) {
        if (row.backend == backend && runs_here(row)) return row;
    }
    fatal("no AEAD engine can run here");  // LCOV_EXCL_LINE
}

struct Choice {
    const Engine& aes;
    const Engine& xchacha;
};

const Choice& choice() noexcept {
    static const Choice c{first_available(Backend::Aes256Gcm), first_available(Backend::XChaCha20Poly1305)};
    return c;
}

}  // namespace

namespace engines {

std::span<const Engine> built() noexcept { return kEngines; }

const Engine* find(std::string_view name) noexcept {
    for (const Engine& row : kEngines) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

bool available(const Engine& engine) noexcept {
    const Engine* row = row_of(engine);
    return row != nullptr && runs_here(*row);
}

const Engine& chosen(Backend backend) noexcept {
    const Choice& c = choice();
    return backend == Backend::Aes256Gcm ? c.aes : c.xchacha;
}

}  // namespace engines

CipherState CipherState::create(Backend backend, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept {
    return create_with(engines::chosen(backend), key);
}

CipherState CipherState::create_with(const Engine& engine, std::span<const std::uint8_t, aead::KEY_LEN> key) noexcept {
    const Engine* row = row_of(engine);
    if (row == nullptr || !runs_here(*row)) {
        fatal("this engine is not available on this CPU or in this build", engine.name);
    }
    void* block = checked_aligned_alloc(row->ops->state_align, row->ops->state_size);
    row->ops->prepare(block, key.data());
    return CipherState(row, row->backend, block);
}

CipherState::CipherState(CipherState&& other) noexcept
    : engine_(other.engine_), backend_(other.backend_), state_(std::exchange(other.state_, nullptr)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        release();
        engine_ = other.engine_;
        backend_ = other.backend_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

CipherState::~CipherState() { release(); }

void CipherState::release() noexcept {
    if (state_ == nullptr) return;
    secure_wipe(state_, engine_->ops->state_size);
    std::free(state_);
    state_ = nullptr;
}

void CipherState::check_held() const noexcept {
    if (state_ == nullptr) fatal("a moved-from cipher state was used", engine_->name);
}

void CipherState::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<std::uint8_t> buffer) const noexcept {
    check_held();
    if (nonce.size() != nonce_len()) fatal("a nonce of the wrong length reached the engine", engine_->name);
    if (buffer.size() < aead::TAG_LEN) fatal("a sealing buffer without room for the tag", engine_->name);
    const std::size_t n = buffer.size() - aead::TAG_LEN;
    engine_->ops->seal(state_, nonce.data(), aad, buffer.data(), n, buffer.data() + n);
}

Opening CipherState::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                          std::span<std::uint8_t> buffer) const noexcept {
    check_held();
    if (nonce.size() != nonce_len()) return Opening::ForeignNonce;
    if (buffer.size() < aead::TAG_LEN) return Opening::Refused;
    const std::size_t n = buffer.size() - aead::TAG_LEN;
    return engine_->ops->open(state_, nonce.data(), aad, buffer.data(), n, buffer.data() + n) ? Opening::Accepted
                                                                                                : Opening::Refused;
}

}  // namespace tarnwell
