// The transaction commands through the dispatcher, against the simulated card behind a private pcscd,
// with session keys, PINs, records and entry texts made by the bank server peer, which then checks the
// card's TAC and deciphers the response data. The re-insert confirmation is a scripted dialog port here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/card/dialog_port.h"
#include "agent/dispatch/tests/session/card_stack_fixture.h"

namespace nobrix {
namespace {

using testing::BankPeer;
using testing::HexUpper;
using testing::WrappedKey;
using Bytes = std::vector<std::uint8_t>;
using Args = testing::CommandArgs;

// Passed as the expected serial number; the failure cases show that a different serial, or this
// one with an extra character, is answered 5122 before anything reaches the card.
constexpr const char* kSerial = "123456789ABCDEF0";  // the demonstration card's
constexpr const char* kPin = "123456";
// Fourteen characters. They go into transfer, fee and tax records verbatim, and become respTime
// after the entry-text and field commands.
constexpr const char* kDateTime = "20261215103000";
// Page fields A and B sit in each transfer, fee and tax record between the amount and the
// date-time.
constexpr const char* kFieldA = "ABCD1234";
constexpr const char* kFieldB = "00000001";
// Given as the re-insert confirmation's description. The dialog port narrows it into description_,
// which must then equal this text.
constexpr const char* kDescription = "<Tag1>Transfer</Tag1><Tag4>Account</Tag4><Tag5>1234567890</Tag5>";

// One byte per char, so the expected records and card data compare byte for byte.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What the card received, by instruction: VERIFY blocks and record data.
struct Received {
    std::vector<Bytes> verifies;  // the 8-byte PIN blocks
    std::vector<Bytes> records;   // the data of WRITE RECORD WITH SNUM TAC
};

// Sorts APDUs by INS, taking only those whose CLA is 00. Byte 4 is Lc and the data follows the
// 5-byte header. For example, 00 20 00 00 08 followed by 8 bytes puts those 8 bytes in verifies. A
// command shorter than its header plus Lc is skipped, not read past its end.
Received Split(const std::vector<Bytes>& commands) {
    Received r;
    for (const Bytes& c : commands) {
        if (c.size() < 5 || c[0] != 0x00) continue;
        const std::size_t lc = c[4];
        if (c[1] == 0x20 && c.size() >= 5 + lc) r.verifies.emplace_back(c.begin() + 5, c.begin() + 5 + lc);
        if (c[1] == 0xE2 && c.size() >= 5 + lc) r.records.emplace_back(c.begin() + 5, c.begin() + 5 + lc);
    }
    return r;
}

// Builds the block that VERIFY must carry: two PIN digits per byte, high nibble first, with every
// unused nibble F. For example, "123456" gives 12 34 56 FF FF FF FF FF, and "12345" gives 12 34 5F
// FF FF FF FF FF.
Bytes PinBlock(const std::string& pin) {
    Bytes block(8, 0xFF);
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const char c = pin[i];
        // Clearing bit 0x20 upper-cases a letter, so 'a' and 'A' both give 10.
        const int v = c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10;
        std::uint8_t& b = block[i / 2];
        // An even index starts a byte as digit then F; an odd index replaces that F with its
        // digit.
        b = i % 2 == 0 ? static_cast<std::uint8_t>(v << 4 | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | v);
    }
    return block;
}

// Each UTF-16 unit is cut to its low byte, so only ASCII session texts compare meaningfully.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

class TransactionCommands : public testing::DispatcherOnCard {
protected:
    // Stops after the base setup if the card stack was skipped or failed, so no key or dialog port
    // is bound without a card.
    void SetUp() override {
        DispatcherOnCard::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A fresh 16-byte session key per test. The bank peer wraps it, giving the hash (H) and
        // wrapped (W) hex texts the commands take.
        key_ = testing::RandomBytes(16);
        wrapped_ = peer_->WrapSessionKey(key_);
        DialogPort port;
        // Counts calls and keeps the description. It answers with confirmation_, so a case can
        // cancel or report another card.
        port.reinsertConfirmation = [this](const ReinsertRequest& request) {
            ++confirmations_;
            description_ = Narrow(request.description);
            return confirmation_;
        };
        // Each show (true) and end (false) of the wait cursor, in order.
        port.waitCursor = [this](bool waiting) { cursor_.push_back(waiting); };
        BindDialogPort(std::move(port));
        // Clears any status scripted into the simulated card.
        Script(std::nullopt);
    }
    // Unbinds the port, whose callbacks hold this fixture, before the fixture goes away.
    void TearDown() override { BindDialogPort({}); }

