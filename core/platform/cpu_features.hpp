// The x86 instruction-set extensions the core picks code paths by, read from
// the CPU once per process: the one place that runs CPUID and XGETBV.
// Internal to the core.
#pragma once

namespace tarnwell {

// Each flag is true when this CPU has the extension and it may be used. Off
// x86 every flag is false.
struct CpuFeatures {
    bool aes_ni = false;     // AES-NI (CPUID.1:ECX.AES)
    bool pclmulqdq = false;  // carry-less multiplication (CPUID.1:ECX.PCLMULQDQ)
    bool sse4_2 = false;     // SSE4.2 (CPUID.1:ECX.SSE4_2)
    // AVX2 (CPUID.7.0:EBX.AVX2), counted only where the CPU has AVX and
    // OSXSAVE and the OS saves both the XMM and the upper YMM state (XCR0
    // bits 1 and 2, read with XGETBV): without that the OS would lose the
    // upper halves of the registers on a context switch.
    bool avx2 = false;
};

// cpu_features returns this CPU's flags, probed on first use; any thread may
// call it.
const CpuFeatures& cpu_features() noexcept;

}  // namespace tarnwell
