// Chooses the code path of the Montgomery kernels once, by CPUID, and reads exponentiation tables
// in constant time.
#include "agent/crypto/bignum_kernels.h"
#include "agent/crypto/cpu.h"

#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nobrix::bn {
namespace {

// Both CPUID leaf 7 bits are needed: BMI2 (bit 8) supplies MULX and ADX (bit 19) supplies the two
// carry chains.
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

#if defined(__x86_64__)
// kN limbs (a multiple of four) in kN / 4 vector registers: each entry is ANDed with a mask that
// is all ones only for the wanted entry, and ORed in.
template <int kN>
[[gnu::target("avx2")]] void SelectAvx2(Limb* out, const Limb* table, int entries, unsigned index) {
    constexpr int kVectors = kN / 4;
    __m256i acc[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) acc[v] = _mm256_setzero_si256();
    const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(index));
    // current keeps the entry number in every lane and is compared with wanted, so no branch
    // depends on index and every entry is loaded.
    __m256i current = _mm256_setzero_si256();
    const __m256i step = _mm256_set1_epi64x(1);
    for (int e = 0; e < entries; ++e) {
        const __m256i mask = _mm256_cmpeq_epi64(current, wanted);
        const Limb* entry = table + static_cast<std::size_t>(e) * kN;
#pragma GCC unroll 8  // the accumulators stay in registers
        for (int v = 0; v < kVectors; ++v) {
            const __m256i limbs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * v));
            acc[v] = _mm256_or_si256(acc[v], _mm256_and_si256(limbs, mask));
        }
        current = _mm256_add_epi64(current, step);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * v), acc[v]);
}
#endif

// Read by PortableForced, IfmaAllowed and SelectKernels and written by ForceKernelPath. Relaxed
// order suffices because readers need only this value and no other memory ordered by it.
std::atomic<KernelPath> g_path{KernelPath::kBest};
std::atomic<bool> g_assumeAdx{false};

}  // namespace

bool FastPathAvailable() {
    // The CPUID result is computed once, but g_assumeAdx is read on every call, so a later
    // AssumeAdxForMeasurement still takes effect.
    static const bool available = CpuHasAdx();
    return available || g_assumeAdx.load(std::memory_order_relaxed);
}

// From then on the fast path counts as available even without the CPU flags, so SelectKernels
// returns AdxKernels(n) whenever that size has kernels.
void AssumeAdxForMeasurement() { g_assumeAdx.store(true, std::memory_order_relaxed); }

void ForcePortablePath(bool portable) { ForceKernelPath(portable ? KernelPath::kPortable : KernelPath::kBest); }

void ForceKernelPath(KernelPath path) { g_path.store(path, std::memory_order_relaxed); }

// Only kAdx depends on the processor; kPortable and kBest always report available.
bool KernelPathAvailable(KernelPath path) { return path != KernelPath::kAdx || FastPathAvailable(); }

namespace detail {

bool PortableForced() { return g_path.load(std::memory_order_relaxed) == KernelPath::kPortable; }

// True only under kBest, so forcing either kAdx or kPortable turns the IFMA path off.
bool IfmaAllowed() { return g_path.load(std::memory_order_relaxed) == KernelPath::kBest; }

void SelectEntryPortable(Limb* out, const Limb* table, int entries, int n, unsigned index) {
    for (int i = 0; i < n; ++i) out[i] = 0;
    for (int e = 0; e < entries; ++e) {
        const Limb diff = static_cast<Limb>(static_cast<unsigned>(e) ^ index);
        // Example: e = 3, index = 3 gives diff 0, and 0 - 1 has its top bit set, so mask is all
        // ones. e = 2, index = 3 gives diff 1, top bit 0, so mask is 0.
        const Limb mask = 0 - ((diff - 1) >> 63);  // all ones when e == index
        const Limb* entry = table + static_cast<std::size_t>(e) * n;
        for (int i = 0; i < n; ++i) out[i] |= entry[i] & mask;
    }
}

void SelectEntry(Limb* out, const Limb* table, int entries, int n, unsigned index) {
#if defined(__x86_64__)
    // AVX2 covers only 16 and 32 limbs; any other n falls through to the portable loop.
    if (::nobrix::detail::Avx2Available() && !PortableForced()) {
        if (n == 16) return SelectAvx2<16>(out, table, entries, index);
        if (n == 32) return SelectAvx2<32>(out, table, entries, index);
    }
#endif
    SelectEntryPortable(out, table, entries, n, index);
}

const Kernels& SelectKernels(int n) {
    // The fast kernels need CPU support, no portable forcing, and AdxKernels having this size;
    // otherwise the portable set for n is used.
    if (FastPathAvailable() && !PortableForced()) {
        if (const Kernels* fast = AdxKernels(n)) return *fast;
    }
    return PortableKernels(n);
}

}  // namespace detail
}  // namespace nobrix::bn
