/*
 * Tests the DES and triple-DES CBC functions, the single-block functions and the key-blob
 * decryption, in both directions. It checks them against NIST CAVP response files (each run with
 * and without the vector-register key schedule), against OpenSSL's EVP ciphers on random messages,
 * and against one table of result codes, output lengths and whether output was written. Further
 * tests pin down PKCS#5 padding and its removal, how the three key kinds relate, CBC error
 * propagation, in-place block calls and the blob layout. The helpers EncryptRaw, EncryptPadded and
 * ExpectDecryptsTo wrap each call and also check the in-out length it leaves behind.
 */
#include "agent/crypto/des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "agent/crypto/cpu.h"
#include "agent/crypto/tests/test_vectors.h"

namespace nobrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::CavpRecord;
using testing::FromHex;
using testing::ReadCavpFile;
using testing::ToHex;

// Results are compared as hex strings, so a failure prints readable bytes.
std::string Hex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// An empty vector may have no storage, and a missing input pointer is an error of its own.
const std::uint8_t* Data(const Bytes& bytes) {
    // Static storage keeps the returned pointer valid after the call.
    static const std::uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

Bytes Xor(const Bytes& a, const Bytes& b) {
    Bytes result(a.size());
    // Reads a.size() bytes from b, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i) result[i] = a[i] ^ b[i];
    return result;
}

// Raw CBC encryption (no padding) through CbcEncrypt.
Bytes EncryptRaw(const Bytes& key, std::uint8_t kind, const Bytes& iv, const Bytes& plaintext) {
    // The 8 spare bytes are only room for output; they are cut off by the resize, and overrun
    // checks are left to other tests.
    Bytes out(plaintext.size() + 8, 0xA5);
    std::int32_t length = static_cast<std::int32_t>(plaintext.size());
    EXPECT_EQ(CbcEncrypt(&length, Data(plaintext), key.data(), kind, PADDING_NONE, iv.data(), out.data()), 0);
    // Without padding, the in-out length must come back unchanged.
    EXPECT_EQ(length, static_cast<std::int32_t>(plaintext.size()));
    out.resize(plaintext.size());
    return out;
}

Bytes EncryptPadded(const Bytes& key, std::uint8_t kind, const Bytes& iv, const Bytes& plaintext) {
    Bytes out(plaintext.size() + 8, 0xA5);
    std::int32_t length = static_cast<std::int32_t>(plaintext.size());
    EXPECT_EQ(CbcEncrypt(&length, Data(plaintext), key.data(), kind, PADDING_PKCS5, iv.data(), out.data()), 0);
    // Padding always adds between 1 and 8 bytes: for example, 13 bytes become 16 and 16 become 24.
    EXPECT_EQ(length, static_cast<std::int32_t>(plaintext.size() / 8 * 8 + 8));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Deciphers whole blocks whose plaintext is known: the full plaintext must be written, and the
// length lowered by the last byte (or 0x3002 with the length kept when that byte is above 8).
void ExpectDecryptsTo(const Bytes& key, std::uint8_t kind, const Bytes& iv, const Bytes& ciphertext,
                      const Bytes& plaintext) {
    const std::uint8_t last = plaintext.back();
    const std::int32_t fullLength = static_cast<std::int32_t>(ciphertext.size());
    const std::int32_t strippedCode = last > 8 ? CRYPT_ERR_PADDING : 0;
    const std::int32_t strippedLength = last > 8 ? fullLength : fullLength - last;

    // The 0xA5 fill would show in the comparison below if any plaintext byte were left unwritten.
    Bytes out(ciphertext.size(), 0xA5);
    std::int32_t length = fullLength;
    EXPECT_EQ(CbcDecrypt(&length, ciphertext.data(), key.data(), kind, iv.data(), out.data()), strippedCode);
    EXPECT_EQ(length, strippedLength);
    // The whole plaintext is compared, so the padding bytes are written even when the length is
    // lowered.
    EXPECT_EQ(Hex(out), Hex(plaintext));

    // The two-key decrypt with PADDING_NONE must keep the full length; with PADDING_PKCS5 it must
    // match CbcDecrypt's code and length.
    if (kind == KEY_KIND_DOUBLE) {
        Bytes raw(ciphertext.size(), 0xA5);
        length = fullLength;
        EXPECT_EQ(CbcDecryptDoubleKey(&length, ciphertext.data(), key.data(), PADDING_NONE, iv.data(), raw.data()), 0);
        EXPECT_EQ(length, fullLength);
        EXPECT_EQ(Hex(raw), Hex(plaintext));
        Bytes stripped(ciphertext.size(), 0xA5);
        length = fullLength;
        EXPECT_EQ(CbcDecryptDoubleKey(&length, ciphertext.data(), key.data(), PADDING_PKCS5, iv.data(),
                                      stripped.data()),
                  strippedCode);
        EXPECT_EQ(length, strippedLength);
        EXPECT_EQ(Hex(stripped), Hex(plaintext));
    }
}

// ---- Published vectors ----

struct VectorFile {
    const char* name;
    // The expected record count guards against a file that is read only in part.
    std::size_t records;
};

// Each file once with the processor's vector registers (the key schedule takes AVX2 where present)
// and once on the baseline code.
class DesVectorFile : public ::testing::TestWithParam<std::tuple<VectorFile, bool>> {
protected:
    // A true parameter forces the baseline path; TearDown turns it off again, so tests that follow
    // use normal dispatch.
    void SetUp() override { detail::ForceBaselineForTests(std::get<1>(GetParam())); }
    void TearDown() override { detail::ForceBaselineForTests(false); }
};

// Each record is checked in both directions whatever its section says. A single-key record
// (K1 = K2 = K3) is run as single DES, as two-key and as three-key triple DES, and through the
// block functions; the multi-block files as two-key (K3 = K1) or three-key triple DES.
TEST_P(DesVectorFile, EveryRecordBothWays) {
    const VectorFile& file = std::get<0>(GetParam());
    const auto records = ReadCavpFile(file.name);
    ASSERT_EQ(records.size(), file.records);
    for (const CavpRecord& record : records) {
        SCOPED_TRACE(std::string(file.name) + " " + record.section + " COUNT " + record["COUNT"]);
        const Bytes iv = FromHex(record["IV"]);
        const Bytes plaintext = FromHex(record["PLAINTEXT"]);
        const Bytes ciphertext = FromHex(record["CIPHERTEXT"]);
        ASSERT_EQ(plaintext.size(), ciphertext.size());
        std::vector<std::pair<std::uint8_t, Bytes>> keyings;
        // Only single-key records have a KEYs field; multi-block records list KEY1 to KEY3.
        if (!record["KEYs"].empty()) {
            const Bytes k = FromHex(record["KEYs"]);
            keyings = {{KEY_KIND_SINGLE, k}, {KEY_KIND_DOUBLE, Concat(k, k)}, {KEY_KIND_TRIPLE, Concat(Concat(k, k), k)}};

            Bytes block(8);
            // The record is treated as one block: CBC's first block is the block cipher applied to
            // plaintext XOR IV, which checks the block functions on the same vectors.
            DesEncryptBlock(k.data(), Xor(plaintext, iv).data(), block.data());
            EXPECT_EQ(Hex(block), Hex(ciphertext));
            DesDecryptBlock(k.data(), ciphertext.data(), block.data());
            EXPECT_EQ(Hex(Xor(block, iv)), Hex(plaintext));
        } else if (record["KEY3"] == record["KEY1"]) {
            keyings = {{KEY_KIND_DOUBLE, FromHex(record["KEY1"] + record["KEY2"])}};
        } else {
            keyings = {{KEY_KIND_TRIPLE, FromHex(record["KEY1"] + record["KEY2"] + record["KEY3"])}};
        }
        for (const auto& [kind, key] : keyings) {
            SCOPED_TRACE("key kind " + std::to_string(kind));
            EXPECT_EQ(Hex(EncryptRaw(key, kind, iv, plaintext)), Hex(ciphertext));
            ExpectDecryptsTo(key, kind, iv, ciphertext, plaintext);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nist, DesVectorFile,
                         ::testing::Combine(::testing::Values(VectorFile{"TCBCvarkey.rsp", 112},
                                                              VectorFile{"TCBCvartext.rsp", 128},
                                                              VectorFile{"TCBCpermop.rsp", 64},
                                                              VectorFile{"TCBCsubtab.rsp", 38},
                                                              VectorFile{"TCBCinvperm.rsp", 128},
                                                              VectorFile{"TCBCMMT2.rsp", 20},
                                                              VectorFile{"TCBCMMT3.rsp", 20}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             // The test name is the file name without its extension, plus
                             // "_Baseline" for the forced-baseline run.
                             return name.substr(0, name.find('.')) + (std::get<1>(info.param) ? "_Baseline" : "");
                         });

// ---- Interoperation with OpenSSL ----

class OpenSslCbc {
public:
    static void LoadProviders() {
        // Single DES lives in OpenSSL's legacy provider.
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_NE(legacy, nullptr);
        ASSERT_NE(standard, nullptr);
    }

    // PKCS#5-padded CBC through EVP; an empty result means OpenSSL refused the input.
    static Bytes Run(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Sixteen spare bytes cover the padding block that encryption appends.
        Bytes out(input.size() + 16);
        int written = 0;
        int finalWritten = 0;
        // The && chain stops at the first failing step, and the context is freed in every case.
        const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                        EVP_CipherUpdate(ctx, out.data(), &written, input.data(), static_cast<int>(input.size())) == 1 &&
                        EVP_CipherFinal_ex(ctx, out.data() + written, &finalWritten) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // Padded encryption always yields at least one block, so an empty result can only mean
        // failure there.
        if (!ok) return {};
        out.resize(static_cast<std::size_t>(written + finalWritten));
        return out;
    }
};

struct InteropCipher {
    const char* name;
    // A function that returns the cipher, called at test time after the providers are loaded.
    const EVP_CIPHER* (*cipher)();
    std::size_t keyLength;
};

class DesInterop : public ::testing::TestWithParam<InteropCipher> {
protected:
    // Runs once before the suite, so the legacy provider for single DES is there before any EVP
    // call.
    static void SetUpTestSuite() { OpenSslCbc::LoadProviders(); }
};

TEST_P(DesInterop, RandomMessagesBothWays) {
    const InteropCipher& c = GetParam();
    // A key length of 8, 16 or 24 maps to kind 0, 1 or 2, the same numbering that the padding test
    // turns back into 8 * (kind + 1) bytes.
    const auto kind = static_cast<std::uint8_t>((c.keyLength - 1) / 8);
    // A seed per key length makes each cipher's trials repeatable and different from the others.
    std::mt19937 rng(static_cast<unsigned>(c.keyLength) * 7919u);
    auto randomBytes = [&](std::size_t n) {
        Bytes bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        return bytes;
    };
    for (int trial = 0; trial < 300; ++trial) {
        // Trials 0 to 39 cover every length from 0 to 39, and so every tail length; the last ten
        // trials allow up to 4999 bytes for long chains.
        const std::size_t length = trial < 40 ? static_cast<std::size_t>(trial) : rng() % (trial < 290 ? 200 : 5000);
        const Bytes key = randomBytes(c.keyLength);
        const Bytes iv = randomBytes(8);
        const Bytes plaintext = randomBytes(length);
        SCOPED_TRACE("trial " + std::to_string(trial) + " length " + std::to_string(length) + " key " + Hex(key));

        const Bytes theirs = OpenSslCbc::Run(c.cipher(), true, key, iv, plaintext);
        ASSERT_FALSE(theirs.empty());
        const Bytes ours = EncryptPadded(key, kind, iv, plaintext);
        EXPECT_EQ(Hex(ours), Hex(theirs));
        // OpenSSL must also decrypt our ciphertext, which checks our padding against its stricter
        // padding check.
        EXPECT_EQ(Hex(OpenSslCbc::Run(c.cipher(), false, key, iv, ours)), Hex(plaintext));

        Bytes out(theirs.size(), 0);
        std::int32_t outLength = static_cast<std::int32_t>(theirs.size());
        // The length goes in as the ciphertext size and comes back with the padding removed.
        ASSERT_EQ(CbcDecrypt(&outLength, theirs.data(), key.data(), kind, iv.data(), out.data()), 0);
        out.resize(static_cast<std::size_t>(outLength));
        EXPECT_EQ(Hex(out), Hex(plaintext));
        if (kind == KEY_KIND_DOUBLE) {
            Bytes doubleOut(theirs.size(), 0);
            outLength = static_cast<std::int32_t>(theirs.size());
            ASSERT_EQ(CbcDecryptDoubleKey(&outLength, theirs.data(), key.data(), PADDING_PKCS5, iv.data(),
                                          doubleOut.data()),
                      0);
            doubleOut.resize(static_cast<std::size_t>(outLength));
            EXPECT_EQ(Hex(doubleOut), Hex(plaintext));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, DesInterop,
                         ::testing::Values(InteropCipher{"DesCbc", EVP_des_cbc, 8},
                                           InteropCipher{"DesEdeCbc", EVP_des_ede_cbc, 16},
                                           InteropCipher{"DesEde3Cbc", EVP_des_ede3_cbc, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Result codes ----

const Bytes kKey24 = FromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
// The first 16 bytes of kKey24 form the two-key key K1 K2.
const Bytes kKey16(kKey24.begin(), kKey24.begin() + 16);
const Bytes kIv = FromHex("1122334455667788");
// The key blob is decrypted under an all-zero IV, so blob ciphertext is built with this IV.
const Bytes kZeroIv(8, 0);

// Sixteen bytes of plaintext ending in the given byte, as two-key ciphertext under the given IV.
Bytes CipherEndingIn(std::uint8_t last, const Bytes& iv = kIv) {
    // Encrypting without padding lets the chosen last byte come back as the padding count on
    // decryption.
    Bytes plaintext = FromHex("00112233445566778899AABBCCDDEEFF");
    plaintext.back() = last;
    return EncryptRaw(kKey16, KEY_KIND_DOUBLE, iv, plaintext);
}

// A key blob: 4-byte big-endian length, then the ciphertext.
Bytes Blob(std::uint32_t statedLength, const Bytes& ciphertext) {
    // For example, a stated length of 16 becomes the header bytes 00 00 00 10.
    Bytes blob = {static_cast<std::uint8_t>(statedLength >> 24), static_cast<std::uint8_t>(statedLength >> 16),
                  static_cast<std::uint8_t>(statedLength >> 8), static_cast<std::uint8_t>(statedLength)};
    return Concat(blob, ciphertext);
}

// Buffers of one call: the in-out length and an output that starts as a fill pattern.
struct Call {
    std::int32_t length = 0;
    Bytes output = Bytes(64, 0xA5);
    // True only when all 64 bytes still hold the fill pattern.
    bool outputUntouched() const { return output == Bytes(64, 0xA5); }
};

struct CodeCase {
    const char* name;
    std::int32_t lengthIn;
    std::function<std::int32_t(Call&)> run;
    std::int32_t code;
    std::int32_t lengthOut;
    // True when the call changed any byte of the output.
    bool writesOutput;
};

const Bytes kSixteen = FromHex("000102030405060708090A0B0C0D0E0F");
const Bytes kPad9 = CipherEndingIn(9);
const Bytes kPad9ZeroIv = CipherEndingIn(9, kZeroIv);
const Bytes kPad0ZeroIv = CipherEndingIn(0, kZeroIv);

std::int32_t Encrypt(Call& c, std::uint8_t kind, std::uint8_t padding) {
    // The input is always kSixteen; c.length decides how much of it is used.
    return CbcEncrypt(&c.length, kSixteen.data(), kKey24.data(), kind, padding, kIv.data(), c.output.data());
}

std::int32_t Decrypt(Call& c, const Bytes& input, std::uint8_t kind) {
    return CbcDecrypt(&c.length, input.data(), kKey24.data(), kind, kIv.data(), c.output.data());
}

std::int32_t DecryptDouble(Call& c, const Bytes& input, std::uint8_t padding) {
    return CbcDecryptDoubleKey(&c.length, input.data(), kKey16.data(), padding, kIv.data(), c.output.data());
}

// The output capacity is 20 bytes of the 64-byte output, so L + 1 > capacity shows from L = 24.
std::int32_t Unblob(Call& c, const Bytes& blob, std::int32_t capacity = 20) {
    return DecryptKeyBlob(kKey16.data(), blob.data(), static_cast<std::int32_t>(blob.size()), c.output.data(), capacity,
                          &c.length);
}

// Argument and length errors keep the length as it was and write nothing. Every blob failure sets
// the reported length to 0 except a null length pointer, where 7 remains. A blob needs its stated
// length to be whole blocks, nonzero and within the bytes after the header, plus one output byte
// more than that length: 17 bytes pass for 16, 16 do not. A bad padding byte is reported after the
// plaintext has been written.
const CodeCase kCodeCases[] = {
    // CbcEncrypt
    {"encrypt: no length", 16, [](Call& c) { return CbcEncrypt(nullptr, kSixteen.data(), kKey24.data(), 2, 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: no input", 16, [](Call& c) { return CbcEncrypt(&c.length, nullptr, kKey24.data(), 2, 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: no key", 16, [](Call& c) { return CbcEncrypt(&c.length, kSixteen.data(), nullptr, 2, 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: no IV", 16, [](Call& c) { return CbcEncrypt(&c.length, kSixteen.data(), kKey24.data(), 2, 1, nullptr, c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: no output", 16, [](Call& c) { return CbcEncrypt(&c.length, kSixteen.data(), kKey24.data(), 2, 1, kIv.data(), nullptr); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: unknown key kind", 16, [](Call& c) { return Encrypt(c, 3, PADDING_PKCS5); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt: unknown padding mode", 16, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, 2); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"encrypt unpadded: 15 bytes", 15, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, PADDING_NONE); }, CRYPT_ERR_LENGTH, 15, false},
    {"encrypt unpadded: 1 byte", 1, [](Call& c) { return Encrypt(c, KEY_KIND_SINGLE, PADDING_NONE); }, CRYPT_ERR_LENGTH, 1, false},
    {"encrypt: negative length", -8, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, PADDING_PKCS5); }, CRYPT_ERR_LENGTH, -8, false},
    {"encrypt padded: padded length overflows", INT32_MAX - 3, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, PADDING_PKCS5); }, CRYPT_ERR_LENGTH, INT32_MAX - 3, false},
    {"encrypt unpadded: 0 bytes", 0, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, PADDING_NONE); }, 0, 0, false},
    {"encrypt unpadded: 16 bytes", 16, [](Call& c) { return Encrypt(c, KEY_KIND_TRIPLE, PADDING_NONE); }, 0, 16, true},
    {"encrypt padded: 16 bytes", 16, [](Call& c) { return Encrypt(c, KEY_KIND_DOUBLE, PADDING_PKCS5); }, 0, 24, true},
    // CbcDecrypt
    {"decrypt: no length", 16, [](Call& c) { return CbcDecrypt(nullptr, kPad9.data(), kKey24.data(), 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: no input", 16, [](Call& c) { return CbcDecrypt(&c.length, nullptr, kKey24.data(), 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: no key", 16, [](Call& c) { return CbcDecrypt(&c.length, kPad9.data(), nullptr, 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: no IV", 16, [](Call& c) { return CbcDecrypt(&c.length, kPad9.data(), kKey24.data(), 1, nullptr, c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: no output", 16, [](Call& c) { return CbcDecrypt(&c.length, kPad9.data(), kKey24.data(), 1, kIv.data(), nullptr); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: unknown key kind", 16, [](Call& c) { return Decrypt(c, kPad9, 3); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"decrypt: length 0", 0, [](Call& c) { return Decrypt(c, kPad9, KEY_KIND_DOUBLE); }, CRYPT_ERR_LENGTH, 0, false},
    {"decrypt: negative length", -16, [](Call& c) { return Decrypt(c, kPad9, KEY_KIND_DOUBLE); }, CRYPT_ERR_LENGTH, -16, false},
    {"decrypt: partial block", 12, [](Call& c) { return Decrypt(c, kPad9, KEY_KIND_DOUBLE); }, CRYPT_ERR_LENGTH, 12, false},
    {"decrypt: last byte 9", 16, [](Call& c) { return Decrypt(c, kPad9, KEY_KIND_DOUBLE); }, CRYPT_ERR_PADDING, 16, true},
    // CbcDecryptDoubleKey
    {"double: no length", 16, [](Call& c) { return CbcDecryptDoubleKey(nullptr, kPad9.data(), kKey16.data(), 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: no input", 16, [](Call& c) { return CbcDecryptDoubleKey(&c.length, nullptr, kKey16.data(), 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: no key", 16, [](Call& c) { return CbcDecryptDoubleKey(&c.length, kPad9.data(), nullptr, 1, kIv.data(), c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: no IV", 16, [](Call& c) { return CbcDecryptDoubleKey(&c.length, kPad9.data(), kKey16.data(), 1, nullptr, c.output.data()); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: no output", 16, [](Call& c) { return CbcDecryptDoubleKey(&c.length, kPad9.data(), kKey16.data(), 1, kIv.data(), nullptr); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: unknown padding mode", 16, [](Call& c) { return DecryptDouble(c, kPad9, 0); }, CRYPT_ERR_ARGUMENT, 16, false},
    {"double: partial block", 7, [](Call& c) { return DecryptDouble(c, kPad9, PADDING_PKCS5); }, CRYPT_ERR_LENGTH, 7, false},
    {"double: length 0", 0, [](Call& c) { return DecryptDouble(c, kPad9, PADDING_NONE); }, CRYPT_ERR_LENGTH, 0, false},
    {"double padded: last byte 9", 16, [](Call& c) { return DecryptDouble(c, kPad9, PADDING_PKCS5); }, CRYPT_ERR_PADDING, 16, true},
    {"double unpadded: last byte 9", 16, [](Call& c) { return DecryptDouble(c, kPad9, PADDING_NONE); }, 0, 16, true},
    // DecryptKeyBlob: the length it reports is 0 on every failure
    {"blob: no key", 7, [](Call& c) { const Bytes b = Blob(16, kPad0ZeroIv); return DecryptKeyBlob(nullptr, b.data(), 20, c.output.data(), 20, &c.length); }, -3, 0, false},
    {"blob: no blob", 7, [](Call& c) { return DecryptKeyBlob(kKey16.data(), nullptr, 20, c.output.data(), 20, &c.length); }, -3, 0, false},
    {"blob: no output", 7, [](Call& c) { const Bytes b = Blob(16, kPad0ZeroIv); return DecryptKeyBlob(kKey16.data(), b.data(), 20, nullptr, 20, &c.length); }, -3, 0, false},
    {"blob: no output length", 7, [](Call& c) { const Bytes b = Blob(16, kPad0ZeroIv); return DecryptKeyBlob(kKey16.data(), b.data(), 20, c.output.data(), 20, nullptr); }, -3, 7, false},
    {"blob: shorter than its header", 7, [](Call& c) { return Unblob(c, Bytes{0, 0, 0}); }, -3, 0, false},
    {"blob: stated length 0", 7, [](Call& c) { return Unblob(c, Blob(0, kPad0ZeroIv)); }, -3, 0, false},
    {"blob: stated length not whole blocks", 7, [](Call& c) { return Unblob(c, Blob(12, kPad0ZeroIv)); }, -3, 0, false},
    {"blob: stated length beyond the blob", 7, [](Call& c) { return Unblob(c, Blob(24, kPad0ZeroIv)); }, -3, 0, false},
    {"blob: stated length near 2^32", 7, [](Call& c) { return Unblob(c, Blob(0xFFFFFFF8u, kPad0ZeroIv)); }, -3, 0, false},
    {"blob: no room for the zero byte", 7, [](Call& c) { return Unblob(c, Blob(16, kPad0ZeroIv), 16); }, -3, 0, false},
    {"blob: last byte 9", 7, [](Call& c) { return Unblob(c, Blob(16, kPad9ZeroIv)); }, -1, 0, true},
    {"blob: last byte 0", 7, [](Call& c) { return Unblob(c, Blob(16, kPad0ZeroIv), 17); }, 0, 16, true},
};

TEST(DesResultCodes, EveryOperation) {
    for (const CodeCase& testCase : kCodeCases) {
        SCOPED_TRACE(testCase.name);
        // A fresh Call per case resets the length and the fill pattern.
        Call call;
        call.length = testCase.lengthIn;
        EXPECT_EQ(testCase.run(call), testCase.code);
        EXPECT_EQ(call.length, testCase.lengthOut);
        EXPECT_EQ(!call.outputUntouched(), testCase.writesOutput);
    }
}

// ---- Padding and its removal ----

// PKCS#5 padding on encryption: d tail bytes are followed by 8 - d bytes of value 8 - d.
TEST(DesPadding, EncryptionAppendsCountBytes) {
    struct Case {
        std::size_t inputLength;
        std::size_t outputLength;
    };
    // Every input length maps to the next multiple of 8 strictly above it, from 0 to 8 up to 16 to
    // 24.
    for (const Case c : {Case{0, 8}, Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{13, 16}, Case{16, 24}}) {
        SCOPED_TRACE("input length " + std::to_string(c.inputLength));
        Bytes plaintext(c.inputLength);
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(0x40 + i);
        const Bytes ciphertext = EncryptPadded(kKey16, KEY_KIND_DOUBLE, kIv, plaintext);
        ASSERT_EQ(ciphertext.size(), c.outputLength);

        Bytes raw(ciphertext.size());
        std::int32_t length = static_cast<std::int32_t>(ciphertext.size());
        // Decrypting without padding removal shows the padding bytes themselves.
        ASSERT_EQ(CbcDecryptDoubleKey(&length, ciphertext.data(), kKey16.data(), PADDING_NONE, kIv.data(), raw.data()), 0);
        Bytes expected = plaintext;
        // The pad value equals the number of pad bytes; for 13 bytes that is three bytes of 0x03.
        expected.resize(c.outputLength, static_cast<std::uint8_t>(c.outputLength - c.inputLength));
        EXPECT_EQ(Hex(raw), Hex(expected));
    }
}

TEST(DesPadding, EmptyInputIsOneBlockOfEights) {
    const Bytes key = FromHex("133457799BBCDFF1");
    const Bytes ciphertext = EncryptPadded(key, KEY_KIND_SINGLE, kIv, {});
    Bytes expected(8);
    // An empty input gives one block of eight 0x08 bytes, XORed with the IV and encrypted under
    // the single key.
    DesEncryptBlock(key.data(), Xor(Bytes(8, 0x08), kIv).data(), expected.data());
    EXPECT_EQ(Hex(ciphertext), Hex(expected));
}

// Only the last byte is read: 0 removes nothing, up to 8 removes that many whatever precedes it,
// above 8 is refused with the plaintext written and the length kept.
TEST(DesPadding, RemovalLooksAtTheLastByteOnly) {
    struct Case {
        std::uint8_t last;
        std::int32_t code;
        std::int32_t length;
    };
    for (const Case c : {Case{0x00, 0, 16}, Case{0x01, 0, 15}, Case{0x05, 0, 11}, Case{0x08, 0, 8},
                         Case{0x09, CRYPT_ERR_PADDING, 16}, Case{0xFF, CRYPT_ERR_PADDING, 16}}) {
        SCOPED_TRACE("last byte " + std::to_string(c.last));
        Bytes plaintext = FromHex("00112233445566778899AABBCCDDEEFF");  // the bytes before it are no padding
        plaintext.back() = c.last;
        for (std::uint8_t kind : {KEY_KIND_SINGLE, KEY_KIND_DOUBLE, KEY_KIND_TRIPLE}) {
            // Takes 8, 16 or 24 bytes of kKey24 for kinds 0, 1 and 2.
            const Bytes key(kKey24.begin(), kKey24.begin() + 8 * (kind + 1));
            const Bytes ciphertext = EncryptRaw(key, kind, kIv, plaintext);
            Bytes out(16);
            std::int32_t length = 16;
            EXPECT_EQ(CbcDecrypt(&length, ciphertext.data(), key.data(), kind, kIv.data(), out.data()), c.code);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(Hex(out), Hex(plaintext));
        }
    }
}

// ---- Key kinds, chaining and the key blob ----

TEST(DesKeyKinds, RepeatedKeysEqualSingleDes) {
    std::mt19937 rng(46);
    for (int trial = 0; trial < 20; ++trial) {
        Bytes k1(8);
        for (auto& b : k1) b = static_cast<std::uint8_t>(rng());
        // Forty bytes are five blocks, so chaining is compared too, not only one block.
        Bytes plaintext(40);
        for (auto& b : plaintext) b = static_cast<std::uint8_t>(rng());
        const Bytes single = EncryptRaw(k1, KEY_KIND_SINGLE, kIv, plaintext);
        // Encrypt-decrypt-encrypt with the same key everywhere cancels down to one encryption, so
        // these must equal single DES.
        EXPECT_EQ(Hex(EncryptRaw(Concat(k1, k1), KEY_KIND_DOUBLE, kIv, plaintext)), Hex(single));
        EXPECT_EQ(Hex(EncryptRaw(Concat(Concat(k1, k1), k1), KEY_KIND_TRIPLE, kIv, plaintext)), Hex(single));
    }
}

// The low bit of every key byte is parity and must not change the result.
TEST(DesKeyKinds, ParityBitsAreIgnored) {
    Bytes flipped = kKey24;
    // Changes only the low bit of each byte, leaving every key bit proper as it was.
    for (auto& b : flipped) b ^= 0x01;
    for (std::uint8_t kind : {KEY_KIND_SINGLE, KEY_KIND_DOUBLE, KEY_KIND_TRIPLE}) {
        EXPECT_EQ(Hex(EncryptRaw(flipped, kind, kIv, kSixteen)), Hex(EncryptRaw(kKey24, kind, kIv, kSixteen)));
    }
}

// Three-key triple DES must use K3 (not K1) for its last pass, and K1 K2 must differ from K2 K1.
TEST(DesKeyKinds, KeyOrderMatters) {
    const Bytes k1(kKey24.begin(), kKey24.begin() + 8);
    const Bytes k2(kKey24.begin() + 8, kKey24.begin() + 16);
    const Bytes k3(kKey24.begin() + 16, kKey24.end());
    const Bytes threeKey = EncryptRaw(kKey24, KEY_KIND_TRIPLE, kIv, kSixteen);
    // K1 K2 K1 would match if the last pass reused K1; K3 K2 K1 would match if the key order were
    // reversed.
    EXPECT_NE(Hex(threeKey), Hex(EncryptRaw(Concat(Concat(k1, k2), k1), KEY_KIND_TRIPLE, kIv, kSixteen)));
    EXPECT_NE(Hex(threeKey), Hex(EncryptRaw(Concat(Concat(k3, k2), k1), KEY_KIND_TRIPLE, kIv, kSixteen)));
    EXPECT_NE(Hex(EncryptRaw(Concat(k1, k2), KEY_KIND_DOUBLE, kIv, kSixteen)),
              Hex(EncryptRaw(Concat(k2, k1), KEY_KIND_DOUBLE, kIv, kSixteen)));
}

// A changed ciphertext block garbles its own plaintext block and flips the same bits in the next.
TEST(DesChaining, ChangedBlockPropagatesAsCbc) {
    const Bytes plaintext = FromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    Bytes ciphertext = EncryptRaw(kKey24, KEY_KIND_TRIPLE, kIv, plaintext);
    // Byte 9 is byte 1 of the second block.
    ciphertext[9] ^= 0x24;
    Bytes out(ciphertext.size());
    std::int32_t length = static_cast<std::int32_t>(ciphertext.size());
    CbcDecrypt(&length, ciphertext.data(), kKey24.data(), KEY_KIND_TRIPLE, kIv.data(), out.data());
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)), Hex(Bytes(plaintext.begin(), plaintext.begin() + 8)));
    int unchangedInBlock = 0;
    // A garbled block leaves few bytes equal by chance; fewer than 4 of 8 is the bar used.
    for (int i = 8; i < 16; ++i) unchangedInBlock += out[i] == plaintext[i];
    EXPECT_LT(unchangedInBlock, 4);
    Bytes expectedNext(plaintext.begin() + 16, plaintext.begin() + 24);
    // In CBC the changed ciphertext block is XORed into the next plaintext, flipping the same bits
    // at the same offset.
    expectedNext[1] ^= 0x24;
    EXPECT_EQ(Hex(Bytes(out.begin() + 16, out.begin() + 24)), Hex(expectedNext));
    EXPECT_EQ(Hex(Bytes(out.begin() + 24, out.end())), Hex(Bytes(plaintext.begin() + 24, plaintext.end())));
}

TEST(DesBlock, OutputMayBeTheInput) {
    const Bytes key = FromHex("0E329232EA6D0D73");
    const Bytes block = FromHex("8787878787878787");
    Bytes separate(8);
    DesEncryptBlock(key.data(), block.data(), separate.data());
    // The expected output for this key and block is eight zero bytes.
    EXPECT_EQ(Hex(separate), "0000000000000000");
    Bytes inPlace = block;
    // Input and output may alias, both for encryption and for the decryption back.
    DesEncryptBlock(key.data(), inPlace.data(), inPlace.data());
    EXPECT_EQ(Hex(inPlace), Hex(separate));
    DesDecryptBlock(key.data(), inPlace.data(), inPlace.data());
    EXPECT_EQ(Hex(inPlace), Hex(block));
}

// The plaintext is followed by exactly one zero byte; nothing past the ciphertext's length is
// written, and the IV is all zero.
TEST(DesKeyBlob, WritesPlaintextAndOneZeroByte) {
    struct Case {
        std::size_t plaintextLength;
        bool padded;
    };
    for (const Case c : {Case{13, true}, Case{16, true}, Case{1, true}, Case{16, false}}) {
        SCOPED_TRACE("plaintext length " + std::to_string(c.plaintextLength));
        Bytes plaintext(c.plaintextLength);
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(0x30 + i);
        // Without padding, a last byte of 0 makes the padding removal strip nothing, so all 16
        // bytes remain.
        if (!c.padded) plaintext.back() = 0;  // a last byte 0 removes nothing
        const Bytes ciphertext = c.padded ? EncryptPadded(kKey16, KEY_KIND_DOUBLE, kZeroIv, plaintext)
                                          : EncryptRaw(kKey16, KEY_KIND_DOUBLE, kZeroIv, plaintext);
        // Eight 0x77 bytes follow the ciphertext, past the stated length, and must be ignored.
        const Bytes blob = Blob(static_cast<std::uint32_t>(ciphertext.size()), Concat(ciphertext, Bytes(8, 0x77)));
        Bytes output(ciphertext.size() + 8, 0xA5);
        // Starting at -1 makes sure the reported length is actually written.
        std::int32_t outputLength = -1;
        ASSERT_EQ(DecryptKeyBlob(kKey16.data(), blob.data(), static_cast<std::int32_t>(blob.size()), output.data(),
                                 static_cast<std::int32_t>(ciphertext.size() + 1), &outputLength),
                  0);
        ASSERT_EQ(outputLength, static_cast<std::int32_t>(c.plaintextLength));
        EXPECT_EQ(Hex(Bytes(output.begin(), output.begin() + outputLength)), Hex(plaintext));
        EXPECT_EQ(output[c.plaintextLength], 0);
        // Only bytes from the ciphertext's length plus one onward are checked; the bytes between
        // the zero byte and that point may hold padding.
        for (std::size_t i = ciphertext.size() + 1; i < output.size(); ++i) EXPECT_EQ(output[i], 0xA5) << i;
    }
}

}  // namespace
}  // namespace nobrix
