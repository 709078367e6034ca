// AVX-512 IFMA path: two 1024-bit Montgomery exponentiations side by side (the two halves of an
// RSA-2048 private-key operation). Numbers are held in radix 2^52, 20 digits in three vectors of
// eight 64-bit lanes; a multiplication is the almost-Montgomery product (inputs and result below
// 2m, R = 2^1040) with the carries kept in the lanes until the end. Working on two independent
// products at once lets the processor overlap their dependency chains.
#include <cstddef>

#include "agent/crypto/bignum.h"
#include "agent/crypto/bignum_kernels.h"
#include "agent/crypto/wipe.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// GCC 12's own AVX-512 intrinsics (alignr, extract) leave a placeholder vector uninitialised on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace nobrix::bn::detail {

#if defined(__x86_64__)
namespace {

constexpr int kDigits = 20;  // 52-bit digits of a number below 2^1040
constexpr int kLanes = 24;   // three vectors
constexpr std::uint64_t kMask52 = (std::uint64_t{1} << 52) - 1;
constexpr int kWindow = 5;
constexpr int kEntries = 1 << kWindow;

using Digits = std::uint64_t[kLanes];

// 16 limbs into 20 digits of 52 bits (lanes 20..23 zero).
void ToDigits(std::uint64_t* out, const Limb* in) {
    for (int j = 0; j < kLanes; ++j) {
        const int bit = 52 * j;
        const int limb = bit / 64;
        const int shift = bit % 64;
        std::uint64_t v = 0;
        if (j < kDigits && limb < 16) {
            v = in[limb] >> shift;
            if (shift > 12 && limb + 1 < 16) v |= in[limb + 1] << (64 - shift);
        }
        out[j] = v & kMask52;
    }
}

// 20 normalised digits (value below 2^1024) into 16 limbs.
void FromDigits(Limb* out, const std::uint64_t* in) {
    for (int i = 0; i < 16; ++i) out[i] = 0;
    for (int j = 0; j < kDigits; ++j) {
        const int bit = 52 * j;
        const int limb = bit / 64;
        const int shift = bit % 64;
        if (limb < 16) out[limb] |= in[j] << shift;
        if (shift > 12 && limb + 1 < 16) out[limb + 1] |= in[j] >> (64 - shift);
    }
}

struct Operand {
    const std::uint64_t* a;
    const std::uint64_t* b;
    const std::uint64_t* m;
    std::uint64_t k0;  // -m^-1 mod 2^52
    std::uint64_t* r;
};

// A number's 24 lanes as three vectors, kept in registers.
struct V3 {
    __m512i v0, v1, v2;
};

#define NOBRIX_IFMA [[gnu::target("avx512f,avx512ifma"), gnu::always_inline]] inline

NOBRIX_IFMA V3 Load3(const std::uint64_t* p) {
    return {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 8), _mm512_loadu_si512(p + 16)};
}
NOBRIX_IFMA V3 MaddLo(V3 acc, V3 a, __m512i b) {
    return {_mm512_madd52lo_epu64(acc.v0, a.v0, b), _mm512_madd52lo_epu64(acc.v1, a.v1, b),
            _mm512_madd52lo_epu64(acc.v2, a.v2, b)};
}
NOBRIX_IFMA V3 MaddHi(V3 acc, V3 a, __m512i b) {
    return {_mm512_madd52hi_epu64(acc.v0, a.v0, b), _mm512_madd52hi_epu64(acc.v1, a.v1, b),
            _mm512_madd52hi_epu64(acc.v2, a.v2, b)};
}
// (acc without its lowest lane) + high + carry in the lowest lane.
NOBRIX_IFMA V3 ShiftAdd(V3 acc, V3 high, std::uint64_t carry) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i low = _mm512_add_epi64(_mm512_alignr_epi64(acc.v1, acc.v0, 1), high.v0);
    return {_mm512_add_epi64(low, _mm512_maskz_set1_epi64(1, static_cast<long long>(carry))),
            _mm512_add_epi64(_mm512_alignr_epi64(acc.v2, acc.v1, 1), high.v1),
            _mm512_add_epi64(_mm512_alignr_epi64(zero, acc.v2, 1), high.v2)};
}
NOBRIX_IFMA std::uint64_t Lowest(V3 acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc.v0)));
}

// Writes the lanes as normalised 52-bit digits.
NOBRIX_IFMA void Normalise(std::uint64_t* r, V3 acc) {
    alignas(64) std::uint64_t t[kLanes];
    _mm512_store_si512(t, acc.v0);
    _mm512_store_si512(t + 8, acc.v1);
    _mm512_store_si512(t + 16, acc.v2);
    std::uint64_t carry = 0;
    for (int j = 0; j < kLanes; ++j) {
        const std::uint64_t v = t[j] + carry;
        r[j] = v & kMask52;
        carry = v >> 52;
    }
    SecureWipe(t, sizeof t);
}

