/*
 * Maps a command name received with the "mth" or "get" verb to the row that says how to handle it:
 * which checks run, which a(N) parameters are converted as texts or read as integers, which
 * operation runs, how it replies, and what it changes in the page session. FindCommand walks the
 * verb's table from the top and takes the first row whose name matches as a prefix, so row order
 * decides between names that begin alike. The "get" sources here hand their result back through
 * OperationContext. They fill text or bytes with a view into the page session, or output or
 * ownedBytes when the data must outlive the session's copy.
 */
#include "agent/dispatch/command_table.h"

#include <cstring>

#include "agent/common/text.h"
#include "agent/dispatch/card_commands.h"
#include "agent/dispatch/entry_dialog_commands.h"
#include "agent/dispatch/pin_change_commands.h"
#include "agent/dispatch/pin_verify_commands.h"
#include "agent/dispatch/reply_format.h"
#include "agent/dispatch/session_operations.h"
#include "agent/dispatch/transaction_commands.h"

namespace nobrix {
namespace {

// ---- "mth" operations that exist now --------------------------------------------------------

std::int32_t ReturnLastError(OperationContext& c) { return c.session.lastError; }
// Like ReturnLastError, this answers through its return value, which a Code reply prints in
// decimal. The count is whatever ListReadersOperation last stored, so it is 0 after a failed or
// never-run listing.
std::int32_t ReturnReaderCount(OperationContext& c) { return c.session.readerCount; }

// ---- "get" sources ---------------------------------------------------------------------------

template <WipedU16String CDataProcess::*kField>
std::int32_t StoredText(OperationContext& c) {
    // One instantiation per CDataProcess field, each named in its row as
    // StoredText<&CDataProcess::field>. Nothing is copied: c.text views the session's own text,
    // and the row's textLimit bounds what is sent.
    c.text = c.session.*kField;
    return 0;
}

// Unlike StoredText, the text is built here, so it goes into c.output, which lasts for the whole
// request, and c.text views that.
std::int32_t Identification(OperationContext& c) {
    char text[kIdentificationBytes];
    MakeIdentification(c.environment.uuids, c.environment.digits, text);
    // Widens each byte to one UTF-16 unit up to the terminating zero that this loop relies on
    // MakeIdentification to write.
    for (const char* p = text; *p != '\0'; ++p) c.output.push_back(static_cast<char16_t>(*p));
    c.text = c.output;
    return 0;
}

std::int32_t ApiVersion(OperationContext& c) {
    static constexpr char kVersion[] = {1, 0, 0, 7};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) c.output.push_back(u'.');
        c.output.push_back(static_cast<char16_t>(u'0' + kVersion[i]));
    }
    c.text = c.output;
    return 0;
}

// The index comes from a3, which the GetReaderName row reads as an integer; an absent a3 reads as
// 0 and so asks for the first reader.
std::int32_t ReaderName(OperationContext& c) {
    const std::int32_t index = c.arguments.Integer(3);
    if (index < 0 || index >= kReaderListEntries) return kCodeNoReaderAtIndex;
    const char16_t* name = c.session.readerList[index];
    std::size_t length = 0;
    while (length < kReaderNameUnits && name[length] != 0) ++length;
    // An index inside the list but past the readers ListReaders found has an all-zero slot, which
    // this length check turns into the same code as an out-of-range index.
    if (length == 0) return kCodeNoReaderAtIndex;
    c.text = std::u16string_view(name, length);
    return 0;
}

// One instantiation per account list (EF1001 or EF1002), chosen by a pointer to the session's
// array member. The index is a3 read as an integer, and only 0 to 8 are accepted.
template <WipedU16String (CDataProcess::*kAccounts)[kAccountEntries]>
std::int32_t Account(OperationContext& c) {
    const std::int32_t index = c.arguments.Integer(3);
    if (index < 0 || index > 8) return kCodeNoAccountAtIndex;
    const WipedU16String& account = (c.session.*kAccounts)[index];
    // An empty entry is reported as no account rather than as an empty reply.
    if (account.empty()) return kCodeNoAccountAtIndex;
    c.text = account;
    return 0;
}