    // Drains the commands the card saw since the last drain. Tests drain after ConnectCard so
    // connection traffic does not count.
    static Received Taken() { return Split(TakeCommands()); }
    static void Script(std::optional<std::pair<std::uint8_t, std::uint16_t>> once,
                       std::optional<std::pair<std::uint8_t, std::uint16_t>> always = std::nullopt) {
        // Each pair is an instruction byte and the status word to answer it with. The retry test
        // shows that statusOnce refuses only the first matching command, while statusAlways
        // refuses each one.
        card_->WithCard([&](simulator::SimulatedCard& c) {
            c.statusOnce = once;
            c.statusAlways = always;
            return 0;
        });
    }

    // The entry text enciphered as UTF-16, as a dialog would send it.
    std::string EntryCipher(const std::u16string& text) const { return testing::SessionEncipherText(key_, text); }
    // Upper-case hex of the bytes of plain enciphered under the session key.
    std::string Cipher(const std::string& plain) const { return HexUpper(testing::SessionEncipher(key_, Text(plain))); }
    // A PIN masked and enciphered as the page sends it.
    std::string MaskedPin(const std::string& pin) const {
        return testing::MaskCipherText(Cipher(pin), wrapped_.wrappedHex);
    }

    // The bank's view of the last authorisation: the TAC verifies over the record the card received, and
    // the response data deciphers to the TAC.
    void ExpectBankAccepts(const Bytes& record, bool respDataSet) {
        const std::string snum = Narrow(session_.respSNUM);
        const std::string tac = Narrow(session_.respTAC);
        // The card's serial counter is 8 characters and the TAC 16 hex characters, i.e. 8 bytes.
        ASSERT_EQ(snum.size(), 8u);
        ASSERT_EQ(tac.size(), 16u);
        // The TAC must verify under the demonstration card's TAC key over exactly the record the
        // card received, with the returned SNUM.
        EXPECT_TRUE(testing::VerifyTac(simulator::DemonstrationCard().tacKey, record, snum, tac));
        // Commands that leave the response data alone stop after the TAC check.
        if (!respDataSet) return;
        bool ok = false;
        const Bytes data = testing::FromHex(Narrow(session_.respData), &ok);
        ASSERT_TRUE(ok);
        // The 8-byte TAC enciphers to 16 bytes, so 32 hex characters.
        EXPECT_EQ(session_.respData.size(), 32u);
        // Deciphered under the same session key, the response data must give back the TAC's bytes.
        EXPECT_EQ(testing::SessionDecipher(key_, data, &ok), testing::FromHex(tac));
        EXPECT_TRUE(ok);
    }

