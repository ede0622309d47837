// Key intake and derivation (keys.hpp, detail/key_derivation.hpp): the
// 128-bit key from an integer or from strict decimal text in an environment
// variable, then SHA-256.
#include <ravezavod/keys.hpp>
#include <ravezavod/detail/key_derivation.hpp>

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include <ravezavod/memory.hpp>
#include <ravezavod/utf8.hpp>

namespace tarnwell {
namespace {

constexpr std::string_view kAesLabel = "aes256gcm";
constexpr std::string_view kXChaChaLabel = "xchacha20poly1305";
constexpr std::size_t kKeyBytes = 16;

// The longest message plus SHA-256's 0x80 byte and 8-byte length field must
// fit one 64-byte block: derivation is a single compression.
static_assert(kKeyBytes + kXChaChaLabel.size() + 1 + 8 <= 64);

}  // namespace

std::string_view key_label(Backend backend) noexcept {
    return backend == Backend::Aes256Gcm ? kAesLabel : kXChaChaLabel;
}

DerivedKey::~DerivedKey() { secure_wipe(bytes.data(), bytes.size()); }

std::size_t derivation_message(Backend backend, u128 key, std::array<std::uint8_t, 64>& out) noexcept {
    const std::uint64_t high = u128_high(key);
    const std::uint64_t low = u128_low(key);
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    const std::string_view label = key_label(backend);
    std::memcpy(out.data() + kKeyBytes, label.data(), label.size());
    return kKeyBytes + label.size();
}

void derive_key(Backend backend, u128 key, DerivedKey& out) noexcept {
    std::array<std::uint8_t, 64> message{};
    const std::size_t len = derivation_message(backend, key, message);
    crypto_hash_sha256(out.bytes.data(), message.data(), len);
    secure_wipe(message.data(), message.size());
}

std::optional<u128> parse_decimal_key(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;

    // Four 32-bit limbs, least significant first, so the same code runs on
    // targets without a 128-bit integer type.
    std::uint32_t limb[4] = {0, 0, 0, 0};
    const WipeOnExit wipe_limbs(limb);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t carry = static_cast<std::uint64_t>(c - '0');
        for (auto& l : limb) {
            const std::uint64_t v = std::uint64_t{l} * 10u + carry;
            l = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        if (carry != 0) return std::nullopt;  // above 2^128 - 1
    }
    return make_u128((std::uint64_t{limb[3]} << 32) | limb[2], (std::uint64_t{limb[1]} << 32) | limb[0]);
}

std::optional<u128> read_key_env(std::string_view name) noexcept {
    // No variable is named with a NUL or "=". Neither may reach getenv: a NUL
    // would cut the name short, and getenv matches "A=B" against the entry
    // "A=B=5" of the variable A, answering with the tail of A's value.
    if (name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos) return std::nullopt;

    // NUL-terminated copy of the name for getenv.
    Text cname(name);
    const char* value = std::getenv(cname.c_str());
    if (value == nullptr) return std::nullopt;

    // Copy the value out at once; later changes to the environment cannot
    // affect the parse.
    Text copy(value);
    std::optional<u128> key;
    if (utf8::is_valid(std::string_view(copy))) key = parse_decimal_key(copy);
    // The text is the key itself: wipe the copy before it goes.
    secure_wipe(copy.data(), copy.size());
    return key;
}

}  // namespace tarnwell
