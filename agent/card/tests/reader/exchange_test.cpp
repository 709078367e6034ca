// The APDU exchange and the card reads against scripted card answers: status words, 61xx and 6Cxx,
// short and over-long answers, the read-all command, and the account acceptance rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/tests/reader/fake_fixture.h"

namespace nobrix::testing_fake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the card exchange and the card reads against scripted PC/SC answers. Each case checks the
// returned code, the updated Le, the bytes written and the commands actually sent. A parameterised
// table covers status words, 61xx GET RESPONSE, 6Cxx resends, short answers and transmit errors.
// Separate tests cover over-long answers, the request header per slot, the command builders, and
// the account, serial, issuer and remark reads with their fallback from one read-all command to
// record-by-record reads.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The success status word appended to scripted answers.
const Bytes kOk = {0x90, 0x00};

// Binds the fake library and registers slot 0 with the T=1 request header, so exchanges here go
// out with that header unless a test changes the slot.
class Exchange : public FakePcscTest {
protected:
    void SetUp() override {
        FakePcscTest::SetUp();
        // An ASSERT in SetUp stops the test when the fake library cannot be bound.
        ASSERT_EQ(PcscBind(), 0);
        PcscSetSlotForTests(0, 5, PcscBound()->t1Pci);
    }
};

struct ExchangeCase {
    const char* name;
    Bytes apdu;          // CLA INS P1 P2 [Lc data]
    int le;              // -1: no Le location
    bool output;
    std::vector<fp::Step> script;
    // 0 on success, the card's status word, -1 when no status could be read, or a converted PC/SC
    // result.
    std::int32_t result;
    // Checked only when le is not negative.
    int leAfter;
    Bytes data;          // expected at the start of the output
};

const Bytes kReadRecord = {0x00, 0xB2, 0x01, 0x04};

// Rules the cases trace. A status-only answer leaves Le at the caller's value, while data sets Le
// to the byte count. 61xx brings GET RESPONSE with the larger of the caller's Le and the card's
// count, and a 62 82 after it still returns 0. 6Cxx resends the command with the card's Le, gives
// up with the status after the fourth 6C answer, and reports it at once without an output buffer.
// Data without an Le location, and answers under two bytes, return -1.
std::vector<ExchangeCase> ExchangeCases() {
    const Bytes sixteen = Filled(16, 0xAB);
    return {
        {"StatusOnlyLeavesTheLeAlone", kReadRecord, 0x10, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04, 0x10}, kOk, 256)}, 0, 0x10, {}},
        {"DataAndStatus", kReadRecord, 0x10, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04, 0x10}, Cat(sixteen, kOk))}, 0, 16, sixteen},
        {"MoreDataIsFetchedWithGetResponse", kReadRecord, 0x00, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04, 0x00}, {0x61, 0x10}),
          Transmit({0x00, 0xC0, 0x00, 0x00, 0x10}, Cat(sixteen, kOk), 258)}, 0, 16, sixteen},
        {"GetResponseAsksForTheCallersLargerLe", kReadRecord, 0x20, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04, 0x20}, {0x61, 0x08}),
          Transmit({0x00, 0xC0, 0x00, 0x00, 0x20}, Cat(Filled(8, 1), {0x62, 0x82}))}, 0, 8, Filled(8, 1)},
        {"GetResponseHandsOnOnlyWhatTheCardDelivered", kReadRecord, 0x00, true,
         {Transmit({}, {0x61, 0x10}), Transmit({0x00, 0xC0, 0x00, 0x00, 0x10}, {1, 2, 3, 4, 0x90, 0x00})}, 0, 4,
         {1, 2, 3, 4}},
        {"GetResponseFailingClearsTheLe", kReadRecord, 0x00, true,
         {Transmit({}, {0x61, 0x10}), Transmit({0x00, 0xC0, 0x00, 0x00, 0x10}, {}, fp::kAny, kRemovedCard)},
         PcscResult(kRemovedCard), 0, {}},
        {"WrongLengthIsSentAgainWithTheCardsLe", kReadRecord, 0x00, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04, 0x00}, {0x6C, 0x08}),
          Transmit({0x00, 0xB2, 0x01, 0x04, 0x08}, Cat(Filled(8, 7), kOk))}, 0, 8, Filled(8, 7)},
        {"WrongLengthWithoutAnLeLocationIsStillResent", kReadRecord, -1, true,
         {Transmit({0x00, 0xB2, 0x01, 0x04}, {0x6C, 0x02}), Transmit({0x00, 0xB2, 0x01, 0x04, 0x02}, kOk)}, 0, -1, {}},
        {"CardThatKeepsAnsweringWrongLengthIsGivenUp", kReadRecord, 0x00, true,
         {Transmit({}, {0x6C, 0x08}), Transmit({}, {0x6C, 0x08}), Transmit({}, {0x6C, 0x08}),
          Transmit({}, {0x6C, 0x08})}, 0x6C08, 0, {}},
        {"WrongLengthWithoutOutputIsReported", kReadRecord, 0x00, false,
         {Transmit({}, {0x6C, 0x08})}, 0x6C08, 0, {}},
        {"DataWithoutAnLeLocationFails", {0x00, 0xA4, 0x02, 0x00, 0x02, 0x10, 0x01}, -1, false,
         {Transmit({0x00, 0xA4, 0x02, 0x00, 0x02, 0x10, 0x01}, {0x6F, 0x00, 0x90, 0x00})}, -1, -1, {}},
        {"OtherStatusComesBackAsItsValue", kReadRecord, 0x00, true,
         {Transmit({}, {0x6A, 0x82})}, 0x6A82, 0, {}},
        {"OneByteAnswerHasNoStatus", kReadRecord, 0x00, true, {Transmit({}, {0x90})}, -1, 0, {}},
        {"EmptyAnswerHasNoStatus", kReadRecord, 0x00, true, {Transmit({}, {})}, -1, 0, {}},
        {"TransmitErrorIsReturnedUnchanged", kReadRecord, 0x00, true,
         {Transmit({}, {}, fp::kAny, kNoSmartcard)}, PcscResult(kNoSmartcard), 0, {}},
    };
}

