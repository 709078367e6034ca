/*
 * Detects AVX2 once per process and caches the answer in a function-local static; a relaxed atomic
 * flag, read on every call, lets tests force the non-AVX2 path without repeating detection.
 */
#include "agent/crypto/cpu.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace nobrix::detail {
namespace {

bool CpuHasAvx2() {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & (1u << 27))) return false;  // OSXSAVE
    unsigned xcr0Low = 0, xcr0High = 0;
    // XGETBV is only valid once OSXSAVE is confirmed, so this must follow the leaf-1 check.
    asm volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return false;  // the system saves the vector registers
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    // Leaf 7, subleaf 0: EBX bit 5 reports AVX2.
    return (ebx & (1u << 5)) != 0;
#else
    return false;
#endif
}

std::atomic<bool> g_baseline{false};

}  // namespace

bool Avx2Available() {
    static const bool available = CpuHasAvx2();
    return available && !g_baseline.load(std::memory_order_relaxed);
}

void ForceBaselineForTests(bool baseline) { g_baseline.store(baseline, std::memory_order_relaxed); }

}  // namespace nobrix::detail
