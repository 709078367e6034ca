// Inner loops of the Montgomery arithmetic, one set per code path. Internal to bignum*.cpp.
#pragma once

#include "agent/crypto/bignum.h"

namespace nobrix::bn::detail {

struct Kernels {
    // t (2n limbs) = a * b
    void (*mul)(Limb* t, const Limb* a, const Limb* b, int n);
    // t (2n limbs) = a * a
    void (*sqr)(Limb* t, const Limb* a, int n);
    // r = t / R mod m, fully reduced, for t < m * R; t is overwritten
    void (*redc)(Limb* r, Limb* t, const Limb* m, Limb m0inv, int n);
};

// The end of a reduction: r = extra * R + t[n..2n) - m when that does not borrow, else
// t[n..2n), chosen by masks (the value is below 2m). t[0..n) is overwritten.
inline void SubtractModulusOnce(Limb* r, Limb* t, const Limb* m, Limb extra, int n) {
    Limb borrow = 0;
    for (int i = 0; i < n; ++i) {
        const Limb x = t[n + i];
        const Limb d = x - m[i];
        const Limb b1 = x < m[i];
        t[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    const Limb keepDifference = 0 - (extra | (borrow ^ 1));
    for (int i = 0; i < n; ++i) r[i] = (t[i] & keepDifference) | (t[n + i] & ~keepDifference);
}

// The kernels for n limbs on the path in use (fast when available and not forced off).
const Kernels& SelectKernels(int n);
// The portable kernels for n limbs.
const Kernels& PortableKernels(int n);
// Whether tests have forced the portable path.
bool PortableForced();
// Whether the AVX-512 IFMA exponentiation may be used (the path is not forced to another).
bool IfmaAllowed();
// AVX-512 IFMA: whether the processor and the system have it, and two 1024-bit exponentiations
// with secret 16-limb exponents at once. False (nothing computed) when unavailable or the moduli
// are not of 16 limbs.
bool IfmaAvailable();
bool ModExpPair1024(const Montgomery& cx, Limb* rx, const Limb* bx, const Limb* ex, const Montgomery& cy, Limb* ry,
                    const Limb* by, const Limb* ey);
// The MULX/ADX kernels for n limbs, or nullptr when there are none for that size.
const Kernels* AdxKernels(int n);

// out = table[index] of `entries` entries of n limbs, reading every entry and choosing by masks, so
// that neither the memory accessed nor a branch depends on index. AVX2 when the processor and the
// system have it and the path is not forced portable, else 64-bit words.
void SelectEntry(Limb* out, const Limb* table, int entries, int n, unsigned index);
void SelectEntryPortable(Limb* out, const Limb* table, int entries, int n, unsigned index);

}  // namespace nobrix::bn::detail
