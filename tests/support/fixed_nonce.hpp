// Test helper: minting with a chosen nonce. While a FixedNonce lives, the
// randomness seam (os_random::testing) answers every request of the nonce's
// length with its bytes, so Tarnwell::encrypt seals with exactly that nonce;
// a request of another length fails, as the kernel's would (the mint is then
// refused with RandomnessUnavailable).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/os_random.hpp"

namespace tarnwell::test_support {

class FixedNonce {
public:
    explicit FixedNonce(std::span<const std::uint8_t> nonce) {
        bytes().assign(nonce.begin(), nonce.end());
        os_random::Syscalls calls = os_random::system_calls();
        calls.getrandom = &give;
        os_random::testing::install(calls);
    }
    ~FixedNonce() {
        os_random::testing::reset();
        bytes().clear();
    }
    FixedNonce(const FixedNonce&) = delete;
    FixedNonce& operator=(const FixedNonce&) = delete;

private:
    static std::vector<std::uint8_t>& bytes() {
        static std::vector<std::uint8_t> held;
        return held;
    }
    static ssize_t give(void* buf, std::size_t len, unsigned) {
        // The seam probes with a zero-length request before the first real one.
        if (len == 0) return 0;
        if (len != bytes().size()) {
            errno = EIO;
            return -1;
        }
        std::memcpy(buf, bytes().data(), len);
        return static_cast<ssize_t>(len);
    }
};

}  // namespace tarnwell::test_support
