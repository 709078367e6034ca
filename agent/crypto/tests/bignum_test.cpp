// The multi-precision arithmetic against OpenSSL's BN on random operands, on both code paths.
#include "agent/crypto/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <vector>

#include "agent/crypto/bignum_kernels.h"

namespace nobrix::bn {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr NewBn() { return BnPtr(BN_new(), BN_free); }

// A zero bit count skips BN_rand and leaves the fresh BIGNUM at zero. fullTop sets the top bit, so
// the value has exactly `bits` bits. odd sets bit 0, which MontgomeryInit needs in a modulus.
BnPtr RandomBn(int bits, bool fullTop, bool odd) {
    BnPtr b = NewBn();
    if (bits > 0) BN_rand(b.get(), bits, fullTop ? BN_RAND_TOP_ONE : BN_RAND_TOP_ANY, odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY);
    return b;
}

// Writes the value big-endian into exactly 8 * limbs bytes. BN_bn2binpad returns a negative count
// when the value needs more, which the EXPECT_GE catches. The vector has kMaxLimbs entries, and
// those above `limbs` stay zero, so it can stand in for a full-width operand.
std::vector<Limb> ToLimbs(const BIGNUM* b, int limbs) {
    std::vector<std::uint8_t> bytes(8 * limbs);
    EXPECT_GE(BN_bn2binpad(b, bytes.data(), static_cast<int>(bytes.size())), 0);
    std::vector<Limb> out(kMaxLimbs);
    FromBytes(out.data(), limbs, bytes.data(), bytes.size());
    return out;
}

// Reverses ToLimbs over 8 * limbs bytes, so a result is compared with leading zero limbs included.
BnPtr FromLimbs(const Limb* a, int limbs) {
    std::vector<std::uint8_t> bytes(8 * limbs);
    ToBytes(bytes.data(), bytes.size(), a, limbs);
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// Only the first `limbs` limbs of the result are compared, so whatever lies above them does not
// count.
void ExpectEqual(const BIGNUM* expected, const Limb* actual, int limbs, const char* what) {
    BnPtr got = FromLimbs(actual, limbs);
    EXPECT_EQ(BN_cmp(expected, got.get()), 0) << what << ": expected " << BN_bn2hex(expected);
}

// Runs every test on the portable path, on MULX/ADX without the IFMA exponentiation, and on the
// best path (IFMA where present); a path the processor lacks is skipped.
class BignumTest : public ::testing::TestWithParam<KernelPath> {
protected:
    // ForceKernelPath selects the path for the whole process. TearDown puts kBest back so that
    // later tests, including those outside this suite, run on the default choice.
    void SetUp() override {
        if (!KernelPathAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this path";
        ForceKernelPath(GetParam());
    }
    void TearDown() override { ForceKernelPath(KernelPath::kBest); }
    CtxPtr ctx_{BN_CTX_new(), BN_CTX_free};
};

// Sizes: the RSA sizes with fixed-length loops, odd sizes on the general loops, the limit, and
// moduli whose top limb is zero (more limbs than the value needs).
struct SizeCase {
    int modulusBits;
    int limbs;
};
// Each modulus has exactly modulusBits bits. {65, 2} leaves one bit in the top limb, and {1024,
// 17} gives a modulus whose top limb is zero. R is always 2^(64 * limbs), so for {1024, 17} it is
// 2^1088 rather than 2^1024.
constexpr SizeCase kSizes[] = {{64, 1}, {65, 2}, {521, 9}, {1024, 16}, {1000, 16}, {960, 16},
                               {2048, 32}, {2047, 32}, {1536, 24}, {2176, 34}, {1024, 17}};

TEST_P(BignumTest, MontgomeryProductMatchesBnForRandomOperands) {
    for (const auto& size : kSizes) {
        for (int round = 0; round < 20; ++round) {
            BnPtr m = RandomBn(size.modulusBits, true, true);
            BnPtr a = NewBn(), b = NewBn();
            BN_rand_range(a.get(), m.get());
            BN_rand_range(b.get(), m.get());
            // Round 0 replaces the random operands with m - 1 for both, the largest reduced
            // values.
            if (round == 0) BN_sub(a.get(), m.get(), BN_value_one());  // largest operands
            if (round == 0) BN_sub(b.get(), m.get(), BN_value_one());
            Montgomery mont;
            auto ml = ToLimbs(m.get(), size.limbs);
            ASSERT_TRUE(MontgomeryInit(mont, ml.data(), size.limbs));
            auto al = ToLimbs(a.get(), size.limbs), bl = ToLimbs(b.get(), size.limbs);
            Limb r[kMaxLimbs];
            // MontMul returns a * b * R^-1 mod m. R^-1 exists because the modulus is odd, so
            // BN_mod_inverse can give the expected value.
            MontMul(mont, r, al.data(), bl.data());
            // a * b * R^-1 mod m
            BnPtr rinv = NewBn(), expected = NewBn();
            BN_lshift(rinv.get(), BN_value_one(), 64 * size.limbs);
            BN_mod_inverse(rinv.get(), rinv.get(), m.get(), ctx_.get());
            BN_mod_mul(expected.get(), a.get(), b.get(), m.get(), ctx_.get());
            BN_mod_mul(expected.get(), expected.get(), rinv.get(), m.get(), ctx_.get());
            ExpectEqual(expected.get(), r, size.limbs, "MontMul");
            // R^2 mod m
            BnPtr rr = NewBn();
            // MontgomeryInit must leave R^2 mod m, that is 2^(128 * limbs) mod m, in mont.rr.
            BN_lshift(rr.get(), BN_value_one(), 128 * size.limbs);
            BN_mod(rr.get(), rr.get(), m.get(), ctx_.get());
            ExpectEqual(rr.get(), mont.rr, size.limbs, "R^2");
        }
    }
}

// Moduli at the ends of their size (all ones; only the top and the lowest bit) with the largest
// operands, where the reduction's sum overflows R and its final subtraction borrows or not; products
// and, through exponentiation, squares.
TEST_P(BignumTest, MontgomeryAtTheEdgesOfTheModulus) {
    for (const int limbs : {16, 32}) {
        // For 16 limbs the three moduli are 2^1024 - 1, 2^1023 + 1 and 2^1023 - 3, all odd.
        BnPtr r = NewBn();
        BN_lshift(r.get(), BN_value_one(), 64 * limbs);
        BnPtr allOnes = NewBn(), topAndOne = NewBn(), nearHalf = NewBn();
        BN_sub(allOnes.get(), r.get(), BN_value_one());
        BN_rshift1(topAndOne.get(), r.get());
        BN_add(topAndOne.get(), topAndOne.get(), BN_value_one());
        BN_sub(nearHalf.get(), topAndOne.get(), BN_value_one());
        BN_sub_word(nearHalf.get(), 3);  // 2^(64 limbs - 1) - 3: the top limb not full
        for (const BIGNUM* m : {allOnes.get(), topAndOne.get(), nearHalf.get()}) {
            BnPtr mMinus1 = NewBn(), mMinus2 = NewBn(), rMinus1 = NewBn();
            BN_sub(mMinus1.get(), m, BN_value_one());
            BN_sub_word(BN_copy(mMinus2.get(), mMinus1.get()), 1);
            BN_sub(rMinus1.get(), r.get(), BN_value_one());
            // The third pair feeds R - 1 as an operand, which is not below m. For the all-ones
            // modulus it equals m itself, so MontMul is also run on an unreduced input.
            const BIGNUM* pairs[][2] = {{mMinus1.get(), mMinus1.get()}, {mMinus1.get(), mMinus2.get()},
                                        {rMinus1.get(), mMinus1.get()}, {mMinus1.get(), BN_value_one()},
                                        {BN_value_one(), BN_value_one()}};
            Montgomery mont;
            auto ml = ToLimbs(m, limbs);
            ASSERT_TRUE(MontgomeryInit(mont, ml.data(), limbs));
            BnPtr rinv = NewBn();
            BN_mod_inverse(rinv.get(), r.get(), m, ctx_.get());
            for (const auto& pair : pairs) {
                auto al = ToLimbs(pair[0], limbs), bl = ToLimbs(pair[1], limbs);
                Limb out[kMaxLimbs];
                MontMul(mont, out, al.data(), bl.data());
                BnPtr expected = NewBn();
                BN_mul(expected.get(), pair[0], pair[1], ctx_.get());
                BN_mod_mul(expected.get(), expected.get(), rinv.get(), m, ctx_.get());
                ExpectEqual(expected.get(), out, limbs, "MontMul at the edge");
            }
            // (m - 1)^(m - 2) and (m - 2)^(R - 1 as a secret exponent of all ones)
            for (const auto& [base, exp] : {std::pair{mMinus1.get(), mMinus2.get()}, std::pair{mMinus2.get(), rMinus1.get()}}) {
                auto bl = ToLimbs(base, limbs), el = ToLimbs(exp, limbs);
                Limb out[kMaxLimbs];
                ModExp(mont, out, bl.data(), el.data(), limbs, true);
                BnPtr expected = NewBn();
                BN_mod_exp(expected.get(), base, exp, m, ctx_.get());
                ExpectEqual(expected.get(), out, limbs, "ModExp at the edge");
            }
        }
    }
}

TEST_P(BignumTest, ModExpMatchesBnWithSecretAndPublicExponents) {
    for (const auto& size : kSizes) {
        for (int round = 0; round < 6; ++round) {
            BnPtr m = RandomBn(size.modulusBits, true, true);
            BnPtr base = NewBn();
            BN_rand_range(base.get(), m.get());
            // Round 0 uses a zero exponent, so the result is 1 mod m. Round 1 sets the exponent to
            // 65537, overwriting the random 17-bit value. Rounds 2 and 3 use base 0 and base 1
            // with a full-length exponent, and the later rounds are fully random.
            const int expBits = round == 0 ? 0 : round == 1 ? 17 : size.modulusBits;
            BnPtr exp = RandomBn(expBits, false, false);
            if (round == 1) BN_set_word(exp.get(), 65537);
            if (round == 2) BN_zero(base.get());
            if (round == 3) BN_one(base.get());
            Montgomery mont;
            auto ml = ToLimbs(m.get(), size.limbs);
            ASSERT_TRUE(MontgomeryInit(mont, ml.data(), size.limbs));
            auto bl = ToLimbs(base.get(), size.limbs), el = ToLimbs(exp.get(), size.limbs);
            BnPtr expected = NewBn();
            BN_mod_exp(expected.get(), base.get(), exp.get(), m.get(), ctx_.get());
            // The secret and public exponent paths must both give BN_mod_exp's result for the same
            // operands.
            for (bool secret : {true, false}) {
                Limb r[kMaxLimbs];
                ModExp(mont, r, bl.data(), el.data(), size.limbs, secret);
                ExpectEqual(expected.get(), r, size.limbs, secret ? "secret exponent" : "public exponent");
            }
        }
    }
}

// Two exponentiations side by side (the halves of a private-key operation): the vector path for
// 16-limb moduli, two single ones otherwise. Full-size, short and zero exponents and bases.
TEST_P(BignumTest, PairedModExpMatchesBn) {
    struct PairCase {
        int bits;
        int limbs;
    } sizes[] = {{1024, 16}, {1023, 16}, {1000, 16}, {960, 16}, {1536, 24}, {512, 8}};
    for (const auto& size : sizes) {
        for (int round = 0; round < 6; ++round) {
            BnPtr m[2] = {RandomBn(size.bits, true, true), RandomBn(size.bits, true, true)};
            BnPtr base[2] = {NewBn(), NewBn()};
            // The first exponent is zero in round 1. The second has size.bits - round bits, so
            // from round 1 on the two halves have exponents of different lengths.
            BnPtr exp[2] = {RandomBn(round == 1 ? 0 : size.bits, false, false), RandomBn(size.bits - round, false, false)};
            Montgomery mont[2];
            std::vector<Limb> bl[2], el[2], ml[2];
            for (int h = 0; h < 2; ++h) {
                BN_rand_range(base[h].get(), m[h].get());
                // Round 2 uses the largest base m - 1 in both halves and round 3 uses base zero.
                if (round == 2) BN_sub(base[h].get(), m[h].get(), BN_value_one());
                if (round == 3) BN_zero(base[h].get());
                ml[h] = ToLimbs(m[h].get(), size.limbs);
                bl[h] = ToLimbs(base[h].get(), size.limbs);
                el[h] = ToLimbs(exp[h].get(), size.limbs);
                ASSERT_TRUE(MontgomeryInit(mont[h], ml[h].data(), size.limbs));
            }
            Limb r[2][kMaxLimbs];
            // Both moduli share one limb count, and each half has its own base, exponent and
            // result.
            ModExpPair(mont[0], r[0], bl[0].data(), el[0].data(), mont[1], r[1], bl[1].data(), el[1].data(), size.limbs);
            for (int h = 0; h < 2; ++h) {
                BnPtr expected = NewBn();
                BN_mod_exp(expected.get(), base[h].get(), exp[h].get(), m[h].get(), ctx_.get());
                ExpectEqual(expected.get(), r[h], size.limbs, "paired exponentiation");
            }
        }
    }
}

TEST_P(BignumTest, ReduceAndMultiplyMatchBn) {
    for (int round = 0; round < 200; ++round) {
        // Sizes cycle through the range: round 0 gives a 64-bit modulus and a 64-bit dividend, and
        // round 1 gives 101 and 154 bits. The dividend is never shorter than the modulus.
        const int mBits = 64 + (round * 37) % 2100;
        const int aBits = mBits + (round * 53) % (2 * kMaxLimbs * 64 + 64 - mBits);
        // The modulus here is not forced odd, since Reduce is plain division, but it always has
        // its top bit set. Two rounds in three the dividend may be shorter than aBits.
        BnPtr m = RandomBn(mBits, true, false), a = RandomBn(aBits, round % 3 == 0, false);
        const int mLimbs = (mBits + 63) / 64;
        const int aLimbs = (aBits + 63) / 64;
        std::vector<std::uint8_t> bytes(8 * aLimbs);
        BN_bn2binpad(a.get(), bytes.data(), static_cast<int>(bytes.size()));
        // The dividend gets exactly aLimbs limbs, unlike ToLimbs' full-width vectors.
        std::vector<Limb> al(aLimbs);
        FromBytes(al.data(), aLimbs, bytes.data(), bytes.size());
        auto ml = ToLimbs(m.get(), mLimbs);
        Limb r[kMaxLimbs];
        Reduce(r, al.data(), aLimbs, ml.data(), mLimbs);
        BnPtr expected = NewBn();
        BN_mod(expected.get(), a.get(), m.get(), ctx_.get());
        ExpectEqual(expected.get(), r, mLimbs, "Reduce");

        BnPtr b = RandomBn(mBits, false, false);
        auto bl = ToLimbs(b.get(), mLimbs);
        std::vector<Limb> product(2 * kMaxLimbs);
        auto ml2 = ToLimbs(m.get(), mLimbs);
        // Both factors take mLimbs limbs and the full product takes 2 * mLimbs, which the 2 *
        // kMaxLimbs buffer holds. b may have fewer bits than m.
        Multiply(product.data(), ml2.data(), mLimbs, bl.data(), mLimbs);
        BN_mul(expected.get(), m.get(), b.get(), ctx_.get());
        ExpectEqual(expected.get(), product.data(), 2 * mLimbs, "Multiply");
    }
}

// Divisions whose quotient estimate needs the correction steps: divisor limbs of all ones, and
// dividends just below a multiple of the divisor.
TEST_P(BignumTest, ReduceHandlesQuotientCorrections) {
    const char* cases[][2] = {
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF0000000000000001"},
        {"8000000000000000000000000000000000000000000000000000000000000000", "800000000000000000000000000000FF"},
        {"7FFFFFFFFFFFFFFF800000000000000000000000000000000000000000000000", "8000000000000000FFFFFFFFFFFFFFFF"},
        {"00000000000000010000000000000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        BIGNUM* raw = nullptr;
        BN_hex2bn(&raw, c[0]);
        BnPtr a(raw, BN_free);
        raw = nullptr;
        BN_hex2bn(&raw, c[1]);
        BnPtr m(raw, BN_free);
        // Each case is a dividend and a divisor. The dividend is read into kMaxLimbs limbs and the
        // divisor into only as many limbs as its bits need, so its top limb is never zero.
        const int mLimbs = (BN_num_bits(m.get()) + 63) / 64;
        auto al = ToLimbs(a.get(), kMaxLimbs), ml = ToLimbs(m.get(), mLimbs);
        Limb r[kMaxLimbs];
        Reduce(r, al.data(), kMaxLimbs, ml.data(), mLimbs);
        BnPtr expected = NewBn();
        BN_mod(expected.get(), a.get(), m.get(), ctx_.get());
        ExpectEqual(expected.get(), r, mLimbs, c[0]);
    }
}

TEST_P(BignumTest, MontgomeryInitRefusesUnusableModuli) {
    struct Case {
        Limb low;
        int limbs;
        bool accepted;
    } cases[] = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, true}, {4, 16, false},
                 {5, 0, false}, {5, kMaxLimbs + 1, false}, {5, kMaxLimbs, true}};
    for (const auto& c : cases) {
        Limb m[kMaxLimbs + 1] = {c.low};
        Montgomery mont;
        EXPECT_EQ(MontgomeryInit(mont, m, c.limbs), c.accepted) << c.low << " in " << c.limbs << " limbs";
    }
}

// Big-endian bytes to limbs and back at every length around the word size: zero-extended into more
// limbs than needed, and the low bytes only when fewer are asked for.
TEST(BignumBytes, ConversionAtEveryLengthAroundAWord) {
    for (std::size_t len = 0; len <= 26; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(0xA1 + 7 * i);
        // The limb count runs from the fewest that hold len bytes up to 4, so the extra high limbs
        // must come out zero.
        for (int limbs = static_cast<int>((len + 7) / 8); limbs <= 4; ++limbs) {
            Limb value[4];
            FromBytes(value, limbs, bytes.data(), len);
            for (int i = 0; i < limbs; ++i) {
                Limb expected = 0;
                for (int b = 7; b >= 0; --b) {
                    const std::size_t fromEnd = 8 * static_cast<std::size_t>(i) + static_cast<std::size_t>(b);
                    // Limb 0 takes the last eight bytes. For 9 bytes in 2 limbs, limb 0 holds
                    // bytes 1 to 8 and limb 1 holds only byte 0.
                    expected = (expected << 8) | (fromEnd < len ? bytes[len - 1 - fromEnd] : 0);
                }
                ASSERT_EQ(value[i], expected) << len << " bytes, limb " << i;
            }
            for (std::size_t outLen = 0; outLen <= len + 9; ++outLen) {
                // Pre-filling with 0xEE shows any byte ToBytes leaves unwritten. Outputs shorter
                // than the value keep its low bytes, and longer ones must begin with zeros.
                std::vector<std::uint8_t> out(outLen, 0xEE);
                ToBytes(out.data(), outLen, value, limbs);
                for (std::size_t i = 0; i < outLen; ++i) {  // byte i from the end
                    const std::uint8_t expected = i < len && i < 8 * static_cast<std::size_t>(limbs) ? bytes[len - 1 - i] : 0;
                    ASSERT_EQ(out[outLen - 1 - i], expected) << len << " bytes into " << outLen << ", byte " << i;
                }
            }
        }
    }
}

// The constant-time table read gives each entry back, at the RSA sizes (vector registers where the
// processor has them) and another; an entry's neighbours differ from it in every limb.
TEST_P(BignumTest, TableReadGivesEveryEntry) {
    constexpr int kEntries = 32;
    for (const int n : {16, 32, 9}) {
        std::vector<Limb> table(static_cast<std::size_t>(kEntries) * n);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0x9E3779B97F4A7C15ull * (i + 1);
        for (unsigned index = 0; index < kEntries; ++index) {
            Limb out[kMaxLimbs] = {};
            // Every index from 0 to 31 is read at each width, and the entry's n limbs must come
            // back exactly.
            detail::SelectEntry(out, table.data(), kEntries, n, index);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(out[i], table[index * n + i]) << n << " limbs, entry " << index << ", limb " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BignumTest,
                         ::testing::Values(KernelPath::kPortable, KernelPath::kAdx, KernelPath::kBest),
                         [](const auto& info) {
                             // The names give the instances readable labels in test output, with
                             // kBest shown as "Fast".
                             return info.param == KernelPath::kPortable ? "Portable"
                                    : info.param == KernelPath::kAdx    ? "Adx"
                                                                        : "Fast";
                         });

}  // namespace
}  // namespace nobrix::bn
