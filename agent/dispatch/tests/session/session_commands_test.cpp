// The session-key commands through the dispatcher, against the bank server peer on OpenSSL reading the
// bank's side of the same deployment the agent carries.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/card/keystore.h"
#include "agent/card/session_keys.h"
#include "agent/dispatch/dispatcher.h"
#include "agent/dispatch/tests/send_command.h"
#include "deploy/key_derivation.h"
#include "deploy/tests/reference_key_blob.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix {
namespace {

using testing::BankPeer;
using testing::Bytes;
using testing::HexUpper;

// Also true for n == 0, since all_of over an empty range holds.
bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Drives the session-key commands through SendCommand with a fresh CDataProcess per test. The bank
// peer is shared by the whole suite and is built once.
class SessionCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        peer_ = testing::DeploymentBankPeer(&error);
        // On failure, peer_ stays null and the tests that use it would dereference it.
        ASSERT_NE(peer_, nullptr) << error;
    }
    // Some tests install altered key items (an empty server encryption key, an agent key with
    // another exponent). Reinstalling the built-in items before and after every test keeps one
    // test's store from leaking into the next.
    void SetUp() override { UseKeyStoreItems(BuiltInKeyStoreItems()); }
    void TearDown() override { UseKeyStoreItems(BuiltInKeyStoreItems()); }

    // Sends verb/name with a3... as given (nullopt: not sent, leaving a gap) and returns the reply.
    std::string Send(const char* verb, const char* name, const testing::CommandArgs& args = {}) {
        // session_ is a fixture member, so RN2, the session key hash and the response data start
        // empty in every test, but persist across the commands within one test.
        std::string text = testing::SendCommand(session_, verb, name, args);
        // Whatever the command did, the key store holds no clear key afterwards.
        EXPECT_TRUE(AllZero(AgentPrivateKey().data, kAgentPrivateKeyBufferSize)) << name;
        EXPECT_TRUE(AllZero(ServerEncryptionKey().data, kServerEncryptionKeyBufferSize)) << name;
        EXPECT_TRUE(AllZero(ServerVerificationKey().data, kServerVerificationKeyBufferSize)) << name;
        return text;
    }
    // a3 and a5 give the lengths in characters of the texts a4 (enciphered RN1) and a6 (its
    // signature). The "RN1 length differs" cases rely on this.
    std::string Rn1Command(const std::string& a4, const std::string& a6) {
        return Send("mth", "VerifyRN1andGenerateRN2", {std::to_string(a4.size()), a4, std::to_string(a6.size()), a6});
    }
    std::string Cipher(const char* name, const testing::WrappedKey& key, const std::string& data) {
        // a5 is the data length in bytes, half the hex length: "0011223344556677" gives "8". The
        // "data of 18 characters for 8 bytes" case depends on this pairing.
        return Send("mth", name, {key.hashHex, key.wrappedHex, std::to_string(data.size() / 2), data});
    }

    static const BankPeer* peer_;
    CDataProcess session_;
};
// The static member needs this out-of-class definition because it is not declared inline.
const BankPeer* SessionCommandsTest::peer_ = nullptr;

TEST_F(SessionCommandsTest, RandomNumberExchangeIsVerifiedByTheBank) {
    // No exchange has happened yet, so there is no session key hash.
    EXPECT_EQ(Send("get", "GetSessionKeyHash"), "");
    // Three RN1 lengths in one session. Each exchange replaces the RN2 and the session key hash
    // left by the one before.
    for (std::size_t rn1Length : {8u, 16u, 64u}) {
        const testing::Rn1Message rn1 = peer_->MakeRn1(rn1Length);
        ASSERT_EQ(Rn1Command(rn1.encryptedHex, rn1.signatureHex), "0") << rn1Length;
        const std::string encryptRN2 = Send("get", "GetEncryptRN2");
        const std::string signature = Send("get", "GetEncryptHashRN2");
        // 512 hex characters, that is, 256 bytes of ciphertext.
        EXPECT_EQ(encryptRN2.size(), 512u);
        // The peer deciphers RN2 with its key for the agent, checks the agent's signature, and
        // derives the session key hash it expects.
        const testing::Rn2Check check = peer_->CheckRn2(rn1.rn1, encryptRN2, signature);
        ASSERT_EQ(check.error, "");
        // Every RN2 byte must have an odd number of set bits, the parity of DES key bytes.
        for (std::uint8_t b : check.rn2) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "RN2 byte " << int{b};
        EXPECT_EQ(Send("get", "GetSessionKeyHash"), check.sessionKeyHashHex);
    }
}