class ExchangeCases_ : public Exchange, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeCases_, AnswerAsScripted) {
    const ExchangeCase& c = GetParam();
    fp::Reset(c.script);
    std::int32_t le = c.le;
    // Filled with 0xEE beyond kResponseDataBytes, so any write past the data shows up.
    Bytes out(kResponseDataBytes + 8, 0xEE);
    // Lc is the fifth byte only when the command has one, and the data start at the sixth.
    const std::uint8_t lc = c.apdu.size() > 4 ? c.apdu[4] : 0;
    const std::int32_t result = FiscII_Exchange(0, c.apdu[0], c.apdu[1], c.apdu[2], c.apdu[3], lc,
                                                c.le < 0 ? nullptr : &le, c.apdu.size() > 5 ? c.apdu.data() + 5 : nullptr,
                                                c.output ? out.data() : nullptr);
    EXPECT_EQ(result, c.result);
    if (c.le >= 0) {
        EXPECT_EQ(le, c.leAfter);
    }
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.data.size())), c.data);
    // The byte after the expected data must still hold the fill, so nothing beyond the delivered
    // bytes is copied.
    EXPECT_EQ(out[c.data.size()], 0xEE) << "written past the data";
    EXPECT_EQ(out[kResponseDataBytes], 0xEE);
    // Checks the header of each transmit except a final step that is scripted to fail.
    for (std::size_t i = 0; i < c.script.size() - (c.script.back().result != 0 ? 1 : 0); ++i) {
        EXPECT_EQ(fp::HeaderOfTransmit(i), fp::T1Header()) << "transmit " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeCases_, ::testing::ValuesIn(ExchangeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The library reports 100000 bytes for a 256-byte answer. The exchange keeps the 254 data bytes
// and leaves the byte at kResponseDataBytes untouched.
TEST_F(Exchange, AnswerReportedLongerThanOfferedIsCutToTheOffer) {
    fp::Step step = Transmit({}, Cat(Filled(254, 0x11), kOk));
    step.reportLength = 100000;
    fp::Reset({step});
    std::int32_t le = 0;
    Bytes out(kResponseDataBytes + 8, 0xEE);
    EXPECT_EQ(FiscII_Exchange(0, 0x00, 0xB2, 0x01, 0x04, 0, &le, nullptr, out.data()), 0);
    EXPECT_EQ(le, 254);
    EXPECT_EQ(out[kResponseDataBytes], 0xEE);
}

// pcsc-lite refuses a header of another protocol than the connection's (T=0 cards answered 0x8010000F).
TEST_F(Exchange, EveryCommandGoesWithTheHeaderOfTheSlotsProtocol) {
    struct Case {
        const char* what;
        const PcscIoRequest* slotHeader;
        const void* sent;
    };
    // When no header is recorded for the slot, the T=1 header is sent.
    const Case cases[] = {
        {"T=0", PcscBound()->t0Pci, fp::T0Header()},
        {"T=1", PcscBound()->t1Pci, fp::T1Header()},
        {"no protocol recorded", nullptr, fp::T1Header()},
    };
    for (const Case& c : cases) {
        PcscSetSlotForTests(0, 5, c.slotHeader);
        // SELECT answered 61 xx, so GET RESPONSE follows on the same header.
        fp::Reset({Transmit({}, {0x61, 0x02}), Transmit({0x00, 0xC0, 0x00, 0x00, 0x02}, {0x12, 0x34, 0x90, 0x00})});
        std::int32_t le = 0;
        std::uint8_t out[kResponseDataBytes] = {};
        EXPECT_EQ(FiscII_Exchange(0, 0x00, 0xA4, 0x04, 0x00, 0, &le, nullptr, out), 0) << c.what;
        EXPECT_EQ(fp::HeaderOfTransmit(0), c.sent) << c.what;
        EXPECT_EQ(fp::HeaderOfTransmit(1), c.sent) << c.what;
        EXPECT_EQ(fp::Mismatches(), "") << c.what;
    }
}

// With a protocol header on the slot, the read-all command carries three zero bytes of extended Le
// and returns 144 bytes. Once the header is cleared, the same read goes out without them, and the
// card's 6A81 comes back with length 0.
TEST_F(Exchange, ReadRecordsAddsTheExtendedLeOnlyWithAProtocolHeader) {
    fp::Reset({Transmit({0x00, 0xB2, 0x03, 0x05, 0x00, 0x00, 0x00}, Cat(Filled(144, 0x30), kOk), 512),
               Transmit({0x00, 0xB2, 0x03, 0x05}, {0x6A, 0x81}, 512)});
    Bytes out(kReadRecordsBytes, 0);
    std::int32_t length = 0;
    EXPECT_EQ(FiscII_ReadRecords(0, 3, &length, out.data()), 0);
    EXPECT_EQ(length, 144);
    PcscSetSlotForTests(0, 5, nullptr);
    length = 0;
    EXPECT_EQ(FiscII_ReadRecords(0, 3, &length, out.data()), 0x6A81);
    EXPECT_EQ(length, 0);
}

// One script in call order. SELECT AID answered 61 02 is followed by GET RESPONSE and reports
// length 2. VerifyPIN returns the card's 0x6620 unmapped, and the pad verify sends class 0x80 with
// no data. The TAC write appends an Le of 0 after its data and sets le to the 19 answer bytes.
TEST_F(Exchange, CommandBuildersSendTheCardsBytes) {
    const Bytes block = {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    fp::Reset({
        Transmit({0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00}, {0x61, 0x02}),
        Transmit({0x00, 0xC0, 0x00, 0x00, 0x02}, {0x6F, 0x00, 0x90, 0x00}),
        Transmit({0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0xC2}, kOk),
        Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}, kOk),
        Transmit(Cat({0x00, 0x20, 0x00, 0x10, 0x08}, block), {0x66, 0x20}),
        Transmit({0x80, 0x20, 0x00, 0x10}, kOk),
        Transmit(Cat({0x00, 0xD2, 0x01, 0x04, 0x08}, block), kOk),
        Transmit(Cat(Cat({0x00, 0xE2, 0x10, 0x80, 0x03}, {1, 2, 3}), {0x00}), Cat(Filled(19, 0x41), kOk)),
    });
    std::int32_t length = 0;
    EXPECT_EQ(FiscII_SelectAIDLength(0, &length), 0);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(FiscII_SelectFile(0, 0x00C2), 0);
    Bytes out(kResponseDataBytes, 0);
    std::int32_t le = 0;
    EXPECT_EQ(FiscII_ReadBinary(0, &le, out.data()), 0);
    EXPECT_EQ(FiscII_VerifyPIN(0, block.data()), 0x6620);
    EXPECT_EQ(FiscII_VerifyPINOnPad(0), 0);
    EXPECT_EQ(FiscII_WritePIN(0, block.data()), 0);
    const std::uint8_t record[] = {1, 2, 3};
    EXPECT_EQ(FiscII_WriteRecordWith_SNUM_Tac(0, record, 3, &le, out.data()), 0);
    EXPECT_EQ(le, 19);
}

// ---- card reads -----------------------------------------------------------------------------

const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
const Bytes kSelect1001 = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x10, 0x01};
const Bytes kReadAllFrom3 = {0x00, 0xB2, 0x03, 0x05, 0x00, 0x00, 0x00};

