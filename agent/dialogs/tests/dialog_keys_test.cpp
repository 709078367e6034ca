// The dialogs' ties to the key store: enciphered pick lists made by the bank's side come out clear
// through the session-key cipher with the built-in keys wiped afterwards, and the home bank code.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/card/keystore.h"
#include "agent/crypto/protect.h"
#include "agent/dialogs/home_bank.h"
#include "agent/dialogs/session_list.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix {
namespace {

using testing::BankPeer;
using testing::Bytes;

// Widens each byte to one UTF-16 unit without decoding it, so only ASCII text, such as the hex
// texts and the 8-bit list, comes through unchanged.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Checks the first size bytes of the buffer. The tests pass each key's full buffer size, so
// leftover bytes past the key also count.
bool AllZero(const KeyStoreBuffer& buffer, std::size_t size) {
    return std::all_of(buffer.data, buffer.data + size, [](std::uint8_t b) { return b == 0; });
}

class DialogKeysTest : public ::testing::Test {
protected:
    // The bank peer is built once for the whole suite. If it cannot be built, the check in SetUp
    // fails every test in turn.
    static void SetUpTestSuite() {
        std::string error;
        peer_ = testing::DeploymentBankPeer(&error);
        ASSERT_NE(peer_, nullptr) << error;
    }
    void SetUp() override {
        ASSERT_NE(peer_, nullptr);
        // Restores the built-in items before each test, because the home-bank test swaps one of
        // them.
        UseKeyStoreItems(BuiltInKeyStoreItems());
        // key_ is already set when SetUp runs, since member initialisers run first, so wrapped_
        // always carries that 16-byte key.
        wrapped_ = peer_->WrapSessionKey(key_);
    }
    void TearDown() override { UseKeyStoreItems(BuiltInKeyStoreItems()); }

    // Every decipher, whether it succeeds or fails, must leave all three built-in key buffers
    // zeroed.
    static void ExpectKeysWiped() {
        EXPECT_TRUE(AllZero(AgentPrivateKey(), kAgentPrivateKeyBufferSize));
        EXPECT_TRUE(AllZero(ServerEncryptionKey(), kServerEncryptionKeyBufferSize));
        EXPECT_TRUE(AllZero(ServerVerificationKey(), kServerVerificationKeyBufferSize));
    }
    // Builds a new decipher on each call from the wrapped key text and its digest.
    ListDecipher Decipher() const { return SessionListDecipher(Wide(wrapped_.wrappedHex), Wide(wrapped_.hashHex)); }

    static const BankPeer* peer_;
    const Bytes key_ = testing::FromHex("0123456789ABCDEFFEDCBA9876543210");
    testing::WrappedKey wrapped_;
};

const BankPeer* DialogKeysTest::peer_ = nullptr;

TEST_F(DialogKeysTest, ListsFromTheBankComeOutClear) {
    const std::u16string unicodeList = u"請選擇帳號;;活期 0123%%812||12345678901234567890;;";
    const std::string eightBitList = "p;;A%%812||1234567890123456";
    struct Case {
        const char* name;
        std::string hex;
        std::u16string clear;
    };
    const Case cases[] = {
        {"UTF-16LE list", testing::SessionEncipherText(key_, unicodeList), unicodeList},
        {"8-bit list", testing::HexUpper(testing::SessionEncipher(key_, Bytes(eightBitList.begin(), eightBitList.end()))),
         Wide(eightBitList)},
        // A list of one block's padding only: empty text.
        {"empty list", testing::SessionEncipherText(key_, u""), u""},
    };
    // The key text as the bank sends it, and as a bank that drops the leading zero byte sends it.
    const testing::WrappedKey shortKey = peer_->WrapSessionKeyWithoutLeadingZero(key_);
    // 510 hex digits are 255 bytes: the key text with its leading zero byte dropped, which must
    // decipher just as well.
    ASSERT_EQ(shortKey.wrappedHex.size(), 510u);
    // The cast gives both pointers one type so the braced list can be deduced.
    for (const testing::WrappedKey* key : {static_cast<const testing::WrappedKey*>(&wrapped_), &shortKey}) {
        const ListDecipher decipher = SessionListDecipher(Wide(key->wrappedHex), Wide(key->hashHex));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", key text of " + std::to_string(key->wrappedHex.size()));
            // Starting from "stale" shows that the decipher overwrites the output, down to nothing
            // for the empty list.
            SecretText clear(u"stale");
            EXPECT_EQ(decipher(Wide(c.hex), clear), 0);
            EXPECT_EQ(clear.view(), c.clear);
            ExpectKeysWiped();
        }
    }
}

