/*
 * Checks that a SecretBuffer starts zeroed and that wipe() clears bytes written into it, and that
 * SecureWipe accepts a null pointer or a zero length.
 */
#include "agent/crypto/wipe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nobrix {
namespace {

TEST(SecretBuffer, StartsZeroAndWipesOnRequest) {
    SecretBuffer<32> buffer;
    for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0);
    std::memset(buffer.data(), 0xA5, buffer.size());
    buffer.wipe();
    for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0);
}

TEST(SecureWipe, ToleratesNullAndEmpty) {
    // A null pointer with a non-zero length must return without touching memory.
    SecureWipe(nullptr, 16);
    std::uint8_t byte = 7;
    SecureWipe(&byte, 0);
    EXPECT_EQ(byte, 7);
}

}  // namespace
}  // namespace nobrix