TEST_F(SessionCommandsTest, RandomNumberExchangeRefusesBadInput) {
    // One RN1 in 256 starts with a zero byte, and then its 510-character form is the same number and deciphers.
    testing::Rn1Message good = peer_->MakeRn1(16);
    while (good.encryptedHex.compare(0, 2, "00") == 0) good = peer_->MakeRn1(16);
    // A ciphertext with its first byte changed deciphers to no valid block (it must really change).
    std::string altered = peer_->WrapForAgent(Bytes(16, 1));
    // Sets the first byte to 00, or to 01 if it already was 00, so the ciphertext really changes.
    altered.replace(0, 2, altered.compare(0, 2, "00") == 0 ? "01" : "00");
    // Replacing only the first character keeps the length at 512, so the failure must come from
    // the hex check.
    const std::string badHex = "G" + good.encryptedHex.substr(1);
    // A valid server signature, but over 16 bytes of 0x55 instead of this RN1.
    const std::string otherSignature = peer_->SignAsServer(Bytes(16, 0x55));
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> args;
        const char* reply;
    };
    const std::string n = "512";
    // The declared lengths are checked against the texts before the texts are parsed. A
    // 500-character text whose declared length matches is still refused as a size, while 510
    // characters pass and fail only on deciphering. So 510 and 512 are the accepted sizes.
    const Case cases[] = {
        {"too few parameters", {n, good.encryptedHex, n}, "4097"},
        {"RN1 missing", {n, std::nullopt, n, good.signatureHex}, "4099"},
        {"signature missing", {n, good.encryptedHex, n, std::nullopt}, "4099"},
        {"RN1 length differs", {"510", good.encryptedHex, n, good.signatureHex}, "4100"},
        {"signature length differs", {n, good.encryptedHex, "511", good.signatureHex}, "4101"},
        {"RN1 text 500 long", {"500", good.encryptedHex.substr(0, 500), n, good.signatureHex}, "4098"},
        {"RN1 not hex", {n, badHex, n, good.signatureHex}, "4102"},
        {"signature not hex", {n, good.encryptedHex, n, "x" + good.signatureHex.substr(1)}, "4102"},
        {"RN1 of 510 characters", {"510", good.encryptedHex.substr(2), n, good.signatureHex}, "4865"},
        {"RN1 with its first byte changed", {n, altered, n, good.signatureHex}, "4865"},
        {"RN1 of 12 bytes", {n, peer_->WrapForAgent(Bytes(12, 7)), n, good.signatureHex}, "4865"},
        {"signature over other data", {n, good.encryptedHex, n, otherSignature}, "4868"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send("mth", "VerifyRN1andGenerateRN2", c.args), c.reply) << c.what;
    }
    // None of the failures above set the RN2 text, so the fixture's fresh session still returns
    // "".
    EXPECT_EQ(Send("get", "GetEncryptRN2"), "") << "no failure before RN2 sets a text";
}

TEST_F(SessionCommandsTest, RandomNumberExchangeReportsAServerKeyThatCannotEncipher) {
    KeyStoreItems items = BuiltInKeyStoreItems();
    // An empty item, with no data and length 0, in place of the server encryption key.
    items.serverEncryptionKey = deployment::Item{nullptr, 0};
    UseKeyStoreItems(items);
    const testing::Rn1Message rn1 = peer_->MakeRn1(16);
    // RN1 is valid, so the failure comes at enciphering RN2 under the missing server key, and no
    // session key hash is left behind.
    EXPECT_EQ(Rn1Command(rn1.encryptedHex, rn1.signatureHex), "4866");
    EXPECT_EQ(Send("get", "GetSessionKeyHash"), "");
}

