// Chooses the code path of the Montgomery kernels once, by CPUID.
#include "agent/crypto/bignum_kernels.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace nobrix::bn {
namespace {

bool CpuHasAdx() {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned kBmi2 = 1u << 8;
    constexpr unsigned kAdx = 1u << 19;
    return (ebx & kBmi2) && (ebx & kAdx);
#else
    return false;
#endif
}

std::atomic<bool> g_forcePortable{false};
std::atomic<bool> g_assumeAdx{false};

}  // namespace

bool FastPathAvailable() {
    static const bool available = CpuHasAdx();
    return available || g_assumeAdx.load(std::memory_order_relaxed);
}

void AssumeAdxForMeasurement() { g_assumeAdx.store(true, std::memory_order_relaxed); }

void ForcePortablePath(bool portable) { g_forcePortable.store(portable, std::memory_order_relaxed); }

namespace detail {

bool PortableForced() { return g_forcePortable.load(std::memory_order_relaxed); }

const Kernels& SelectKernels(int n) {
    if (FastPathAvailable() && !g_forcePortable.load(std::memory_order_relaxed)) {
        if (const Kernels* fast = AdxKernels(n)) return *fast;
    }
    return PortableKernels(n);
}

}  // namespace detail
}  // namespace nobrix::bn