// Two prefix bytes plus a 16-character account make 18 bytes, the 0x12 Le that the
// record-by-record reads ask for.
Bytes Record18(const std::string& account) { return Cat({0x00, 0x10}, Text(account)); }

// Keeps the low byte of each unit, which is enough for the ASCII texts here.
std::string Narrow(const char16_t* text, std::int32_t length) {
    std::string s;
    for (std::int32_t i = 0; i < length; ++i) s.push_back(static_cast<char>(text[i]));
    return s;
}

// The one-go list drops the all-zero account and the one with a dash. The record-by-record list
// also drops the account with a letter. Each kept account ends with a semicolon.
TEST_F(Exchange, AccountsInOneGoAndOneByOneFollowTheirOwnRules) {
    // Record 4's second character is a letter: listed in one go, skipped one by one.
    const std::vector<std::string> accounts = {"0123456789012345", "0000000000000000", "1A23456789012345",
                                               "12345678901234-5", "9876543210987654"};
    Bytes all;
    for (const auto& a : accounts) all = Cat(all, Record18(a));
    // The read-all command is refused with 6A81, so the accounts are read one record at a time.
    std::vector<fp::Step> oneByOne = {Transmit(kSelectAid, kOk), Transmit(kSelect1001, kOk),
                                      Transmit(kReadAllFrom3, {0x6A, 0x81})};
    // Records 3 to 10 are read, and the last three answer with only a status.
    for (int r = 0; r < 8; ++r) {
        const Bytes answer = r < 5 ? Cat(Record18(accounts[r]), kOk) : Bytes{0x90, 0x00};
        oneByOne.push_back(Transmit({0x00, 0xB2, static_cast<std::uint8_t>(3 + r), 0x04, 0x12}, answer));
    }
    struct {
        const char* name;
        std::vector<fp::Step> script;
        std::string list;
    } cases[] = {
        {"in one go", {Transmit(kSelectAid, kOk), Transmit(kSelect1001, kOk), Transmit(kReadAllFrom3, Cat(all, kOk))},
         "0123456789012345;1A23456789012345;9876543210987654;"},
        {"one by one", oneByOne, "0123456789012345;9876543210987654;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fp::Reset(c.script);
        char16_t list[kEf1001ListChars] = {};
        // Starts at -1 to show that the length is written.
        std::int32_t length = -1;
        EXPECT_EQ(ListEf1001Accounts(0, list, &length), 0);
        EXPECT_EQ(Narrow(list, length), c.list);
        EXPECT_EQ(fp::Mismatches(), "");
    }
}

// EF 1002 falls back to 26-byte records: two prefix bytes and 24 characters. Record 1 succeeds and
// record 2 fails with 6A83. The call then returns kCodeReadRecordFailed with length 0 and keeps
// nothing from record 1.
TEST_F(Exchange, FailingRecordReadDiscardsTheAccountsGathered) {
    fp::Reset({Transmit(kSelectAid, kOk), Transmit({0x00, 0xA4, 0x02, 0x00, 0x02, 0x10, 0x02}, kOk),
               Transmit({0x00, 0xB2, 0x01, 0x05, 0x00, 0x00, 0x00}, {0x6A, 0x81}),
               Transmit({0x00, 0xB2, 0x01, 0x04, 0x1A}, Cat(Cat({0, 0}, Text("123456789012345678901234")), kOk)),
               Transmit({0x00, 0xB2, 0x02, 0x04, 0x1A}, {0x6A, 0x83})});
    char16_t list[kEf1002ListChars] = {};
    std::int32_t length = -1;
    EXPECT_EQ(ListEf1002Accounts(0, list, &length), kCodeReadRecordFailed);
    EXPECT_EQ(length, 0);
}

// Each read maps its failure to its own code. The serial read still sends READ BINARY after SELECT
// AID answers 6A82, and its 6985 gives kCodeSerialNumberUnread. A refused SELECT of 1001 gives
// kCodeSelectFileFailed. The remark read asks for record 2 with Le 0x20 directly, and its failure
// gives kCodeReadRecordFailed.
TEST_F(Exchange, ReadsReportTheirOwnCodes) {
    fp::Reset({Transmit(kSelectAid, {0x6A, 0x82}), Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}, {0x69, 0x85}),
               Transmit(kSelectAid, kOk), Transmit(kSelect1001, {0x6A, 0x82}),
               Transmit(kSelectAid, kOk), Transmit(kSelect1001, kOk), Transmit({0x00, 0xB2, 0x02, 0x04, 0x20}, {0x6A, 0x83})});
    char16_t text[kRemarkChars] = {};
    std::int32_t length = 0;
    EXPECT_EQ(ReadCardSerialNumber(0, text), kCodeSerialNumberUnread);
    EXPECT_EQ(ReadIssuerBank(0, text, &length), kCodeSelectFileFailed);
    EXPECT_EQ(ReadIccRemark(0, text, &length), kCodeReadRecordFailed);
}

