// libsodium's one-time start-up for the whole process (sodium_init.hpp).
#include "platform/sodium_init.hpp"

#include <sodium.h>

#include <ravezavod/detail/fatal.hpp>

namespace tarnwell {

void init_libsodium() noexcept {
    static const bool ready = [] {
        if (sodium_init() < 0) fatal("libsodium failed to initialise");  // LCOV_EXCL_LINE
        return true;
    }();
    (void)ready;
}

}  // namespace tarnwell
