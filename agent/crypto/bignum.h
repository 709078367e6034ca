// Exact multi-precision arithmetic for RSA: little-endian arrays of 64-bit limbs, Montgomery
// multiplication and squaring, fixed-window exponentiation. Sizes are bounded by kMaxLimbs, the
// key reader's working size, so every buffer is a fixed array on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix::bn {

using Limb = std::uint64_t;

constexpr int kMaxLimbs = 34;  // 2176 bits

// Big-endian bytes into `limbs` limbs (zero-extended). The bytes must fit: len <= 8 * limbs.
void FromBytes(Limb* out, int limbs, const std::uint8_t* bytes, std::size_t len);
// The low `len` bytes of the number, big-endian, zero-filled on the left.
void ToBytes(std::uint8_t* out, std::size_t len, const Limb* in, int limbs);
// Limbs needed for the value (0 for zero).
int SignificantLimbs(const Limb* a, int limbs);
// -1, 0 or 1 (variable time).
int Compare(const Limb* a, int aLimbs, const Limb* b, int bLimbs);
// r (mLimbs limbs) = a mod m by long division. m's top limb must be non-zero and aLimbs <= 2 * kMaxLimbs + 1.
void Reduce(Limb* r, const Limb* a, int aLimbs, const Limb* m, int mLimbs);
// r (aLimbs + bLimbs limbs) = a * b. r must not overlap a or b.
void Multiply(Limb* r, const Limb* a, int aLimbs, const Limb* b, int bLimbs);

// Montgomery arithmetic modulo an odd m > 1 of `limbs` limbs (the top limb may be zero), R = 2^(64 limbs).
struct Montgomery {
    int limbs = 0;
    Limb m0inv = 0;           // -m^-1 mod 2^64
    Limb mod[kMaxLimbs] = {};
    Limb rr[kMaxLimbs] = {};  // R^2 mod m
    ~Montgomery();            // wipes: the modulus may be a secret prime
};

// False when m is even or smaller than 3, or limbs is out of range.
bool MontgomeryInit(Montgomery& ctx, const Limb* m, int limbs);
// r = a * b / R mod m, fully reduced. Needs a < R and b < m (or a < m and b < R). r may alias a or b.
void MontMul(const Montgomery& ctx, Limb* r, const Limb* a, const Limb* b);
// r = t / R mod m for t of 2 * limbs limbs with t < m * R. t is overwritten.
void MontReduce(const Montgomery& ctx, Limb* r, Limb* t);
// r = (a - b) mod m for a, b < m, without branches.
void ModSub(const Montgomery& ctx, Limb* r, const Limb* a, const Limb* b);
// r = base^exp mod m for base < m. A secret exponent is walked in fixed 5-bit windows with
// table reads that touch every entry; a public one by plain square-and-multiply.
void ModExp(const Montgomery& ctx, Limb* r, const Limb* base, const Limb* exp, int expLimbs, bool secretExponent);

// rx = bx^ex mod cx and ry = by^ey mod cy, both exponents secret and of expLimbs limbs: the two
// halves of a private-key operation, computed side by side where the processor allows.
void ModExpPair(const Montgomery& cx, Limb* rx, const Limb* bx, const Limb* ex, const Montgomery& cy, Limb* ry,
                const Limb* by, const Limb* ey, int expLimbs);

// The MULX/ADX and AVX-512 IFMA code paths are used when the processor has them, unless forced
// off (for tests).
bool FastPathAvailable();
void ForcePortablePath(bool portable);
// The code paths one by one, for tests: the best the processor has (the default), the portable
// one, or MULX/ADX without the AVX-512 IFMA exponentiation. Available says whether the processor
// can run a path (kBest and kPortable always).
enum class KernelPath { kBest, kPortable, kAdx };
void ForceKernelPath(KernelPath path);
bool KernelPathAvailable(KernelPath path);
// The MULX/ADX path where CPUID hides it: callgrind's emulated processor runs MULX, ADCX and ADOX
// but does not report ADX. Only for measurements on a processor known to have them.
void AssumeAdxForMeasurement();

}  // namespace nobrix::bn
