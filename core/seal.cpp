#include "seal.hpp"

#include <array>

#include "aad.hpp"
#include "aead.hpp"
#include "os_random.hpp"
#include "token.hpp"

namespace tarnwell {
namespace {

// Nonce buffer large enough for either backend.
constexpr std::size_t kMaxNonceLen = xchacha_backend::NONCE_LEN;
static_assert(aes_backend::NONCE_LEN <= kMaxNonceLen);

}  // namespace

std::expected<Text, TarnwellError> seal_token(const CipherState& cipher, std::span<const std::uint8_t> plaintext,
                                              std::optional<std::uint64_t> expires_at,
                                              std::optional<std::string_view> purpose) noexcept {
    if (plaintext.size() > MAX_PLAINTEXT_LEN) return std::unexpected(TarnwellError::PlaintextTooLong);
    if (expires_at && *expires_at == 0) return std::unexpected(TarnwellError::ZeroExpiry);
    const std::string_view label = purpose.value_or(DEFAULT_PURPOSE);
    if (label.empty()) return std::unexpected(TarnwellError::EmptyPurpose);
    if (label.size() > MAX_PURPOSE_LEN) return std::unexpected(TarnwellError::PurposeTooLong);

    const Bytes context = aad::Context::to_bytes(label, expires_at);

    std::array<std::uint8_t, kMaxNonceLen> nonce_storage;
    const std::span<std::uint8_t> nonce(nonce_storage.data(), nonce_len(cipher));
    if (!os_random::fill(nonce)) return std::unexpected(TarnwellError::RandomnessUnavailable);

    Bytes sealed;
    sealed.reserve(plaintext.size() + aead::TAG_LEN);
    sealed.assign(plaintext.begin(), plaintext.end());

    if (const auto* key = std::get_if<aes_backend::Key>(&cipher)) {
        aes_backend::encrypt(*key, nonce.first<aes_backend::NONCE_LEN>(), context, sealed);
    } else {
        xchacha_backend::encrypt(std::get<xchacha_backend::Key>(cipher), nonce.first<xchacha_backend::NONCE_LEN>(),
                                 context, sealed);
    }
    return encode_token(nonce, context, sealed);
}

}  // namespace tarnwell
