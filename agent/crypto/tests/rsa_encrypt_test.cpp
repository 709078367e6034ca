// RSA encryption: OpenSSL deciphers ours, random padding, and the result codes.
#include <gtest/gtest.h>

#include <functional>

#include "agent/crypto/des.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/tests/rsa_test_support.h"

namespace nobrix {
namespace {

using namespace testing::rsa;
using testing::Bytes;
using testing::RsaComponents;

class RsaEncryptTest : public ArithmeticPathTest {};

TEST_P(RsaEncryptTest, OurCiphertextsDecipherWithOpenSsl) {
    const auto& key = Key2048();
    const Bytes pub = key.components.PublicDer();
    for (std::size_t length : {0u, 8u, 32u, 200u, 245u}) {
        const Bytes message = RandomBytesOf(length);
        Bytes ct1, ct2, out;
        ASSERT_EQ(Encrypt(pub, message, &ct1), 0);
        ASSERT_EQ(Encrypt(pub, message, &ct2), 0);
        // A 2048-bit key gives 256 bytes whatever the message length, including an empty message.
        ASSERT_EQ(ct1.size(), 256u);
        EXPECT_NE(ct1, ct2) << "padding must be random";
        ASSERT_TRUE(OpenSslDecrypt(key.pkey.get(), ct1, &out));
        EXPECT_EQ(out, message);
    }
}

// Each TEST_P above runs once per entry of kArithmeticPaths, with test names from
// ArithmeticPathName.
INSTANTIATE_TEST_SUITE_P(Paths, RsaEncryptTest, kArithmeticPaths, ArithmeticPathName);

TEST(RsaEncryptResultCodes, EveryCondition) {
    const RsaComponents& c = Key2048().components;
    const Bytes pub = c.PublicDer();
    const Bytes data = RandomBytesOf(33);
    Bytes pubBadTag = pub;
    pubBadTag[4] = 0x03;  // the modulus' tag
    RsaComponents evenModulus = c;
    // n is big-endian, so clearing the low bit of its last byte makes the modulus even while
    // leaving it the same length.
    evenModulus.n.back() &= 0xFE;
    RsaComponents hugeExponent = c;
    hugeExponent.e = c.n;
    // Capacity passed by pointer to RsaEncryptPublic in the argument cases; out holds 512 bytes,
    // twice a 2048-bit block.
    std::int32_t length = 256;
    Bytes out(512);
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"encrypt: 245 bytes", [&] { return Encrypt(pub, Bytes(245, 7), &out); }, 0},
        {"encrypt: 246 bytes", [&] { return Encrypt(pub, Bytes(246, 7), &out); }, RSA_MESSAGE_TOO_LONG},
        {"encrypt: key element not an INTEGER", [&] { return Encrypt(pubBadTag, data, &out); }, CRYPT_ERR_KEY_FORMAT},
        {"encrypt: even modulus", [&] { return Encrypt(evenModulus.PublicDer(), data, &out); }, RSA_BAD_MODULUS},
        {"encrypt: e not below n", [&] { return Encrypt(hugeExponent.PublicDer(), data, &out); }, RSA_EXPONENT_OUT_OF_RANGE},
        {"encrypt: no data", [&] { return RsaEncryptPublic(pub.data(), Length(pub), nullptr, 0, out.data(), &length); }, CRYPT_ERR_ARGUMENT},
        {"encrypt: no output", [&] { return RsaEncryptPublic(pub.data(), Length(pub), data.data(), 1, nullptr, &length); }, CRYPT_ERR_ARGUMENT},
        {"encrypt: no output length", [&] { return RsaEncryptPublic(pub.data(), Length(pub), data.data(), 1, out.data(), nullptr); }, CRYPT_ERR_ARGUMENT},
        {"encrypt: negative length", [&] { return RsaEncryptPublic(pub.data(), Length(pub), data.data(), -1, out.data(), &length); }, CRYPT_ERR_ARGUMENT},
    };
    // The cases share out and length and run in array order. A mismatch is reported with the
    // case's description.
    for (const auto& test : cases) EXPECT_EQ(test.call(), test.expected) << test.what;
}

}  // namespace
}  // namespace nobrix
