// The transaction commands sent to the running agent program over TLS, with a private pcscd and the card
// simulator behind it, and the bank server peer on the other side: it makes the session keys, PINs,
// records and entry texts, checks the card's TAC over the record the card received and deciphers the
// response data. The agent has no display here, so the re-insert confirmation answers cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/dispatch/tests/agent/card_agent_fixture.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix::testing {
namespace {

constexpr const char* kIe = "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";
constexpr const char* kSerial = "123456789ABCDEF0";
constexpr const char* kPin = "123456";
constexpr const char* kDateTime = "20261215103000";
constexpr const char* kFieldA = "ABCD1234";
constexpr const char* kFieldB = "00000001";

// Percent-encodes everything but letters and digits.
std::string Encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.push_back(static_cast<char>(c));
        } else {
            // Four bytes hold the '%', two hex digits and the terminating NUL that snprintf
            // writes.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class TransactionAgent : public AgentOnCard {
protected:
    static void SetUpTestSuite() {
        // No display: the re-insert confirmation answers cancelled at once.
        StartStack({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        std::string error;
        peer_ = DeploymentBankPeer(&error);
        // The first skip reason is kept, so a failure of the stack itself is not overwritten by
        // the peer's error.
        if (peer_ == nullptr && skip_.empty()) skip_ = error;
    }
    static void TearDownTestSuite() {
        StopStack();
        peer_ = nullptr;
    }
    // Each test gets a fresh random 16-byte session key, wrapped by the peer. Tests therefore
    // never share respData or cipher texts.
    void SetUp() override {
        AgentOnCard::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reader_ = pcscd_->ReaderName(0);
        key_ = RandomBytes(16);
        wrapped_ = peer_->WrapSessionKey(key_);
    }

    // A command with arguments a3 onwards, percent-encoded.
    static std::string Send(const char* verb, const std::string& command, const std::vector<std::string>& args = {},
                            const char* userAgent = kChromeAgent) {
        // Arguments are numbered from a3 in order: args[0] becomes a3, args[1] becomes a4, and so
        // on.
        std::string query = std::string("a0=o&a1=") + verb + "&a2=" + command;
        for (std::size_t i = 0; i < args.size(); ++i) query += "&a" + std::to_string(i + 3) + "=" + Encoded(args[i]);
        return SendQuery(query, userAgent);
    }

    // What the card received since last asked: VERIFY blocks and records.
    struct Received {
        std::size_t verifies = 0;
        std::vector<simulator::Bytes> records;
    };
    // Drains the simulated card's log of command APDUs and counts them. Byte 1 is the instruction:
    // 0x20 counts as a VERIFY, and for 0xE2 the Lc bytes after the 5-byte header are kept as the
    // record. Clearing the log lets callers discard everything sent before the step under test.
    static Received Taken() {
        return card_->WithCard([](simulator::SimulatedCard& c) {
            Received r;
            for (const simulator::Bytes& command : c.commands) {
                if (command.size() < 5) continue;
                if (command[1] == 0x20) ++r.verifies;
                if (command[1] == 0xE2) r.records.emplace_back(command.begin() + 5, command.begin() + 5 + command[4]);
            }
            c.commands.clear();
            return r;
        });
    }

    // Hex of the session-key encipherment of the raw bytes of plain, matching what the peer would
    // send for a PIN, layout or record.
    std::string Cipher(const std::string& plain) const {
        return HexUpper(SessionEncipher(key_, Bytes(plain.begin(), plain.end())));
    }
    std::string EntryCipher(const std::u16string& text) const { return SessionEncipherText(key_, text); }

    static inline const BankPeer* peer_ = nullptr;
    std::string reader_;
    Bytes key_;
    WrappedKey wrapped_;
};

// Records as the card must receive them. In the entry texts below, the amount 1000 appears as
// 00000000100000 and 5000 as 00000000500000, and both account numbers are left-padded with zeros
// to 16 digits.
const std::string kInquiryRecord = "2591" "00000000" "0050123456789012";
const std::string kTransferRecord = std::string("2521") + "00000000100000" + kFieldA + kFieldB + kDateTime +
                                    "0000009876543210" + "0000001234567890";
const std::string kFeeRecord =
    std::string("2525") + "00000000100000" + kFieldA + kFieldB + kDateTime + "0000001234567890";
const std::u16string kTransferEntry = u"004||1234567890||012||9876543210||2521||1000||1||";
const std::u16string kFeeEntry = u"004||1234567890||012||9876543210||2525||1000||";
const std::u16string kTaxEntry = u"004||1234567890||2561||綜合所得稅||結算申報||15031||12345||5000||A123456789||";
const std::string kTaxRecord = std::string("2561") + "00000000500000" + kFieldA + kFieldB + kDateTime + "15031" +
                               "0000001234567890" + "0000010123456789";

// Every command that needs no re-insert confirmation, on its success path: the record as the card received
// it, the reply, the stored response data, the last error, and the bank's checks.
TEST_F(TransactionAgent, CommandsSucceedAndTheBankAcceptsTheTac) {
    const std::string& h = wrapped_.hashHex;
    const std::string& w = wrapped_.wrappedHex;
    // A ten-digit keypad layout. KeypadPositions turns the PIN into positions on it, and the
    // layout itself is sent enciphered under the session key.
    const std::string layout = "3816429057";
    const std::string maskedPin = MaskCipherText(Cipher(kPin), w);
    const std::vector<std::string> inquiry = {reader_, "2591", "00000000", "0050123456789012", kSerial, "1"};
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Argument list for the entry-text commands. Index 8 is the description, left empty here, and
    // index 9 is "0". The second test puts the PIN or "1" at index 9 to reach other paths.
    const auto entry = [&](const std::u16string& text) -> std::vector<std::string> {
        return {reader_, EntryCipher(text), kFieldA, kFieldB, h, w, kDateTime, kSerial, "", "0", "1"};
    };
    const std::string raw = "RAW-RECORD-0123456789";
    // What GetRespData must hold afterwards. Tac means the plain TAC, Data means the TAC
    // enciphered under the session key, and Unchanged means the serial number left by ConnectCard.
    enum class Blob { Tac, Data, Unchanged };
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::string record;
        bool pin;
        bool respData;
        Blob blob;
    };
    const Case cases[] = {
        {"AccountInquiry0Snd", inquiry, kInquiryRecord, false, false, Blob::Tac},
        {"AccountInquirySndProc0", with(inquiry, {h, w, "0", "0"}), kInquiryRecord, false, true, Blob::Data},
        {"AccountInquirySndProc3", with(inquiry, {h, w, "1"}), kInquiryRecord, false, true, Blob::Data},
        {"AccountInquiryProc0", with(inquiry, {h, w, "0", MaskCipherText(kPin, w)}), kInquiryRecord, true, true,
         Blob::Data},
        {"AccountInquiryProc1", with(inquiry, {h, w, KeypadPositions(layout, kPin), Cipher(layout)}), kInquiryRecord,
         true, false, Blob::Tac},
        {"AccountInquiryProc2", with(inquiry, {h, w, KeypadPositions(layout, kPin), Cipher(layout), "x"}),
         kInquiryRecord, true, true, Blob::Data},
        {"AccountInquiryProc3", with(inquiry, {h, w, "0", maskedPin}), kInquiryRecord, true, true, Blob::Tac},
        {"WriteRecordWithSNUMTACProc", {reader_, Cipher(raw), kSerial, "1", h, w, maskedPin}, raw, true, true,
         Blob::Data},
        {"WriteRecordWithSNUMTACSndProc", {reader_, Cipher(raw), kSerial, "1", h, w}, raw, false, true, Blob::Data},
        {"TransferProcSnd", entry(kTransferEntry), kTransferRecord, false, true, Blob::Data},
        {"PayFeeProcSnd", entry(kFeeEntry), kFeeRecord, false, true, Blob::Data},
        {"PaymentProcSnd", entry(kTaxEntry), kTaxRecord, false, true, Blob::Data},
        {"AccountTransferSnd",
         {reader_, "2521", kFieldA, kFieldB, "00000000100000", "0000009876543210", "0000001234567890", kSerial, "1", h,
          w, "", "0", kDateTime},
         kTransferRecord, false, true, Blob::Unchanged},
        {"AccountPayFeeSnd",
         {reader_, "2525", kFieldA, kFieldB, "00000000100000", "0000001234567890", kSerial, "1", h, w, "", "0",
          kDateTime},
         kFeeRecord, false, true, Blob::Unchanged},
    };
    ASSERT_EQ(Send("mth", "ListReaders"), "0");
    // This failed read sets last error 4353. Each case later expects GetLastError still to be
    // 4353, which shows that successful commands leave the last error alone.
    EXPECT_EQ(Send("get", "GetReaderName", {"16"}), "");  // leaves 4353 as the last error
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Every case reconnects because the command resets the card and releases the handle. The
        // following Taken() drops the connect's own APDUs, so only the command's are counted.
        ASSERT_EQ(Send("mth", "ConnectCard", {reader_}), "0");
        Taken();
        EXPECT_EQ(Send("mth", c.command, c.args), "0");
        const Received received = Taken();
        ASSERT_EQ(received.records.size(), 1u);
        EXPECT_EQ(std::string(received.records[0].begin(), received.records[0].end()), c.record);
        // Exactly one VERIFY is expected for cases that carry a PIN in some form, and none for the
        // others.
        EXPECT_EQ(received.verifies, c.pin ? 1u : 0u);

        const std::string snum = Send("get", "GetRespSNUM");
        const std::string tac = Send("get", "GetRespTAC");
        EXPECT_EQ(snum.size(), 8u);
        // The TAC is checked with the demonstration card's TAC key over the expected record and
        // the 8-character SNUM, as the bank would check it.
        EXPECT_TRUE(VerifyTac(simulator::DemonstrationCard().tacKey, Bytes(c.record.begin(), c.record.end()), snum,
                              tac))
            << "the bank refuses the TAC " << tac;
        const std::string blob = Send("get", "GetRespData");
        if (c.blob == Blob::Tac) {
            EXPECT_EQ(blob, tac);
        } else if (c.blob == Blob::Unchanged) {
            EXPECT_EQ(blob, kSerial) << "the connect's serial number stays";
        } else {
            bool ok = false;
            EXPECT_EQ(SessionDecipher(key_, FromHex(blob), &ok), FromHex(tac)) << "respData is the TAC under the key";
            EXPECT_TRUE(ok);
        }
        EXPECT_EQ(Send("mth", "GetLastError"), "4353");
        EXPECT_EQ(Send("get", "GetTransactionIssuer"), "00500000");
        EXPECT_EQ(Send("get", "GetTransactionAccount"), "0050123456789012");
        EXPECT_EQ(Send("get", "ReadCardSN"), "") << "the card was reset and the handle let go";
        // ReadCardSN failed above and set its own code. Repeating the reader-name read sets 4353
        // again, so the next case's GetLastError check holds.
        Send("get", "GetReaderName", {"16"});  // the failed read left its own code: 4353 again
    }
}

