/*
 * Checks that the dispatcher's command tables for the "mth" and "get" verbs match a separately
 * written list of the protocol, row by row and in order. Small helpers turn each CommandRow's
 * check flags, reply kind and integer-argument bit mask back into the short text and list forms
 * used by Expected, so a mismatch shows as a readable difference. Further tests check the owner
 * and stored-result rules of chosen rows, and how FindCommand matches received names against each
 * row's compare length and case rule. A last test runs every "mth" operation with no arguments and
 * no PC/SC library, and requires that neither of two fixed codes comes back.
 */
#include "agent/dispatch/command_table.h"

#include "agent/card/pcsc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nobrix {
namespace {

// The protocol as the bank's page knows it, written out again independently of the table:
// name, compare length, checks, least parameter count, reply, integer arguments.
struct Expected {
    const char* name;
    // Number of leading characters FindCommand compares; NameMatching shows the effect of lengths
    // one past the name and short of it.
    int compareLength;
    // Space-separated words in the fixed order Checks builds them: O first, then the session word,
    // then exact.
    const char* checks;
    // Also bounds the argument bits in ExpectTable; a zero here makes that bound 3.
    int minParameters;
    // Text rows carry their limit, as in "Text 512"; the other kinds are a single word.
    const char* reply;
    // Indices of the set bits of CommandRow::intArgs, lowest first.
    std::vector<int> ints;
};

// Written in the table's own order, because ExpectTable compares by position: moving a row on
// either side fails the test even when the rows agree.
const std::vector<Expected> kMth = {
    {"GetLastError", 12, "O", 0, "Code", {}},
    {"GetSW12", 7, "O", 0, "Code", {}},
    {"ListReaders", 11, "", 0, "Code", {}},
    {"GetReaderNumber", 15, "", 0, "Code", {}},
    {"PureConnect", 11, "O S-reset", 4, "Code", {}},
    {"ConnectCard", 11, "O S-reset", 4, "Code", {}},
    {"ReConnectCard", 13, "O S-reset exact", 4, "Code", {}},
    {"CheckCardInsert", 15, "O S-reset", 4, "Code", {}},
    {"DisconnectReader", 16, "O S", 4, "Code", {}},
    {"DisconnectCard", 14, "O S", 4, "Code", {}},
    {"VerifyPINSnd", 12, "O S", 5, "Code", {}},
    {"VerifyPINProc3", 14, "O S", 6, "Code", {}},
    {"VerifyPINProc1", 14, "O S", 7, "Code", {}},
    {"ChangePINSnd", 12, "O S", 6, "Code", {}},
    {"ChangePINProc1", 14, "O S", 8, "Code", {7}},
    {"ChangePINProc3", 14, "O S", 10, "Code", {}},
    {"ChangePIN", 9, "O S", 8, "Code", {7}},
    {"VerifyRN1andGenerateRN2", 23, "O", 7, "Code", {3, 5}},
    {"DESEncipher", 11, "O S", 7, "Code", {5}},
    {"DESDecipher", 11, "O S", 7, "Code", {5}},
    {"AccountInquiry0Snd", 18, "O S-json", 9, "Code", {8}},
    {"AccountInquirySndProc0", 22, "O S-json", 13, "Code", {8}},
    {"AccountInquirySndProc3", 22, "O S-json", 12, "Code", {8, 11}},
    {"AccountInquiryProc3", 19, "O S-json", 13, "Code", {8, 11}},
    {"AccountInquiryProc0", 19, "O S-json", 13, "Code", {8}},
    {"AccountInquiryProc2", 19, "O S-json", 14, "Code", {8}},
    {"AccountInquiryProc1", 19, "O S-json", 13, "Code", {8}},
    {"WriteRecordWithSNUMTACProc", 26, "O S-json", 10, "Code", {6}},
    {"WriteRecordWithSNUMTACSndProc", 29, "O S-json", 9, "Code", {6}},
    {"TransferProcSnd", 15, "O S-json", 14, "TxnJSON", {12, 13}},
    {"TransferProc", 12, "O S-json", 14, "TxnJSON", {13}},
    {"PayFeeProcSnd", 13, "O S-json", 14, "TxnJSON", {12, 13}},
    {"PayFeeProc", 10, "O S-json", 14, "TxnJSON", {13}},
    {"PaymentProcSnd", 14, "O S-json", 14, "TxnJSON", {12, 13}},
    {"PaymentProc", 11, "O S-json", 14, "TxnJSON", {13}},
    {"TransferComm", 12, "O S-json", 6, "DialogJSON", {}},
    {"PayFeeComm", 10, "O S-json", 6, "DialogJSON", {}},
    {"PaymentComm", 11, "O S-json", 6, "DialogJSON", {}},
    {"AccountPayFeeSnd", 16, "O S-json", 16, "TxnJSON", {10, 14}},
    {"AccountPayFee", 13, "O S-json", 16, "TxnJSON", {10}},
    {"AccountTransferSnd", 18, "O S-json", 17, "TxnJSON", {11, 15}},
    {"AccountTransfer", 15, "O S-json", 17, "TxnJSON", {11}},
};

// Compare lengths here need not equal the name length: GetRespTAC has 10 characters and compares
// 11, while GetEncryptHashRN2 has 17 characters and compares 16.
const std::vector<Expected> kGet = {
    {"AtmEcho", 7, "", 0, "Plain", {}},
    {"GetAPIVersion", 13, "", 0, "Plain", {}},
    {"GetEncryptRN2", 13, "O", 0, "Text 512", {}},
    {"GetEncryptHashRN2", 16, "O", 0, "Text 512", {}},
    {"GetSessionKeyHash", 16, "O", 0, "Text 64", {}},
    {"ListReadersOnly", 15, "O", 0, "Text 512", {}},
    {"ListEF1001AccountString", 23, "O S-get", 0, "Text 256", {}},
    {"ListEF1002AccountString", 23, "O S-get", 0, "Text 256", {}},
    {"GetTransactionIssuer", 20, "O", 0, "Text 64", {}},
    {"GetTransactionRemark", 20, "O", 0, "Text 66", {}},
    {"GetTransactionAccount", 21, "O", 0, "Text 64", {}},
    {"GetReaderName", 13, "", 4, "Text 512", {3}},
    {"ReadCardSN", 10, "O S-get", 0, "Plain", {}},
    {"GetEF1001Account", 15, "O S-get", 4, "Text 40", {3}},
    {"GetEF1002Account", 15, "O S-get", 4, "Text 64", {3}},
    {"GetIssuerBank", 13, "O S-get", 0, "Plain", {}},
    {"GetICCRemark", 12, "O S-get", 0, "Plain", {}},
    {"GetRespDateTime", 15, "O", 0, "Text 40", {}},
    {"GetRespTAC", 11, "O S-get", 0, "Text 40", {}},
    {"GetRespSNUM", 11, "O S-get", 0, "Text 40", {}},
    {"GetEncRspData", 13, "O", 0, "Raw", {}},
    {"GetCardStatus", 13, "O S-get", 0, "Raw", {}},
    {"GetRespData", 11, "O", 0, "Raw", {}},
    {"GetClearAccountInfo", 19, "O", 0, "Text 1024", {}},
    {"GetEncAccountInfo", 17, "O", 0, "Text 1024", {}},
};

// Builds the check words from the row's originCheck flag, its session enum and its exactCase flag.
// For example, ReConnectCard's row gives "O S-reset exact", and a row with only SessionCheck::S
// gives "S" with no leading space.
std::string Checks(const CommandRow& row) {
    std::string checks = row.originCheck ? "O" : "";
    // The separator goes in only when a word already precedes it, so a row with no checks stays
    // "".
    auto add = [&](const char* word) { checks += (checks.empty() ? "" : " ") + std::string(word); };
    switch (row.session) {
        case SessionCheck::S: add("S"); break;
        case SessionCheck::SReset: add("S-reset"); break;
        case SessionCheck::SJson: add("S-json"); break;
        case SessionCheck::SGet: add("S-get"); break;
        case SessionCheck::None: break;
    }
    if (row.exactCase) add("exact");
    return checks;
}

// Only Text rows append textLimit; the other kinds ignore it. The "?" after the switch is reached
// only for a value outside the listed enumerators.
std::string Reply(const CommandRow& row) {
    switch (row.reply) {
        case ReplyKind::Code: return "Code";
        case ReplyKind::Text: return "Text " + std::to_string(row.textLimit);
        case ReplyKind::Plain: return "Plain";
        case ReplyKind::Raw: return "Raw";
        case ReplyKind::TxnJson: return "TxnJSON";
        case ReplyKind::DialogJson: return "DialogJSON";
    }
    return "?";
}

// Walks bit positions 0 to 31 of intArgs; a mask of 0x3000, for example, gives {12, 13}.
std::vector<int> Ints(const CommandRow& row) {
    std::vector<int> ints;
    for (int i = 0; i < 32; ++i) {
        if (row.intArgs & (1u << i)) ints.push_back(i);
    }
    return ints;
}

// The sizes are asserted first, and ASSERT stops the test on a mismatch, so indexing both vectors
// by i stays in range.
void ExpectTable(Verb verb, const std::vector<Expected>& expected) {
    const auto table = CommandTable(verb);
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const CommandRow& row = table[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(row.name, e.name);
        EXPECT_EQ(row.compareLength, e.compareLength);
        EXPECT_EQ(Checks(row), e.checks);
        EXPECT_EQ(row.minParameters, e.minParameters);
        EXPECT_EQ(Reply(row), e.reply);
        EXPECT_EQ(Ints(row), e.ints);
        // Every row must carry an operation, since NoRowAnswersAsAStandIn calls each one through
        // this pointer.
        EXPECT_NE(row.operation, nullptr);
        // Every argument a command reads lies inside its least parameter count.
        EXPECT_EQ((row.passedArgs | row.intArgs) >> (row.minParameters ? row.minParameters : 3), 0u);
    }
}

// Each verb's table is checked against its own list; FindCommand's AtmEcho and GetLastError cases
// show that names do not cross between verbs.
TEST(CommandTable, MthRowsAreTheProtocol) { ExpectTable(Verb::Mth, kMth); }
TEST(CommandTable, GetRowsAreTheProtocol) { ExpectTable(Verb::Get, kGet); }

// The exact row name is looked up, so the STREQ confirms the lookup returned that row and not
// another that shares its prefix.
TEST(CommandTable, OwnerAndStoredResultRules) {
    struct Case {
        const char* name;
        OwnerRule owner;
        StoreAfter after;
    } cases[] = {
        {"ConnectCard", OwnerRule::SetOnSuccess, StoreAfter::Output},
        {"PureConnect", OwnerRule::SetOnSuccess, StoreAfter::Output},
        {"DisconnectCard", OwnerRule::Clear, StoreAfter::None},
        {"DESEncipher", OwnerRule::None, StoreAfter::Output},
        {"AccountInquiry0Snd", OwnerRule::SetIfNone, StoreAfter::RespTac},
        {"AccountInquiryProc1", OwnerRule::SetIfNone, StoreAfter::RespTac},
        {"AccountInquiryProc3", OwnerRule::SetIfNone, StoreAfter::RespDataOrTacA11},
        {"WriteRecordWithSNUMTACSndProc", OwnerRule::Set, StoreAfter::RespData},
        {"TransferProc", OwnerRule::Set, StoreAfter::RespData},
        {"TransferComm", OwnerRule::Set, StoreAfter::None},
        {"PayFeeComm", OwnerRule::SetIfNone, StoreAfter::None},
        {"AccountTransfer", OwnerRule::SetIfNone, StoreAfter::None},
        {"VerifyRN1andGenerateRN2", OwnerRule::None, StoreAfter::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRow* row = FindCommand(Verb::Mth, c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.name);
        EXPECT_EQ(row->owner, c.owner);
        EXPECT_EQ(row->after, c.after);
    }
}

// Names match without regard to case, except on ReConnectCard's exact row. Only compareLength
// characters are compared, so trailing text is ignored: "ChangePINProc9" fails the 14-character
// ChangePINProc rows and ChangePINSnd, then falls back to ChangePIN with its 9. "TransferPro" is
// too short for every row.
TEST(FindCommand, NameMatching) {
    struct Case {
        Verb verb;
        const char* received;
        const char* selected;  // nullptr: no row
    } cases[] = {
        {Verb::Mth, "transferprocsnd", "TransferProcSnd"},
        {Verb::Mth, "TransferProcSndX", "TransferProcSnd"},
        {Verb::Mth, "TransferProcX", "TransferProc"},
        {Verb::Mth, "TransferProc", "TransferProc"},
        {Verb::Mth, "TransferPro", nullptr},
        {Verb::Mth, "ReConnectCard", "ReConnectCard"},
        {Verb::Mth, "Reconnectcard", nullptr},
        {Verb::Mth, "RECONNECTCARD", nullptr},
        {Verb::Mth, "ReConnectCard2", "ReConnectCard"},
        {Verb::Mth, "connectcard", "ConnectCard"},
        {Verb::Mth, "ChangePINSnd", "ChangePINSnd"},
        {Verb::Mth, "ChangePINProc9", "ChangePIN"},
        {Verb::Mth, "AccountInquirySndProc3", "AccountInquirySndProc3"},
        {Verb::Mth, "WriteRecordWithSNUMTACSndProc", "WriteRecordWithSNUMTACSndProc"},
        {Verb::Mth, "", nullptr},
        {Verb::Mth, "AtmEcho", nullptr},
        {Verb::Get, "atmecho", "AtmEcho"},
        // A compare length one past the name takes in the terminator: no longer names.
        {Verb::Get, "GetRespTAC", "GetRespTAC"},
        {Verb::Get, "GetRespTACX", nullptr},
        // A compare length short of the name lets its last characters vary.
        {Verb::Get, "GetEncryptHashRNX", "GetEncryptHashRN2"},
        {Verb::Get, "GetEF1002Accoun", "GetEF1002Account"},
        {Verb::Get, "GetLastError", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        const CommandRow* row = FindCommand(c.verb, c.received);
        if (c.selected == nullptr) {
            // gtest builds the streamed message only on failure, so row->name is read only when an
            // unexpected row came back.
            EXPECT_EQ(row, nullptr) << row->name;
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->name, c.selected);
        }
    }
}

// No row is bound to a stand-in: the stand-ins answered the PC/SC "no service" code (card commands) or
// 5123 (dialogs) whatever came. Every command refuses a request without arguments by its own checks, or
// meets the missing PC/SC library, and none answers either stand-in code.
TEST(CommandTable, NoRowAnswersAsAStandIn) {
    // The first code is a 32-bit value written unsigned and then cast; the second is 5123 in
    // hexadecimal.
    constexpr std::int32_t kStandInCard = static_cast<std::int32_t>(0x8010001Du);
    constexpr std::int32_t kStandInDialog = 0x1403;
    // Points the PC/SC library path at a file that does not exist before PcscResetForTests. The
    // same pair at the end undoes it, so later tests see the usual library.
    setenv("NOBRIX_PCSC_LIBRARY", "/nonexistent/libpcsclite.so.1", 1);
    PcscResetForTests();
    const DispatchEnvironment environment{};
    for (const CommandRow& row : CommandTable(Verb::Mth)) {
        CDataProcess session;
        session.lastError = 7;
        const CommandArguments arguments;
        OperationContext context{environment, session, arguments, 1, {}, {}, {}, {}};
        // Operations are called directly rather than through Dispatch, so no origin, session or
        // parameter-count check runs before them.
        const std::int32_t result = row.operation(context);
        EXPECT_NE(result, kStandInCard) << row.name;
        EXPECT_NE(result, kStandInDialog) << row.name;
    }
    unsetenv("NOBRIX_PCSC_LIBRARY");
    PcscResetForTests();
}

}  // namespace
}  // namespace nobrix
