// The core's one CPU probe (cpu_features.hpp), against the compiler
// runtime's own probe as the independent witness: libgcc and compiler-rt
// read CPUID themselves and, for AVX2, check that the OS saves the YMM state.
#include <gtest/gtest.h>

#include <string_view>

#include "platform/cpu_features.hpp"

namespace tarnwell {
namespace {

TEST(CpuFeaturesTest, EveryFlagMatchesTheCompilerRuntimesProbe) {
    const CpuFeatures& cpu = cpu_features();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    struct Case {
        std::string_view name;
        bool probed;
        bool witness;
    };
    const Case cases[] = {
        {"aes", cpu.aes_ni, __builtin_cpu_supports("aes") != 0},
        {"pclmul", cpu.pclmulqdq, __builtin_cpu_supports("pclmul") != 0},
        {"sse4.2", cpu.sse4_2, __builtin_cpu_supports("sse4.2") != 0},
        {"avx2", cpu.avx2, __builtin_cpu_supports("avx2") != 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.probed, c.witness) << c.name;
#else
    // Off x86 there is nothing to probe.
    EXPECT_FALSE(cpu.aes_ni || cpu.pclmulqdq || cpu.sse4_2 || cpu.avx2);
#endif
}

}  // namespace
}  // namespace tarnwell