// cardStatus holds the upper-case hex text that Connect wrote, two characters per ATR byte. It is
// sent as raw bytes, with the stored length clamped to 0 .. kCardStatusBytes before the span is
// made.
std::int32_t CardStatus(OperationContext& c) {
    std::int32_t length = c.session.cardStatusLength;
    if (length < 0) length = 0;
    if (length > static_cast<std::int32_t>(kCardStatusBytes)) length = kCardStatusBytes;
    c.bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.session.cardStatus),
                                            static_cast<std::size_t>(length));
    return 0;
}

// The reply views the session's blob directly; unlike EncipheredResponseBlob it stays in the
// session and can be fetched again.
std::int32_t ResponseBlob(OperationContext& c) {
    c.bytes = c.session.responseData;
    return 0;
}

// Returned once, then discarded.
std::int32_t EncipheredResponseBlob(OperationContext& c) {
    // Swapping moves the blob into ownedBytes, which lives as long as the context, so c.bytes
    // stays valid after the session's copy has been wiped.
    c.ownedBytes.swap(c.session.encipheredResponseData);
    WipeBytes(c.session.encipheredResponseData);
    c.bytes = c.ownedBytes;
    return 0;
}

// Column shorthands, so that each row reads like the command tables it implements.
constexpr auto None = SessionCheck::None;
// S, SReset, SJson and SGet select the page-session check of a row (see SessionCheck); None runs
// none.
constexpr auto S = SessionCheck::S;
constexpr auto SReset = SessionCheck::SReset;
constexpr auto SJson = SessionCheck::SJson;
constexpr auto SGet = SessionCheck::SGet;
// Values of the O column: whether the Origin header is checked for the row.
constexpr bool O = true;
constexpr bool NoO = false;

// Builds an "mth" row that is matched without regard to letter case, needs no reader name and has
// no text limit. The optional mask starts at 0 and is set only through WithOptional.
constexpr CommandRow Mth(const char* name, std::uint8_t compareLength, bool origin, SessionCheck session,
                         std::uint8_t minParameters, std::uint32_t passed, std::uint32_t ints, Operation operation,
                         ReplyKind reply, OwnerRule owner, StoreAfter after) {
    // The braced order follows the CommandRow fields, so the two false values are exactCase and
    // readerNameRequired, and the 0 is textLimit.
    return CommandRow{name, compareLength, false, origin, session, minParameters, passed, ints, false,
                      operation, reply, 0, owner, after};
}

// Adds parameters that are converted only when the request carries them; the row's minParameters
// stays the count that must be present.
constexpr CommandRow WithOptional(CommandRow row, std::uint32_t optional) {
    row.optionalArgs = optional;
    return row;
}

// All four connect rows share one shape: origin check, SReset, at least a0 .. a3 with a3 passed as
// the reader name and required, and the owner set only when the connect succeeds.
// StoreAfter::Output makes the delivered serial number the response blob. Only the name, its
// compare length, the letter-case rule and the operation differ, so ReConnectCard matches only in
// its exact case.
constexpr CommandRow Connect(const char* name, std::uint8_t compareLength, bool exactCase,
                             Operation operation = ConnectCardOperation) {
    return CommandRow{name, compareLength, exactCase, O, SReset, 4, Args({3}), 0, true, operation,
                      ReplyKind::Code, 0, OwnerRule::SetOnSuccess, StoreAfter::Output};
}

// A "get" row passes the parameters it reads as integers also as texts (passedArgs and intArgs
// take the same mask). It never changes the owner or the response blob.
constexpr CommandRow Get(const char* name, std::uint8_t compareLength, bool origin, SessionCheck session,
                         std::uint8_t minParameters, std::uint32_t ints, Operation source, ReplyKind reply,
                         std::uint16_t textLimit = 0) {
    return CommandRow{name, compareLength, false, origin, session, minParameters, ints, ints, false,
                      source, reply, textLimit, OwnerRule::None, StoreAfter::None};
}

using R = ReplyKind;
using Own = OwnerRule;
using After = StoreAfter;


