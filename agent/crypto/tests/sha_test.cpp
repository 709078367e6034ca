/*
 * Checks SHA-1 and SHA-256 against three references: NIST short-message vectors, libcrypto's EVP
 * digests, and fixed known digests. Hashers() builds the parameter list once at instantiation. It
 * holds the portable block functions behind the shared padding code and the public
 * Sha1Digest/Sha256Digest, plus the SHA extension block functions when the processor has them.
 * Each DigestTest runs once per Hasher. Separate tests compare processor detection with the
 * kernel's cpuinfo flags, and check how ComputeDigest dispatches on hash type and handles refused
 * arguments.
 */
#include "agent/crypto/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/crypto/des.h"
#include "agent/crypto/sha_blocks.h"
#include "agent/crypto/tests/test_vectors.h"

namespace nobrix {
namespace {

using testing::FromHex;
using testing::ToHex;
using Bytes = std::vector<std::uint8_t>;

// One way of computing a digest: a block function through the shared padding code, or the public
// function that picks one itself.
struct Hasher {
    // Used both as the gtest instance name and by PrintTo, so it must be a valid identifier and
    // unique in the list.
    std::string name;
    std::size_t digestLength;
    std::function<void(const std::uint8_t*, std::size_t, std::uint8_t*)> hash;
    // The libcrypto digest that ReferenceDigest compares against; it must be the same algorithm as
    // hash.
    const EVP_MD* (*reference)();
    std::string vectorFile;
};

// Lets gtest print a failing parameter by name instead of dumping the struct's raw bytes.
void PrintTo(const Hasher& hasher, std::ostream* out) { *out << hasher.name; }

// The SHA extension entries are appended only when detection reports the extensions. On other
// processors those instances do not exist at all rather than being skipped.
std::vector<Hasher> Hashers() {
    using namespace detail;
    // Adapts a block function to the common hash signature by capturing it by value; Sha1With adds
    // the padding and length.
    auto sha1With = [](Sha1BlockFunction blocks) {
        return [blocks](const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
            Sha1With(blocks, data, length, out);
        };
    };
    auto sha256With = [](Sha256BlockFunction blocks) {
        return [blocks](const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
            Sha256With(blocks, data, length, out);
        };
    };
    std::vector<Hasher> hashers = {
        {"Sha1Portable", 20, sha1With(Sha1BlocksPortable), EVP_sha1, "SHA1ShortMsg.rsp"},
        {"Sha256Portable", 32, sha256With(Sha256BlocksPortable), EVP_sha256, "SHA256ShortMsg.rsp"},
        {"Sha1Digest", 20,
         [](const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
             // ASSERT_EQ inside a void lambda returns only from the lambda: the failure is
             // recorded, but the calling test goes on comparing whatever digest bytes are left.
             ASSERT_EQ(Sha1Digest(static_cast<std::int32_t>(length), data, out), 0);
         },
         EVP_sha1, "SHA1ShortMsg.rsp"},
        {"Sha256Digest", 32,
         [](const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
             ASSERT_EQ(Sha256Digest(static_cast<std::int32_t>(length), data, out), 0);
         },
         EVP_sha256, "SHA256ShortMsg.rsp"},
    };
    if (ShaExtensionsAvailable()) {
        hashers.push_back({"Sha1ShaExtensions", 20, sha1With(Sha1BlocksShaNi), EVP_sha1, "SHA1ShortMsg.rsp"});
        hashers.push_back(
            {"Sha256ShaExtensions", 32, sha256With(Sha256BlocksShaNi), EVP_sha256, "SHA256ShortMsg.rsp"});
    }
    return hashers;
}

// If EVP_Digest fails, size stays 0 and the result is empty, so the caller's comparison fails too.
Bytes ReferenceDigest(const Hasher& hasher, const std::uint8_t* data, std::size_t length) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest.data(), &size, hasher.reference(), nullptr) != 1) ADD_FAILURE();
    digest.resize(size);
    return digest;
}

class DigestTest : public ::testing::TestWithParam<Hasher> {};

