// The Tarnwell object (tarnwell.hpp): construction from a key or a key
// variable, and the encrypt and decrypt operations over sealing and opening.
#include <ravezavod/tarnwell.hpp>

#include <ravezavod/detail/key_derivation.hpp>
#include <ravezavod/memory.hpp>
#include "token/open.hpp"
#include "token/seal.hpp"

namespace tarnwell {

std::expected<Tarnwell, TarnwellError> Tarnwell::create(Backend backend, std::optional<u128> key,
                                                        std::optional<std::string_view> key_env) noexcept {
    // Every copy of the key goes once the derived key exists, or on the way out.
    const WipeOnExit wipe_key(key);
    if (key && key_env) return std::unexpected(TarnwellError::ConflictingKey);

    u128 k{};
    const WipeOnExit wipe_k(k);
    if (key) {
        k = *key;
    } else if (key_env) {
        std::optional<u128> from_env = read_key_env(*key_env);
        const WipeOnExit wipe_from_env(from_env);
        if (!from_env) return std::unexpected(TarnwellError::InvalidKeyEnv);
        k = *from_env;
    } else {
        return std::unexpected(TarnwellError::MissingKey);
    }

    DerivedKey derived;
    derive_key(backend, k, derived);
    return Tarnwell(CipherState::create(backend, derived.bytes));
}

std::expected<std::size_t, Refusal> Tarnwell::encrypt(std::span<const std::uint8_t> plaintext,
                                                      std::optional<std::uint64_t> expires_at,
                                                      std::optional<std::string_view> purpose,
                                                      TextSink out) const noexcept {
    return tarnwell::seal(cipher_, plaintext, expires_at, purpose, out);
}

std::expected<Text, TarnwellError> Tarnwell::encrypt(std::span<const std::uint8_t> plaintext,
                                                     std::optional<std::uint64_t> expires_at,
                                                     std::optional<std::string_view> purpose) const noexcept {
    Text text;
    const auto written = encrypt(plaintext, expires_at, purpose, [&](std::size_t n) noexcept {
        // Every character is written by the sealer, so none is set first.
        text.resize_and_overwrite(n, [n](char*, std::size_t) noexcept { return n; });
        return std::span<char>(text);
    });
    if (!written) return std::unexpected(written.error().error());  // this sink always lends
    return text;
}

std::expected<std::size_t, Refusal> Tarnwell::decrypt_for_at(std::string_view token, std::string_view purpose,
                                                             std::uint64_t now, ByteSink out) const noexcept {
    return tarnwell::open(cipher_, token, purpose, now, out);
}

std::expected<Bytes, TarnwellError> Tarnwell::decrypt_for_at(std::string_view token, std::string_view purpose,
                                                             std::uint64_t now) const noexcept {
    Bytes plaintext;
    const auto n = decrypt_for_at(token, purpose, now, [&](std::size_t capacity) noexcept {
        plaintext.resize(capacity);
        return std::span<std::uint8_t>(plaintext);
    });
    if (!n) return std::unexpected(n.error().error());  // this sink always lends; a refusal has wiped it
    plaintext.resize(*n);
    return plaintext;
}

}  // namespace tarnwell