// Rows are tried from the top; each "Snd" name comes before the shorter name it begins with.
const CommandRow kMthTable[] = {
    //  name                          L   O    check   N   passed                         int
    Mth("GetLastError",               12, O,   None,   0,  0,                             0,
        ReturnLastError, R::Code, Own::None, After::None),
    Mth("GetSW12",                    7,  O,   None,   0,  0,                             0,
        ReturnLastError, R::Code, Own::None, After::None),
    Mth("ListReaders",                11, NoO, None,   0,  0,                             0,
        ListReadersOperation, R::Code, Own::None, After::None),
    Mth("GetReaderNumber",            15, NoO, None,   0,  0,                             0,
        ReturnReaderCount, R::Code, Own::None, After::None),
    Connect("PureConnect",            11, false, PureConnectOperation),
    Connect("ConnectCard",            11, false),
    Connect("ReConnectCard",          13, true),
    Connect("CheckCardInsert",        15, false),
    Mth("DisconnectReader",           16, O,   S,      4,  Args({3}),                     0,
        DisconnectOperation, R::Code, Own::Clear, After::None),
    Mth("DisconnectCard",             14, O,   S,      4,  Args({3}),                     0,
        DisconnectOperation, R::Code, Own::Clear, After::None),
    Mth("VerifyPINSnd",               12, O,   S,      5,  0,                             0,
        VerifyPINSndOperation, R::Code, Own::None, After::None),
    Mth("VerifyPINProc3",             14, O,   S,      6,  ArgRange(3, 5),                0,
        VerifyPINProc3Operation, R::Code, Own::None, After::None),
    Mth("VerifyPINProc1",             14, O,   S,      7,  ArgRange(3, 6),                0,
        VerifyPINProc1Operation, R::Code, Own::None, After::None),
    Mth("ChangePINSnd",               12, O,   S,      6,  ArgRange(3, 5),                0,
        ChangePINSndOperation, R::Code, Own::None, After::None),
    Mth("ChangePINProc1",             14, O,   S,      8,  ArgRange(3, 6),                Args({7}),
        ChangePINOperation, R::Code, Own::None, After::None),
    Mth("ChangePINProc3",             14, O,   S,      10, ArgRange(3, 6) | Args({8, 9}), 0,
        ChangePINProc3Operation, R::Code, Own::None, After::None),
    Mth("ChangePIN",                  9,  O,   S,      8,  ArgRange(3, 6),                Args({7}),
        ChangePINOperation, R::Code, Own::None, After::None),
    Mth("VerifyRN1andGenerateRN2",    23, O,   None,   7,  Args({4, 6}),                  Args({3, 5}),
        VerifyRN1andGenerateRN2Operation, R::Code, Own::None, After::None),
    Mth("DESEncipher",                11, O,   S,      7,  Args({3, 4, 6}),               Args({5}),
        DESEncipherOperation, R::Code, Own::None, After::Output),
    Mth("DESDecipher",                11, O,   S,      7,  Args({3, 4, 6}),               Args({5}),
        DESDecipherOperation, R::Code, Own::None, After::Output),
    Mth("AccountInquiry0Snd",         18, O,   SJson,  9,  ArgRange(3, 7),                Args({8}),
        AccountInquiry0SndOperation, R::Code, Own::SetIfNone, After::RespTac),
    Mth("AccountInquirySndProc0",     22, O,   SJson,  13, ArgRange(3, 7) | ArgRange(9, 12), Args({8}),
        AccountInquirySndProc0Operation, R::Code, Own::SetIfNone, After::RespData),
    Mth("AccountInquirySndProc3",     22, O,   SJson,  12, ArgRange(3, 7) | Args({9, 10}), Args({8, 11}),
        AccountInquirySndProc3Operation, R::Code, Own::SetIfNone, After::RespDataOrTacA11),
    Mth("AccountInquiryProc3",        19, O,   SJson,  13, ArgRange(3, 7) | Args({9, 10, 12}), Args({8, 11}),
        AccountInquiryProc3Operation, R::Code, Own::SetIfNone, After::RespDataOrTacA11),
    Mth("AccountInquiryProc0",        19, O,   SJson,  13, ArgRange(3, 7) | Args({9, 10, 12}), Args({8}),
        AccountInquiryProc0Operation, R::Code, Own::SetIfNone, After::RespData),
    Mth("AccountInquiryProc2",        19, O,   SJson,  14, ArgRange(3, 7) | ArgRange(9, 13), Args({8}),
        AccountInquiryProc2Operation, R::Code, Own::SetIfNone, After::RespData),
    Mth("AccountInquiryProc1",        19, O,   SJson,  13, ArgRange(3, 7) | ArgRange(9, 12), Args({8}),
        AccountInquiryProc1Operation, R::Code, Own::SetIfNone, After::RespTac),
    Mth("WriteRecordWithSNUMTACProc", 26, O,   SJson,  10, ArgRange(3, 5) | ArgRange(7, 9), Args({6}),
        WriteRecordWithSNUMTACProcOperation, R::Code, Own::Set, After::RespData),
    WithOptional(Mth("WriteRecordWithSNUMTACSndProc", 29, O, SJson, 9, ArgRange(3, 5) | Args({7, 8}), Args({6}),
                     WriteRecordWithSNUMTACSndProcOperation, R::Code, Own::Set, After::RespData),
                 Args({9})),  // the PIN for the one retry after 6610, when the page gives it
    Mth("TransferProcSnd",            15, O,   SJson,  14, ArgRange(3, 13),               Args({12, 13}),
        TransferProcSndOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("TransferProc",               12, O,   SJson,  14, ArgRange(3, 13),               Args({13}),
        TransferProcOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("PayFeeProcSnd",              13, O,   SJson,  14, ArgRange(3, 13),               Args({12, 13}),
        PayFeeProcSndOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("PayFeeProc",                 10, O,   SJson,  14, ArgRange(3, 13),               Args({13}),
        PayFeeProcOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("PaymentProcSnd",             14, O,   SJson,  14, ArgRange(3, 13),               Args({12, 13}),
        PaymentProcSndOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("PaymentProc",                11, O,   SJson,  14, ArgRange(3, 13),               Args({13}),
        PaymentProcOperation, R::TxnJson, Own::Set, After::RespData),
    Mth("TransferComm",               12, O,   SJson,  6,  ArgRange(3, 5),                0,
        EntryDialogOperation<EntryDialogKind::kTransfer>,
        R::DialogJson, Own::Set, After::None),
    Mth("PayFeeComm",                 10, O,   SJson,  6,  ArgRange(3, 5),                0,
        EntryDialogOperation<EntryDialogKind::kFeePayment>,
        R::DialogJson, Own::SetIfNone, After::None),
    Mth("PaymentComm",                11, O,   SJson,  6,  ArgRange(3, 5),                0,
        EntryDialogOperation<EntryDialogKind::kTaxPayment>,
        R::DialogJson, Own::SetIfNone, After::None),
    Mth("AccountPayFeeSnd",           16, O,   SJson,  16, ArgRange(3, 15),               Args({10, 14}),
        AccountPayFeeSndOperation, R::TxnJson, Own::SetIfNone, After::None),
    Mth("AccountPayFee",              13, O,   SJson,  16, ArgRange(3, 15),               Args({10}),
        AccountPayFeeOperation, R::TxnJson, Own::SetIfNone, After::None),
    Mth("AccountTransferSnd",         18, O,   SJson,  17, ArgRange(3, 16),               Args({11, 15}),
        AccountTransferSndOperation, R::TxnJson, Own::SetIfNone, After::None),
    Mth("AccountTransfer",            15, O,   SJson,  17, ArgRange(3, 16),               Args({11}),
        AccountTransferOperation, R::TxnJson, Own::SetIfNone, After::None),
};

// A failing "get" command replies empty and leaves its code as the last error.
const CommandRow kGetTable[] = {
    //  name                        L   O    check N  int        source                             reply    n
    Get("AtmEcho",                  7,  NoO, None, 0, 0,         Identification,                    R::Plain),
    Get("GetAPIVersion",            13, NoO, None, 0, 0,         ApiVersion,                        R::Plain),
    Get("GetEncryptRN2",            13, O,   None, 0, 0,         StoredText<&CDataProcess::encryptRN2>, R::Text, 512),
    Get("GetEncryptHashRN2",        16, O,   None, 0, 0,         StoredText<&CDataProcess::encryptHashRN2>, R::Text, 512),
    Get("GetSessionKeyHash",        16, O,   None, 0, 0,         StoredText<&CDataProcess::sessionKeyHash>, R::Text, 64),
    Get("ListReadersOnly",          15, O,   None, 0, 0,         ListReadersOnlyOperation,            R::Text, 512),
    Get("ListEF1001AccountString",  23, O,   SGet, 0, 0,         Ef1001AccountsOperation,             R::Text, 256),
    Get("ListEF1002AccountString",  23, O,   SGet, 0, 0,         Ef1002AccountsOperation,             R::Text, 256),
    Get("GetTransactionIssuer",     20, O,   None, 0, 0,         StoredText<&CDataProcess::transactionIssuer>, R::Text, 64),
    Get("GetTransactionRemark",     20, O,   None, 0, 0,         StoredText<&CDataProcess::transactionRemark>, R::Text, 66),
    Get("GetTransactionAccount",    21, O,   None, 0, 0,         StoredText<&CDataProcess::transactionAccount>, R::Text, 64),
    Get("GetReaderName",            13, NoO, None, 4, Args({3}), ReaderName,                        R::Text, 512),
    Get("ReadCardSN",               10, O,   SGet, 0, 0,         ReadCardSNOperation,                 R::Plain),
    Get("GetEF1001Account",         15, O,   SGet, 4, Args({3}), Account<&CDataProcess::ef1001Accounts>, R::Text, 40),
    Get("GetEF1002Account",         15, O,   SGet, 4, Args({3}), Account<&CDataProcess::ef1002Accounts>, R::Text, 64),
    Get("GetIssuerBank",            13, O,   SGet, 0, 0,         IssuerBankOperation,                 R::Plain),
    Get("GetICCRemark",             12, O,   SGet, 0, 0,         IccRemarkOperation,                  R::Plain),
    Get("GetRespDateTime",          15, O,   None, 0, 0,         StoredText<&CDataProcess::respTime>, R::Text, 40),
    Get("GetRespTAC",               11, O,   SGet, 0, 0,         StoredText<&CDataProcess::respTAC>, R::Text, 40),
    Get("GetRespSNUM",              11, O,   SGet, 0, 0,         StoredText<&CDataProcess::respSNUM>, R::Text, 40),
    Get("GetEncRspData",            13, O,   None, 0, 0,         EncipheredResponseBlob,            R::Raw),
    Get("GetCardStatus",            13, O,   SGet, 0, 0,         CardStatus,                        R::Raw),
    Get("GetRespData",              11, O,   None, 0, 0,         ResponseBlob,                      R::Raw),
    Get("GetClearAccountInfo",      19, O,   None, 0, 0,         StoredText<&CDataProcess::clearAccountInfo>, R::Text, 1024),
    Get("GetEncAccountInfo",        17, O,   None, 0, 0,         StoredText<&CDataProcess::encAccountInfo>, R::Text, 1024),
};

// Compares like strncmp / strnicmp: over at most length characters, stopping at a terminator.
bool NamePrefixMatches(const char* received, const char* rowName, std::size_t length, bool exactCase) {
    // Tracing ChangePIN: a request "ChangePINProc1" matches the row "ChangePIN" (length 9) on its
    // first nine characters. The table therefore lists the longer names first, and extra trailing
    // characters in a request are accepted. A request shorter than the row, such as "Chan", meets
    // its terminator against a letter at i = 4 and fails.
    for (std::size_t i = 0; i < length; ++i) {
        const char a = exactCase ? received[i] : AsciiLower(received[i]);
        const char b = exactCase ? rowName[i] : AsciiLower(rowName[i]);
        if (a != b) return false;
        // Both names ended together before length characters, so they are equal; nothing past the
        // terminators is read.
        if (a == '\0') return true;
    }
    // All length characters matched without a terminator, so any characters after them in the
    // request are ignored.
    return true;
}

}  // namespace

// Every verb other than Mth gets the "get" table.
std::span<const CommandRow> CommandTable(Verb verb) {
    if (verb == Verb::Mth) return kMthTable;
    return kGetTable;
}

// A missing name is compared as the empty string, which every row refuses because each
// compareLength here is at least 7 and the first characters differ. The returned pointer is into a
// static table and stays valid; nullptr means no row matched.
const CommandRow* FindCommand(Verb verb, const char* name) {
    if (name == nullptr) name = "";
    for (const CommandRow& row : CommandTable(verb)) {
        if (NamePrefixMatches(name, row.name, row.compareLength, row.exactCase)) return &row;
    }
    return nullptr;
}

}  // namespace nobrix