// The agent's key with another public exponent still deciphers RN1 (that needs only the private
// parts) but its signature over RN2 fails the check under e, so no signature leaves the agent.
Bytes AgentKeyWithOtherExponent() {
    // Loads the store only to copy the clear agent key, then wipes it again, so that the fixture's
    // all-zero checks hold on the next command.
    LoadBuiltInKeys();
    const KeyStoreBuffer key = AgentPrivateKey();
    Bytes der(key.data, key.data + key.length);
    WipeBuiltInKeys();
    // SEQUENCE { version, n, e, ... }: step over the headers and contents of version and n.
    std::size_t at = 0;
    // Reads one DER header and leaves at on the first content byte. A length byte below 0x80 is
    // the length itself; otherwise its low 7 bits count the length bytes that follow. For example,
    // 0x82 0x01 0x0A gives count 2 and length 0x010A = 266.
    const auto skipHeader = [&]() -> std::size_t {
        ++at;  // tag
        std::size_t length = der.at(at++);
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = length << 8 | der.at(at++);
        }
        return length;
    };
    // The outer SEQUENCE: only its header is skipped, which enters its contents.
    skipHeader();
    // version: skips its header and then its contents.
    at += skipHeader();
    // n: likewise, which leaves at on e's header.
    at += skipHeader();
    // at now points at e's first content byte, so at + eLength - 1 is its last byte.
    const std::size_t eLength = skipHeader();
    der.at(at + eLength - 1) ^= 0x02;  // 65537 becomes 65539
    return der;
}

TEST_F(SessionCommandsTest, RandomNumberExchangeReportsASignatureThatFails) {
    Bytes der = AgentKeyWithOtherExponent();
    std::uint8_t itemKey[16];
    // The item key from the deployment constant, used to wrap the altered key the way a built-in
    // agent key item is wrapped.
    deployment::ItemKeyFromConstant(deployment::kItemConstant, itemKey);
    const Bytes blob = testing::ReferenceKeyBlob(itemKey, der.data(), der.size());
    // Once the blob exists, the clear key and the item key are no longer needed, and both are
    // wiped.
    SecureWipe(der.data(), der.size());
    SecureWipe(itemKey, sizeof itemKey);
    KeyStoreItems items = BuiltInKeyStoreItems();
    // The item points into blob, which lives until the end of the test, after which TearDown
    // reinstalls the built-in items.
    items.agentPrivateKey = deployment::Item{blob.data(), static_cast<std::int32_t>(blob.size())};
    UseKeyStoreItems(items);

    const testing::Rn1Message rn1 = peer_->MakeRn1(16);
    // RN1 deciphers, because that needs only the private parts, and the failure is reported after
    // the RN2 signature.
    EXPECT_EQ(Rn1Command(rn1.encryptedHex, rn1.signatureHex), "4867");
    EXPECT_EQ(Send("get", "GetEncryptRN2").size(), 512u) << "RN2 was enciphered before the signature failed";
    // No signature text is kept, and no session key hash is either.
    EXPECT_EQ(Send("get", "GetEncryptHashRN2"), "");
    EXPECT_EQ(Send("get", "GetSessionKeyHash"), "");
}

TEST_F(SessionCommandsTest, CiphersAgreeWithTheBankForEveryKeyLength) {
    for (std::size_t keyLength : {8u, 16u, 24u}) {
        const Bytes key = testing::RandomBytes(keyLength);
        const testing::WrappedKey wrapped = peer_->WrapSessionKey(key);
        // Covers partial, one and two whole blocks, and the largest size that fits 2048 ciphertext
        // characters.
        for (std::size_t dataLength : {1u, 8u, 16u, 1016u}) {  // 1016: a 2048-character ciphertext
            const Bytes data = testing::RandomBytes(dataLength);
            ASSERT_EQ(Cipher("DESEncipher", wrapped, HexUpper(data)), "0") << keyLength << "/" << dataLength;
            const std::string cipher = Send("get", "GetRespData");
            EXPECT_EQ(cipher, HexUpper(testing::SessionEncipher(key, data))) << keyLength << "/" << dataLength;
            // Padding always adds 1 to 8 bytes, rounding up to the next multiple of 8 strictly
            // above the length. So 1 byte gives 8 bytes (16 characters), 8 gives 16 bytes (32
            // characters), and 1016 gives 1024 bytes (2048 characters).
            EXPECT_EQ(cipher.size(), 2 * (dataLength / 8 + 1) * 8);
            // The agent deciphers its own output back to the original data, with the padding
            // removed.
            ASSERT_EQ(Cipher("DESDecipher", wrapped, cipher), "0");
            EXPECT_EQ(Send("get", "GetRespData"), HexUpper(data));
        }
    }
}

