/*
 * Checks the key store that deciphers the built-in items. The keys it loads must match the
 * bank-side PEM files in the deployment directory, and the origin list, home bank code and
 * protection constants must match their text files. Wiping must zero the three key buffers while
 * keeping the origins, and loading keys or loading origins must each leave the other's buffers as
 * the tests expect. A second group swaps in items enciphered here under a test constant, to show
 * that damaged blobs and a wrong constant never write past a buffer or produce the real keys.
 * UseKeyStoreItems changes state that every test shares, so each test restores the built-in items
 * afterwards.
 */
#include "agent/card/keystore.h"
#include "agent/crypto/protect.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "deploy/key_derivation.h"
#include "deploy/tests/reference_key_blob.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace nobrix;

const std::string kBank = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank/";

// Returns the whole file as bytes, or an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Deleter so that parsed keys are freed with EVP_PKEY_free when the unique_ptr goes out of scope.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The DER RSAPublicKey of a key (empty when there is none).
Bytes PublicDer(const Key& key) {
    // A key that failed to parse gives an empty vector, which the callers' comparisons then
    // reject.
    if (!key) return {};
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_PublicKey allocates the DER and returns its length, or a
    // negative value on failure; max(n, 0) turns a failure into an empty vector.
    const int n = i2d_PublicKey(key.get(), &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// The DER RSAPublicKey of the key in a PEM file (private or public).
Bytes PublicDerOfPem(const std::string& path) {
    const std::string pem = ReadFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The reader is chosen by looking for "PRIVATE" in the text, so private-key and public-key
    // files both reduce to the same RSAPublicKey DER.
    Key key(pem.find("PRIVATE") != std::string::npos ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                                     : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return PublicDer(key);
}

// The agent's key is held as a DER private key, so it is parsed and its public part is taken for
// comparison. d2i advances a local copy of the pointer, not buffer.data.
Bytes PublicDerOfPrivateDer(const KeyStoreBuffer& buffer) {
    const unsigned char* p = buffer.data;
    return PublicDer(Key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, buffer.length)));
}

// Only the first length bytes are copied, so the zero fill that follows a key in its buffer is
// left out of comparisons.
Bytes Contents(const KeyStoreBuffer& buffer) { return Bytes(buffer.data, buffer.data + buffer.length); }

class KeyStoreTest : public ::testing::Test {
protected:
    // Every fixture test starts from the deployment's own items. TearDown wipes first and then
    // reinstalls, so no test's keys or swapped items carry over.
    void SetUp() override { UseKeyStoreItems(BuiltInKeyStoreItems()); }
    void TearDown() override {
        WipeBuiltInKeys();
        UseKeyStoreItems(BuiltInKeyStoreItems());
    }
};

TEST_F(KeyStoreTest, DeciphersWhatTheBankSideHolds) {
    LoadBuiltInKeysAndOrigins();
    const Bytes agentPublic = PublicDerOfPem(kBank + "agent_public.pem");
    ASSERT_FALSE(agentPublic.empty());
    EXPECT_EQ(PublicDerOfPrivateDer(AgentPrivateKey()), agentPublic);
    // The server's two keys are stored as public DER, so each must equal the public part of the
    // matching private PEM on the bank side.
    EXPECT_EQ(Contents(ServerEncryptionKey()), PublicDerOfPem(kBank + "server_encrypt_private.pem"));
    EXPECT_EQ(Contents(ServerVerificationKey()), PublicDerOfPem(kBank + "server_sign_private.pem"));
    EXPECT_NE(Contents(ServerEncryptionKey()), Contents(ServerVerificationKey()));
    // Each key is followed by a zero and the rest of its buffer is zero.
    EXPECT_TRUE(AllZero(AgentPrivateKey().data + AgentPrivateKey().length,
                        kAgentPrivateKeyBufferSize - static_cast<std::size_t>(AgentPrivateKey().length)));

    // The origin list: the bank's lines as zero-terminated entries, then an empty entry.
    std::string expected;
    std::istringstream lines(ReadFile(kBank + "origins.txt"));
    // Each line gets a terminating zero and one more zero closes the list; for example, a file
    // "a\nb\n" is expected as "a\0b\0\0".
    for (std::string line; std::getline(lines, line);) expected += line + '\0';
    expected += '\0';
    EXPECT_EQ(std::string(OriginListBuffer(), expected.size()), expected);

    // The code is preset to "xxx" so that a load that writes nothing cannot pass. Its three
    // characters plus a newline must equal the whole file.
    char code[4] = "xxx";
    ASSERT_EQ(LoadHomeBankCode(code), 0);
    EXPECT_EQ(std::string(code) + "\n", ReadFile(kBank + "home_bank_code"));

    // The protection constants: the deployment's seven lines, joined.
    std::string constants;
    std::istringstream constantLines(ReadFile(std::string(NOBRIX_DEPLOYMENT_DIR) + "/protection_constants"));
    // The lines are joined with no separator, and the joined length must equal
    // kProtectionConstantsLength.
    for (std::string line; std::getline(constantLines, line);) constants += line;
    ProtectionConstantsText clear;
    ASSERT_EQ(LoadProtectionConstants(clear), 0);
    // The deciphered constants are read as a zero-terminated string, so a missing terminator or an
    // early zero shows up as a mismatch.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clear.data())), constants);
    EXPECT_EQ(constants.size(), static_cast<std::size_t>(deployment::kProtectionConstantsLength));
}

TEST_F(KeyStoreTest, InstallsTheProtectionConstantsForTheKeyTables) {
    // With the protection keys cleared, WrapRandomKey fails. After InstallProtectionConstants it
    // succeeds, which shows the install sets up the tables it uses. The keys are cleared again at
    // the end so later tests do not inherit them.
    ClearProtectionKeys();
    std::uint8_t wrapped[16];
    EXPECT_NE(WrapRandomKey(0, 0, wrapped), 0);
    ASSERT_EQ(InstallProtectionConstants(), 0);
    EXPECT_EQ(WrapRandomKey(0, 0, wrapped), 0);
    ClearProtectionKeys();
}

TEST_F(KeyStoreTest, WipeClearsTheKeysAndKeepsTheOrigins) {
    LoadBuiltInKeysAndOrigins();
    // The origins are copied before the wipe so the buffer can be compared with its earlier
    // contents afterwards.
    const std::string origins(OriginListBuffer());
    ASSERT_FALSE(origins.empty());
    WipeBuiltInKeys();
    EXPECT_TRUE(AllZero(AgentPrivateKey().data, kAgentPrivateKeyBufferSize));
    EXPECT_TRUE(AllZero(ServerEncryptionKey().data, kServerEncryptionKeyBufferSize));
    EXPECT_TRUE(AllZero(ServerVerificationKey().data, kServerVerificationKeyBufferSize));
    EXPECT_EQ(AgentPrivateKey().length, 0);
    EXPECT_EQ(std::string(OriginListBuffer()), origins);
}

TEST_F(KeyStoreTest, LoadingKeysTwiceGivesTheSameAndLeavesNoOrigins) {
    LoadBuiltInKeysAndOrigins();
    // LoadBuiltInKeys after the combined load leaves the origin buffer all zero, and two key loads
    // must give identical bytes.
    LoadBuiltInKeys();
    const Bytes first = Contents(AgentPrivateKey());
    const Bytes encryption = Contents(ServerEncryptionKey());
    LoadBuiltInKeys();
    EXPECT_EQ(Contents(AgentPrivateKey()), first);
    EXPECT_EQ(Contents(ServerEncryptionKey()), encryption);
    EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(OriginListBuffer()), kOriginListBufferSize));
}