TEST_F(DialogKeysTest, DamagedListsGiveTheCipherResult) {
    // Plaintext whose last byte is 9, enciphered with padding, the padding block then cut off: the
    // remaining block deciphers to a padding byte above 8.
    const Bytes nineAtTheEnd = testing::FromHex("41424344454647484142434445464709");
    // Keeps the first 32 hex digits, the 16 enciphered bytes that carry the plaintext, so its last
    // byte 9 is read as the padding count.
    const std::string noPadding = testing::HexUpper(testing::SessionEncipher(key_, nineAtTheEnd)).substr(0, 32);
    const std::string goodList = testing::SessionEncipherText(key_, u"p;;a");
    const testing::WrappedKey otherKey = peer_->WrapSessionKey(testing::FromHex("00112233445566778899AABBCCDDEEFF"));
    // The 12-byte key wraps and unwraps, but the length is then rejected, so the result is
    // kCodeRsaDecipherFailed rather than a cipher error.
    const testing::WrappedKey twelveBytes = peer_->WrapSessionKey(Bytes(12, 0x5A));
    struct Case {
        const char* name;
        std::string hex, keyText, digest;
        std::int32_t result;
    };
    const Case cases[] = {
        {"padding byte above 8", noPadding, wrapped_.wrappedHex, wrapped_.hashHex, kCodeCipherFailed},
        {"digest of another key", goodList, wrapped_.wrappedHex, otherKey.hashHex, kCodeSessionKeyHashDiffers},
        {"session key of 12 bytes", goodList, twelveBytes.wrappedHex, twelveBytes.hashHex, kCodeRsaDecipherFailed},
        {"key text not hex", goodList, "G" + wrapped_.wrappedHex.substr(1), wrapped_.hashHex, kCodeBadHex},
        {"list text not hex", "Z" + goodList.substr(1), wrapped_.wrappedHex, wrapped_.hashHex, kCodeBadHex},
        {"list of no whole block", goodList.substr(0, 10), wrapped_.wrappedHex, wrapped_.hashHex, kCodeCipherFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecretText clear(u"stale");
        EXPECT_EQ(SessionListDecipher(Wide(c.keyText), Wide(c.digest))(Wide(c.hex), clear), c.result);
        // Whatever the failure, the output is emptied rather than left as "stale".
        EXPECT_TRUE(clear.empty());
        ExpectKeysWiped();
    }
}

TEST_F(DialogKeysTest, EntryDialogReadsAndExtractsAnEncipheredList) {
    const std::string hex = testing::SessionEncipherText(key_, u"請選擇;;活期%%812||12345678901234567890;;");
    // The node is marked Cipher="1" and holds the hex list as its text.
    const std::u16string description = u"<AtmNode Name=\"轉出\" Type=\"0\" Cipher=\"1\">" + Wide(hex) + u"</AtmNode>";
    std::u16string shown;
    const ShowMessage show = [&](std::u16string_view text, std::u16string_view) { shown = text; };

    EntryDescription entry;
    ASSERT_EQ(ReadEntryDescription(description.c_str(), EntryDialogKind::kTransfer, Decipher(), show, entry), 0);
    ASSERT_EQ(entry.atmNodes.size(), 1u);
    ASSERT_EQ(entry.atmNodes[0].items.size(), 2u);
    // The item shows only the text before %%; the bank code and account stay out of it.
    EXPECT_EQ(entry.atmNodes[0].items[1].view(), u"活期");
    ItemFields fields;
    ASSERT_EQ(ExtractItemFields(entry.atmNodes[0], 1, ItemForm::kAccount, Decipher(), show, fields), 0);
    EXPECT_EQ(fields.bankCode.view(), u"812");
    // Of the 20 digits after ||, the account form keeps the first 16.
    EXPECT_EQ(fields.account.view(), u"1234567890123456");
    // The message callback is never called when both steps succeed.
    EXPECT_EQ(shown, u"");
    ExpectKeysWiped();

    // The same list under another session key cannot be read: the dialog is cancelled with its message.
    const testing::WrappedKey otherKey = peer_->WrapSessionKey(testing::FromHex("00112233445566778899AABBCCDDEEFF"));
    const ListDecipher wrongKey = SessionListDecipher(Wide(otherKey.wrappedHex), Wide(otherKey.hashHex));
    // otherKey's digest matches its own key, so the hash check passes and the list itself fails to
    // decipher.
    EXPECT_EQ(ReadEntryDescription(description.c_str(), EntryDialogKind::kTransfer, wrongKey, show, entry),
              kCodeCipherFailed);
    EXPECT_EQ(shown, kListFailedMessage);
    ExpectKeysWiped();
}

TEST_F(DialogKeysTest, HomeBankCodeComesFromTheDeployment) {
    // The expected code is read straight from the deployment's file, not written into the test.
    std::ifstream file(std::string(NOBRIX_DEPLOYMENT_DIR) + "/home_bank_code");
    std::string expected;
    std::getline(file, expected);
    // A bank code has three characters, as 812 does in the lists above.
    ASSERT_EQ(expected.size(), 3u);

    ASSERT_EQ(LoadDialogHomeBankCode(), 0);
    EXPECT_EQ(HomeBankCode(), Wide(expected));

    // An item that does not decipher leaves no code rather than a wrong one.
    KeyStoreItems items = BuiltInKeyStoreItems();
    // The private key item in place of the code is an item that does not decipher as a code.
    items.homeBankCode = items.agentPrivateKey;
    UseKeyStoreItems(items);
    // Failure returns -1 and clears the code.
    EXPECT_EQ(LoadDialogHomeBankCode(), -1);
    EXPECT_EQ(HomeBankCode(), u"");
}

}  // namespace
}  // namespace nobrix
