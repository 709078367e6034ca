// MULX/ADX Montgomery kernels (x86-64 with BMI2 and ADX, chosen at run time). One row of a
// product, t[0..n) += a[0..n) * b, runs as a single block with two carry chains: ADCX carries the
// additions of t, ADOX the high halves of the products. Sizes: 16 limbs (the primes of RSA-2048)
// and 32 (its modulus); other sizes use the portable kernels.
#include "agent/crypto/bignum_kernels.h"

namespace nobrix::bn::detail {

#if defined(__x86_64__)
namespace {

using u128 = unsigned __int128;

// One limb of a row at byte offset off: lo = low half of a[off] * b (its high half into hi),
// plus t[off] on the ADCX chain and the previous high half (prev) on the ADOX chain.
#define NOBRIX_ADX_LIMB(off, prev, hi)              \
    "mulx " #off "(%[a]), %[lo], %[" #hi "]\n\t"     \
    "adcx " #off "(%[t]), %[lo]\n\t"                 \
    "adox %[" #prev "], %[lo]\n\t"                   \
    "mov %[lo], " #off "(%[t])\n\t"
// Two limbs from an even limb: the high halves take turns in h0 and h1.
#define NOBRIX_ADX_PAIR(off0, off1) NOBRIX_ADX_LIMB(off0, h1, h0) NOBRIX_ADX_LIMB(off1, h0, h1)
#define NOBRIX_ADX_LIMBS_2_TO_15                                                                  \
    NOBRIX_ADX_PAIR(16, 24) NOBRIX_ADX_PAIR(32, 40) NOBRIX_ADX_PAIR(48, 56) NOBRIX_ADX_PAIR(64, 72) \
    NOBRIX_ADX_PAIR(80, 88) NOBRIX_ADX_PAIR(96, 104) NOBRIX_ADX_PAIR(112, 120)
#define NOBRIX_ADX_LIMBS_16_TO_31                                                                        \
    NOBRIX_ADX_PAIR(128, 136) NOBRIX_ADX_PAIR(144, 152) NOBRIX_ADX_PAIR(160, 168) NOBRIX_ADX_PAIR(176, 184) \
    NOBRIX_ADX_PAIR(192, 200) NOBRIX_ADX_PAIR(208, 216) NOBRIX_ADX_PAIR(224, 232) NOBRIX_ADX_PAIR(240, 248)
// The product as one block: a loop over the limbs of b, each row t[i..i+kN) += a * b[i] written out
// limb by limb, its carry (both chains end in h1) stored as t[i + kN]. Only t[0..kN) needs zeros
// first: every higher limb is stored by a row's carry before a later row adds into it.
#define NOBRIX_ADX_MUL(LIMBS_FROM_2)                                                                  \
    asm volatile("1:\n\t"                                                                            \
                 "mov (%[b]), %%rdx\n\t"                                                             \
                 "xor %k[h1], %k[h1]\n\t" NOBRIX_ADX_PAIR(0, 8) LIMBS_FROM_2                          \
                 "mov $0, %k[lo]\n\t"                                                                \
                 "adcx %[lo], %[h1]\n\t"                                                             \
                 "adox %[lo], %[h1]\n\t"                                                             \
                 "mov %[h1], %c[rowBytes](%[t])\n\t"                                                 \
                 "lea 8(%[t]), %[t]\n\t"                                                             \
                 "lea 8(%[b]), %[b]\n\t"                                                             \
                 "dec %k[rows]\n\t"                                                                  \
                 "jnz 1b\n\t"                                                                        \
                 : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [t] "+r"(row), [b] "+r"(multiplier), \
                   [rows] "+r"(rows)                                                                  \
                 : [a] "r"(a), [rowBytes] "i"(8 * kN)                                                 \
                 : "rdx", "cc", "memory")

template <int kN>
[[gnu::target("adx,bmi2")]] void Mul(Limb* t, const Limb* a, const Limb* b, int) {
    static_assert(kN == 16 || kN == 32);
    for (int i = 0; i < kN; ++i) t[i] = 0;
    Limb lo, h0, h1;
    Limb* row = t;
    const Limb* multiplier = b;
    Limb rows = kN;
    if constexpr (kN == 16) {
        NOBRIX_ADX_MUL(NOBRIX_ADX_LIMBS_2_TO_15);
    } else {
        NOBRIX_ADX_MUL(NOBRIX_ADX_LIMBS_2_TO_15 NOBRIX_ADX_LIMBS_16_TO_31);
    }
}

#undef NOBRIX_ADX_MUL

// The 16-limb square: the products a[i] * a[j] for i < j once (fifteen rows of 15, 14, ... 1
// limbs; row i adds a[i] * a[i+1..16) at t[2i+1..), its carry into the limb above), then every limb
// doubled with the squares a[i]^2 added (136 limb products instead of 256). The doubling runs on
// the ADCX chain (x + x + CF), the squares on the ADOX chain.
#define NOBRIX_SQR_EVEN(off, ADD)                  \
    "mulx " #off "(%[ap]), %[lo], %[h0]\n\t"      \
    ADD(off)                                       \
    "adox %[h1], %[lo]\n\t"                        \
    "mov %[lo], " #off "(%[tp])\n\t"
#define NOBRIX_SQR_ODD(off, ADD)                   \
    "mulx " #off "(%[ap]), %[lo], %[h1]\n\t"      \
    ADD(off)                                       \
    "adox %[h0], %[lo]\n\t"                        \
    "mov %[lo], " #off "(%[tp])\n\t"
#define NOBRIX_SQR_ADD(off) "adcx " #off "(%[tp]), %[lo]\n\t"
#define NOBRIX_SQR_FIRST(off)
#define NOBRIX_SQR_1(A) NOBRIX_SQR_EVEN(0, A)
#define NOBRIX_SQR_2(A) NOBRIX_SQR_1(A) NOBRIX_SQR_ODD(8, A)
#define NOBRIX_SQR_3(A) NOBRIX_SQR_2(A) NOBRIX_SQR_EVEN(16, A)
#define NOBRIX_SQR_4(A) NOBRIX_SQR_3(A) NOBRIX_SQR_ODD(24, A)
#define NOBRIX_SQR_5(A) NOBRIX_SQR_4(A) NOBRIX_SQR_EVEN(32, A)
#define NOBRIX_SQR_6(A) NOBRIX_SQR_5(A) NOBRIX_SQR_ODD(40, A)
#define NOBRIX_SQR_7(A) NOBRIX_SQR_6(A) NOBRIX_SQR_EVEN(48, A)
#define NOBRIX_SQR_8(A) NOBRIX_SQR_7(A) NOBRIX_SQR_ODD(56, A)
#define NOBRIX_SQR_9(A) NOBRIX_SQR_8(A) NOBRIX_SQR_EVEN(64, A)
#define NOBRIX_SQR_10(A) NOBRIX_SQR_9(A) NOBRIX_SQR_ODD(72, A)
#define NOBRIX_SQR_11(A) NOBRIX_SQR_10(A) NOBRIX_SQR_EVEN(80, A)
#define NOBRIX_SQR_12(A) NOBRIX_SQR_11(A) NOBRIX_SQR_ODD(88, A)
#define NOBRIX_SQR_13(A) NOBRIX_SQR_12(A) NOBRIX_SQR_EVEN(96, A)
#define NOBRIX_SQR_14(A) NOBRIX_SQR_13(A) NOBRIX_SQR_ODD(104, A)
#define NOBRIX_SQR_15(A) NOBRIX_SQR_14(A) NOBRIX_SQR_EVEN(112, A)
#define NOBRIX_SQR_16(A) NOBRIX_SQR_15(A) NOBRIX_SQR_ODD(120, A)
#define NOBRIX_SQR_17(A) NOBRIX_SQR_16(A) NOBRIX_SQR_EVEN(128, A)
#define NOBRIX_SQR_18(A) NOBRIX_SQR_17(A) NOBRIX_SQR_ODD(136, A)
#define NOBRIX_SQR_19(A) NOBRIX_SQR_18(A) NOBRIX_SQR_EVEN(144, A)
#define NOBRIX_SQR_20(A) NOBRIX_SQR_19(A) NOBRIX_SQR_ODD(152, A)
#define NOBRIX_SQR_21(A) NOBRIX_SQR_20(A) NOBRIX_SQR_EVEN(160, A)
#define NOBRIX_SQR_22(A) NOBRIX_SQR_21(A) NOBRIX_SQR_ODD(168, A)
#define NOBRIX_SQR_23(A) NOBRIX_SQR_22(A) NOBRIX_SQR_EVEN(176, A)
#define NOBRIX_SQR_24(A) NOBRIX_SQR_23(A) NOBRIX_SQR_ODD(184, A)
#define NOBRIX_SQR_25(A) NOBRIX_SQR_24(A) NOBRIX_SQR_EVEN(192, A)
#define NOBRIX_SQR_26(A) NOBRIX_SQR_25(A) NOBRIX_SQR_ODD(200, A)
#define NOBRIX_SQR_27(A) NOBRIX_SQR_26(A) NOBRIX_SQR_EVEN(208, A)
#define NOBRIX_SQR_28(A) NOBRIX_SQR_27(A) NOBRIX_SQR_ODD(216, A)
#define NOBRIX_SQR_29(A) NOBRIX_SQR_28(A) NOBRIX_SQR_EVEN(224, A)
#define NOBRIX_SQR_30(A) NOBRIX_SQR_29(A) NOBRIX_SQR_ODD(232, A)
#define NOBRIX_SQR_31(A) NOBRIX_SQR_30(A) NOBRIX_SQR_EVEN(240, A)
// The end of a row: the carries of both chains into its last high half, stored above the row; then
// the next row's pointers (one limb on in a, two in t) and multiplier.
#define NOBRIX_SQR_END(hi, off)                    \
    "mov $0, %k[lo]\n\t"                           \
    "adcx %[lo], %[" #hi "]\n\t"                   \
    "adox %[lo], %[" #hi "]\n\t"                   \
    "mov %[" #hi "], " #off "(%[tp])\n\t"          \
    "lea 8(%[ap]), %[ap]\n\t"                      \
    "lea 16(%[tp]), %[tp]\n\t"                     \
    "mov -8(%[ap]), %%rdx\n\t"                     \
    "xor %k[h1], %k[h1]\n\t"
#define NOBRIX_SQR_ROW(limbs, hi, off) NOBRIX_SQR_##limbs(NOBRIX_SQR_ADD) NOBRIX_SQR_END(hi, off)
// t[2i, 2i+1] = 2 * t[2i, 2i+1] + a[i]^2 with the carries of both chains.
#define NOBRIX_SQR_DIAGONAL(aoff, toff0, toff1)    \
    "mov " #aoff "(%[a]), %%rdx\n\t"               \
    "mulx %%rdx, %[lo], %[h0]\n\t"                 \
    "mov " #toff0 "(%[t]), %[h1]\n\t"              \
    "adcx %[h1], %[h1]\n\t"                        \
    "adox %[lo], %[h1]\n\t"                        \
    "mov %[h1], " #toff0 "(%[t])\n\t"              \
    "mov " #toff1 "(%[t]), %[h1]\n\t"              \
    "adcx %[h1], %[h1]\n\t"                        \
    "adox %[h0], %[h1]\n\t"                        \
    "mov %[h1], " #toff1 "(%[t])\n\t"

template <int kN>
[[gnu::target("adx,bmi2")]] void Sqr(Limb* t, const Limb* a, int n);

template <>
[[gnu::target("adx,bmi2")]] void Sqr<16>(Limb* t, const Limb* a, int) {
    Limb lo, h0, h1;
    const Limb* ap = a + 1;
    Limb* tp = t + 1;
    Limb multiplier = a[0];
    t[0] = 0;   // no cross product lands in the lowest and the highest limb
    t[31] = 0;
    asm volatile("xor %k[h1], %k[h1]\n\t"
                 NOBRIX_SQR_15(NOBRIX_SQR_FIRST) NOBRIX_SQR_END(h0, 120)
                 NOBRIX_SQR_ROW(14, h1, 112) NOBRIX_SQR_ROW(13, h0, 104) NOBRIX_SQR_ROW(12, h1, 96)
                 NOBRIX_SQR_ROW(11, h0, 88) NOBRIX_SQR_ROW(10, h1, 80) NOBRIX_SQR_ROW(9, h0, 72)
                 NOBRIX_SQR_ROW(8, h1, 64) NOBRIX_SQR_ROW(7, h0, 56) NOBRIX_SQR_ROW(6, h1, 48)
                 NOBRIX_SQR_ROW(5, h0, 40) NOBRIX_SQR_ROW(4, h1, 32) NOBRIX_SQR_ROW(3, h0, 24)
                 NOBRIX_SQR_ROW(2, h1, 16) NOBRIX_SQR_ROW(1, h0, 8)
                 NOBRIX_SQR_DIAGONAL(0, 0, 8) NOBRIX_SQR_DIAGONAL(8, 16, 24)
                 NOBRIX_SQR_DIAGONAL(16, 32, 40) NOBRIX_SQR_DIAGONAL(24, 48, 56)
                 NOBRIX_SQR_DIAGONAL(32, 64, 72) NOBRIX_SQR_DIAGONAL(40, 80, 88)
                 NOBRIX_SQR_DIAGONAL(48, 96, 104) NOBRIX_SQR_DIAGONAL(56, 112, 120)
                 NOBRIX_SQR_DIAGONAL(64, 128, 136) NOBRIX_SQR_DIAGONAL(72, 144, 152)
                 NOBRIX_SQR_DIAGONAL(80, 160, 168) NOBRIX_SQR_DIAGONAL(88, 176, 184)
                 NOBRIX_SQR_DIAGONAL(96, 192, 200) NOBRIX_SQR_DIAGONAL(104, 208, 216)
                 NOBRIX_SQR_DIAGONAL(112, 224, 232) NOBRIX_SQR_DIAGONAL(120, 240, 248)
                 : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [ap] "+r"(ap), [tp] "+r"(tp), "+d"(multiplier)
                 : [a] "r"(a), [t] "r"(t)
                 : "cc", "memory");
}

// The 32-limb square the same way: 496 cross products in 31 rows, then the doubling pass (528
// limb products instead of 1,024).
template <>
[[gnu::target("adx,bmi2")]] void Sqr<32>(Limb* t, const Limb* a, int) {
    Limb lo, h0, h1;
    const Limb* ap = a + 1;
    Limb* tp = t + 1;
    Limb multiplier = a[0];
    t[0] = 0;
    t[63] = 0;
    asm volatile("xor %k[h1], %k[h1]\n\t"
                 NOBRIX_SQR_31(NOBRIX_SQR_FIRST) NOBRIX_SQR_END(h0, 248)
                 NOBRIX_SQR_ROW(30, h1, 240) NOBRIX_SQR_ROW(29, h0, 232) NOBRIX_SQR_ROW(28, h1, 224)
                 NOBRIX_SQR_ROW(27, h0, 216) NOBRIX_SQR_ROW(26, h1, 208) NOBRIX_SQR_ROW(25, h0, 200)
                 NOBRIX_SQR_ROW(24, h1, 192) NOBRIX_SQR_ROW(23, h0, 184) NOBRIX_SQR_ROW(22, h1, 176)
                 NOBRIX_SQR_ROW(21, h0, 168) NOBRIX_SQR_ROW(20, h1, 160) NOBRIX_SQR_ROW(19, h0, 152)
                 NOBRIX_SQR_ROW(18, h1, 144) NOBRIX_SQR_ROW(17, h0, 136) NOBRIX_SQR_ROW(16, h1, 128)
                 NOBRIX_SQR_ROW(15, h0, 120) NOBRIX_SQR_ROW(14, h1, 112) NOBRIX_SQR_ROW(13, h0, 104)
                 NOBRIX_SQR_ROW(12, h1, 96) NOBRIX_SQR_ROW(11, h0, 88) NOBRIX_SQR_ROW(10, h1, 80)
                 NOBRIX_SQR_ROW(9, h0, 72) NOBRIX_SQR_ROW(8, h1, 64) NOBRIX_SQR_ROW(7, h0, 56)
                 NOBRIX_SQR_ROW(6, h1, 48) NOBRIX_SQR_ROW(5, h0, 40) NOBRIX_SQR_ROW(4, h1, 32)
                 NOBRIX_SQR_ROW(3, h0, 24) NOBRIX_SQR_ROW(2, h1, 16) NOBRIX_SQR_ROW(1, h0, 8)
                 NOBRIX_SQR_DIAGONAL(0, 0, 8) NOBRIX_SQR_DIAGONAL(8, 16, 24)
                 NOBRIX_SQR_DIAGONAL(16, 32, 40) NOBRIX_SQR_DIAGONAL(24, 48, 56)
                 NOBRIX_SQR_DIAGONAL(32, 64, 72) NOBRIX_SQR_DIAGONAL(40, 80, 88)
                 NOBRIX_SQR_DIAGONAL(48, 96, 104) NOBRIX_SQR_DIAGONAL(56, 112, 120)
                 NOBRIX_SQR_DIAGONAL(64, 128, 136) NOBRIX_SQR_DIAGONAL(72, 144, 152)
                 NOBRIX_SQR_DIAGONAL(80, 160, 168) NOBRIX_SQR_DIAGONAL(88, 176, 184)
                 NOBRIX_SQR_DIAGONAL(96, 192, 200) NOBRIX_SQR_DIAGONAL(104, 208, 216)
                 NOBRIX_SQR_DIAGONAL(112, 224, 232) NOBRIX_SQR_DIAGONAL(120, 240, 248)
                 NOBRIX_SQR_DIAGONAL(128, 256, 264) NOBRIX_SQR_DIAGONAL(136, 272, 280)
                 NOBRIX_SQR_DIAGONAL(144, 288, 296) NOBRIX_SQR_DIAGONAL(152, 304, 312)
                 NOBRIX_SQR_DIAGONAL(160, 320, 328) NOBRIX_SQR_DIAGONAL(168, 336, 344)
                 NOBRIX_SQR_DIAGONAL(176, 352, 360) NOBRIX_SQR_DIAGONAL(184, 368, 376)
                 NOBRIX_SQR_DIAGONAL(192, 384, 392) NOBRIX_SQR_DIAGONAL(200, 400, 408)
                 NOBRIX_SQR_DIAGONAL(208, 416, 424) NOBRIX_SQR_DIAGONAL(216, 432, 440)
                 NOBRIX_SQR_DIAGONAL(224, 448, 456) NOBRIX_SQR_DIAGONAL(232, 464, 472)
                 NOBRIX_SQR_DIAGONAL(240, 480, 488) NOBRIX_SQR_DIAGONAL(248, 496, 504)
                 : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [ap] "+r"(ap), [tp] "+r"(tp), "+d"(multiplier)
                 : [a] "r"(a), [t] "r"(t)
                 : "cc", "memory");
}

#undef NOBRIX_SQR_DIAGONAL
#undef NOBRIX_SQR_ROW
#undef NOBRIX_SQR_END
#undef NOBRIX_SQR_31
#undef NOBRIX_SQR_30
#undef NOBRIX_SQR_29
#undef NOBRIX_SQR_28
#undef NOBRIX_SQR_27
#undef NOBRIX_SQR_26
#undef NOBRIX_SQR_25
#undef NOBRIX_SQR_24
#undef NOBRIX_SQR_23
#undef NOBRIX_SQR_22
#undef NOBRIX_SQR_21
#undef NOBRIX_SQR_20
#undef NOBRIX_SQR_19
#undef NOBRIX_SQR_18
#undef NOBRIX_SQR_17
#undef NOBRIX_SQR_16
#undef NOBRIX_SQR_15
#undef NOBRIX_SQR_14
#undef NOBRIX_SQR_13
#undef NOBRIX_SQR_12
#undef NOBRIX_SQR_11
#undef NOBRIX_SQR_10
#undef NOBRIX_SQR_9
#undef NOBRIX_SQR_8
#undef NOBRIX_SQR_7
#undef NOBRIX_SQR_6
#undef NOBRIX_SQR_5
#undef NOBRIX_SQR_4
#undef NOBRIX_SQR_3
#undef NOBRIX_SQR_2
#undef NOBRIX_SQR_1
#undef NOBRIX_SQR_FIRST
#undef NOBRIX_SQR_ADD
#undef NOBRIX_SQR_ODD
#undef NOBRIX_SQR_EVEN

// Byte offsets of limbs 1..15 and 16..31, for the subtraction below.
#define NOBRIX_EACH_LIMB_1_TO_15(X) \
    X(8) X(16) X(24) X(32) X(40) X(48) X(56) X(64) X(72) X(80) X(88) X(96) X(104) X(112) X(120)
#define NOBRIX_EACH_LIMB_16_TO_31(X) \
    X(128) X(136) X(144) X(152) X(160) X(168) X(176) X(184) X(192) X(200) X(208) X(216) X(224) X(232) X(240) X(248)
#define NOBRIX_EACH_LIMB_1_TO_31(X) NOBRIX_EACH_LIMB_1_TO_15(X) NOBRIX_EACH_LIMB_16_TO_31(X)
#define NOBRIX_SBB_LIMB(off)                       \
    "mov " #off "(%[t]), %[lo]\n\t"               \
    "sbb " #off "(%[a]), %[lo]\n\t"               \
    "mov %[lo], " #off "(%[r])\n\t"
#define NOBRIX_KEEP_LIMB(off)                      \
    "mov " #off "(%[r]), %[lo]\n\t"               \
    "cmovc " #off "(%[t]), %[lo]\n\t"             \
    "mov %[lo], " #off "(%[r])\n\t"

// The reduction as one block: kN rows, t[i..i+kN) += m * u with u = t[i] * m0inv (the sum at t[i]
// is zero and not stored), each row's carry added into t[i + kN] with the one carried out of the
// row before (extra). The sixteen rows of the 16-limb reduction are written out; the 32-limb one
// loops. Then the conditional subtraction as a borrow chain: r = t[kN..2kN) - m, and where that
// borrows out of extra, t[kN..2kN) itself, taken with conditional moves (every limb of both is read
// either way). r must not overlap t.
#define NOBRIX_ADX_REDC_ROW(LIMBS_FROM_2)          \
    "xor %k[h1], %k[h1]\n\t"                       \
    "mulx (%[a]), %[lo], %[h0]\n\t"                \
    "adcx (%[t]), %[lo]\n\t"                       \
    "adox %[h1], %[lo]\n\t"                        \
    NOBRIX_ADX_LIMB(8, h0, h1)                     \
    "mov %[lo], %[next]\n\t" LIMBS_FROM_2          \
    "mov $0, %k[lo]\n\t"                           \
    "adcx %[lo], %[h1]\n\t"                        \
    "adox %[lo], %[h1]\n\t"                        \
    "imul %[m0inv], %[next]\n\t"                   \
    "add $-1, %[extra]\n\t"                        \
    "adc %[h1], %c[rowBytes](%[t])\n\t"            \
    "mov $0, %k[extra]\n\t"                        \
    "adc $0, %k[extra]\n\t"                        \
    "mov %[next], %%rdx\n\t"                       \
    "lea 8(%[t]), %[t]\n\t"
#define NOBRIX_ADX_REDC_SUBTRACT(EACH_LIMB_FROM_1)                 \
    "mov (%[t]), %[lo]\n\t"                                        \
    "sub (%[a]), %[lo]\n\t"                                        \
    "mov %[lo], (%[r])\n\t" EACH_LIMB_FROM_1(NOBRIX_SBB_LIMB)      \
    "sbb $0, %[extra]\n\t"                                         \
    "mov (%[r]), %[lo]\n\t"                                        \
    "cmovc (%[t]), %[lo]\n\t"                                      \
    "mov %[lo], (%[r])\n\t" EACH_LIMB_FROM_1(NOBRIX_KEEP_LIMB)
#define NOBRIX_ADX_REDC(ROWS, EACH_LIMB_FROM_1)                                               \
    asm volatile(ROWS NOBRIX_ADX_REDC_SUBTRACT(EACH_LIMB_FROM_1)                             \
                 : [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1), [next] "=&r"(next),        \
                   [extra] "+r"(extra), [t] "+r"(row), [rows] "+r"(rows), "+d"(u)             \
                 : [a] "r"(m), [m0inv] "r"(m0inv), [r] "r"(r), [rowBytes] "i"(8 * kN)         \
                 : "cc", "memory")
#define NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW(NOBRIX_ADX_LIMBS_2_TO_15)
#define NOBRIX_ADX_REDC_ROWS_16                                                                    \
    NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16     \
    NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16     \
    NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16     \
    NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16 NOBRIX_ADX_REDC_ROW_16

template <int kN>
[[gnu::target("adx,bmi2")]] void Redc(Limb* r, Limb* t, const Limb* m, Limb m0inv, int) {
    static_assert(kN == 16 || kN == 32);
    Limb lo, h0, h1, next;
    Limb extra = 0;
    Limb u = t[0] * m0inv;
    Limb* row = t;
    Limb rows = kN;
    if constexpr (kN == 16) {
        NOBRIX_ADX_REDC(NOBRIX_ADX_REDC_ROWS_16, NOBRIX_EACH_LIMB_1_TO_15);
    } else {
        NOBRIX_ADX_REDC("1:\n\t" NOBRIX_ADX_REDC_ROW(NOBRIX_ADX_LIMBS_2_TO_15 NOBRIX_ADX_LIMBS_16_TO_31)
                        "dec %k[rows]\n\t"
                        "jnz 1b\n\t",
                        NOBRIX_EACH_LIMB_1_TO_31);
    }
}

#undef NOBRIX_ADX_REDC_ROWS_16
#undef NOBRIX_ADX_REDC_ROW_16
#undef NOBRIX_ADX_REDC
#undef NOBRIX_ADX_REDC_SUBTRACT
#undef NOBRIX_ADX_REDC_ROW
#undef NOBRIX_KEEP_LIMB
#undef NOBRIX_SBB_LIMB
#undef NOBRIX_EACH_LIMB_1_TO_31
#undef NOBRIX_EACH_LIMB_16_TO_31
#undef NOBRIX_EACH_LIMB_1_TO_15

#undef NOBRIX_ADX_LIMBS_16_TO_31
#undef NOBRIX_ADX_LIMBS_2_TO_15
#undef NOBRIX_ADX_PAIR
#undef NOBRIX_ADX_LIMB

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
