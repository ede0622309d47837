// Tarnwell::decrypt_for_at under both backends.
//
// The first input byte picks a mode:
//  - even: the rest is a token text, opened by both backends into lent
//    memory. Whatever opens must be a canonical token and carry UTF-8, and
//    whatever is refused leaves the lent memory zero;
//  - odd: the rest edits a valid token minted at start-up (bit 1 picks the
//    backend, the other bits the token), three bytes per edit: a two-byte
//    position and a byte that is XOR-ed in there, or inserted when the
//    position is the end, or deletes the character when it is zero. The
//    edited token opens only if it is unchanged, to the minted plaintext, and
//    the other backend always refuses it, with the error its checks reach
//    first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ravezavod/detail/aead.hpp>
#include "fuzz_common.hpp"
#include <ravezavod/utf8.hpp>

namespace {

using namespace tarnwell;

struct State {
    Tarnwell objects[2] = {fuzz::make_tarnwell(Backend::Aes256Gcm), fuzz::make_tarnwell(Backend::XChaCha20Poly1305)};
    std::vector<fuzz::Minted> seeds[2] = {fuzz::mint_seeds(objects[0]), fuzz::mint_seeds(objects[1])};
};

// Nonce lengths of State::objects[0] and [1].
constexpr std::size_t kNonceLen[2] = {aead::AES_GCM_NONCE_LEN, aead::XCHACHA_NONCE_LEN};

const State& state() {
    static const State s;
    return s;
}

void open_raw(const State& s, std::string_view text) {
    for (const auto& t : s.objects) {
        for (std::string_view purpose : {DEFAULT_PURPOSE, std::string_view("login")}) {
            // Opened into lent memory, as the module does: a refusal leaves
            // every lent byte zero.
            std::vector<std::uint8_t> lent;
            const auto n = t.decrypt_for_at(text, purpose, fuzz::kNow, [&](std::size_t capacity) noexcept {
                lent.assign(capacity, 0xA5);
                return std::span<std::uint8_t>(lent);
            });
            if (!n) {
                if (std::any_of(lent.begin(), lent.end(), [](std::uint8_t b) { return b != 0; }))
                    fuzz::fail("a refusal left lent bytes behind");
                continue;
            }
            if (!utf8::is_valid(std::span<const std::uint8_t>(lent.data(), *n)))
                fuzz::fail("opened a plaintext that is not UTF-8");
            const auto parts = fuzz::decode_token(text);
            if (!parts) fuzz::fail("opened a text that does not decode");
            if (fuzz::encode_token(*parts) != text) fuzz::fail("opened a non-canonical token");
        }
    }
}

void open_edited(const State& s, std::uint8_t mode, const std::uint8_t* edits, std::size_t size) {
    const std::size_t which = (mode >> 1) & 1;
    const auto& seeds = s.seeds[which];
    const fuzz::Minted& seed = seeds[(mode >> 2) % seeds.size()];
    std::string token = seed.token;
    for (std::size_t k = 0; k + 3 <= size; k += 3) {
        const std::size_t pos = ((std::size_t{edits[k]} << 8) | edits[k + 1]) % (token.size() + 1);
        const auto x = static_cast<char>(edits[k + 2]);
        if (pos == token.size()) {
            token.push_back(x);
        } else if (x == 0) {
            token.erase(pos, 1);
        } else {
            token[pos] = static_cast<char>(token[pos] ^ x);
        }
    }

    const auto plain = s.objects[which].decrypt_for_at(token, seed.purpose, fuzz::kNow);
    if (token == seed.token) {
        if (!plain) fuzz::fail("a minted token did not open");
        if (std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) != seed.plaintext)
            fuzz::fail("a minted token opened to another plaintext");
    } else if (plain) {
        fuzz::fail("an edited token opened");
    }
    // The other backend refuses the edited token in the order opening checks:
    // the decoder's own error, then InvalidToken for a nonce of the wrong
    // length, and Tampered for an edit that happens to give it a nonce of
    // its own length.
    const auto other = s.objects[1 - which].decrypt_for_at(token, seed.purpose, fuzz::kNow);
    if (other) fuzz::fail("the other backend opened an edited token");
    const auto parts = fuzz::decode_token(token);
    const TarnwellError expected = !parts ? parts.error()
                                   : parts->nonce.size() != kNonceLen[1 - which] ? TarnwellError::InvalidToken
                                                                                 : TarnwellError::Tampered;
    if (other.error() != expected) fuzz::fail("the other backend refused an edited token with the wrong kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const State& s = state();
    if ((data[0] & 1) == 0) {
        open_raw(s, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        open_edited(s, data[0], data + 1, size - 1);
    }
    return 0;
}