TEST_F(KeyStoreTest, OriginListLoadLeavesTheKeyBuffersAlone) {
    // Loading origins alone must not fill the key buffers, and loading them again must not disturb
    // a key loaded in between.
    LoadOriginList();
    EXPECT_TRUE(AllZero(AgentPrivateKey().data, kAgentPrivateKeyBufferSize));
    EXPECT_NE(OriginListBuffer()[0], 0);
    LoadBuiltInKeys();
    const Bytes key = Contents(AgentPrivateKey());
    LoadOriginList();
    EXPECT_EQ(Contents(AgentPrivateKey()), key);
}

// Items made here with OpenSSL's 3DES, to check the store against damaged or foreign blobs.
const std::uint8_t kTestConstant[8] = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};

// Derives the item key from kTestConstant the way the deployment derives it from its own constant,
// then builds a blob with the reference routine. With pad false the last plaintext byte is read as
// the padding byte.
Bytes Encipher(const Bytes& plaintext, bool pad = true) {
    std::uint8_t key[16];
    deployment::ItemKeyFromConstant(kTestConstant, key);
    return nobrix::testing::ReferenceKeyBlob(key, plaintext.data(), plaintext.size(), pad);
}

// Overwrites the first four bytes with length in big-endian order; for example, 304 gives 00 00 01
// 30.
Bytes WithLengthField(Bytes blob, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) blob[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return blob;
}

