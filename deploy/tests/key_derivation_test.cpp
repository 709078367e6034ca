#include "deploy/key_derivation.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using Block = std::array<std::uint8_t, 8>;

struct DerivationCase {
    Block constant;
    Block serverFirst;  // rotated right
    Block itemFirst;    // shifted right
    Block second;       // rotated left, the same for both keys
};

class KeyDerivationTest : public ::testing::TestWithParam<DerivationCase> {};

TEST_P(KeyDerivationTest, BuildsBothKeysFromTheConstant) {
    const DerivationCase& c = GetParam();
    std::uint8_t server[16], item[16];
    nobrix::deployment::ServerKeyFromConstant(c.constant.data(), server);
    nobrix::deployment::ItemKeyFromConstant(c.constant.data(), item);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(server[i], c.serverFirst[i]) << "server key byte " << i;
        EXPECT_EQ(item[i], c.itemFirst[i]) << "item key byte " << i;
        EXPECT_EQ(server[8 + i], c.second[i]) << "server key byte " << 8 + i;
        EXPECT_EQ(item[8 + i], c.second[i]) << "item key byte " << 8 + i;
    }
}

// The bits that cross byte boundaries and the two ends decide: the low bit of the last byte goes to
// the top of the first on a right rotation and is lost on a shift; the top bit of the first byte goes
// to the bottom of the last on a left rotation.
INSTANTIATE_TEST_SUITE_P(
    Constants, KeyDerivationTest,
    ::testing::Values(
        DerivationCase{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                       {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7},
                       {0x00, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7},
                       {0x02, 0x46, 0x8a, 0xcf, 0x13, 0x57, 0x9b, 0xde}},
        DerivationCase{{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
                       {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                       {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
        DerivationCase{{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00},
                       {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00},
                       {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00},
                       {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        DerivationCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                       {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}));

}  // namespace