// Three bytes from READ BINARY become 123456 followed by zeros up to 16 characters. Each check
// selects and reads again, then matches the given text as a prefix of the 16-character serial.
// A5A5 matches, A5A6 does not, and 18 characters, longer than the serial, do not match.
TEST_F(Exchange, ShortSerialNumberReadsAsZerosAndTheCheckComparesItsPrefix) {
    fp::Reset({Transmit(kSelectAid, kOk), Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}, {0x12, 0x34, 0x56, 0x90, 0x00}),
               Transmit(kSelectAid, kOk), Transmit({}, Cat(Filled(16, 0xA5), kOk)),
               Transmit(kSelectAid, kOk), Transmit({}, Cat(Filled(16, 0xA5), kOk)),
               Transmit(kSelectAid, kOk), Transmit({}, Cat(Filled(16, 0xA5), kOk))});
    char16_t serial[kSerialNumberChars] = {};
    EXPECT_EQ(ReadCardSerialNumber(0, serial), 0);
    EXPECT_EQ(Narrow(serial, kSerialNumberChars), "1234560000000000");
    EXPECT_EQ(CheckCardSerialNumber(0, u"A5A5", 4), 0);
    EXPECT_EQ(CheckCardSerialNumber(0, u"A5A6", 4), kCodeSerialNumberMismatch);
    EXPECT_EQ(CheckCardSerialNumber(0, u"A5A5A5A5A5A5A5A5A5", 18), kCodeSerialNumberMismatch);
}