struct DamageCase {
    const char* name;
    Bytes blob;            // used as the server encryption key item (300-byte buffer)
    std::int32_t length;   // expected plaintext length
};

std::vector<DamageCase> DamageCases() {
    const Bytes fits(291, 0x5a);   // pads to 296: the largest that leaves room for the zero
    const Bytes tooBig(296, 0x5a); // pads to 304
    Bytes badPadding = Encipher(Bytes(16, 0x41), false);  // last byte 0x41 > 8
    return {
        {"largest item that fits", Encipher(fits), 291},
        {"empty plaintext", Encipher({}), 0},
        {"padded length beyond the buffer", Encipher(tooBig), 0},
        {"length field beyond the blob", WithLengthField(Encipher(fits), 304), 0},
        {"length field not whole blocks", WithLengthField(Encipher(fits), 290), 0},
        {"length field zero", WithLengthField(Encipher(fits), 0), 0},
        {"length field huge", WithLengthField(Encipher(fits), 0xfffffff8u), 0},
        {"shorter than its length field", Bytes{0, 0, 0, 8}, 0},
        {"three bytes", Bytes{0, 0, 0}, 0},
        {"padding byte above eight", badPadding, 0},
    };
}

TEST(KeyStoreItemsTest, DamagedItemsNeverOverrunTheirBuffers) {
    // Each case's blob serves as both the 300-byte server encryption key and the 2048-byte origin
    // list. The last byte of each buffer must stay zero, so nothing ran past its end. Wiping
    // between cases keeps a good case's key from standing in for the next.
    for (const DamageCase& c : DamageCases()) {
        SCOPED_TRACE(c.name);
        KeyStoreItems items = BuiltInKeyStoreItems();
        items.constant = kTestConstant;
        items.serverEncryptionKey = {c.blob.data(), static_cast<std::int32_t>(c.blob.size())};
        items.originList = items.serverEncryptionKey;  // the same damage in the 2048-byte buffer
        UseKeyStoreItems(items);
        LoadBuiltInKeysAndOrigins();
        const KeyStoreBuffer key = ServerEncryptionKey();
        EXPECT_EQ(key.length, c.length);
        if (c.length > 0) {
            // Contents are checked only when a plaintext is expected; failed cases must report
            // length 0.
            EXPECT_EQ(Bytes(key.data, key.data + key.length), Bytes(static_cast<std::size_t>(c.length), 0x5a));
        }
        EXPECT_EQ(key.data[kServerEncryptionKeyBufferSize - 1], 0);
        LoadOriginList();
        EXPECT_EQ(OriginListBuffer()[kOriginListBufferSize - 1], 0);
        WipeBuiltInKeys();
    }
    // This is a plain TEST with no fixture, so it reinstalls the built-in items itself.
    UseKeyStoreItems(BuiltInKeyStoreItems());
}

TEST(KeyStoreItemsTest, WrongConstantYieldsNoKeys) {
    KeyStoreItems items = BuiltInKeyStoreItems();
    // The deployment's own blobs are now deciphered under the test constant instead of the
    // deployment constant.
    items.constant = kTestConstant;
    UseKeyStoreItems(items);
    LoadBuiltInKeys();
    // The deployment's items under another key: padding fails or the text is garbage, never the key.
    const Bytes encryptionKey = PublicDerOfPem(kBank + "server_encrypt_private.pem");
    EXPECT_NE(Contents(ServerEncryptionKey()), encryptionKey);
    char code[4] = "xxx";
    // A failed load returns -1 and clears its output: the code's first byte and every byte of the
    // constants come back zero.
    EXPECT_EQ(LoadHomeBankCode(code), -1);
    EXPECT_EQ(code[0], 0);
    ProtectionConstantsText clear;
    EXPECT_EQ(LoadProtectionConstants(clear), -1);
    EXPECT_TRUE(AllZero(clear.data(), clear.size()));
    WipeBuiltInKeys();
    UseKeyStoreItems(BuiltInKeyStoreItems());
}

}  // namespace