// Internet Explorer receives the transaction object; the plain transfer asks for the re-insert
// confirmation, which without a display ends cancelled before any PIN or record reaches the card.
TEST_F(TransactionAgent, TransactionObjectAndConfirmationWithoutDisplay) {
    const std::vector<std::string> args = {reader_, EntryCipher(kTransferEntry), kFieldA, kFieldB, wrapped_.hashHex,
                                           wrapped_.wrappedHex, kDateTime, kSerial, "<Tag1>轉帳</Tag1>", "0", "1"};
    // With the Internet Explorer User-Agent the reply is a JSON-like object instead of a bare
    // code. Its fields must equal what the getters return, with this exact spacing.
    ASSERT_EQ(Send("mth", "ConnectCard", {reader_}, kIe), "0");
    const std::string object = Send("mth", "TransferProcSnd", args, kIe);
    const auto text = [](const char* name) { return Send("get", name, {}, kIe); };
    const std::string expected = "{ \"rtnCode\":0, \"respSNUM\":\"" + text("GetRespSNUM") + "\", \"respTAC\":\"" +
                                 text("GetRespTAC") + "\",  \"respData\":\"" + text("GetRespData") +
                                 "\",  \"respTime\":\"" + kDateTime + "\",  \"transactionIssuer\":\"00500000\" ,  "
                                 "\"transactionRemark\":\"" + text("GetTransactionRemark") +
                                 "\",  \"transactionAccount\":\"0050123456789012\"}";
    EXPECT_EQ(object, expected);
    Taken();

    std::vector<std::string> plain = args;
    // Index 9 carries the PIN here, which selects the plain commands that need the re-insert
    // confirmation. Without a display every one of them returns 5123: as an object for Internet
    // Explorer, bare for the default agent.
    plain[9] = kPin;
    ASSERT_EQ(Send("mth", "ConnectCard", {reader_}, kIe), "0");
    Taken();
    EXPECT_EQ(Send("mth", "TransferProc", plain, kIe), "{ \"rtnCode\":5123 }");
    EXPECT_EQ(Send("mth", "TransferProc", plain), "5123");
    std::vector<std::string> fee = plain;
    fee[1] = EntryCipher(kFeeEntry);
    EXPECT_EQ(Send("mth", "PayFeeProc", fee), "5123");
    std::vector<std::string> tax = plain;
    tax[1] = EntryCipher(kTaxEntry);
    EXPECT_EQ(Send("mth", "PaymentProc", tax), "5123");
    EXPECT_EQ(Send("mth", "AccountTransfer",
                   {reader_, "2521", kFieldA, kFieldB, "00000000100000", "0000009876543210", "0000001234567890",
                    kSerial, "1", wrapped_.hashHex, wrapped_.wrappedHex, "<Tag1>x</Tag1>", kPin, kDateTime}),
              "5123");
    EXPECT_EQ(Send("mth", "AccountPayFee",
                   {reader_, "2525", kFieldA, kFieldB, "00000000100000", "0000001234567890", kSerial, "1",
                    wrapped_.hashHex, wrapped_.wrappedHex, "<Tag1>x</Tag1>", kPin, kDateTime}),
              "5123");
    // TransferProcSnd with "1" at index 9 also asks for confirmation and also ends with 5123.
    std::vector<std::string> confirmed = args;
    confirmed[9] = "1";
    EXPECT_EQ(Send("mth", "TransferProcSnd", confirmed), "5123");
    // The log was cleared after the last connect, so an empty log shows that none of the cancelled
    // commands sent a VERIFY or a record.
    const Received received = Taken();
    EXPECT_EQ(received.verifies, 0u);
    EXPECT_TRUE(received.records.empty());
}

}  // namespace
}  // namespace nobrix::testing