    Bytes key_;
    WrappedKey wrapped_;
    int confirmations_ = 0;
    // What the dialog returns. The failure test changes it per case and restores it afterwards.
    std::int32_t confirmation_ = kReinsertConfirmed;
    std::string description_;
    std::vector<bool> cursor_;  // the wait cursor shown (true) and ended (false)
};

// The records, as the card must receive them.
const std::string kTransferEntry = "004||1234567890||012||9876543210||2521||1000||1||";
// Code (4), amount (14), fields A and B (8 each), date-time (14), payee account and debit account
// (16 each): 80 bytes. The entry's amount 1000 appears as 00000000100000, and each account is
// zero-padded to 16.
const std::string kTransferRecord = std::string("2521") + "00000000100000" + kFieldA + kFieldB + kDateTime +
                                    "0000009876543210" + "0000001234567890";
// The transfer layout without the payee account: 64 bytes.
const std::string kFeeRecord =
    std::string("2525") + "00000000100000" + kFieldA + kFieldB + kDateTime + "0000001234567890";
// Transaction code, code and account taken verbatim from the inquiry arguments: 28 bytes.
const std::string kInquiryRecord = "2591" "00000000" "0050123456789012";

// Widens char by char; only meant for the ASCII entry texts.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(TransactionCommands, EveryCommandOnItsSuccessPath) {
    const std::string& h = wrapped_.hashHex;
    const std::string& w = wrapped_.wrappedHex;
    // Keypad positions are the PIN digits' places in this layout. The layout goes enciphered under
    // the session key, and the positions go in clear.
    const std::string layout = "3816429057";
    const std::string layoutCipher = Cipher(layout);
    const std::string positions = testing::KeypadPositions(layout, kPin);
    // Reader, transaction, code, account, expected serial and check flag, i.e. parameters a3 to
    // a8.
    const Args inquiry = {reader_, "2591", "00000000", "0050123456789012", kSerial, "1"};
    // Appends H, W and the PIN parts as a9 onward.
    const auto inquiryWith = [&](const Args& more) {
        Args args = inquiry;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The tax code 15031 begins with 150, so the record's payment number comes from the identity
    // number A123456789, expected as 0000010123456789. The amount 5000 becomes 00000000500000.
    const std::u16string taxEntry = u"004||1234567890||2561||綜合所得稅||結算申報||15031||12345||5000||A123456789||";
    const std::string taxRecord = std::string("2561") + "00000000500000" + kFieldA + kFieldB + kDateTime + "15031" +
                                  "0000001234567890" + "0000010123456789";
    // a3 to a13 in the order RunEntryText reads them. The tenth element is the plain PIN, or the
    // dialog mode for the Snd commands.
    const auto entry = [&](const std::u16string& text, const char* pinOrMode) -> Args {
        return {reader_, EntryCipher(text), kFieldA, kFieldB, h, w, kDateTime, kSerial, kDescription, pinOrMode, "1"};
    };
    // Element i is parameter a(i+3), matching kAccountTransfer: code a4 through date-time a16.
    const auto transferFields = [&](const char* pinOrMode) -> Args {
        return {reader_, "2521", kFieldA, kFieldB, "00000000100000", "0000009876543210", "0000001234567890",
                kSerial, "1", h, w, kDescription, pinOrMode, kDateTime};
    };
    // Like the transfer layout but with no payee account, so every later parameter moves down one
    // place.
    const auto feeFields = [&](const char* pinOrMode) -> Args {
        return {reader_, "2525", kFieldA, kFieldB, "00000000100000", "0000001234567890", kSerial, "1", h, w,
                kDescription, pinOrMode, kDateTime};
    };
    // Sent enciphered and whole; the card must receive exactly these bytes.
    const std::string rawRecord = "RAW-RECORD-0123456789";

    // What GetRespData must return afterwards: the TAC, the enciphered response data, or the
    // session's earlier responseData.
    enum class Blob { Tac, Data, Unchanged };
    struct Case {
        const char* command;
        Args args;
        std::string record;
        std::optional<std::string> pin;  // the PIN whose VERIFY reached the card
        bool confirmed;                  // the re-insert confirmation ran
        bool respDataSet;
        Blob blob;
        std::optional<std::string> time;  // respTime afterwards (nullopt: left as it was)
    };
    // Paired rows differ only in the parameter after W, and that alone decides whether GetRespData
    // gives the response data or the TAC. Proc1 leaves respData alone because its Inquiry sets no
    // response data. A fee code of 2523 takes the 80-byte transfer layout.
    const Case cases[] = {
        {"AccountInquiry0Snd", inquiry, kInquiryRecord, std::nullopt, false, false, Blob::Tac, ""},
        {"AccountInquirySndProc0", inquiryWith({h, w, "0", "0"}), kInquiryRecord, std::nullopt, false, true,
         Blob::Data, ""},
        {"AccountInquirySndProc3", inquiryWith({h, w, "1"}), kInquiryRecord, std::nullopt, false, true, Blob::Data, ""},
        {"AccountInquirySndProc3", inquiryWith({h, w, "0"}), kInquiryRecord, std::nullopt, false, true, Blob::Tac, ""},
        {"AccountInquiryProc0", inquiryWith({h, w, "0", testing::MaskCipherText(kPin, w)}), kInquiryRecord, kPin,
         false, true, Blob::Data, ""},
        {"AccountInquiryProc1", inquiryWith({h, w, positions, layoutCipher}), kInquiryRecord, kPin, false, false,
         Blob::Tac, ""},
        {"AccountInquiryProc2", inquiryWith({h, w, positions, layoutCipher, "x"}), kInquiryRecord, kPin, false, true,
         Blob::Data, ""},
        {"AccountInquiryProc3", inquiryWith({h, w, "1", MaskedPin(kPin)}), kInquiryRecord, kPin, false, true,
         Blob::Data, ""},
        {"AccountInquiryProc3", inquiryWith({h, w, "0", MaskedPin(kPin)}), kInquiryRecord, kPin, false, true,
         Blob::Tac, ""},
        {"WriteRecordWithSNUMTACProc", {reader_, Cipher(rawRecord), kSerial, "1", h, w, MaskedPin(kPin)}, rawRecord,
         kPin, false, true, Blob::Data, std::nullopt},
        {"WriteRecordWithSNUMTACSndProc", {reader_, Cipher(rawRecord), kSerial, "1", h, w}, rawRecord, std::nullopt,
         false, true, Blob::Data, std::nullopt},
        {"TransferProc", entry(Wide(kTransferEntry), kPin), kTransferRecord, kPin, true, true, Blob::Data, kDateTime},
        {"TransferProcSnd", entry(Wide(kTransferEntry), "0"), kTransferRecord, std::nullopt, false, true, Blob::Data,
         kDateTime},
        {"TransferProcSnd", entry(Wide(kTransferEntry), "1"), kTransferRecord, std::nullopt, true, true, Blob::Data,
         kDateTime},
        {"PayFeeProc", entry(u"004||1234567890||012||9876543210||2525||1000||", kPin), kFeeRecord, kPin, true, true,
         Blob::Data, kDateTime},
        {"PayFeeProcSnd", entry(u"004||1234567890||012||9876543210||2525||1000||", "0"), kFeeRecord, std::nullopt,
         false, true, Blob::Data, kDateTime},
        // Fee code 2523 goes to the card as an 80-byte transfer record with the payee account.
        {"PayFeeProcSnd", entry(u"004||1234567890||012||9876543210||2523||1000||", "0"),
         std::string("2523") + kTransferRecord.substr(4), std::nullopt, false, true, Blob::Data, kDateTime},
        {"PaymentProc", entry(taxEntry, kPin), taxRecord, kPin, true, true, Blob::Data, kDateTime},
        {"PaymentProcSnd", entry(taxEntry, "0"), taxRecord, std::nullopt, false, true, Blob::Data, kDateTime},
        {"AccountTransfer", transferFields(kPin), kTransferRecord, kPin, true, true, Blob::Unchanged, kDateTime},
        {"AccountTransferSnd", transferFields("0"), kTransferRecord, std::nullopt, false, true, Blob::Unchanged,
         kDateTime},
        {"AccountPayFee", feeFields(kPin), kFeeRecord, kPin, true, true, Blob::Unchanged, kDateTime},
        {"AccountPayFeeSnd", feeFields("0"), kFeeRecord, std::nullopt, false, true, Blob::Unchanged, kDateTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Each command resets the card and lets the reader go, so every case connects again.
        ASSERT_EQ(Send("ConnectCard", {reader_}), "0");
        Taken();
        confirmations_ = 0;
        cursor_.clear();
        // Sentinels that show whether a command wrote respTime and respData.
        session_.respTime = u"earlier";
        session_.respData = u"EARLIER";
        const std::vector<std::uint8_t> blobBefore(session_.responseData.begin(), session_.responseData.end());

        EXPECT_EQ(Send(c.command, c.args), "0");
        const Received received = Taken();
        // Each success path sends exactly one record, whatever PIN handling precedes it.
        ASSERT_EQ(received.records.size(), 1u);
        EXPECT_EQ(received.records[0], Text(c.record));
        // Only commands given a PIN of the agent's send VERIFY, and it must come before the
        // record.
        EXPECT_EQ(received.verifies, c.pin ? std::vector<Bytes>{PinBlock(*c.pin)} : std::vector<Bytes>{});
        EXPECT_EQ(confirmations_, c.confirmed ? 1 : 0);
        // The wait cursor while the record is on its way; a record sent whole leaves the cursor alone.
        const bool whole = std::string(c.command).rfind("WriteRecord", 0) == 0;
        // Entry-text and field commands show the cursor once and end it; WriteRecord commands
        // never touch it.
        EXPECT_EQ(cursor_, whole ? std::vector<bool>{} : std::vector<bool>({true, false}));
        if (c.confirmed) {
            EXPECT_EQ(description_, kDescription);
        }
        ExpectBankAccepts(Text(c.record), c.respDataSet);
        if (!c.respDataSet) {
            EXPECT_EQ(Narrow(session_.respData), "EARLIER");
        }
        // A nullopt time means WriteRecord left respTime as it was. An empty string means the
        // inquiry cleared it.
        EXPECT_EQ(Narrow(session_.respTime), c.time.value_or("earlier"));
        // The demonstration card's identity, copied into the session after every authorisation.
        EXPECT_EQ(Narrow(session_.transactionIssuer), "00500000");
        EXPECT_EQ(Narrow(session_.transactionAccount), "0050123456789012");
        EXPECT_EQ(session_.transactionRemark.size(), 60u);

        const std::string blob = Get("GetRespData");
        switch (c.blob) {
            case Blob::Tac: EXPECT_EQ(blob, Narrow(session_.respTAC)); break;
            case Blob::Data: EXPECT_EQ(blob, Narrow(session_.respData)); break;
            case Blob::Unchanged: EXPECT_EQ(blob, std::string(blobBefore.begin(), blobBefore.end())); break;
        }
        EXPECT_EQ(Get("GetRespSNUM"), Narrow(session_.respSNUM));
        EXPECT_EQ(Get("GetRespTAC"), Narrow(session_.respTAC));
        // The card was reset and the reader's handle let go: the page connects again.
        EXPECT_EQ(Get("ReadCardSN"), "");
    }
}

TEST_F(TransactionCommands, FailuresAndWhatTheCardReceived) {
    const std::string& h = wrapped_.hashHex;
    const std::string& w = wrapped_.wrappedHex;
    // Defaults give a valid transfer, so each failure row changes one thing.
    const auto transfer = [&](const char* pin, const char* amount = "00000000100000", const char* code = "2521",
                              const char* serial = kSerial) -> Args {
        return {reader_, code, kFieldA, kFieldB, amount, "0000009876543210", "0000001234567890", serial, "1", h, w,
                kDescription, pin, kDateTime};
    };
    const auto entrySnd = [&](const std::string& cipher) -> Args {
        return {reader_, cipher, kFieldA, kFieldB, h, w, kDateTime, kSerial, kDescription, "0", "1"};
    };
    using Status = std::optional<std::pair<std::uint8_t, std::uint16_t>>;
    struct Case {
        const char* what;
        const char* command;
        Args args;
        const char* reply;
        std::size_t verifies;
        std::size_t records;
        Status once = std::nullopt;
        std::int32_t confirmation = kReinsertConfirmed;
    };
    Args noCode = transfer(kPin);
    // Parameter a4, the transaction code, is dropped, giving 4099 before the card sees anything.
    noCode[1] = std::nullopt;
    Args shortHash = transfer(kPin);
    // One character short of the 64 that H must have.
    shortHash[9] = h.substr(0, 63);
    Args shortReader = transfer(kPin);
    shortReader[0] = "Abcde";
    // The verifies and records counts show where each failure stopped. Argument errors send
    // nothing. A refused VERIFY stops after one VERIFY. A refused record stops after one VERIFY
    // and one record. A cancelled or mismatched re-insert sends nothing.
    const Case cases[] = {
        {"a record field missing", "AccountTransfer", noCode, "4099", 0, 0},
        {"amount of 13 characters", "AccountTransfer", transfer(kPin, "0000000010000"), "4098", 0, 0},
        {"transaction code of 5", "AccountTransferSnd", transfer("0", "00000000100000", "25210"), "4098", 0, 0},
        {"PIN not hexadecimal", "AccountTransfer", transfer("12345G"), "4097", 0, 0},
        {"PIN of five", "AccountTransfer", transfer("12345"), "4098", 0, 0},
        {"PIN of thirteen", "AccountTransfer", transfer("1234567890123"), "4098", 0, 0},
        {"another card", "AccountTransfer", transfer(kPin, "00000000100000", "2521", "FEDCBA9876543210"), "5122", 0, 0},
        {"serial number longer than the card's", "AccountTransfer",
         transfer(kPin, "00000000100000", "2521", "123456789ABCDEF00"), "5122", 0, 0},
        {"hash of 63 characters", "AccountTransfer", shortHash, "4098", 0, 0},
        {"reader name of five", "AccountTransfer", shortReader, "4098", 0, 0},
        {"card answers 6620 to VERIFY", "AccountTransfer", transfer(kPin), "4611", 1, 0, Status({0x20, 0x6620})},
        {"card answers 6608 to VERIFY", "AccountTransfer", transfer(kPin), "4614", 1, 0, Status({0x20, 0x6608})},
        {"card answers 6610 to the record", "AccountTransfer", transfer(kPin), "4612", 1, 1, Status({0xE2, 0x6610})},
        {"card answers 69F0 to the record", "AccountTransfer", transfer(kPin), "5123", 1, 1, Status({0xE2, 0x69F0})},
        {"card answers 6A82 to the record", "AccountTransfer", transfer(kPin), "4613", 1, 1, Status({0xE2, 0x6A82})},
        {"re-insert cancelled", "AccountTransfer", transfer(kPin), "5123", 0, 0, std::nullopt, kReinsertCancelled},
        {"another card re-inserted", "AccountTransfer", transfer(kPin), "5122", 0, 0, std::nullopt,
         kCodeNotExpectedCard},
        {"entry text that does not decipher", "TransferProcSnd", entrySnd(std::string(128, 'Z')), "4097", 0, 0},
        {"entry text not of whole blocks", "TransferProcSnd", entrySnd(EntryCipher(Wide(kTransferEntry)) + "00"),
         "4097", 0, 0},
        {"entry text of 127 characters", "TransferProcSnd", entrySnd(std::string(127, 'A')), "4098", 0, 0},
        {"entry text of 302 characters", "TransferProcSnd", entrySnd(std::string(302, 'A')), "4098", 0, 0},
        {"empty transaction code in the entry text", "TransferProcSnd",
         entrySnd(EntryCipher(u"004||1234567890||012||9876543210||||1000||1||")), "4098", 0, 0},
        {"masked PIN that does not decipher", "AccountInquiryProc3",
         {reader_, "2591", "00000000", "0050123456789012", kSerial, "1", h, w, "1", MaskedPin(kPin).substr(0, 28)},
         "4869", 0, 0},
        {"seventeen keypad positions", "AccountInquiryProc1",
         {reader_, "2591", "00000000", "0050123456789012", kSerial, "1", h, w, std::string(17, '0'), Cipher("0123456789")},
         "4098", 0, 0},
        {"inquiry without the expected serial number", "AccountInquiry0Snd",
         {reader_, "2591", "00000000", "0050123456789012", std::nullopt, "0"}, "4099", 0, 0},
        {"record cipher of 250 characters", "WriteRecordWithSNUMTACSndProc",
         {reader_, std::string(250, '0'), kSerial, "1", h, w}, "4098", 0, 0},
        {"record that does not decipher", "WriteRecordWithSNUMTACSndProc",
         {reader_, std::string(32, 'Z'), kSerial, "1", h, w}, "4097", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Send("ConnectCard", {reader_}), "0");
        Taken();
        // Shows whether a failed command touched the last transaction's texts.
        session_.respSNUM = u"00000000";
        confirmation_ = c.confirmation;
        Script(c.once);
        EXPECT_EQ(Send(c.command, c.args), c.reply);
        const Received received = Taken();
        EXPECT_EQ(received.verifies.size(), c.verifies);
        EXPECT_EQ(received.records.size(), c.records);
        // A failure leaves the last transaction's texts, except that records sent whole start afresh.
        const bool wholeRecord = std::string(c.command).rfind("WriteRecord", 0) == 0;
        // RunWriteRecord wipes respSNUM before its first check, so even its failures leave it
        // empty.
        EXPECT_EQ(Narrow(session_.respSNUM), wholeRecord ? "" : "00000000");
    }
    confirmation_ = kReinsertConfirmed;
}

// A record the page sent whole, refused with 6610 until the card has seen the PIN: the agent verifies
// the PIN the page gave for it and sends the record once more, but never twice.
TEST_F(TransactionCommands, RawRecordRetriesOnceAfterTheCardAsksForThePin) {
    const std::string record = "RAW-RECORD-RETRY";
    const Args withPin = {reader_, Cipher(record), kSerial, "1", wrapped_.hashHex, wrapped_.wrappedHex, kPin};
    Args withoutPin = withPin;
    // Without a9, the WriteRecord command has no PIN for a retry.
    withoutPin.pop_back();
    using Status = std::optional<std::pair<std::uint8_t, std::uint16_t>>;
    struct Case {
        const char* what;
        Args args;
        Status once;
        Status always;
        const char* reply;
        std::size_t verifies;
        std::size_t records;
    };
    // Once: the first record is refused with 6610, then VERIFY goes and the record is accepted on
    // the second try. Always: the second record is refused too, and no third is sent. A VERIFY
    // failure in the retry stops before the record is sent again.
    const Case cases[] = {
        {"6610 once: VERIFY and the record again", withPin, Status({0xE2, 0x6610}), std::nullopt, "0", 1, 2},
        {"6610 twice", withPin, std::nullopt, Status({0xE2, 0x6610}), "4612", 1, 2},
        {"6610 without a PIN", withoutPin, Status({0xE2, 0x6610}), std::nullopt, "4612", 0, 1},
        {"the retry's VERIFY answered 6608", withPin, Status({0xE2, 0x6610}), Status({0x20, 0x6608}), "4612", 1, 1},
        {"the retry's VERIFY answered 6620", withPin, Status({0xE2, 0x6610}), Status({0x20, 0x6620}), "4611", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Send("ConnectCard", {reader_}), "0");
        Taken();
        Script(c.once, c.always);
        EXPECT_EQ(Send("WriteRecordWithSNUMTACSndProc", c.args), c.reply);
        const Received received = Taken();
        EXPECT_EQ(received.verifies.size(), c.verifies);
        ASSERT_EQ(received.records.size(), c.records);
        // A retry resends the same bytes.
        for (const Bytes& r : received.records) EXPECT_EQ(r, Text(record));
        if (c.verifies == 1) {
            EXPECT_EQ(received.verifies[0], PinBlock(kPin));
        }
        if (std::string(c.reply) == "0") {
            ExpectBankAccepts(Text(record), true);
        }
    }
    // Clears statusAlways so it cannot leak into later tests.
    Script(std::nullopt);
}

// A PIN text with the letters A to F passes as hexadecimal digits: "12345A" fills the third byte's low
// nibble, and the rest of the block stays FF.
TEST_F(TransactionCommands, PinLettersAreHexDigits) {
    // VERIFY is scripted to succeed outright, so only the PIN block's shape is under test.
    Script(std::pair<std::uint8_t, std::uint16_t>(0x20, 0x9000));
    const Args args = {reader_, "2521", kFieldA, kFieldB, "00000000100000", "0000009876543210", "0000001234567890",
                       kSerial, "0", wrapped_.hashHex, wrapped_.wrappedHex, kDescription, "12345a", kDateTime};
    EXPECT_EQ(Send("AccountTransfer", args), "0");
    const Received received = Taken();
    ASSERT_EQ(received.verifies.size(), 1u);
    // PinBlock gives the same bytes for "12345a", since lower-case letters count as their
    // upper-case digits.
    EXPECT_EQ(received.verifies[0], Bytes({0x12, 0x34, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace nobrix
