/*
 * Turns one parsed request into one command run and one reply text. Dispatch allocates the reply
 * buffer, reads the verb from a1 and the command name from a2, and looks the name up with
 * FindCommand. It then applies the origin check, the page-session owner check and argument
 * conversion, in that order, before it runs the row's operation. The page session is shared state
 * across requests: the owner User-Agent and browser type are set or cleared by each row's
 * OwnerRule, lastError takes the failures of "get" commands, and response blobs are stored after
 * successful "mth" commands. Reply writes every reply form into the buffer the caller frees.
 */
#include "agent/dispatch/dispatcher.h"

#include <cstring>
#include <new>
#include <string_view>

#include "agent/common/browser_type.h"
#include "agent/common/text.h"
#include "agent/dispatch/reply_format.h"

namespace nobrix {
namespace {

// Case-insensitive prefix test over zero-terminated texts. A text shorter than the prefix fails at
// its terminator, and an empty prefix always matches.
bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || AsciiLower(*text) != AsciiLower(*prefix)) return false;
    }
    return true;
}

// Copies at most capacity - 1 bytes and terminates.
void CopyCut(const char* source, char* target, std::size_t capacity) {
    std::size_t n = 0;
    // A null source yields an empty text. capacity must be at least 1, because target[n] is
    // written in every case.
    if (source != nullptr) {
        while (n + 1 < capacity && source[n] != '\0') ++n;
        std::memcpy(target, source, n);
    }
    target[n] = '\0';
}

// Commands of the payment and transfer family answer an origin refusal to Internet Explorer in
// their own JSON form.
bool IsPaymentFamily(const char* name) {
    // This is a prefix match, so any name beginning with one of these entries in any letter case
    // counts, such as "paymentprocXyz".
    static constexpr const char* kPrefixes[] = {"AccountPayFee", "AccountPayment", "AccountTransfer",
                                                "PayFeeComm",    "PayFeeProc",     "PaymentComm",
                                                "PaymentProc",   "TransferComm",   "TransferProc"};
    for (const char* prefix : kPrefixes) {
        if (StartsWithIgnoringCase(name, prefix)) return true;
    }
    return false;
}

// Writes through the slot rather than a copied pointer, so Raw can swap in a larger buffer and the
// caller still frees whichever buffer is current.
class Reply {
public:
    explicit Reply(char** slot) : slot_(slot) {}

    void Code(std::int32_t code) { Form(ReplyForm::Code, code); }
    void Form(ReplyForm form, std::int32_t code, std::span<const std::u16string_view> texts = {}) {
        FormatReply(form, code, texts, *slot_, kReplyLimit);
    }
    void Text(std::u16string_view text, std::size_t limit) {
        // The limit is capped at kReplyLimit - 1 so the terminator at index n, the byte count
        // ToUtf8Bytes reports, stays inside the reply area.
        if (limit > kReplyLimit - 1) limit = kReplyLimit - 1;
        const std::int32_t n =
            ToUtf8Bytes(text.data(), static_cast<std::int32_t>(text.size()), *slot_, static_cast<std::int32_t>(limit));
        (*slot_)[n] = '\0';
    }
    // Raw bytes; a blob longer than the reply area gets a buffer of its own.
    bool Raw(std::span<const std::uint8_t> bytes) {
        // A blob of up to kReplyLimit bytes plus its terminator fits the 65552-byte buffer. A
        // larger blob gets a new buffer first, and the old one is deleted only once allocation
        // succeeded, so on failure the slot still holds a valid empty reply.
        if (bytes.size() > kReplyLimit) {
            char* larger = new (std::nothrow) char[bytes.size() + 8];
            if (larger == nullptr) return false;
            delete[] *slot_;
            *slot_ = larger;
        }
        if (!bytes.empty()) std::memcpy(*slot_, bytes.data(), bytes.size());
        (*slot_)[bytes.size()] = '\0';
        return true;
    }

private:
    char** slot_;
};

