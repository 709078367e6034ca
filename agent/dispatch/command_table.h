// The page's protocol as data: one row per command of the "mth" and "get" verbs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "agent/dispatch/arguments.h"
#include "agent/dispatch/identification.h"
#include "agent/dispatch/page_session.h"
#include "agent/common/result_codes.h"

namespace nobrix {

enum class Verb { Mth, Get };

// Page-session check variants: S refuses another browser while the owner's runs; S-reset also
// clears a gone owner (connects); S-json answers Internet Explorer in JSON; S-get is S for "get".
enum class SessionCheck : std::uint8_t { None, S, SReset, SJson, SGet };

enum class ReplyKind : std::uint8_t {
    Code,        // the result in decimal
    Text,        // UTF-8 of a UTF-16 text, at most textLimit bytes
    Plain,       // a short text the command made (identification, version, card reads)
    Raw,         // stored bytes as they are
    TxnJson,     // Code; for Internet Explorer the transaction object on success
    DialogJson,  // Code; for Internet Explorer the dialog object on success
};

// How a command changes the card session's owner.
enum class OwnerRule : std::uint8_t { None, SetOnSuccess, Set, SetIfNone, Clear };

// What becomes the response blob (GetRespData) after a successful command.
enum class StoreAfter : std::uint8_t {
    None,
    Output,            // the text the operation delivered (serial number, cipher output)
    RespData,          // the page session's response data text
    RespTac,           // the page session's response TAC text
    RespDataOrTacA11,  // response data when a11 is 1, else response TAC
};

struct CommandRow;
struct OperationContext;
using Operation = std::int32_t (*)(OperationContext& context);

// What the dispatcher asks of the rest of the agent; tests bind their own.
struct DispatchEnvironment {
    // 0 when the origin (nullptr: no Origin header) may send commands, else 4355.
    std::int32_t (*checkOrigin)(const char* origin);
    // 1 while a browser of that type runs (0: no owner answers 0).
    std::int32_t (*isBrowserRunning)(std::int32_t browserType);
    UuidSource uuids;
    DigitSource digits;
    // When set, picks the operation that runs for a row instead of the row's own (tests script
    // operations this way).
    Operation (*operationFor)(const CommandRow& row) = nullptr;
};

// What an operation works with, and what it hands back.
struct OperationContext {
    const DispatchEnvironment& environment;
    CDataProcess& session;
    const CommandArguments& arguments;
    std::int32_t browserType;
    // Result text of the operation: stored after success (StoreAfter::Output) or sent by a "get"
    // command (Text, Plain). Wiped after the request.
    WipedU16String output;
    // A "get" command's reply source when it is a stored text or blob rather than output.
    std::u16string_view text;
    std::span<const std::uint8_t> bytes;
    PageBytes ownedBytes;  // a blob the command took out of the page session
};

// Bit masks of parameter indexes: Args({3, 4}) is a3 and a4.
constexpr std::uint32_t Args(std::initializer_list<int> indexes) {
    std::uint32_t mask = 0;
    for (int i : indexes) mask |= 1u << i;
    return mask;
}
constexpr std::uint32_t ArgRange(int first, int last) {
    std::uint32_t mask = 0;
    for (int i = first; i <= last; ++i) mask |= 1u << i;
    return mask;
}

struct CommandRow {
    const char* name;
    std::uint8_t compareLength;   // characters compared, letter case ignored
    bool exactCase;               // ReConnectCard: letter case counts
    bool originCheck;
    SessionCheck session;
    std::uint8_t minParameters;   // counting a0, a1 and a2; 0 when the command takes none
    std::uint32_t passedArgs;     // parameters passed to the operation as texts
    std::uint32_t intArgs;        // parameters read as decimal integers
    bool readerNameRequired;      // a3 absent after conversion: 4099
    Operation operation;
    ReplyKind reply;
    std::uint16_t textLimit;      // bytes, for ReplyKind::Text
    OwnerRule owner;
    StoreAfter after;
    std::uint32_t optionalArgs = 0;  // parameters from a(N) on, converted only when the request has them
};

std::span<const CommandRow> CommandTable(Verb verb);

// The first row whose name equals the first compareLength characters of name (the terminator
// counts as a character): a longer name that begins with a row's name selects that row.
const CommandRow* FindCommand(Verb verb, const char* name);

}  // namespace nobrix
