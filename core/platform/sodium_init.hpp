// Process-wide set-up of the cipher library.
#pragma once

namespace tarnwell {

// init_libsodium runs sodium_init() once per process, thread-safely: it probes
// the CPU (AES-NI, PCLMULQDQ, AVX2, ...) and picks libsodium's fastest code
// paths, which all give identical output. Every user of libsodium in the core
// calls this first. A failure of libsodium to initialise aborts.
void init_libsodium() noexcept;

}  // namespace tarnwell
