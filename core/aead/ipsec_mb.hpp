// Intel's IPsec-MB library: the one manager of this process. Internal to the
// core; built on x86-64 only.
#pragma once

#include "aead/engine_ops.hpp"

#if RAVEZAVOD_IPSEC_MB

#include <intel-ipsec-mb.h>

namespace tarnwell::ipsec_mb {

// manager returns the process's IPsec-MB manager, set up on first use, or
// nullptr when the library cannot serve here:
//  - the CPU lacks AES-NI or PCLMULQDQ by our own probe (cpu_features.hpp;
//    the library is then not started at all; its architecture numbers differ between
//    versions and are not used for this);
//  - it failed to initialise;
//  - it was built without clearing secrets from registers and stack
//    (IMB_FEATURE_SAFE_DATA) or without checking parameters
//    (IMB_FEATURE_SAFE_PARAM).
// After set-up the manager is only read, so any thread may use it. Under
// valgrind it is set up for plain SSE with SHA-NI and GFNI off, instructions
// valgrind can run.
const IMB_MGR* manager() noexcept;

}  // namespace tarnwell::ipsec_mb

#endif