TEST_P(DigestTest, MatchesEveryShortMessageVector) {
    const Hasher& hasher = GetParam();
    const auto records = testing::ReadCavpFile(hasher.vectorFile);
    // Fixing the count makes a truncated or unreadable vector file fail here instead of passing on
    // fewer records.
    ASSERT_EQ(records.size(), 65u);
    for (const auto& record : records) {
        const std::size_t bits = std::stoul(record["Len"]);
        Bytes message = FromHex(record["Msg"]);
        message.resize(bits / 8);  // Len = 0 comes with Msg = 00: the empty message
        // Prefilled with 0xEE so a byte the hasher never writes shows up as a mismatch.
        Bytes digest(hasher.digestLength, 0xEE);
        hasher.hash(message.data(), message.size(), digest.data());
        const Bytes expected = FromHex(record["MD"]);
        EXPECT_EQ(ToHex(digest.data(), digest.size()), ToHex(expected.data(), expected.size())) << "Len = " << bits;
    }
}

// Every tail length around the one- and two-block padding, several block counts, and start
// addresses that are not word-aligned.
TEST_P(DigestTest, MatchesLibcryptoOnRandomInputsOfManyLengths) {
    const Hasher& hasher = GetParam();
    std::vector<std::size_t> lengths;
    // Covers every tail up to three blocks, including 55 and 56 bytes, where padding first needs a
    // second block.
    for (std::size_t length = 0; length <= 200; ++length) lengths.push_back(length);
    // (1 << 20) + 63 is the longest input, and its offset is 1048639 % 7 = 4. So the read ends at
    // byte 1048643, inside the (1 << 20) + 128 buffer.
    for (std::size_t length : {447u, 448u, 511u, 512u, 4095u, 4096u, 4097u, 65536u + 55u, (1u << 20) + 63u})
        lengths.push_back(length);

    // A fixed seed makes a failing length reproduce with the same bytes.
    std::mt19937 random(20240611);
    Bytes buffer((1u << 20) + 128);
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random());
    for (std::size_t length : lengths) {
        // length % 7 shifts the start by 0 to 6 bytes, so most inputs begin off a word boundary.
        const std::uint8_t* data = buffer.data() + length % 7;
        Bytes digest(hasher.digestLength);
        hasher.hash(data, length, digest.data());
        const Bytes expected = ReferenceDigest(hasher, data, length);
        ASSERT_EQ(ToHex(digest.data(), digest.size()), ToHex(expected.data(), expected.size()))
            << "length " << length;
    }
}

// The random generator hashes its pool into itself; longer inputs overlap the output too.
TEST_P(DigestTest, OutputMayBeTheInputBuffer) {
    const Hasher& hasher = GetParam();
    // With digestLength bytes, output and input are exactly the same bytes; with 100, the digest
    // overwrites only the first part of the input.
    for (std::size_t length : {hasher.digestLength, std::size_t{100}}) {
        Bytes buffer(length);
        for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i * 37 + 11);
        // Must be computed before the in-place hash, which overwrites the input.
        const Bytes expected = ReferenceDigest(hasher, buffer.data(), buffer.size());
        hasher.hash(buffer.data(), buffer.size(), buffer.data());
        EXPECT_EQ(ToHex(buffer.data(), hasher.digestLength), ToHex(expected.data(), expected.size()))
            << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Sha, DigestTest, ::testing::ValuesIn(Hashers()),
                         [](const ::testing::TestParamInfo<Hasher>& info) { return info.param.name; });

// The processor check must agree with what the kernel reports, or the fast path would either
// never run or run where it faults.
TEST(ShaExtensions, DetectionAgreesWithTheKernel) {
    // When the file is missing or has no flags line, the test skips rather than fails.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool found = false;
    while (!found && std::getline(cpuinfo, line)) found = line.rfind("flags", 0) == 0;
    if (!found) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    std::istringstream words(line);
    bool sha = false, ssse3 = false, sse41 = false;
    for (std::string flag; words >> flag;) {
        sha |= flag == "sha_ni";
        ssse3 |= flag == "ssse3";
        sse41 |= flag == "sse4_1";
    }
    // Detection must require all three flags, sha_ni, ssse3 and sse4_1, not sha_ni alone.
    EXPECT_EQ(detail::ShaExtensionsAvailable(), sha && ssse3 && sse41);
    if (detail::ShaExtensionsAvailable()) {
        // Compares function addresses, so the dispatcher must hand out exactly these block
        // functions.
        EXPECT_EQ(detail::SelectedSha1Blocks(), &detail::Sha1BlocksShaNi);
        EXPECT_EQ(detail::SelectedSha256Blocks(), &detail::Sha256BlocksShaNi);
    }
}

