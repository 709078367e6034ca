/*
 * Exact big-number arithmetic for RSA on little-endian arrays of 64-bit limbs: byte conversion,
 * comparison, schoolbook multiplication, Knuth long division for remainders, and Montgomery
 * arithmetic. MontgomeryInit must succeed first, because it fills the context that MontMul,
 * MontReduce, ModSub and ModExp read: the modulus, -m^-1 mod 2^64 and R^2 mod m. Multiplication,
 * squaring and reduction go through kernels that detail::SelectKernels picks by limb count.
 * Scratch buffers are fixed stack arrays that are passed to SecureWipe before return. ModExpPair
 * runs the two secret exponentiations of a private-key operation and tries a combined 16-limb
 * routine before falling back to two ModExp calls.
 */
#include "agent/crypto/bignum.h"

#include <bit>
#include <cstring>

#include "agent/crypto/bignum_kernels.h"
#include "agent/crypto/wipe.h"

namespace nobrix::bn {

using u128 = unsigned __int128;

Montgomery::~Montgomery() { SecureWipe(this, sizeof *this); }

namespace {

// Eight bytes as a big-endian number, and back.
Limb LoadBig64(const std::uint8_t* p) {
    Limb v;
    // memcpy avoids an unaligned load, and the swap on little-endian hosts makes p[0] the most
    // significant byte: bytes 00 01 .. 07 read as 0x0001020304050607.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

void StoreBig64(std::uint8_t* p, Limb v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Eight bytes at a time from the end; a short most significant rest byte by byte.
void FromBytes(Limb* out, int limbs, const std::uint8_t* bytes, std::size_t len) {
    std::size_t rest = len;  // bytes not yet taken, from the front
    // Limb 0 takes the last eight bytes. For len 10 and 2 limbs, limb 0 is bytes[2..10) and limb 1
    // is bytes[0] << 8 | bytes[1]. Limbs beyond the bytes get zero because rest is then 0.
    for (int i = 0; i < limbs; ++i) {
        Limb v = 0;
        if (rest >= 8) {
            rest -= 8;
            v = LoadBig64(bytes + rest);
        } else {
            for (std::size_t k = 0; k < rest; ++k) v = (v << 8) | bytes[k];
            rest = 0;
        }
        out[i] = v;
    }
}

void ToBytes(std::uint8_t* out, std::size_t len, const Limb* in, int limbs) {
    // Limb j fills out[len - 8(j+1), len - 8j), and missing limbs give zero bytes. The first len %
    // 8 bytes come from the low bytes of limb `words`. For len 10, limb 0 fills out[2..10), out[1]
    // is limb 1's low byte and out[0] its next byte.
    const std::size_t words = len / 8;
    for (std::size_t j = 0; j < words; ++j)
        StoreBig64(out + len - 8 * (j + 1), j < static_cast<std::size_t>(limbs) ? in[j] : 0);
    const Limb top = words < static_cast<std::size_t>(limbs) ? in[words] : 0;
    for (std::size_t i = 8 * words; i < len; ++i) out[len - 1 - i] = static_cast<std::uint8_t>(top >> (8 * (i % 8)));
}

int SignificantLimbs(const Limb* a, int limbs) {
    while (limbs > 0 && a[limbs - 1] == 0) --limbs;
    return limbs;
}

int Compare(const Limb* a, int aLimbs, const Limb* b, int bLimbs) {
    aLimbs = SignificantLimbs(a, aLimbs);
    bLimbs = SignificantLimbs(b, bLimbs);
    // Once top zero limbs are trimmed, the longer number is larger, so limbs are compared only
    // when the lengths match. Two zeros compare equal.
    if (aLimbs != bLimbs) return aLimbs < bLimbs ? -1 : 1;
    for (int i = aLimbs - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void Multiply(Limb* r, const Limb* a, int aLimbs, const Limb* b, int bLimbs) {
    // Each row adds into r, and row i's last carry is the first write to r[i + aLimbs]. p cannot
    // overflow: (2^64-1)^2 + 2(2^64-1) = 2^128-1.
    for (int i = 0; i < aLimbs + bLimbs; ++i) r[i] = 0;
    for (int i = 0; i < bLimbs; ++i) {
        Limb carry = 0;
        for (int j = 0; j < aLimbs; ++j) {
            const u128 p = static_cast<u128>(a[j]) * b[i] + r[i + j] + carry;
            r[i + j] = static_cast<Limb>(p);
            carry = static_cast<Limb>(p >> 64);
        }
        r[i + aLimbs] = carry;
    }
}

// Long division after Knuth (The Art of Computer Programming, 4.3.1, algorithm D); only the
// remainder is kept.
void Reduce(Limb* r, const Limb* a, int aLimbs, const Limb* m, int mLimbs) {
    constexpr int kMaxDividend = 2 * kMaxLimbs + 1;
    aLimbs = SignificantLimbs(a, aLimbs);
    // With m's top limb non-zero, fewer limbs means a < m, so a is copied and zero-padded.
    if (aLimbs < mLimbs) {
        for (int i = 0; i < mLimbs; ++i) r[i] = i < aLimbs ? a[i] : 0;
        return;
    }
    if (mLimbs == 1) {
        Limb rem = 0;
        // rem < m[0] keeps every 128-bit partial value's remainder within one limb.
        for (int i = aLimbs - 1; i >= 0; --i) rem = static_cast<Limb>(((static_cast<u128>(rem) << 64) | a[i]) % m[0]);
        r[0] = rem;
        return;
    }
    Limb v[kMaxLimbs];
    // u has one limb more than the largest dividend, for the bits shifted out of the top.
    Limb u[kMaxDividend + 1];
    // Normalizing shifts the divisor until its top bit is set, which keeps the quotient estimate
    // close. __builtin_clzll needs m's top limb to be non-zero. The s ? : guards avoid a shift by
    // 64 when s is 0.
    const int s = __builtin_clzll(m[mLimbs - 1]);
    for (int i = mLimbs - 1; i > 0; --i) v[i] = (m[i] << s) | (s ? m[i - 1] >> (64 - s) : 0);
    v[0] = m[0] << s;
    u[aLimbs] = s ? a[aLimbs - 1] >> (64 - s) : 0;
    for (int i = aLimbs - 1; i > 0; --i) u[i] = (a[i] << s) | (s ? a[i - 1] >> (64 - s) : 0);
    u[0] = a[0] << s;

    const Limb vTop = v[mLimbs - 1];
    const Limb vNext = v[mLimbs - 2];
    // Each quotient limb is estimated from the remainder's top two limbs over vTop. The loop then
    // lowers it while it exceeds 64 bits or fails the test against vNext. Once rhat reaches 2^64,
    // that test can no longer fail.
    for (int j = aLimbs - mLimbs; j >= 0; --j) {
        const u128 num = (static_cast<u128>(u[j + mLimbs]) << 64) | u[j + mLimbs - 1];
        u128 qhat = num / vTop;
        u128 rhat = num - qhat * vTop;
        while ((qhat >> 64) != 0 ||
               qhat * vNext > ((rhat << 64) | u[j + mLimbs - 2])) {
            --qhat;
            rhat += vTop;
            if ((rhat >> 64) != 0) break;
        }
        const Limb q = static_cast<Limb>(qhat);
        Limb carry = 0;
        Limb borrow = 0;
        // Subtracts q * v from u[j..j+mLimbs] on two chains: carry holds the product's high half,
        // borrow the subtraction's.
        for (int i = 0; i < mLimbs; ++i) {
            const u128 p = static_cast<u128>(q) * v[i] + carry;
            carry = static_cast<Limb>(p >> 64);
            const Limb low = static_cast<Limb>(p);
            const Limb x = u[i + j];
            const Limb d = x - low;
            const Limb b1 = x < low;
            u[i + j] = d - borrow;
            borrow = b1 | (d < borrow);
        }
        const Limb x = u[j + mLimbs];
        const Limb d = x - carry;
        const Limb b1 = x < carry;
        u[j + mLimbs] = d - borrow;
        if (b1 | (d < borrow)) {  // q was one too large: add the divisor back
            Limb c = 0;
            for (int i = 0; i < mLimbs; ++i) {
                const u128 sum = static_cast<u128>(u[i + j]) + v[i] + c;
                u[i + j] = static_cast<Limb>(sum);
                c = static_cast<Limb>(sum >> 64);
            }
            u[j + mLimbs] += c;
        }
    }
    // The remainder is u's low mLimbs limbs shifted back right by s.
    for (int i = 0; i < mLimbs; ++i) r[i] = (u[i] >> s) | (s ? u[i + 1] << (64 - s) : 0);
    SecureWipe(u, sizeof u);
    SecureWipe(v, sizeof v);
}

bool MontgomeryInit(Montgomery& ctx, const Limb* m, int limbs) {
    // An even modulus has no inverse mod 2^64, so Montgomery reduction cannot work with it.
    if (limbs < 1 || limbs > kMaxLimbs || (m[0] & 1) == 0) return false;
    const int significant = SignificantLimbs(m, limbs);
    // With a single significant limb, an odd m[0] below 3 is 1.
    if (significant == 1 && m[0] < 3) return false;
    ctx.limbs = limbs;
    for (int i = 0; i < limbs; ++i) ctx.mod[i] = m[i];
    // Newton's iteration for m0^-1 mod 2^64: each step doubles the correct low bits (3 to start).
    Limb inv = m[0];
    // Odd m0 satisfies m0 * m0 ≡ 1 mod 8. Five steps take the correct bits 3 → 6 → 12 → 24 → 48 →
    // 96, which covers 64.
    for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
    // This stores -m^-1, the sign the redc kernels take.
    ctx.m0inv = 0 - inv;
    Limb power[2 * kMaxLimbs + 1] = {};
    power[2 * limbs] = 1;  // R^2
    Limb rr[kMaxLimbs] = {};
    Reduce(rr, power, 2 * limbs + 1, m, significant);
    for (int i = 0; i < limbs; ++i) ctx.rr[i] = i < significant ? rr[i] : 0;
    SecureWipe(rr, sizeof rr);
    return true;
}

void MontReduce(const Montgomery& ctx, Limb* r, Limb* t) {
    detail::SelectKernels(ctx.limbs).redc(r, t, ctx.mod, ctx.m0inv, ctx.limbs);
}

void MontMul(const Montgomery& ctx, Limb* r, const Limb* a, const Limb* b) {
    const auto& k = detail::SelectKernels(ctx.limbs);
    // Holds the 2 * limbs product before reduction.
    Limb t[2 * kMaxLimbs];
    k.mul(t, a, b, ctx.limbs);
    k.redc(r, t, ctx.mod, ctx.m0inv, ctx.limbs);
    SecureWipe(t, sizeof t);
}

void ModSub(const Montgomery& ctx, Limb* r, const Limb* a, const Limb* b) {
    const int n = ctx.limbs;
    Limb borrow = 0;
    for (int i = 0; i < n; ++i) {
        const Limb d = a[i] - b[i];
        const Limb b1 = a[i] < b[i];
        r[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    // mask is all ones only when the subtraction borrowed. Adding m & mask wraps past 2^64 and
    // cancels that borrow. For m 7, a 2, b 5: r = 2^64-3, and adding 7 gives 4.
    const Limb mask = 0 - borrow;  // add m back when a < b
    Limb carry = 0;
    for (int i = 0; i < n; ++i) {
        const u128 sum = static_cast<u128>(r[i]) + (ctx.mod[i] & mask) + carry;
        r[i] = static_cast<Limb>(sum);
        carry = static_cast<Limb>(sum >> 64);
    }
}

namespace {

// Bits [pos, pos + count) of the exponent; bits past its end read as zero.
unsigned ExponentBits(const Limb* exp, int expLimbs, int pos, int count) {
    const int limb = pos / 64;
    const int shift = pos % 64;
    // When shift is 0, shift + count never exceeds 64 for counts up to 5, so exp[limb + 1] << 64
    // is never evaluated. For pos 62 and count 5, two bits come from limb 0 and three from limb 1.
    Limb bits = limb < expLimbs ? exp[limb] >> shift : 0;
    if (shift + count > 64 && limb + 1 < expLimbs) bits |= exp[limb + 1] << (64 - shift);
    return static_cast<unsigned>(bits & ((Limb{1} << count) - 1));
}

}  // namespace

void ModExp(const Montgomery& ctx, Limb* r, const Limb* base, const Limb* exp, int expLimbs, bool secretExponent) {
    const int n = ctx.limbs;
    const auto& k = detail::SelectKernels(n);
    Limb t[2 * kMaxLimbs];
    // one * R^2 / R is R mod m, which is 1 in Montgomery form.
    Limb one[kMaxLimbs] = {1};
    Limb acc[kMaxLimbs];
    Limb baseM[kMaxLimbs];
    // Both lambdas share the scratch t.
    auto mul = [&](Limb* out, const Limb* a, const Limb* b) {
        k.mul(t, a, b, n);
        k.redc(out, t, ctx.mod, ctx.m0inv, n);
    };
    auto sqr = [&](Limb* out, const Limb* a) {
        k.sqr(t, a, n);
        k.redc(out, t, ctx.mod, ctx.m0inv, n);
    };
    // base * R^2 / R = base * R mod m.
    mul(baseM, base, ctx.rr);  // into Montgomery form

    if (!secretExponent) {
        int top = 64 * SignificantLimbs(exp, expLimbs) - 1;
        while (top >= 0 && ExponentBits(exp, expLimbs, top, 1) == 0) --top;
        if (top < 0) {
            mul(acc, one, ctx.rr);  // exponent 0: R mod m, leaves as 1 below
        } else {
            for (int i = 0; i < n; ++i) acc[i] = baseM[i];
            // Left to right, acc starts at base for the top bit, and every lower bit squares and
            // multiplies when set. The work depends on the exponent's bits, so this path serves
            // public exponents only.
            for (int bit = top - 1; bit >= 0; --bit) {
                sqr(acc, acc);
                if (ExponentBits(exp, expLimbs, bit, 1)) mul(acc, acc, baseM);
            }
        }
    } else {
        constexpr int kWindow = 5;
        constexpr int kEntries = 1 << kWindow;
        // Entry e (n limbs at table + e * n) holds base^e in Montgomery form, for e from 0 to 31.
        Limb table[kEntries * kMaxLimbs];
        mul(table, one, ctx.rr);
        for (int i = 0; i < n; ++i) table[n + i] = baseM[i];
        for (int e = 2; e < kEntries; ++e) mul(table + e * n, table + (e - 1) * n, baseM);
        // Every limb counts, leading zeros included, so the steps depend only on expLimbs. The top
        // window takes bits % 5 bits. For 16 limbs, 1024 % 5 = 4, pos starts at 1020, and 204
        // five-bit windows follow.
        const int bits = 64 * expLimbs;
        int pos = bits - (bits % kWindow == 0 ? kWindow : bits % kWindow);
        detail::SelectEntry(acc, table, kEntries, n, ExponentBits(exp, expLimbs, pos, bits - pos));
        Limb entry[kMaxLimbs];
        while (pos > 0) {
            pos -= kWindow;
            for (int s = 0; s < kWindow; ++s) sqr(acc, acc);
            detail::SelectEntry(entry, table, kEntries, n, ExponentBits(exp, expLimbs, pos, kWindow));
            mul(acc, acc, entry);
        }
        SecureWipe(entry, sizeof entry);
        SecureWipe(table, sizeof(Limb) * kEntries * static_cast<std::size_t>(n));  // the entries written
    }
    // Out of Montgomery form: the reduction of acc itself (what a multiplication by one would reduce).
    for (int i = 0; i < n; ++i) {
        t[i] = acc[i];
        t[n + i] = 0;
    }
    k.redc(r, t, ctx.mod, ctx.m0inv, n);
    SecureWipe(t, sizeof t);
    SecureWipe(acc, sizeof acc);
    SecureWipe(baseM, sizeof baseM);
}

}  // namespace nobrix::bn

namespace nobrix::bn {

void ModExpPair(const Montgomery& cx, Limb* rx, const Limb* bx, const Limb* ex, const Montgomery& cy, Limb* ry,
                const Limb* by, const Limb* ey, int expLimbs) {
    // ModExpPair1024 is tried only for 16-limb exponents that detail::IfmaAllowed permits. When it
    // returns false, the two ModExp calls below do the work.
    if (expLimbs == 16 && detail::IfmaAllowed() && detail::ModExpPair1024(cx, rx, bx, ex, cy, ry, by, ey)) return;
    ModExp(cx, rx, bx, ex, expLimbs, true);
    ModExp(cy, ry, by, ey, expLimbs, true);
}

}  // namespace nobrix::bn