// A bank server that drops a ciphertext's leading zero byte sends 510 characters: the same number.
TEST_F(SessionCommandsTest, WrappedTextsOf510CharactersAreTheSameNumbers) {
    const testing::Rn1Message rn1 = peer_->MakeRn1(16);
    // RN1 wrapped with its leading zero byte dropped, so 510 hex characters for the same number.
    const std::string shortRn1 = peer_->WrapForAgentWithoutLeadingZero(rn1.rn1);
    ASSERT_EQ(shortRn1.size(), 510u);
    // Accepted, and the exchange completes exactly as with 512 characters.
    ASSERT_EQ(Rn1Command(shortRn1, rn1.signatureHex), "0");
    const testing::Rn2Check check =
        peer_->CheckRn2(rn1.rn1, Send("get", "GetEncryptRN2"), Send("get", "GetEncryptHashRN2"));
    EXPECT_EQ(check.error, "");
    EXPECT_EQ(Send("get", "GetSessionKeyHash"), check.sessionKeyHashHex);

    const Bytes key = testing::RandomBytes(16);
    // The same shortening applied to the wrapped session key given to the cipher commands.
    const testing::WrappedKey shortKey = peer_->WrapSessionKeyWithoutLeadingZero(key);
    ASSERT_EQ(shortKey.wrappedHex.size(), 510u);
    const Bytes data = testing::RandomBytes(24);
    ASSERT_EQ(Cipher("DESEncipher", shortKey, HexUpper(data)), "0");
    EXPECT_EQ(Send("get", "GetRespData"), HexUpper(testing::SessionEncipher(key, data)));
    ASSERT_EQ(Cipher("DESDecipher", shortKey, HexUpper(testing::SessionEncipher(key, data))), "0");
    EXPECT_EQ(Send("get", "GetRespData"), HexUpper(data));
}

TEST_F(SessionCommandsTest, CiphersRefuseBadInput) {
    const Bytes key = testing::RandomBytes(16);
    const testing::WrappedKey good = peer_->WrapSessionKey(key);
    std::string otherHash = good.hashHex;
    // Changes one digit to '1' if it was '0' and to '0' otherwise, so that digit always differs.
    otherHash[10] = otherHash[10] == '0' ? '1' : '0';
    // Keys of 12 and 32 bytes are refused as keys (4865), unlike the 8, 16 and 24 bytes accepted
    // above.
    const testing::WrappedKey twelve = peer_->WrapSessionKey(testing::RandomBytes(12));
    const testing::WrappedKey thirtyTwo = peer_->WrapSessionKey(testing::RandomBytes(32));
    Bytes badPadding(16, 0);
    badPadding[15] = 9;
    // The padded ciphertext of 16 bytes is 24 bytes long. Keeping the first 32 characters leaves
    // two blocks whose final deciphered byte is 9, above the 1 to 8 that padding adds.
    const std::string badPaddingCipher = HexUpper(testing::SessionEncipher(key, badPadding)).substr(0, 32);
    const std::string data = "0011223344556677";
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> args;
        const char* reply;
    };
    // 18 characters for a declared 8 bytes is refused. So is a declared 1025 bytes, whose 2050
    // characters exceed the 2048-character limit.
    const Case cases[] = {
        {"too few parameters", {good.hashHex, good.wrappedHex, "8"}, "4097"},
        {"data missing", {good.hashHex, good.wrappedHex, "8", std::nullopt}, "4099"},
        {"hash missing", {std::nullopt, good.wrappedHex, "8", data}, "4099"},
        {"data of 18 characters for 8 bytes", {good.hashHex, good.wrappedHex, "8", data + "00"}, "4097"},
        {"data beyond 2048 characters", {good.hashHex, good.wrappedHex, "1025", std::string(2050, 'A')}, "4097"},
        {"data not hex", {good.hashHex, good.wrappedHex, "8", "00112233445566ZZ"}, "4102"},
        {"wrapped key not hex", {good.hashHex, "Q" + good.wrappedHex.substr(1), "8", data}, "4102"},
        {"hash not hex", {"Q" + good.hashHex.substr(1), good.wrappedHex, "8", data}, "4102"},
        {"key of 12 bytes", {twelve.hashHex, twelve.wrappedHex, "8", data}, "4865"},
        {"key of 32 bytes", {thirtyTwo.hashHex, thirtyTwo.wrappedHex, "8", data}, "4865"},
        {"wrapped key too long", {good.hashHex, good.wrappedHex + "00", "8", data}, "4865"},
        {"hash differs in one digit", {otherHash, good.wrappedHex, "8", data}, "4870"},
        {"hash too short", {good.hashHex.substr(0, 40), good.wrappedHex, "8", data}, "4870"},
    };
    // The same table applies to both directions, so every check comes before any enciphering or
    // deciphering.
    for (const char* name : {"DESEncipher", "DESDecipher"}) {
        for (const Case& c : cases) EXPECT_EQ(Send("mth", name, c.args), c.reply) << name << ": " << c.what;
    }
    // The only case that reaches deciphering; it fails on the padding.
    EXPECT_EQ(Send("mth", "DESDecipher", {good.hashHex, good.wrappedHex, "16", badPaddingCipher}), "4869");
    // No command in this test succeeded, so the response data stays at its initial empty value.
    EXPECT_EQ(Send("get", "GetRespData"), "") << "failures leave the response data alone";
}

