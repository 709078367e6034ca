#include "agent/crypto/tests/test_vectors.h"

#include <gtest/gtest.h>

namespace nobrix::testing {
namespace {

// The readers themselves: a wrong split would silently drop vectors from every table test.
TEST(CavpReader, SplitsSectionsAndRecords) {
    const auto records = ReadCavpFile("TCBCMMT2.rsp");
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records.front().section, "ENCRYPT");
    EXPECT_EQ(records.back().section, "DECRYPT");
    EXPECT_EQ(records.front()["COUNT"], "0");
    EXPECT_EQ(records.front()["KEY1"].size(), 16u);
}

TEST(CavpReader, ShaFilesHaveAllLengths) {
    EXPECT_EQ(ReadCavpFile("SHA1ShortMsg.rsp").size(), 65u);
    EXPECT_EQ(ReadCavpFile("SHA256ShortMsg.rsp").size(), 65u);
}

}  // namespace
}  // namespace nobrix::testing