// r = a * b / 2^1040 mod m (below 2m) for two independent operand sets. r may alias a or b.
[[gnu::target("avx512f,avx512ifma")]] void AmmPair(const Operand& x, const Operand& y) {
    const __m512i zero = _mm512_setzero_si512();
    const V3 none{zero, zero, zero};
    const V3 xa = Load3(x.a), xm = Load3(x.m), ya = Load3(y.a), ym = Load3(y.m);
    V3 xacc = none, yacc = none;
    const std::uint64_t xm0 = x.m[0];
    const std::uint64_t ym0 = y.m[0];
    for (int i = 0; i < kDigits; ++i) {
        const __m512i xb = _mm512_set1_epi64(static_cast<long long>(x.b[i]));
        const __m512i yb = _mm512_set1_epi64(static_cast<long long>(y.b[i]));
        xacc = MaddLo(xacc, xa, xb);
        yacc = MaddLo(yacc, ya, yb);
        V3 xh = MaddHi(none, xa, xb);
        V3 yh = MaddHi(none, ya, yb);
        // The digit multiplier that clears the lowest digit, and that digit's carry.
        const std::uint64_t xt0 = Lowest(xacc);
        const std::uint64_t yt0 = Lowest(yacc);
        const std::uint64_t xu = (xt0 * x.k0) & kMask52;
        const std::uint64_t yu = (yt0 * y.k0) & kMask52;
        const std::uint64_t xcarry = (xt0 + ((xm0 * xu) & kMask52)) >> 52;
        const std::uint64_t ycarry = (yt0 + ((ym0 * yu) & kMask52)) >> 52;
        const __m512i xuv = _mm512_set1_epi64(static_cast<long long>(xu));
        const __m512i yuv = _mm512_set1_epi64(static_cast<long long>(yu));
        xacc = MaddLo(xacc, xm, xuv);
        yacc = MaddLo(yacc, ym, yuv);
        xh = MaddHi(xh, xm, xuv);
        yh = MaddHi(yh, ym, yuv);
        // Divide by 2^52: drop the lowest lane, add the high halves and the carry.
        xacc = ShiftAdd(xacc, xh, xcarry);
        yacc = ShiftAdd(yacc, yh, ycarry);
    }
    Normalise(x.r, xacc);
    Normalise(y.r, yacc);
}

