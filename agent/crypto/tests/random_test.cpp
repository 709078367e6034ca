/*
 * Tests the random generator. NextRandomBlock fills 8 bytes under a parity mode, and RandomBytes
 * writes one or two such blocks. RandomPaddingBytes fills a given length with non-zero odd-parity
 * bytes, and ClockSeedText renders a time as fixed-width text. Output buffers are prefilled with
 * kSentinel and checked past the region written, so any overrun shows. The FixedSources fixture
 * clears the generator state and installs a counting kernel source and a settable clock, so its
 * outputs depend only on the sequence of calls. It also pins TZ to UTC, and TearDown undoes all of
 * this.
 */
#include "agent/crypto/random.h"

#include "agent/crypto/sha.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nobrix {
namespace {

// Written into every buffer before a call. Only bytes past the region the call may write are
// compared with it, because a generated byte can equal it by chance.
constexpr std::uint8_t kSentinel = 0xEE;

// True when b has an odd number of set bits. For example, 0x07 (three bits) is odd, while 0x03
// (two bits) and 0x00 (none) are even.
bool OddParity(std::uint8_t b) { return (__builtin_popcount(b) & 1) == 1; }

struct ParityCase {
    std::uint8_t mode;
    bool nonZero;  // no output byte is zero
    int parity;    // 1 odd, 0 even, -1 any
};

TEST(NextRandomBlock, ParityModes) {
    // Zero has even parity, so only the even mode may yield a zero byte. The odd mode, the
    // no-parity mode and the unknown value 7 must all give none.
    const ParityCase cases[] = {
        {PARITY_ODD, true, 1},
        {PARITY_EVEN, false, 0},
        {PARITY_NONE, true, -1},
        {7, true, -1},  // any other mode leaves the bytes as generated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Enough bytes that zero bytes (about 1 in 256) occur before the replacement step.
        for (int n = 0; n < 500; ++n) {
            // Nine bytes for an 8-byte block: block[8] must keep the sentinel, which shows the
            // call writes no further.
            std::uint8_t block[9];
            std::memset(block, kSentinel, sizeof block);
            ASSERT_EQ(NextRandomBlock(c.mode, block), 0);
            ASSERT_EQ(block[8], kSentinel);
            for (int i = 0; i < 8; ++i) {
                if (c.nonZero) {
                    ASSERT_NE(block[i], 0) << "byte " << i;
                }
                if (c.parity >= 0) {
                    ASSERT_EQ(OddParity(block[i]), c.parity == 1) << "byte " << i;
                }
            }
        }
    }
}

// Blocks drawn while std::time still reports the starting second must all differ. The loop ends at
// 2000 calls or when the second changes, whichever comes first.
TEST(NextRandomBlock, CallsWithinOneSecondDiffer) {
    std::set<std::string> seen;
    const std::time_t start = std::time(nullptr);
    int calls = 0;
    while (std::time(nullptr) == start && calls < 2000) {
        std::uint8_t block[8];
        ASSERT_EQ(NextRandomBlock(PARITY_NONE, block), 0);
        EXPECT_TRUE(seen.emplace(reinterpret_cast<char*>(block), 8).second) << "repeated block after " << calls;
        ++calls;
    }
}

TEST(RandomBytes, WritesEightOrSixteenBytes) {
    // Only the value 1 selects 16 bytes. Both 0 and 2 give 8, so any other value behaves like 0.
    for (std::int32_t sixteen : {0, 1, 2}) {
        SCOPED_TRACE(sixteen);
        const int expected = sixteen == 1 ? 16 : 8;
        std::uint8_t out[24];
        std::memset(out, kSentinel, sizeof out);
        ASSERT_EQ(RandomBytes(sixteen, PARITY_NONE, out), 0);
        for (int i = expected; i < 24; ++i) EXPECT_EQ(out[i], kSentinel) << "byte " << i;
        if (expected == 16) {
            // The two halves differ, so the 16 bytes are two distinct blocks rather than one block
            // repeated.
            EXPECT_NE(std::memcmp(out, out + 8, 8), 0);
        }
    }
    EXPECT_EQ(RandomBytes(1, PARITY_NONE, nullptr), -1);
}

TEST(RandomPaddingBytes, FillsExactlyTheLengthWithNonZeroOddParityBytes) {
    // Lengths 7 and 9 end inside a block and 245 spans many blocks, so the last partial block must
    // be cut exactly at the length.
    for (std::int32_t length : {1, 7, 8, 9, 16, 245}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> out(length + 8, kSentinel);
        RandomPaddingBytes(length, out.data());
        for (std::int32_t i = 0; i < length; ++i) {
            ASSERT_NE(out[i], 0) << "byte " << i;
            ASSERT_TRUE(OddParity(out[i])) << "byte " << i;
        }
        for (std::size_t i = length; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "byte " << i;
    }
    // A zero or negative length must write nothing.
    std::uint8_t untouched[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    RandomPaddingBytes(0, untouched);
    RandomPaddingBytes(-5, untouched);
    for (std::uint8_t b : untouched) EXPECT_EQ(b, kSentinel);
}

// The generator's exact output for fixed kernel bytes and a fixed clock, recorded from the
// straightforward form of the generator: any faster form must give the same bytes.
class FixedSources : public ::testing::Test {
protected:
    static std::int64_t Clock() { return clock_; }
    // Writes the sequence 3, 32, 61, ..., each step adding 29 mod 256. The counter carries over
    // between calls, so each fetch gets new bytes. While failKernel_ is set, it returns false and
    // writes nothing.
    static bool Kernel(std::uint8_t* out, std::size_t n) {
        if (failKernel_) return false;
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(kernelCounter_++ * 29 + 3);
        return true;
    }

    // Sets TZ to UTC0 so local-time text is the same on every machine, and zeroes the clock,
    // counter and failure flag. The generator state is cleared before the fixed sources are
    // installed, so every test starts from the same state.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        savedZone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
        setenv("TZ", "UTC0", 1);
        tzset();
        clock_ = 1797300235;
        kernelCounter_ = 0;
        failKernel_ = false;
        ResetRandomStateForTests();
        SetRandomSourcesForTests(Kernel, Clock);
    }
    // Removes the fixed sources and clears the state they produced, then restores TZ, unsetting it
    // if it had been unset.
    void TearDown() override {
        SetRandomSourcesForTests(nullptr, nullptr);
        ResetRandomStateForTests();
        if (savedZone_) {
            setenv("TZ", savedZone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static std::string Hex(const std::uint8_t* bytes, std::size_t n) {
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            text.push_back(kDigits[bytes[i] >> 4]);
            text.push_back(kDigits[bytes[i] & 15]);
        }
        return text;
    }

    // These are static because Kernel and Clock are static functions handed over as plain function
    // pointers, which cannot reach an instance.
    static inline std::int64_t clock_ = 0;
    static inline unsigned kernelCounter_ = 0;
    static inline bool failKernel_ = false;
    std::optional<std::string> savedZone_;
};

// Every output is appended to out in call order, and the SHA-256 of the whole is compared with a
// recorded digest. A change to any byte, or to the order in which the state advances, fails the
// test.
TEST_F(FixedSources, KnownOutput) {
    std::vector<std::uint8_t> out;
    auto take = [&out](const std::uint8_t* bytes, std::size_t n) { out.insert(out.end(), bytes, bytes + n); };
    std::uint8_t padding[221];
    RandomPaddingBytes(sizeof padding, padding);  // an RSA-2048 block around a 32-byte message
    take(padding, sizeof padding);
    EXPECT_EQ(Hex(padding, 16), "98e6f7169befd607d967e53d91831546");
    ++clock_;  // a new second: a new clock seed
    for (std::uint8_t mode : {PARITY_ODD, PARITY_EVEN, PARITY_NONE}) {
        std::uint8_t block[8];
        ASSERT_EQ(NextRandomBlock(mode, block), 0);
        take(block, 8);
    }
    std::uint8_t sixteen[16];
    ASSERT_EQ(RandomBytes(1, PARITY_ODD, sixteen), 0);
    take(sixteen, 16);
    std::uint8_t block[8];
    for (int i = 0; i < 600; ++i) {  // past several fetches of kernel bytes
        ASSERT_EQ(NextRandomBlock(PARITY_NONE, block), 0);
        take(block, 8);
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    Sha256Digest(static_cast<std::int32_t>(out.size()), out.data(), digest);
    EXPECT_EQ(Hex(digest, sizeof digest), "893f9df4ce612bd53fabd9e7d8c903eb9fa92add4847067b7be6a3f456f4a1d0");
}

// While the kernel source fails, NextRandomBlock returns -1 but still writes a block that meets
// its parity mode, and successive blocks differ. Once the source works again, the call returns 0.
TEST_F(FixedSources, KernelFailureStillGivesABlock) {
    failKernel_ = true;
    std::uint8_t first[8], second[8];
    EXPECT_EQ(NextRandomBlock(PARITY_ODD, first), -1);
    EXPECT_EQ(NextRandomBlock(PARITY_ODD, second), -1);
    EXPECT_NE(std::memcmp(first, second, 8), 0) << "the pool moves on";
    for (std::uint8_t b : first) EXPECT_TRUE(b != 0 && OddParity(b));
    failKernel_ = false;
    EXPECT_EQ(NextRandomBlock(PARITY_ODD, first), 0) << "the next fetch is tried again";
}

struct ClockCase {
    std::int64_t seconds;
    const char* text;
};

// ClockSeedText writes 25 characters and a NUL in the asctime shape: weekday, month, two-digit
// day, time, four-digit year and newline. The cases cover the epoch, a leap day and the last
// second of year 9999.
TEST(ClockSeedText, FixedFormOfLocalTime) {
    const char* oldZone = std::getenv("TZ");
    const std::string savedZone = oldZone != nullptr ? oldZone : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    const ClockCase cases[] = {
        {0, "Thu Jan 01 00:00:00 1970\n"},
        {1797300235, "Tue Dec 15 02:03:55 2026\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},
        {253402300799, "Fri Dec 31 23:59:59 9999\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 27 bytes with a sentinel at index 26, so exactly 26 bytes must be written.
        char out[27];
        std::memset(out, kSentinel, sizeof out);
        ClockSeedText(c.seconds, out);
        EXPECT_EQ(std::string(out, 25), c.text);
        EXPECT_EQ(out[25], '\0');
        EXPECT_EQ(static_cast<std::uint8_t>(out[26]), kSentinel);
    }
    setenv("TZ", "CST-8", 1);  // a zone east of UTC moves the day
    tzset();
    char out[26];
    ClockSeedText(1797300235, out);
    EXPECT_EQ(std::string(out, 25), "Tue Dec 15 10:03:55 2026\n");
    if (oldZone != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace nobrix
