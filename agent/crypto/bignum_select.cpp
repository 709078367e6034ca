// Chooses the code path of the Montgomery kernels once, by CPUID.
#include "agent/crypto/bignum_kernels.h"

#include <atomic>

namespace nobrix::bn {
namespace {

bool CpuHasAdx() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("adx") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

std::atomic<bool> g_forcePortable{false};

}  // namespace

bool FastPathAvailable() {
    static const bool available = CpuHasAdx();
    return available;
}

void ForcePortablePath(bool portable) { g_forcePortable.store(portable, std::memory_order_relaxed); }

namespace detail {

const Kernels& SelectKernels(int n) {
    if (FastPathAvailable() && !g_forcePortable.load(std::memory_order_relaxed)) {
        if (const Kernels* fast = AdxKernels(n)) return *fast;
    }
    return PortableKernels(n);
}

}  // namespace detail
}  // namespace nobrix::bn