// out = table[index] for both numbers, touching every entry.
[[gnu::target("avx512f")]] void SelectPair(std::uint64_t* outX, const std::uint64_t* tableX, std::uint64_t* outY,
                                           const std::uint64_t* tableY, unsigned indexX, unsigned indexY) {
    __m512i x[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i y[3] = {x[0], x[0], x[0]};
    const __m512i wantX = _mm512_set1_epi64(indexX);
    const __m512i wantY = _mm512_set1_epi64(indexY);
    for (int e = 0; e < kEntries; ++e) {
        const __m512i entry = _mm512_set1_epi64(e);
        const __mmask8 mx = _mm512_cmpeq_epi64_mask(entry, wantX);
        const __mmask8 my = _mm512_cmpeq_epi64_mask(entry, wantY);
        for (int v = 0; v < 3; ++v) {
            x[v] = _mm512_mask_mov_epi64(x[v], mx, _mm512_loadu_si512(tableX + e * kLanes + 8 * v));
            y[v] = _mm512_mask_mov_epi64(y[v], my, _mm512_loadu_si512(tableY + e * kLanes + 8 * v));
        }
    }
    for (int v = 0; v < 3; ++v) {
        _mm512_storeu_si512(outX + 8 * v, x[v]);
        _mm512_storeu_si512(outY + 8 * v, y[v]);
    }
}

unsigned WindowBits(const Limb* exp, int pos, int count) {
    const int limb = pos / 64;
    const int shift = pos % 64;
    Limb bits = exp[limb] >> shift;
    if (shift + count > 64 && limb + 1 < 16) bits |= exp[limb + 1] << (64 - shift);
    return static_cast<unsigned>(bits & ((Limb{1} << count) - 1));
}

// Everything one exponentiation keeps; wiped when it goes out of scope.
struct Half {
    alignas(64) std::uint64_t table[kEntries * kLanes];
    alignas(64) Digits mod, rr, acc, entry, one;
    std::uint64_t k0;
    ~Half() { SecureWipe(this, sizeof *this); }

    void Prepare(const Montgomery& ctx, const Limb* base) {
        Limb power[33] = {};
        Limb reduced[16] = {};
        const int significant = SignificantLimbs(ctx.mod, 16);
        ToDigits(mod, ctx.mod);
        k0 = ctx.m0inv & kMask52;
        power[32] = Limb{1} << 32;  // 2^2080 = R^2
        Reduce(reduced, power, 33, ctx.mod, significant);
        ToDigits(rr, reduced);
        power[32] = 0;
        power[16] = Limb{1} << 16;  // 2^1040 = R: one in Montgomery form
        Reduce(reduced, power, 17, ctx.mod, significant);
        ToDigits(table, reduced);
        ToDigits(acc, base);
        for (int j = 0; j < kLanes; ++j) one[j] = j == 0;
        SecureWipe(reduced, sizeof reduced);
    }
    std::uint64_t* Entry(int e) { return table + e * kLanes; }
};

// out = value mod m for digits below m + 1 (the result of a product with one).
void FinishHalf(const Montgomery& ctx, Limb* out, const std::uint64_t* value) {
    Limb v[16];
    Limb t[32];
    FromDigits(v, value);
    for (int i = 0; i < 16; ++i) t[16 + i] = v[i];
    SubtractModulusOnce(out, t, ctx.mod, 0, 16);
    SecureWipe(v, sizeof v);
    SecureWipe(t, sizeof t);
}

[[gnu::target("avx512f,avx512ifma")]] void ModExpPairIfma(const Montgomery& cx, Limb* rx, const Limb* bx,
                                                          const Limb* ex, const Montgomery& cy, Limb* ry,
                                                          const Limb* by, const Limb* ey) {
    Half x, y;
    x.Prepare(cx, bx);
    y.Prepare(cy, by);
    auto pair = [&](std::uint64_t* xr, const std::uint64_t* xa, const std::uint64_t* xb, std::uint64_t* yr,
                    const std::uint64_t* ya, const std::uint64_t* yb) {
        AmmPair({xa, xb, x.mod, x.k0, xr}, {ya, yb, y.mod, y.k0, yr});
    };
    pair(x.Entry(1), x.acc, x.rr, y.Entry(1), y.acc, y.rr);  // base into Montgomery form
    for (int e = 2; e < kEntries; ++e) pair(x.Entry(e), x.Entry(e - 1), x.Entry(1), y.Entry(e), y.Entry(e - 1), y.Entry(1));
    constexpr int kBits = 1024;
    int pos = kBits - kBits % kWindow;
    SelectPair(x.acc, x.table, y.acc, y.table, WindowBits(ex, pos, kBits - pos), WindowBits(ey, pos, kBits - pos));
    while (pos > 0) {
        pos -= kWindow;
        for (int s = 0; s < kWindow; ++s) pair(x.acc, x.acc, x.acc, y.acc, y.acc, y.acc);
        SelectPair(x.entry, x.table, y.entry, y.table, WindowBits(ex, pos, kWindow), WindowBits(ey, pos, kWindow));
        pair(x.acc, x.acc, x.entry, y.acc, y.acc, y.entry);
    }
    pair(x.acc, x.acc, x.one, y.acc, y.acc, y.one);  // out of Montgomery form
    FinishHalf(cx, rx, x.acc);
    FinishHalf(cy, ry, y.acc);
}

bool CpuHasIfma() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & (1u << 27))) return false;  // OSXSAVE
    unsigned xcr0Low = 0, xcr0High = 0;
    asm volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0xE6) != 0xE6) return false;  // the system saves the vector and mask registers
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned kAvx512f = 1u << 16;
    constexpr unsigned kIfma = 1u << 21;
    return (ebx & kAvx512f) && (ebx & kIfma);
}

}  // namespace

bool IfmaAvailable() {
    static const bool available = CpuHasIfma();
    return available;
}

bool ModExpPair1024(const Montgomery& cx, Limb* rx, const Limb* bx, const Limb* ex, const Montgomery& cy, Limb* ry,
                    const Limb* by, const Limb* ey) {
    // The almost-Montgomery product needs 4m < 2^1040; moduli of 16 limbs are below 2^1024.
    if (!IfmaAvailable() || cx.limbs != 16 || cy.limbs != 16) return false;
    ModExpPairIfma(cx, rx, bx, ex, cy, ry, by, ey);
    return true;
}

#else

bool IfmaAvailable() { return false; }
bool ModExpPair1024(const Montgomery&, Limb*, const Limb*, const Limb*, const Montgomery&, Limb*, const Limb*,
                    const Limb*) {
    return false;
}

#endif

}  // namespace nobrix::bn::detail
