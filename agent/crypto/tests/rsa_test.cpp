// RSA PKCS#1 v1.5: Wycheproof vectors, interoperation with OpenSSL both ways, result codes, key reading.
#include "agent/crypto/rsa.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <set>

#include "agent/crypto/der.h"
#include "agent/crypto/des.h"
#include "agent/crypto/sha.h"
#include "agent/crypto/tests/rsa_test_support.h"

namespace nobrix {
namespace {

using namespace testing::rsa;
using testing::Bytes;
using testing::FromHex;
using testing::RsaComponents;

// The CRT path is the same code on both arithmetic paths; run the interoperation on each.
class RsaInteropTest : public ArithmeticPathTest {};

// OpenSSL ciphertexts for lengths 0 to the 245-byte maximum must decrypt with the key as encoded.
// They must also decrypt with the key carrying the other coefficient, on every arithmetic path.
TEST_P(RsaInteropTest, OpenSslCiphertextsDecipherWithEitherCoefficient) {
    const auto& key = Key2048();
    const Bytes standard = key.components.PrivateDer();
    const Bytes swapped = key.components.WithOtherCoefficient().PrivateDer();
    for (std::size_t length : {0u, 1u, 8u, 16u, 100u, 244u, 245u}) {
        const Bytes message = RandomBytesOf(length);
        const Bytes ct = OpenSslEncrypt(key.pkey.get(), message);
        ASSERT_EQ(ct.size(), 256u);
        for (const Bytes* der : {&standard, &swapped}) {
            Bytes out;
            ASSERT_EQ(Decrypt(*der, ct, &out), 0) << "length " << length;
            EXPECT_EQ(out, message);
        }
    }
}

// About one OpenSSL ciphertext in 256 begins with 00; a sender that drops that byte sends the same
// number in k - 1 bytes.
TEST_P(RsaInteropTest, CiphertextWithoutItsLeadingZeroBytesDeciphers) {
    const auto& key = Key2048();
    const Bytes message = RandomBytesOf(16);
    Bytes ct;
    // At about one chance in 256 per try, 100000 tries all but surely produce a ciphertext whose
    // first byte is 00. The asserts below stop the test if none was found.
    for (int attempt = 0; attempt < 100000 && (ct.empty() || ct[0] != 0); ++attempt)
        ct = OpenSslEncrypt(key.pkey.get(), message);
    ASSERT_EQ(ct.size(), 256u);
    ASSERT_EQ(ct[0], 0);
    const Bytes standard = key.components.PrivateDer();
    const Bytes swapped = key.components.WithOtherCoefficient().PrivateDer();
    // With 0 dropped, all 256 bytes are sent; with 1 dropped, the 255 bytes after the leading zero
    // are sent. Both must give the same message with either key encoding.
    for (std::size_t dropped : {0u, 1u}) {
        const Bytes sent(ct.begin() + static_cast<std::ptrdiff_t>(dropped), ct.end());
        for (const Bytes* der : {&standard, &swapped}) {
            Bytes out;
            ASSERT_EQ(Decrypt(*der, sent, &out), 0) << sent.size() << " bytes";
            EXPECT_EQ(out, message);
        }
    }
}

TEST_P(RsaInteropTest, OurSignaturesVerifyWithOpenSslAndTheirsWithUs) {
    const auto& key = Key2048();
    const Bytes pub = key.components.PublicDer();
    const Bytes standard = key.components.PrivateDer();
    const Bytes swapped = key.components.WithOtherCoefficient().PrivateDer();
    for (std::uint8_t hashType : {HASH_SHA1, HASH_SHA256}) {
        // 55 is the longest message whose SHA padding fits in one 64-byte block, and 64 needs two;
        // 0 and 1000 cover the extremes.
        for (std::size_t length : {0u, 1u, 55u, 64u, 1000u}) {
            const Bytes data = RandomBytesOf(length);
            const Bytes digest = OpenSslDigest(hashType, data);
            for (const Bytes* der : {&standard, &swapped}) {
                Bytes sigOverData, sigOverDigest;
                // With false, Sign hashes the data itself; with true, it takes the data as a
                // finished digest. The two calls must produce the same signature.
                ASSERT_EQ(Sign(*der, false, hashType, data, &sigOverData), 0);
                ASSERT_EQ(Sign(*der, true, hashType, digest, &sigOverDigest), 0);
                EXPECT_EQ(sigOverData, sigOverDigest);  // deterministic padding
                EXPECT_TRUE(OpenSslVerifyDigest(key.pkey.get(), hashType, digest, sigOverData));
            }
            const Bytes theirs = OpenSslSignDigest(key.pkey.get(), hashType, digest);
            // OpenSSL's signature must verify with us both from the raw data and from the digest.
            EXPECT_EQ(Verify(pub, false, hashType, data, theirs), 0);
            EXPECT_EQ(Verify(pub, true, hashType, digest, theirs), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RsaInteropTest, kArithmeticPaths, ArithmeticPathName);

// Wycheproof: every valid case passes, every invalid one fails, except those the leniencies admit;
// on every arithmetic path.
class RsaWycheproof : public ArithmeticPathTest {};

TEST_P(RsaWycheproof, Pkcs1Decryption) {
    // With no minimum padding length, a zero inside the padding string is simply an early
    // separator: these decipher, to a message longer than the encrypter meant.
    const std::set<int> acceptedByDesign = {
        9,   // padding string all zero: empty padding, separator right after 00 02
        12,  // byte 0 of the padding string is 0: empty padding
        13,  // byte 1 is 0: one padding byte
        14,  // byte 7 is 0: seven padding bytes
    };
    // The vector file holds key groups, each with its own tests. Every test is checked and
    // counted.
    const auto doc = nlohmann::json::parse(testing::ReadTextFile(testing::VectorPath("rsa_pkcs1_2048_test.json")));
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto& pk = group["privateKey"];
        // Fields in order n, e, d, p, q, dp, dq and coefficient, taken from the group's hex
        // strings and encoded as one private-key DER.
        const RsaComponents components{FromHex(pk["modulus"]),   FromHex(pk["publicExponent"]),
                                       FromHex(pk["privateExponent"]), FromHex(pk["prime1"]),
                                       FromHex(pk["prime2"]),    FromHex(pk["exponent1"]),
                                       FromHex(pk["exponent2"]), FromHex(pk["coefficient"])};
        const Bytes der = components.PrivateDer();
        for (const auto& test : group["tests"]) {
            const int id = test["tcId"];
            const std::string result = test["result"];
            Bytes message;
            const std::int32_t rc = Decrypt(der, FromHex(test["ct"]), &message);
            // A valid case must decrypt to its message. A listed invalid case must decrypt, but
            // its longer message is not compared. Every other invalid case must fail with any
            // nonzero code.
            if (result == "valid") {
                EXPECT_EQ(rc, 0) << "tcId " << id;
                EXPECT_EQ(message, FromHex(test["msg"])) << "tcId " << id;
            } else if (acceptedByDesign.count(id)) {
                EXPECT_EQ(rc, 0) << "tcId " << id << " is accepted by design";
            } else {
                EXPECT_NE(rc, 0) << "tcId " << id << ": " << test["comment"];
            }
            ++checked;
        }
    }
    // The count must equal the file's total, so no group or test was skipped.
    EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST_P(RsaWycheproof, Sha256SignatureVerification) {
    // Acceptable cases, and what we do: tcId 8 (DigestInfo without the NULL parameters) is refused,
    // since the signed block must equal our DigestInfo byte for byte.
    const std::set<int> refusedAcceptable = {8};
    const auto doc =
        nlohmann::json::parse(testing::ReadTextFile(testing::VectorPath("rsa_signature_2048_sha256_test.json")));
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        // Only n and e are set, which is all the public encoding uses.
        RsaComponents components;
        components.n = FromHex(group["publicKey"]["modulus"]);
        components.e = FromHex(group["publicKey"]["publicExponent"]);
        const Bytes der = components.PublicDer();
        for (const auto& test : group["tests"]) {
            const int id = test["tcId"];
            const std::string result = test["result"];
            const std::int32_t rc = Verify(der, false, HASH_SHA256, FromHex(test["msg"]), FromHex(test["sig"]));
            if (result == "valid") {
                EXPECT_EQ(rc, 0) << "tcId " << id;
            } else if (result == "acceptable") {
                // An acceptable case must fail exactly when it is listed in refusedAcceptable, and
                // pass otherwise.
                EXPECT_EQ(rc != 0, refusedAcceptable.count(id) == 1) << "tcId " << id;
            } else {
                EXPECT_NE(rc, 0) << "tcId " << id << ": " << test["comment"];
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(Paths, RsaWycheproof, kArithmeticPaths, ArithmeticPathName);

// Verification takes a run of 0xFF of any length; signing needs at least 8 bytes of it.
TEST(RsaVerify, AcceptsShortFfRunButSigningRefusesIt) {
    // With a 60-byte modulus, 00 01, the FF run and the 00 separator share what the 19-byte
    // DigestInfo prefix and 32-byte digest leave: 60 - 51 - 3 = 6 FF bytes.
    const RsaComponents& key = Key480();
    ASSERT_EQ(key.n.size(), 60u);
    const Bytes data = RandomBytesOf(20);
    const Bytes signedPart = Concat({kSha256Prefix, OpenSslDigest(HASH_SHA256, data)});
    // RawSign applies the private key to the block as given, so a run shorter than Sign allows
    // still reaches Verify.
    const Bytes sig = RawSign(key, SignatureBlock(60, signedPart));  // FF run of 6 bytes
    EXPECT_EQ(Verify(key.PublicDer(), false, HASH_SHA256, data, sig), 0);
    Bytes ours;
    EXPECT_EQ(Sign(key.PrivateDer(), false, HASH_SHA256, data, &ours), RSA_PADDING_TOO_SHORT);
    // SHA-1's shorter DigestInfo leaves 22 bytes: signing works on this key, and verifies.
    ASSERT_EQ(Sign(key.PrivateDer(), false, HASH_SHA1, data, &ours), 0);
    EXPECT_EQ(Verify(key.PublicDer(), false, HASH_SHA1, data, ours), 0);
}

// Every result code of the four operations, with the condition that gives it.
TEST(RsaResultCodes, EveryOperation) {
    const auto& key = Key2048();
    const RsaComponents& c = key.components;
    const Bytes pub = c.PublicDer();
    const Bytes priv = c.PrivateDer();
    const Bytes data = RandomBytesOf(33);
    const Bytes sha256 = OpenSslDigest(HASH_SHA256, data);
    const Bytes goodSig = OpenSslSignDigest(key.pkey.get(), HASH_SHA256, sha256);
    const Bytes goodCt = OpenSslEncrypt(key.pkey.get(), data);

    // Broken keys.
    Bytes privBadTag = priv;
    // Finds the coefficient's INTEGER tag. The coefficient is the last element, encoded as 02 81
    // len and then a 00 sign byte when its top bit is set. The tag therefore sits 3 bytes before
    // the content, or 4 with the sign byte, and is changed to 04, an OCTET STRING.
    privBadTag[privBadTag.size() - c.coefficient.size() - 3 - (c.coefficient[0] & 0x80 ? 1 : 0)] = 0x04;
    Bytes pubBadTag = pub;
    pubBadTag[4] = 0x03;  // 30 82 01 0a | 02 ...: the modulus' tag
    RsaComponents equalPrimes = c;
    equalPrimes.q = equalPrimes.p;
    RsaComponents bigCoefficient = c;  // 259 bytes (130 digits > 129), however short the key's own coefficient is
    // The leading bytes are 0x01, not zero, so the reader cannot strip them and must see all 259
    // bytes.
    bigCoefficient.coefficient.insert(bigCoefficient.coefficient.begin(), 259 - c.coefficient.size(), 0x01);
    RsaComponents longCoefficient = c;  // coefficient + p * 2^960: the same value mod p, 248 bytes long
    {
        testing::BnPtr x(BN_new(), BN_free);
        BN_lshift(x.get(), testing::BnFrom(c.p).get(), 960);
        BN_add(x.get(), x.get(), testing::BnFrom(c.coefficient).get());
        // The cases expect both signing and decryption to succeed with this longer but congruent
        // coefficient.
        longCoefficient.coefficient = testing::BnBytes(x.get());
    }
    RsaComponents evenModulus = c;
    evenModulus.n.back() &= 0xFE;
    RsaComponents hugeExponent = c;
    hugeExponent.e = c.n;  // e = n: not below the modulus
    RsaComponents inconsistent = c;
    // One bit of dp changes, so the key still parses, but signing reports RSA_KEY_INCONSISTENT.
    inconsistent.dp.back() ^= 0x02;
    // 256 bytes of FF make 2^2048 - 1, which is not below any 256-byte modulus.
    const Bytes allFf(256, 0xFF);
    // The modulus itself as a ciphertext is a base equal to n, which is also out of range.
    const Bytes modulusAsCt = c.n;
    Bytes paddingBroken = goodCt;
    {
        // Raw RSA with no padding over a block starting 11 11. It deciphers, but the block does
        // not begin 00 02, so Decrypt reports RSA_BAD_PADDING.
        Bytes em(256, 0x11);  // 11 11 ...: not 00 02
        paddingBroken = OpenSslEncrypt(key.pkey.get(), em, RSA_NO_PADDING);
    }
    // The same data with one zero byte appended, so its digest differs from the one signed.
    const Bytes otherData = Concat({data, Bytes{0}});
    std::int32_t length = 256;
    Bytes out(512);

    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    };
    // The cases share out and length and run in array order. The negative-capacity case sets
    // length to -1, and the case after it resets length to 256 so only its ciphertext length is
    // wrong. MD5 signs only when a digest is supplied. A capacity of 33 exactly holds the 33-byte
    // message, while 32 is too short. A 257-byte input gives CRYPT_ERR_HASH_LENGTH to Verify but
    // RSA_BASE_OUT_OF_RANGE to Decrypt.
    const Case cases[] = {
        // Verification
        {"verify: valid", [&] { return Verify(pub, false, HASH_SHA256, data, goodSig); }, 0},
        {"verify: valid over the given digest", [&] { return Verify(pub, true, HASH_SHA256, sha256, goodSig); }, 0},
        {"verify: data changed", [&] { return Verify(pub, false, HASH_SHA256, otherData, goodSig); }, CRYPT_ERR_SIGNATURE},
        {"verify: other hash type", [&] { return Verify(pub, false, HASH_SHA1, data, goodSig); }, CRYPT_ERR_SIGNATURE},
        {"verify: hash type 3", [&] { return Verify(pub, false, 3, data, goodSig); }, CRYPT_ERR_HASH_TYPE},
        {"verify: MD5 without digest", [&] { return Verify(pub, false, HASH_MD5, data, goodSig); }, CRYPT_ERR_HASH_TYPE},
        {"verify: 20-byte SHA-256 digest", [&] { return Verify(pub, true, HASH_SHA256, Bytes(20, 1), goodSig); }, CRYPT_ERR_HASH_LENGTH},
        {"verify: 257-byte signature", [&] { return Verify(pub, false, HASH_SHA256, data, Concat({Bytes{0}, goodSig})); }, CRYPT_ERR_HASH_LENGTH},
        {"verify: signature not below n", [&] { return Verify(pub, false, HASH_SHA256, data, allFf); }, RSA_BASE_OUT_OF_RANGE},
        {"verify: not a signature block", [&] { return Verify(pub, false, HASH_SHA256, data, goodCt); }, RSA_BAD_PADDING},
        {"verify: modulus not an INTEGER", [&] { return Verify(pubBadTag, false, HASH_SHA256, data, goodSig); }, CRYPT_ERR_KEY_FORMAT},
        {"verify: even modulus", [&] { return Verify(evenModulus.PublicDer(), false, HASH_SHA256, data, goodSig); }, RSA_BAD_MODULUS},
        {"verify: e not below n", [&] { return Verify(hugeExponent.PublicDer(), false, HASH_SHA256, data, goodSig); }, RSA_EXPONENT_OUT_OF_RANGE},
        {"verify: no key", [&] { return RsaVerifySignature(nullptr, 10, false, HASH_SHA256, Length(data), data.data(), 256, goodSig.data()); }, CRYPT_ERR_ARGUMENT},
        {"verify: no data", [&] { return RsaVerifySignature(pub.data(), Length(pub), false, HASH_SHA256, 0, nullptr, 256, goodSig.data()); }, CRYPT_ERR_ARGUMENT},
        {"verify: no signature", [&] { return RsaVerifySignature(pub.data(), Length(pub), false, HASH_SHA256, 1, data.data(), 256, nullptr); }, CRYPT_ERR_ARGUMENT},
        {"verify: negative signature length", [&] { return RsaVerifySignature(pub.data(), Length(pub), false, HASH_SHA256, 1, data.data(), -1, goodSig.data()); }, CRYPT_ERR_ARGUMENT},
        {"verify: negative data length", [&] { return RsaVerifySignature(pub.data(), Length(pub), false, HASH_SHA256, -5, data.data(), 256, goodSig.data()); }, CRYPT_ERR_ARGUMENT},
        {"verify: negative key length", [&] { return RsaVerifySignature(pub.data(), -1, false, HASH_SHA256, 1, data.data(), 256, goodSig.data()); }, CRYPT_ERR_ARGUMENT},
        // Signing
        {"sign: valid", [&] { return Sign(priv, false, HASH_SHA256, data, &out); }, 0},
        {"sign: MD5 digest given", [&] { return Sign(priv, true, HASH_MD5, Bytes(16, 3), &out); }, 0},
        {"sign: MD5 without digest", [&] { return Sign(priv, false, HASH_MD5, data, &out); }, CRYPT_ERR_HASH_TYPE},
        {"sign: hash type 3", [&] { return Sign(priv, false, 3, data, &out); }, CRYPT_ERR_HASH_TYPE},
        {"sign: 20-byte SHA-256 digest", [&] { return Sign(priv, true, HASH_SHA256, Bytes(20, 1), &out); }, CRYPT_ERR_HASH_LENGTH},
        {"sign: 32-byte SHA-1 digest", [&] { return Sign(priv, true, HASH_SHA1, Bytes(32, 1), &out); }, CRYPT_ERR_HASH_LENGTH},
        {"sign: equal primes", [&] { return Sign(equalPrimes.PrivateDer(), false, HASH_SHA256, data, &out); }, RSA_EQUAL_PRIMES},
        {"sign: element not an INTEGER", [&] { return Sign(privBadTag, false, HASH_SHA256, data, &out); }, CRYPT_ERR_KEY_FORMAT},
        {"sign: component too large", [&] { return Sign(bigCoefficient.PrivateDer(), false, HASH_SHA256, data, &out); }, RSA_COMPONENT_TOO_LARGE},
        {"sign: coefficient longer than the primes", [&] { return Sign(longCoefficient.PrivateDer(), false, HASH_SHA256, data, &out); }, 0},
        {"sign: FF fill below 8 bytes", [&] { return Sign(Key480().PrivateDer(), false, HASH_SHA256, data, &out); }, RSA_PADDING_TOO_SHORT},
        {"sign: inconsistent key", [&] { return Sign(inconsistent.PrivateDer(), false, HASH_SHA256, data, &out); }, RSA_KEY_INCONSISTENT},
        {"sign: no key", [&] { return RsaSignPrivate(nullptr, 0, false, HASH_SHA256, 1, data.data(), &length, out.data()); }, CRYPT_ERR_ARGUMENT},
        {"sign: no data", [&] { return RsaSignPrivate(priv.data(), Length(priv), false, HASH_SHA256, 0, nullptr, &length, out.data()); }, CRYPT_ERR_ARGUMENT},
        {"sign: no output", [&] { return RsaSignPrivate(priv.data(), Length(priv), false, HASH_SHA256, 1, data.data(), &length, nullptr); }, CRYPT_ERR_ARGUMENT},
        {"sign: negative data length", [&] { return RsaSignPrivate(priv.data(), Length(priv), false, HASH_SHA256, -1, data.data(), &length, out.data()); }, CRYPT_ERR_ARGUMENT},
        // Decryption
        {"decrypt: valid", [&] { return Decrypt(priv, goodCt, &out); }, 0},
        {"decrypt: empty ciphertext", [&] { return Decrypt(priv, Bytes{}, &out); }, RSA_BASE_OUT_OF_RANGE},
        {"decrypt: 257-byte ciphertext", [&] { return Decrypt(priv, Concat({Bytes{0}, goodCt}), &out); }, RSA_BASE_OUT_OF_RANGE},
        {"decrypt: ciphertext equal to n", [&] { return Decrypt(priv, modulusAsCt, &out); }, RSA_BASE_OUT_OF_RANGE},
        {"decrypt: malformed padding", [&] { return Decrypt(priv, paddingBroken, &out); }, RSA_BAD_PADDING},
        {"decrypt: message longer than the output", [&] { return Decrypt(priv, goodCt, &out, 32); }, RSA_MESSAGE_TOO_LONG},
        {"decrypt: message exactly fills the output", [&] { return Decrypt(priv, goodCt, &out, 33); }, 0},
        {"decrypt: coefficient longer than the primes", [&] { return Decrypt(longCoefficient.PrivateDer(), goodCt, &out); }, 0},
        {"decrypt: equal primes", [&] { return Decrypt(equalPrimes.PrivateDer(), goodCt, &out); }, RSA_EQUAL_PRIMES},
        {"decrypt: element not an INTEGER", [&] { return Decrypt(privBadTag, goodCt, &out); }, CRYPT_ERR_KEY_FORMAT},
        {"decrypt: component too large", [&] { return Decrypt(bigCoefficient.PrivateDer(), goodCt, &out); }, RSA_COMPONENT_TOO_LARGE},
        {"decrypt: no ciphertext", [&] { return RsaDecryptPrivate(priv.data(), Length(priv), 256, nullptr, &length, out.data()); }, CRYPT_ERR_ARGUMENT},
        {"decrypt: no output length", [&] { return RsaDecryptPrivate(priv.data(), Length(priv), 256, goodCt.data(), nullptr, out.data()); }, CRYPT_ERR_ARGUMENT},
        {"decrypt: negative capacity", [&] { length = -1; return RsaDecryptPrivate(priv.data(), Length(priv), 256, goodCt.data(), &length, out.data()); }, CRYPT_ERR_ARGUMENT},
        {"decrypt: negative ciphertext length", [&] { length = 256; return RsaDecryptPrivate(priv.data(), Length(priv), -256, goodCt.data(), &length, out.data()); }, CRYPT_ERR_ARGUMENT},
    };
    for (const auto& test : cases) EXPECT_EQ(test.call(), test.expected) << test.what;
}

// A signature whose signed block is a shortened copy of the expected one does not match.
TEST(RsaVerify, ShortenedSignedBlockDoesNotMatch) {
    const RsaComponents& c = Key2048().components;
    const Bytes data = RandomBytesOf(16);
    // The 19-byte prefix plus the 32-byte digest make 51 bytes. Each cut drops bytes from the end,
    // and SignatureBlock fills the rest of the 256 bytes around what remains.
    const Bytes expected = Concat({kSha256Prefix, OpenSslDigest(HASH_SHA256, data)});
    for (std::size_t cut : {1u, 19u, 50u}) {
        const Bytes shortened(expected.begin(), expected.end() - static_cast<long>(cut));
        const Bytes sig = RawSign(c, SignatureBlock(256, shortened));
        // Only the content differs from the expected bytes, and the result is CRYPT_ERR_SIGNATURE
        // rather than RSA_BAD_PADDING.
        EXPECT_EQ(Verify(c.PublicDer(), false, HASH_SHA256, data, sig), CRYPT_ERR_SIGNATURE) << "cut " << cut;
    }
    // The same construction with nothing cut verifies, so the refusals above come from the cut
    // alone.
    EXPECT_EQ(Verify(c.PublicDer(), false, HASH_SHA256, data, RawSign(c, SignatureBlock(256, expected))), 0);
}

// A key whose coefficient fits neither reading: deciphering tries both and finds no 00 02 block.
TEST(RsaDecrypt, CoefficientOfNeitherReadingFailsCleanly) {
    const auto& key = Key2048();
    RsaComponents broken = key.components;
    // Flipping the coefficient's low bit leaves a key that still parses but matches neither
    // reading.
    broken.coefficient.back() ^= 0x01;
    const Bytes ct = OpenSslEncrypt(key.pkey.get(), RandomBytesOf(20));
    Bytes out;
    EXPECT_EQ(Decrypt(broken.PrivateDer(), ct, &out), RSA_BAD_PADDING);
}

// The key reader on hand-made DER: length forms, tags, sizes, and bytes cut anywhere.
TEST(RsaKeyReader, ReadingRules) {
    const Bytes n = Concat({Bytes{0xC1}, Bytes(126, 0x55), Bytes{0x01}});  // 128 bytes: 65 digits allowed
    // Builds an element from tag 02, the given length bytes and the content, so malformed length
    // forms can be written directly.
    auto integer = [](const Bytes& content, const Bytes& length) { return Concat({Bytes{0x02}, length, content}); };
    // The outer header 30 81 00 declares a length of zero. Because these keys read, the outer
    // length's value is not compared with the content; only its form must be valid.
    auto pubKey = [&](const Bytes& eElement) {
        return Concat({Bytes{0x30, 0x81, 0x00}, integer(n, {0x81, 0x80}), eElement});
    };
    // Leading zero bytes are dropped before the size limit applies. For example, 139 bytes
    // starting with 9 zeros read as 130 and pass, while 131 nonzero bytes are too large.
    struct Case {
        const char* what;
        Bytes der;
        std::int32_t expected;
        int eLength;  // expected length of e when read
    } cases[] = {
        {"short length", pubKey(integer({1, 0, 1}, {0x03})), 0, 3},
        {"long form 0x81", pubKey(integer({1, 0, 1}, {0x81, 0x03})), 0, 3},
        {"long form 0x84", pubKey(integer({1, 0, 1}, {0x84, 0, 0, 0, 0x03})), 0, 3},
        {"leading zeros dropped", pubKey(integer({0, 0, 0, 1, 0, 1}, {0x06})), 0, 3},
        {"zero-length INTEGER", pubKey(integer({}, {0x00})), 0, 0},
        {"0x80 indefinite", pubKey(integer({1, 0, 1}, {0x80})), CRYPT_ERR_KEY_FORMAT, 0},
        {"0x85 five length bytes", pubKey(integer({1, 0, 1}, {0x85, 0, 0, 0, 0, 3})), CRYPT_ERR_KEY_FORMAT, 0},
        {"bit 0x08 set", pubKey(integer({1, 0, 1}, {0x89, 0x03})), CRYPT_ERR_KEY_FORMAT, 0},
        {"bit 0x40 set", pubKey(integer({1, 0, 1}, {0xC1, 0x03})), CRYPT_ERR_KEY_FORMAT, 0},
        {"length past the end", pubKey(integer({1, 0, 1}, {0x04})), CRYPT_ERR_KEY_FORMAT, 0},
        {"huge long length", pubKey(integer({1, 0, 1}, {0x84, 0xFF, 0xFF, 0xFF, 0xFF})), CRYPT_ERR_KEY_FORMAT, 0},
        {"OCTET STRING tag", pubKey(Concat({Bytes{0x04, 0x03}, Bytes{1, 0, 1}})), CRYPT_ERR_KEY_FORMAT, 0},
        {"element missing", pubKey({}), CRYPT_ERR_KEY_FORMAT, 0},
        {"e of 65 digits", pubKey(integer(Bytes(130, 0x11), {0x81, 130})), 0, 130},
        {"e of 66 digits", pubKey(integer(Bytes(131, 0x11), {0x81, 131})), RSA_COMPONENT_TOO_LARGE, 0},
        {"e of 66 digits after zeros", pubKey(integer(Concat({Bytes(9, 0), Bytes(130, 0x11)}), {0x81, 139})), 0, 130},
        {"outer tag not checked", Concat({Bytes{0x31, 0x00}, integer(n, {0x81, 0x80}), integer({3}, {1})}), 0, 1},
        {"outer length malformed", Concat({Bytes{0x30, 0x88}, integer(n, {0x81, 0x80}), integer({3}, {1})}), CRYPT_ERR_KEY_FORMAT, 0},
        {"modulus over the working size", Concat({Bytes{0x30, 0x00}, integer(Bytes(273, 0xC1), {0x82, 0x01, 0x11}), integer({3}, {1})}), RSA_COMPONENT_TOO_LARGE, 0},
        {"modulus at the working size", Concat({Bytes{0x30, 0x00}, integer(Bytes(272, 0xC1), {0x82, 0x01, 0x10}), integer({3}, {1})}), 0, 1},
    };
    // Only the public-key elements are read. items[1] is e, and its length is checked whenever the
    // read succeeds.
    for (const auto& c : cases) {
        DerInteger items[kRsaPublicKeyElements];
        EXPECT_EQ(ReadRsaKeyDer(c.der.data(), Length(c.der), kRsaPublicKeyElements, items), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(items[1].length, c.eLength) << c.what;
        }
    }
    // The version keeps its zeros; a private key cut at every length fails without reading past it.
    const Bytes priv = Key2048().components.PrivateDer();
    DerInteger items[kRsaPrivateKeyElements];
    ASSERT_EQ(ReadRsaKeyDer(priv.data(), Length(priv), kRsaPrivateKeyElements, items), 0);
    EXPECT_EQ(items[0].length, 1);
    // A 2048-bit modulus has its top bit set, so DER adds a 00 sign byte. The reader drops it and
    // reports 256.
    EXPECT_EQ(items[1].length, 256);
    // Every prefix from 1 byte to one short of the full key must be refused with
    // CRYPT_ERR_KEY_FORMAT.
    for (std::size_t cut = 1; cut < priv.size(); ++cut) {
        const Bytes head(priv.begin(), priv.begin() + static_cast<long>(cut));  // exact-size copy for ASan
        EXPECT_EQ(ReadRsaKeyDer(head.data(), Length(head), kRsaPrivateKeyElements, items), CRYPT_ERR_KEY_FORMAT)
            << "cut at " << cut;
    }
}

}  // namespace
}  // namespace nobrix
