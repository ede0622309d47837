// Constant-time check of the AEAD engines, run under valgrind's memcheck.
//
// The key, the nonce and the plaintext are marked undefined before they reach
// an engine, so memcheck reports any branch or memory address that depends on
// them: in preparing the key, in sealing, in opening (accepted and refused),
// and in the tag comparison itself. The engines are compiled into this
// program with RAVEZAVOD_CT_VALIDATION, which declassifies the one fact opening
// reveals (whether the tag matched); lengths and the associated data (the
// token's context, which travels in clear) are public. Outputs are
// declassified here before they are compared.
//
// Every engine this build carries and valgrind's CPU runs is checked: the
// IPsec-MB manager is set up for SSE under valgrind (core/aead/ipsec_mb.cpp).
//
// Without valgrind the marks are no-ops and the program only checks results.
#include <valgrind/memcheck.h>

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aead/engines.hpp"

namespace {

using namespace tarnwell;
using ByteVec = std::vector<std::uint8_t>;

int failures = 0;

void check(bool ok, const std::string& where, const char* what, std::size_t len) {
    if (ok) return;
    std::fprintf(stderr, "ct_aead: %s: %s (length %zu)\n", where.c_str(), what, len);
    ++failures;
}

void secret(void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void reveal(void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

ByteVec bytes(std::size_t n, std::uint32_t seed) {
    ByteVec out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

// The tag comparison every engine of ours uses: equal, and unequal in the
// first, a middle and the last byte.
void check_tag_comparison() {
    const ByteVec tag = bytes(16, 1);
    for (const int at : {-1, 0, 7, 15}) {
        ByteVec a = tag, b = tag;
        if (at >= 0) b[static_cast<std::size_t>(at)] ^= 0x01;
        secret(a.data(), a.size());
        secret(b.data(), b.size());
        int same = crypto_verify_16(a.data(), b.data());
        reveal(&same, sizeof same);
        check((same == 0) == (at < 0), "tag comparison", "wrong answer", 16);
    }
}

void check_engine(const Engine& engine) {
    const std::string name(engine.name);
    ByteVec key = bytes(aead::KEY_LEN, 2);
    secret(key.data(), key.size());
    const CipherState state = CipherState::create_with(engine, std::span<const std::uint8_t, 32>(key.data(), 32));
    const ByteVec aad = bytes(18, 3);
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 48u, 63u, 64u, 65u, 100u, 1000u}) {
        const ByteVec plain = bytes(n, static_cast<std::uint32_t>(n) + 4);
        ByteVec nonce = bytes(state.nonce_len(), static_cast<std::uint32_t>(n) + 5);
        ByteVec buffer = plain;
        buffer.resize(n + aead::TAG_LEN);
        secret(nonce.data(), nonce.size());
        secret(buffer.data(), n);
        state.seal(nonce, aad, buffer);
        // The sealed payload is what a token publishes.
        reveal(buffer.data(), buffer.size());
        const ByteVec sealed = buffer;

        const Opening accepted = state.open(nonce, aad, buffer);
        check(accepted == Opening::Accepted, name, "its own sealed payload was refused", n);
        reveal(buffer.data(), n);
        check(std::memcmp(buffer.data(), plain.data(), n) == 0, name, "opened to other bytes", n);

        // Refused: a changed ciphertext byte (or tag byte, for the empty
        // plaintext) and a changed tag byte.
        for (const std::size_t at : {std::size_t{0}, sealed.size() - 1}) {
            buffer = sealed;
            buffer[at] ^= 0x04;
            const Opening refused = state.open(nonce, aad, buffer);
            check(refused == Opening::Refused, name, "a changed payload was accepted", n);
        }
    }
}

}  // namespace

int main() {
    check_tag_comparison();
    std::printf("ct_aead: tag comparison checked\n");
    int checked = 0;
    for (const Engine& engine : engines::built()) {
        const std::string name(engine.name);
        if (!engines::available(engine)) {
            std::printf("ct_aead: %s not available here, not checked\n", name.c_str());
            continue;
        }
        check_engine(engine);
        std::printf("ct_aead: %s checked\n", name.c_str());
        ++checked;
    }
    if (failures != 0) return 1;
    std::printf(RUNNING_ON_VALGRIND ? "ct_aead: %d engine(s) passed under memcheck\n"
                                    : "ct_aead: %d engine(s) checked for results only (not under valgrind)\n",
                checked);
    return 0;
}