// ReadCardIdentity starts at SELECT 1001 without SELECT AID. The read-all from record 1 is
// refused, so records 1, 2 and 3 are read with Le 0x0A, 0x20 and 0x12. They give the 8-character
// issuer, the 30-byte remark and the 16-character account, each after two prefix bytes.
TEST_F(Exchange, IdentityFallsBackToOneRecordAtATime) {
    const Bytes issuer = Cat({0, 0}, Text("BANK0001"));
    const Bytes remark = Cat({0, 0}, Filled(30, 0x5A));
    fp::Reset({Transmit(kSelect1001, kOk), Transmit({0x00, 0xB2, 0x01, 0x05, 0x00, 0x00, 0x00}, {0x6A, 0x81}),
               Transmit({0x00, 0xB2, 0x01, 0x04, 0x0A}, Cat(issuer, kOk)),
               Transmit({0x00, 0xB2, 0x02, 0x04, 0x20}, Cat(remark, kOk)),
               Transmit({0x00, 0xB2, 0x03, 0x04, 0x12}, Cat(Record18("0123456789012345"), kOk))});
    CardIdentity identity{};
    EXPECT_EQ(ReadCardIdentity(0, &identity), 0);
    EXPECT_EQ(Narrow(identity.issuer, identity.issuerLength), "BANK0001");
    std::string remarkHex;
    for (int i = 0; i < 30; ++i) remarkHex += "5A";
    // The remark comes back as hex text: 30 bytes of 0x5A give 60 characters.
    EXPECT_EQ(Narrow(identity.remark, identity.remarkLength), remarkHex);
    EXPECT_EQ(Narrow(identity.account, identity.accountLength), "0123456789012345");
}

}  // namespace
}  // namespace nobrix::testing_fake
