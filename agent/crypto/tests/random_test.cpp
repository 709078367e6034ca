#include "agent/crypto/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace nobrix {
namespace {

constexpr std::uint8_t kSentinel = 0xEE;

bool OddParity(std::uint8_t b) { return (__builtin_popcount(b) & 1) == 1; }

struct ParityCase {
    std::uint8_t mode;
    bool nonZero;  // no output byte is zero
    int parity;    // 1 odd, 0 even, -1 any
};

TEST(NextRandomBlock, ParityModes) {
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
    for (std::int32_t sixteen : {0, 1, 2}) {
        SCOPED_TRACE(sixteen);
        const int expected = sixteen == 1 ? 16 : 8;
        std::uint8_t out[24];
        std::memset(out, kSentinel, sizeof out);
        ASSERT_EQ(RandomBytes(sixteen, PARITY_NONE, out), 0);
        for (int i = expected; i < 24; ++i) EXPECT_EQ(out[i], kSentinel) << "byte " << i;
        if (expected == 16) {
            EXPECT_NE(std::memcmp(out, out + 8, 8), 0);
        }
    }
    EXPECT_EQ(RandomBytes(1, PARITY_NONE, nullptr), -1);
}

TEST(RandomPaddingBytes, FillsExactlyTheLengthWithNonZeroOddParityBytes) {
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
    std::uint8_t untouched[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    RandomPaddingBytes(0, untouched);
    RandomPaddingBytes(-5, untouched);
    for (std::uint8_t b : untouched) EXPECT_EQ(b, kSentinel);
}

struct ClockCase {
    std::int64_t seconds;
    const char* text;
};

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