// Stores text as the new response blob, in UTF-8.
void StoreResponseBlob(CDataProcess& session, std::u16string_view text) {
    // The old blob is wiped before resizing, so a failed resize leaves neither text behind.
    // Utf8Length sizes the vector exactly, and no terminator is stored.
    WipeBytes(session.responseData);
    const std::size_t length = Utf8Length(text);
    try {
        session.responseData.resize(length);
    } catch (const std::bad_alloc&) {
        WipeBytes(session.responseData);
        return;
    }
    ToUtf8(text.data(), static_cast<std::int32_t>(text.size()), reinterpret_cast<char*>(session.responseData.data()),
           static_cast<std::int32_t>(length));
}

void SetOwner(CDataProcess& session, const char* userAgent, std::int32_t browserType) {
    // The User-Agent is cut to 255 bytes so it fits kOwnerUserAgentBytes with its terminator.
    CopyCut(userAgent, session.ownerUserAgent, kOwnerUserAgentBytes);
    session.ownerBrowserType = browserType;
}

void ClearOwner(CDataProcess& session) {
    std::memset(session.ownerUserAgent, 0, sizeof session.ownerUserAgent);
    session.ownerBrowserType = 0;
}

bool WantsJson(const CommandRow& row, std::int32_t browserType) {
    // JSON error forms go only to Internet Explorer, and only on rows whose session check is
    // SJson.
    return row.session == SessionCheck::SJson && browserType == kBrowserInternetExplorer;
}

}  // namespace

bool RequesterMatchesOwner(const CDataProcess& session, const char* userAgent) {
    if (session.ownerUserAgent[0] == '\0') return true;
    // This is a prefix match. For example, owner "Mozilla/5.0 (X11" matches requester "mozilla/5.0
    // (x11; rv)". Both texts are cut to 255 bytes, so two identical longer User-Agents still
    // match.
    return StartsWithIgnoringCase(userAgent != nullptr ? userAgent : "", session.ownerUserAgent);
}

