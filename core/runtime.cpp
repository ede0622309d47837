#include "runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace tarnwell {

void init_libsodium() noexcept {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("tarnwell: libsodium failed to initialise\n", stderr);  // LCOV_EXCL_LINE
            std::abort();                                                     // LCOV_EXCL_LINE
        }
        return true;
    }();
    (void)ready;
}

}  // namespace tarnwell