const std::string kAbcSha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string kAbcSha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Only SHA-1 and SHA-256 write a digest. MD5, unknown types 3 and 255, and MD5 with length -1 all
// return 0 and leave the 0xA5 guard bytes untouched.
TEST(ComputeDigest, PicksTheDigestByHashType) {
    struct Case {
        std::uint8_t hashType;
        std::int32_t length;
        std::string written;  // hex of the bytes written at the start of the output, empty if none
    };
    const Case cases[] = {
        {HASH_MD5, 3, ""},   {HASH_SHA1, 3, kAbcSha1}, {HASH_SHA256, 3, kAbcSha256},
        {3, 3, ""},          {255, 3, ""},             {HASH_MD5, -1, ""},
    };
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    for (const auto& c : cases) {
        Bytes output(48, 0xA5);
        EXPECT_EQ(ComputeDigest(c.hashType, c.length, abc, output.data()), 0) << int{c.hashType};
        // Hex length halved gives the byte count, e.g. 40 characters gives 20 bytes for SHA-1, or
        // 0 when nothing should be written.
        const std::size_t written = c.written.size() / 2;
        EXPECT_EQ(ToHex(output.data(), written), c.written) << int{c.hashType};
        for (std::size_t i = written; i < output.size(); ++i)
            ASSERT_EQ(output[i], 0xA5) << "type " << int{c.hashType} << " wrote byte " << i;
    }
}

TEST(ComputeDigest, RefusesUnusableArguments) {
    const std::string emptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    const std::string emptySha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    struct Case {
        const char* what;
        std::uint8_t hashType;
        std::int32_t length;
        bool withData;
        bool withOutput;
        std::int32_t result;
        std::string output;  // expected hex of the digest-sized output
    };
    // On a refused argument, the digest-sized output is expected to be zeroed rather than left at
    // 0xA5.
    const std::string zeros20(40, '0'), zeros32(64, '0');
    const Case cases[] = {
        {"negative length", HASH_SHA1, -1, true, true, CRYPT_ERR_ARGUMENT, zeros20},
        {"most negative length", HASH_SHA256, INT32_MIN, true, true, CRYPT_ERR_ARGUMENT, zeros32},
        {"no data for 5 bytes", HASH_SHA1, 5, false, true, CRYPT_ERR_ARGUMENT, zeros20},
        {"no data for 5 bytes", HASH_SHA256, 5, false, true, CRYPT_ERR_ARGUMENT, zeros32},
        {"no data, empty message", HASH_SHA1, 0, false, true, 0, emptySha1},
        {"no data, empty message", HASH_SHA256, 0, false, true, 0, emptySha256},
        {"no output", HASH_SHA1, 3, true, false, CRYPT_ERR_ARGUMENT, ""},
        {"no output", HASH_SHA256, 3, true, false, CRYPT_ERR_ARGUMENT, ""},
    };
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", type " + std::to_string(c.hashType));
        Bytes output(32, 0xA5);
        std::uint8_t* out = c.withOutput ? output.data() : nullptr;
        const std::uint8_t* in = c.withData ? data : nullptr;
        // SHA-256 is the else branch here, as every case in the table is either SHA-1 or SHA-256.
        const std::size_t size = c.hashType == HASH_SHA1 ? 20 : 32;
        EXPECT_EQ(ComputeDigest(c.hashType, c.length, in, out), c.result);
        // The direct call reuses the same output buffer and overwrites what ComputeDigest wrote.
        // The hex check afterwards therefore reflects the direct call, and both must agree on the
        // result code.
        const std::int32_t direct = c.hashType == HASH_SHA1 ? Sha1Digest(c.length, in, out)
                                                            : Sha256Digest(c.length, in, out);
        EXPECT_EQ(direct, c.result);
        if (c.withOutput) {
            EXPECT_EQ(ToHex(output.data(), size), c.output);
            // For SHA-1 this also checks bytes 20 to 31, so a 32-byte write by the wrong digest is
            // caught.
            for (std::size_t i = size; i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5) << "byte " << i;
        }
    }
}

}  // namespace
}  // namespace nobrix
