// The one CPUID and XGETBV probe of the process (cpu_features.hpp).
#include "platform/cpu_features.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TARNWELL_CPUID 1
#include <cpuid.h>
#else
#define TARNWELL_CPUID 0
#endif

namespace tarnwell {
namespace {

CpuFeatures probe() noexcept {
    CpuFeatures f;
#if TARNWELL_CPUID
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    f.aes_ni = (ecx & bit_AES) != 0;
    f.pclmulqdq = (ecx & bit_PCLMUL) != 0;
    f.sse4_2 = (ecx & bit_SSE4_2) != 0;

    // XGETBV may only be asked once OSXSAVE says the OS manages the extended
    // state.
    if ((ecx & bit_AVX) == 0 || (ecx & bit_OSXSAVE) == 0) return f;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned kSseAndAvxState = 0x6;  // XCR0 bits 1 (XMM) and 2 (upper YMM)
    if ((xcr0_low & kSseAndAvxState) != kSseAndAvxState) return f;
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = (ebx & bit_AVX2) != 0;
#endif
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures features = probe();
    return features;
}

}  // namespace tarnwell