std::int32_t Dispatch(const DispatchInput& input, const DispatchEnvironment& environment,
                      CDataProcess& session, char** replySlot) {
    // The reply is the text up to its first zero byte, and every writer below ends what it writes with
    // one, so only the first byte is cleared (an empty reply) and not all 64 KB: the server sends, wipes
    // and frees only the text.
    *replySlot = new (std::nothrow) char[kReplyBufferBytes];
    if (*replySlot == nullptr) return -1;  // 5121 has nowhere to go: no reply at all
    (*replySlot)[0] = '\0';
    Reply reply(replySlot);

    std::int32_t count = input.parameterCount;
    if (count > kParameterSlots) count = kParameterSlots;
    if (count < 0) count = 0;
    // count is clamped to 0..kParameterSlots, and parameter(i) answers nullptr at or beyond it. A
    // named parameter past the request's count is therefore ignored.
    auto parameter = [&](int i) -> const char* { return i < count ? input.parameters[i] : nullptr; };

    char userAgent[kUserAgentBytes + 1];
    // The buffer is kUserAgentBytes + 1, so up to 255 bytes of the header are kept.
    CopyCut(input.userAgent, userAgent, sizeof userAgent);
    const std::int32_t browserType = input.browserType;

    // Verb: only its first three characters count; "mth" is case-sensitive, "get" and "set" not.
    const char* verbParameter = parameter(1);
    if (verbParameter == nullptr) {
        reply.Code(kCodeMissingValue);
        return 0;
    }
    char verbText[33];
    // The verb is cut to 32 characters. Only the first three are compared, so "getAll" counts as
    // get. "set" returns 0 with the empty reply and runs nothing. Any other verb returns -1, so
    // nothing is sent.
    CopyCut(verbParameter, verbText, sizeof verbText);
    Verb verb;
    if (std::strncmp(verbText, "mth", 3) == 0) {
        verb = Verb::Mth;
    } else if (StartsWithIgnoringCase(verbText, "set")) {
        return 0;
    } else if (StartsWithIgnoringCase(verbText, "get")) {
        verb = Verb::Get;
    } else {
        return -1;
    }

    char name[65];
    // The name is cut to 64 characters. A missing a2 gives an empty name, which FindCommand is
    // then asked for.
    CopyCut(parameter(2), name, sizeof name);
    const CommandRow* row = FindCommand(verb, name);

    // Origin first: an unknown name is checked too.
    if (row == nullptr || row->originCheck) {
        const std::int32_t code = environment.checkOrigin(input.origin);
        // On refusal, a "get" records the code only in lastError and leaves the reply empty. An
        // "mth" from Internet Explorer on a payment-family name gets the JSON form without blank;
        // every other "mth" gets the plain code.
        if (code != 0) {
            if (verb == Verb::Get) {
                session.lastError = code;
            } else if (browserType == kBrowserInternetExplorer && IsPaymentFamily(name)) {
                reply.Form(ReplyForm::JsonCodeNoBlank, code);
            } else {
                reply.Code(code);
            }
            return 0;
        }
    }
    // An unknown name that passed the origin check gets the empty reply with 0.
    if (row == nullptr) return 0;

    // Page session: another browser is refused while the owner's browser runs.
    if (row->session != SessionCheck::None) {
        const bool matches = RequesterMatchesOwner(session, userAgent);
        // Only a connect needs to know about a gone owner when the requester matches anyway.
        if (!matches || row->session == SessionCheck::SReset) {
            // Only an answer of 1 counts as running. A running owner and a mismatched requester
            // are refused; for example, a Chrome request while the Firefox owner runs. A gone
            // owner is cleared only on SReset rows, so a connect can take the session over. Other
            // rows simply let the request through and keep the recorded owner.
            const bool ownerAlive = environment.isBrowserRunning(session.ownerBrowserType) == 1;
            if (ownerAlive && !matches) {
                if (WantsJson(*row, browserType)) {
                    reply.Form(ReplyForm::JsonCode, kCodeSessionRefused);
                } else {
                    // lastError is set only on the plain-code path, not on the JSON path.
                    session.lastError = kCodeSessionRefused;
                    reply.Code(kCodeSessionRefused);
                }
                return 0;
            }
            if (!ownerAlive && row->session == SessionCheck::SReset) ClearOwner(session);
        }
    }

    // Arguments a3 .. a(N-1).
    CommandArguments arguments;
    if (row->minParameters > 0) {
        // Indices 3 .. minParameters-1 are required and converted in order. Indices minParameters
        // .. count-1 are converted only when their bit in optionalArgs is set, and the first
        // nonzero code stops conversion. For example, with minParameters 6, count 8 and only bit 7
        // set, a3, a4, a5 and a7 are converted and a6 is skipped. Too few parameters fail before
        // any conversion.
        std::int32_t code = count < row->minParameters ? kCodeBadArgument : 0;
        for (int i = 3; code == 0 && i < row->minParameters; ++i) code = arguments.Convert(i, parameter(i));
        for (int i = row->minParameters; code == 0 && i < count; ++i) {
            if (row->optionalArgs & (1u << i)) code = arguments.Convert(i, parameter(i));
        }
        if (code != 0) {
            reply.Form(WantsJson(*row, browserType) ? ReplyForm::JsonCode : ReplyForm::Code, code);
            return 0;
        }
        for (int i = 3; i < row->minParameters; ++i) {
            // Only required arguments flagged in intArgs are read as integers; optional ones are
            // not.
            if (row->intArgs & (1u << i)) arguments.ReadInteger(i);
        }
        if (row->readerNameRequired && !arguments.Present(3)) {
            reply.Code(kCodeMissingValue);
            return 0;
        }
    }

    switch (row->owner) {
        // These rules act before the operation runs. SetOnSuccess is handled only after success,
        // further down.
        case OwnerRule::Set: SetOwner(session, userAgent, browserType); break;
        case OwnerRule::SetIfNone:
            if (session.ownerUserAgent[0] == '\0') SetOwner(session, userAgent, browserType);
            break;
        case OwnerRule::Clear: ClearOwner(session); break;
        default: break;
    }

    // The four trailing members start value-initialized. Operations fill them, and they are read
    // and wiped after the run.
    OperationContext context{environment, session, arguments, browserType, {}, {}, {}, {}};
    // The environment's hook may substitute an operation for the row. A null hook, or a null
    // answer from it, falls back to the row's own operation.
    Operation operation = environment.operationFor != nullptr ? environment.operationFor(*row) : nullptr;
    if (operation == nullptr) operation = row->operation;
    std::int32_t code = 0;
    try {
        code = operation(context);
    } catch (const std::bad_alloc&) {
        // Out of memory inside an operation: the command ends with the no-memory code and stores nothing.
        WipeString(context.output);
        WipeBytes(context.ownedBytes);
        code = kCodeNoMemory;
    }

    // A failed "get" leaves the reply empty and still returns 0; the page reads the code through
    // lastError. Text rows are cut at their textLimit, while other non-raw rows may use the whole
    // area. The output and owned bytes are wiped only after the reply has been written.
    if (verb == Verb::Get) {
        if (code != 0) {
            session.lastError = code;
        } else if (row->reply == ReplyKind::Raw) {
            if (!reply.Raw(context.bytes)) session.lastError = kCodeNoMemory;
        } else {
            reply.Text(context.text, row->reply == ReplyKind::Text ? row->textLimit : kReplyLimit - 1);
        }
        WipeString(context.output);
        WipeBytes(context.ownedBytes);
        return 0;
    }

    // On success, the chosen text becomes the new response blob. RespDataOrTacA11 takes respData
    // when integer argument a11 is 1, and respTAC otherwise. A failed command stores nothing and
    // keeps the old blob.
    if (code == 0) {
        if (row->owner == OwnerRule::SetOnSuccess) SetOwner(session, userAgent, browserType);
        switch (row->after) {
            case StoreAfter::Output: StoreResponseBlob(session, context.output); break;
            case StoreAfter::RespData: StoreResponseBlob(session, session.respData); break;
            case StoreAfter::RespTac: StoreResponseBlob(session, session.respTAC); break;
            case StoreAfter::RespDataOrTacA11:
                StoreResponseBlob(session, arguments.Integer(11) == 1 ? session.respData : session.respTAC);
                break;
            case StoreAfter::None: break;
        }
    }
    WipeString(context.output);

    // Only Internet Explorer on TxnJson or DialogJson rows gets JSON; every other request gets the
    // bare code. A failure gets the JSON code form. Success gets the seven transaction fields in
    // the order listed, or the clear and enciphered account information for dialogs.
    const bool json = browserType == kBrowserInternetExplorer &&
                      (row->reply == ReplyKind::TxnJson || row->reply == ReplyKind::DialogJson);
    if (!json) {
        reply.Code(code);
    } else if (code != 0) {
        reply.Form(ReplyForm::JsonCode, code);
    } else if (row->reply == ReplyKind::TxnJson) {
        const std::u16string_view fields[kTransactionFieldCount] = {
            session.respSNUM, session.respTAC, session.respData, session.respTime,
            session.transactionIssuer, session.transactionRemark, session.transactionAccount};
        reply.Form(ReplyForm::TransactionObject, 0, fields);
    } else {
        const std::u16string_view fields[kDialogFieldCount] = {session.clearAccountInfo, session.encAccountInfo};
        reply.Form(ReplyForm::DialogObject, 0, fields);
    }
    return 0;
}

}  // namespace nobrix
