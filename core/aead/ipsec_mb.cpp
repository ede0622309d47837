// The process's one IPsec-MB manager (ipsec_mb.hpp): started once, on a CPU
// with AES-NI and PCLMULQDQ only, and never freed.
#include "aead/ipsec_mb.hpp"

#if RAVEZAVOD_IPSEC_MB

#include <cstdint>

#include "platform/cpu_features.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TARNWELL_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define TARNWELL_UNDER_VALGRIND() false
#endif

namespace tarnwell::ipsec_mb {
namespace {

// AES-NI, PCLMULQDQ and SSE4.2 (which every x86-64 CPU with the first two
// has).
bool cpu_has_aes_clmul() noexcept {
    const CpuFeatures& cpu = cpu_features();
    return cpu.aes_ni && cpu.pclmulqdq && cpu.sse4_2;
}

IMB_MGR* set_up() noexcept {
    // Neither 1.3 nor 2.0 serves a CPU without AES-NI: init_mb_mgr_auto
    // reports no architecture, and init_mb_mgr_sse crashes there (seen under
    // qemu-x86_64 -cpu Nehalem). So the library is not even started then,
    // for ChaCha20-Poly1305 either.
    if (!cpu_has_aes_clmul()) return nullptr;
    const bool valgrind = TARNWELL_UNDER_VALGRIND();
    IMB_MGR* m = alloc_mb_mgr(valgrind ? IMB_FLAG_SHANI_OFF | IMB_FLAG_GFNI_OFF : 0);
    if (m == nullptr) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    if (valgrind) {
        init_mb_mgr_sse(m);
        arch = IMB_ARCH_SSE;
    } else {
        init_mb_mgr_auto(m, &arch);
    }
    constexpr std::uint64_t kSafe = IMB_FEATURE_SAFE_DATA | IMB_FEATURE_SAFE_PARAM;
    if (imb_get_errno(m) != 0 || arch == IMB_ARCH_NONE || (m->features & kSafe) != kSafe) {
        free_mb_mgr(m);
        return nullptr;
    }
    return m;
}

}  // namespace

const IMB_MGR* manager() noexcept {
    // Never freed: engines keep using it until the process ends.
    static const IMB_MGR* const m = set_up();
    return m;
}

}  // namespace tarnwell::ipsec_mb

#endif
