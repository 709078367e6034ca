// Portable Montgomery kernels in C++ with 128-bit products. Each is a template over the limb
// count so that the sizes RSA uses (16 limbs for the primes of a 2048-bit key, 32 for its
// modulus) get loops of fixed length; 0 means "the count given at run time".
#include "agent/crypto/bignum_kernels.h"

namespace nobrix::bn::detail {
namespace {

using u128 = unsigned __int128;

template <int kN>
void Mul(Limb* t, const Limb* a, const Limb* b, int runtimeN) {
    const int n = kN ? kN : runtimeN;
    Limb carry = 0;
    for (int j = 0; j < n; ++j) {
        const u128 p = static_cast<u128>(a[j]) * b[0] + carry;
        t[j] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
    }
    t[n] = carry;
    for (int i = 1; i < n; ++i) {
        const Limb bi = b[i];
        carry = 0;
        for (int j = 0; j < n; ++j) {
            const u128 p = static_cast<u128>(a[j]) * bi + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(p);
            carry = static_cast<Limb>(p >> 64);
        }
        t[i + n] = carry;
    }
}

template <int kN>
void Sqr(Limb* t, const Limb* a, int runtimeN) {
    const int n = kN ? kN : runtimeN;
    for (int i = 0; i < 2 * n; ++i) t[i] = 0;
    // The products a[i] * a[j] for i < j once, then doubled, then the squares a[i]^2 added.
    for (int i = 0; i < n - 1; ++i) {
        const Limb ai = a[i];
        Limb carry = 0;
        for (int j = i + 1; j < n; ++j) {
            const u128 p = static_cast<u128>(ai) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(p);
            carry = static_cast<Limb>(p >> 64);
        }
        t[i + n] = carry;
    }
    Limb top = 0;
    for (int i = 0; i < 2 * n; ++i) {
        const Limb next = t[i] >> 63;
        t[i] = (t[i] << 1) | top;
        top = next;
    }
    Limb carry = 0;
    for (int i = 0; i < n; ++i) {
        const u128 sq = static_cast<u128>(a[i]) * a[i];
        u128 s = static_cast<u128>(t[2 * i]) + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(s);
        s = static_cast<u128>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
        t[2 * i + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
}

template <int kN>
void Redc(Limb* r, Limb* t, const Limb* m, Limb m0inv, int runtimeN) {
    const int n = kN ? kN : runtimeN;
    Limb extra = 0;
    for (int i = 0; i < n; ++i) {
        const Limb u = t[i] * m0inv;
        Limb carry = 0;
        for (int j = 0; j < n; ++j) {
            const u128 p = static_cast<u128>(u) * m[j] + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(p);
            carry = static_cast<Limb>(p >> 64);
        }
        const u128 s = static_cast<u128>(t[i + n]) + carry + extra;
        t[i + n] = static_cast<Limb>(s);
        extra = static_cast<Limb>(s >> 64);
    }
    SubtractModulusOnce(r, t, m, extra, n);
}

template <int kN>
constexpr Kernels kKernels{Mul<kN>, Sqr<kN>, Redc<kN>};

}  // namespace

const Kernels& PortableKernels(int n) {
    switch (n) {
        case 16: return kKernels<16>;
        case 32: return kKernels<32>;
        default: return kKernels<0>;
    }
}

}  // namespace nobrix::bn::detail