// The text operation, used by the masked-PIN commands, compares only the first 20 bytes of the hash.
TEST(SessionDecipherTextTest, TwentyByteHashAndItsTextForms) {
    std::string error;
    // This plain TEST has no fixture, so it fetches the peer itself.
    const BankPeer* peer = testing::DeploymentBankPeer(&error);
    ASSERT_NE(peer, nullptr) << error;
    const Bytes key = testing::RandomBytes(24);
    const testing::WrappedKey wrapped = peer->WrapSessionKey(key);
    std::string hash20 = wrapped.hashHex;
    // Changes the 64th hex digit to '1' if it was '0' and to '0' otherwise, so the hash matches
    // only in its first 40 characters (20 bytes).
    hash20[63] = hash20[63] == '0' ? '1' : '0';  // equal in the first 20 bytes only
    // Widens each char to one char16_t, which keeps ASCII hex digits unchanged.
    auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    struct Case {
        const char* what;
        Bytes plaintext;
        std::u16string text;
    };
    // 8-bit and UTF-16LE plaintexts must decipher to the same text, and an empty plaintext to an
    // empty text.
    const Case cases[] = {
        {"8-bit digits", {'1', '2', '3', '4'}, u"1234"},
        {"UTF-16LE digits", {'1', 0, '2', 0, '3', 0, '4', 0}, u"1234"},
        {"one 8-bit digit", {'7'}, u"7"},
        {"empty", {}, u""},
    };
    for (const Case& c : cases) {
        const std::u16string hashText = wide(hash20);
        const std::u16string wrappedText = wide(wrapped.wrappedHex);
        const std::u16string data = wide(HexUpper(testing::SessionEncipher(key, c.plaintext)));
        const WideText h{hashText.c_str(), static_cast<std::int32_t>(hashText.size())};
        const WideText w{wrappedText.c_str(), static_cast<std::int32_t>(wrappedText.size())};
        const WideText d{data.c_str(), static_cast<std::int32_t>(data.size())};
        // out.length starts at the buffer size, and the call overwrites it with the number of
        // units written.
        char16_t units[kSessionTextOutputUnits];
        WideOutput out{units, kSessionTextOutputUnits};
        // The fourth argument is the data length in bytes, half the hex length.
        ASSERT_EQ(SessionDecipherText(h, w, d, d.length / 2, out), 0) << c.what;
        EXPECT_EQ(std::u16string(units, static_cast<std::size_t>(out.length)), c.text) << c.what;
        WideOutput hexOut{units, kSessionTextOutputUnits};
        // The hex operation compares more of the hash than 20 bytes, so the same hash that the
        // text operation accepts fails here.
        EXPECT_EQ(SessionDecipherHex(h, w, d, d.length / 2, hexOut), kCodeSessionKeyHashDiffers) << c.what;
        const std::u16string hash40 = wide(wrapped.hashHex.substr(0, 40));
        // A hash of exactly 40 units is enough for the text operation.
        EXPECT_EQ(SessionDecipherText({hash40.c_str(), 40}, w, d, d.length / 2, out), 0) << c.what;
        // One unit fewer is refused as a length, before any hash comparison.
        EXPECT_EQ(SessionDecipherText({hash40.c_str(), 39}, w, d, d.length / 2, out), kCodeBadLength);
    }
}

}  // namespace
}  // namespace nobrix
