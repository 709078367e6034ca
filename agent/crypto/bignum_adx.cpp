// MULX/ADX Montgomery kernels (x86-64 with BMI2 and ADX, chosen at run time). One row of a
// product, t[0..n) += a[0..n) * b, runs as a single block with two carry chains: ADCX carries the
// additions of t, ADOX the high halves of the products. Sizes: 16 limbs (the primes of RSA-2048)
// and 32 (its modulus); other sizes use the portable kernels.
#include "agent/crypto/bignum_kernels.h"

namespace nobrix::bn::detail {

#if defined(__x86_64__)
namespace {

using u128 = unsigned __int128;

// t[0..n) += a[0..n) * b; returns the limb carried out (it always fits). *next receives
// t[1] * m0inv after the addition: in a reduction that is the multiplier of the following row,
// taken from a register so that the following row need not wait for it to pass through memory.
template <int kN>
Limb Row(Limb* t, const Limb* a, Limb b, Limb m0inv, Limb* next);

template <>
[[gnu::target("adx,bmi2")]] inline Limb Row<16>(Limb* t, const Limb* a, Limb b, Limb m0inv, Limb* next) {
    Limb lo, h0, h1, following;
    asm volatile(
            "xor %k[h1], %k[h1]\n\t"
            "mulx 0(%[a]), %[lo], %[h0]\n\t"
            "adcx 0(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 0(%[t])\n\t"
            "mulx 8(%[a]), %[lo], %[h1]\n\t"
            "adcx 8(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 8(%[t])\n\t"
            "mov %[lo], %[next]\n\t"
            "mulx 16(%[a]), %[lo], %[h0]\n\t"
            "adcx 16(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 16(%[t])\n\t"
            "mulx 24(%[a]), %[lo], %[h1]\n\t"
            "adcx 24(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 24(%[t])\n\t"
            "mulx 32(%[a]), %[lo], %[h0]\n\t"
            "adcx 32(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 32(%[t])\n\t"
            "mulx 40(%[a]), %[lo], %[h1]\n\t"
            "adcx 40(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 40(%[t])\n\t"
            "mulx 48(%[a]), %[lo], %[h0]\n\t"
            "adcx 48(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 48(%[t])\n\t"
            "mulx 56(%[a]), %[lo], %[h1]\n\t"
            "adcx 56(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 56(%[t])\n\t"
            "mulx 64(%[a]), %[lo], %[h0]\n\t"
            "adcx 64(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 64(%[t])\n\t"
            "mulx 72(%[a]), %[lo], %[h1]\n\t"
            "adcx 72(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 72(%[t])\n\t"
            "mulx 80(%[a]), %[lo], %[h0]\n\t"
            "adcx 80(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 80(%[t])\n\t"
            "mulx 88(%[a]), %[lo], %[h1]\n\t"
            "adcx 88(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 88(%[t])\n\t"
            "mulx 96(%[a]), %[lo], %[h0]\n\t"
            "adcx 96(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 96(%[t])\n\t"
            "mulx 104(%[a]), %[lo], %[h1]\n\t"
            "adcx 104(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 104(%[t])\n\t"
            "mulx 112(%[a]), %[lo], %[h0]\n\t"
            "adcx 112(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 112(%[t])\n\t"
            "mulx 120(%[a]), %[lo], %[h1]\n\t"
            "adcx 120(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 120(%[t])\n\t"
            "mov $0, %k[lo]\n\t"
            "adcx %[lo], %[h1]\n\t"
            "adox %[lo], %[h1]\n\t"
            "imul %[m0inv], %[next]\n\t"
            : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [next] "=&r"(following)
            : [a] "r"(a), [t] "r"(t), "d"(b), [m0inv] "r"(m0inv)
            : "cc", "memory");
    *next = following;
    return h1;
}

template <>
[[gnu::target("adx,bmi2")]] inline Limb Row<32>(Limb* t, const Limb* a, Limb b, Limb m0inv, Limb* next) {
    Limb lo, h0, h1, following;
    asm volatile(
            "xor %k[h1], %k[h1]\n\t"
            "mulx 0(%[a]), %[lo], %[h0]\n\t"
            "adcx 0(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 0(%[t])\n\t"
            "mulx 8(%[a]), %[lo], %[h1]\n\t"
            "adcx 8(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 8(%[t])\n\t"
            "mov %[lo], %[next]\n\t"
            "mulx 16(%[a]), %[lo], %[h0]\n\t"
            "adcx 16(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 16(%[t])\n\t"
            "mulx 24(%[a]), %[lo], %[h1]\n\t"
            "adcx 24(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 24(%[t])\n\t"
            "mulx 32(%[a]), %[lo], %[h0]\n\t"
            "adcx 32(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 32(%[t])\n\t"
            "mulx 40(%[a]), %[lo], %[h1]\n\t"
            "adcx 40(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 40(%[t])\n\t"
            "mulx 48(%[a]), %[lo], %[h0]\n\t"
            "adcx 48(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 48(%[t])\n\t"
            "mulx 56(%[a]), %[lo], %[h1]\n\t"
            "adcx 56(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 56(%[t])\n\t"
            "mulx 64(%[a]), %[lo], %[h0]\n\t"
            "adcx 64(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 64(%[t])\n\t"
            "mulx 72(%[a]), %[lo], %[h1]\n\t"
            "adcx 72(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 72(%[t])\n\t"
            "mulx 80(%[a]), %[lo], %[h0]\n\t"
            "adcx 80(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 80(%[t])\n\t"
            "mulx 88(%[a]), %[lo], %[h1]\n\t"
            "adcx 88(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 88(%[t])\n\t"
            "mulx 96(%[a]), %[lo], %[h0]\n\t"
            "adcx 96(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 96(%[t])\n\t"
            "mulx 104(%[a]), %[lo], %[h1]\n\t"
            "adcx 104(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 104(%[t])\n\t"
            "mulx 112(%[a]), %[lo], %[h0]\n\t"
            "adcx 112(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 112(%[t])\n\t"
            "mulx 120(%[a]), %[lo], %[h1]\n\t"
            "adcx 120(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 120(%[t])\n\t"
            "mulx 128(%[a]), %[lo], %[h0]\n\t"
            "adcx 128(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 128(%[t])\n\t"
            "mulx 136(%[a]), %[lo], %[h1]\n\t"
            "adcx 136(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 136(%[t])\n\t"
            "mulx 144(%[a]), %[lo], %[h0]\n\t"
            "adcx 144(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 144(%[t])\n\t"
            "mulx 152(%[a]), %[lo], %[h1]\n\t"
            "adcx 152(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 152(%[t])\n\t"
            "mulx 160(%[a]), %[lo], %[h0]\n\t"
            "adcx 160(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 160(%[t])\n\t"
            "mulx 168(%[a]), %[lo], %[h1]\n\t"
            "adcx 168(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 168(%[t])\n\t"
            "mulx 176(%[a]), %[lo], %[h0]\n\t"
            "adcx 176(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 176(%[t])\n\t"
            "mulx 184(%[a]), %[lo], %[h1]\n\t"
            "adcx 184(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 184(%[t])\n\t"
            "mulx 192(%[a]), %[lo], %[h0]\n\t"
            "adcx 192(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 192(%[t])\n\t"
            "mulx 200(%[a]), %[lo], %[h1]\n\t"
            "adcx 200(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 200(%[t])\n\t"
            "mulx 208(%[a]), %[lo], %[h0]\n\t"
            "adcx 208(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 208(%[t])\n\t"
            "mulx 216(%[a]), %[lo], %[h1]\n\t"
            "adcx 216(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 216(%[t])\n\t"
            "mulx 224(%[a]), %[lo], %[h0]\n\t"
            "adcx 224(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 224(%[t])\n\t"
            "mulx 232(%[a]), %[lo], %[h1]\n\t"
            "adcx 232(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 232(%[t])\n\t"
            "mulx 240(%[a]), %[lo], %[h0]\n\t"
            "adcx 240(%[t]), %[lo]\n\t"
            "adox %[h1], %[lo]\n\t"
            "mov %[lo], 240(%[t])\n\t"
            "mulx 248(%[a]), %[lo], %[h1]\n\t"
            "adcx 248(%[t]), %[lo]\n\t"
            "adox %[h0], %[lo]\n\t"
            "mov %[lo], 248(%[t])\n\t"
            "mov $0, %k[lo]\n\t"
            "adcx %[lo], %[h1]\n\t"
            "adox %[lo], %[h1]\n\t"
            "imul %[m0inv], %[next]\n\t"
            : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [next] "=&r"(following)
            : [a] "r"(a), [t] "r"(t), "d"(b), [m0inv] "r"(m0inv)
            : "cc", "memory");
    *next = following;
    return h1;
}

template <int kN>
[[gnu::target("adx,bmi2")]] void Mul(Limb* t, const Limb* a, const Limb* b, int) {
    for (int i = 0; i < 2 * kN; ++i) t[i] = 0;
    Limb unused;
    for (int i = 0; i < kN; ++i) t[i + kN] = Row<kN>(t + i, a, b[i], 0, &unused);
}

template <int kN>
[[gnu::target("adx,bmi2")]] void Sqr(Limb* t, const Limb* a, int n) {
    Mul<kN>(t, a, a, n);
}

template <int kN>
[[gnu::target("adx,bmi2")]] void Redc(Limb* r, Limb* t, const Limb* m, Limb m0inv, int) {
    Limb extra = 0;
    Limb u = t[0] * m0inv;
    for (int i = 0; i < kN; ++i) {
        const Limb top = Row<kN>(t + i, m, u, m0inv, &u);
        const u128 s = static_cast<u128>(t[i + kN]) + top + extra;
        t[i + kN] = static_cast<Limb>(s);
        extra = static_cast<Limb>(s >> 64);
    }
    SubtractModulusOnce(r, t, m, extra, kN);
}

template <int kN>
constexpr Kernels kKernels{Mul<kN>, Sqr<kN>, Redc<kN>};

}  // namespace

const Kernels* AdxKernels(int n) {
    switch (n) {
        case 16: return &kKernels<16>;
        case 32: return &kKernels<32>;
        default: return nullptr;
    }
}

#else

const Kernels* AdxKernels(int) { return nullptr; }

#endif

}  // namespace nobrix::bn::detail
