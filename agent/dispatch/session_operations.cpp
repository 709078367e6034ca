/*
 * Adapts the session-key functions to dispatcher operations. ArgumentText exposes a request
 * argument as a WideText. RunHexOperation sizes the context's output buffer, calls the encipher or
 * decipher function with arguments a3, a4 and a6 as text and a5 as an integer, then trims the
 * output. The random-number step stores each value it produced as upper-case hex in the page
 * session's texts.
 */
#include "agent/dispatch/session_operations.h"

#include <new>

#include "agent/card/session_keys.h"
#include "agent/crypto/codec.h"

namespace nobrix {
namespace {

// Upper-case hex of bytes as the page-session text.
void SetHexText(WipedU16String& text, const std::uint8_t* bytes, std::int32_t count) {
    // Two units per byte, enough for up to 256 bytes.
    char16_t hex[2 * 256];
    HexEncodeUpperWide(bytes, count, hex);
    ReplaceText(text, std::u16string_view(hex, 2 * static_cast<std::size_t>(count)));
}

using SessionOperation = std::int32_t (*)(WideText, WideText, WideText, std::int32_t, WideOutput&);

std::int32_t RunHexOperation(OperationContext& context, SessionOperation operation) {
    try {
        context.output.resize(kSessionHexOutputUnits);
    } catch (const std::bad_alloc&) {
        return kCodeNoMemory;
    }
    WideOutput out{context.output.data(), kSessionHexOutputUnits};
    // The function's fourth parameter is the integer a5, while the text after a4 is a6.
    const std::int32_t code = operation(ArgumentText(context, 3), ArgumentText(context, 4), ArgumentText(context, 6),
                                        context.arguments.Integer(5), out);
    // On success the output shrinks to what was produced; on failure it is emptied so no partial
    // result remains.
    context.output.resize(code == 0 ? static_cast<std::size_t>(out.length) : 0);
    return code;
}

}  // namespace

WideText ArgumentText(const OperationContext& context, int index) {
    const std::u16string_view view = context.arguments.View(index);
    // The argument's text pointer is paired with the length of its view.
    return WideText{context.arguments.Text(index), static_cast<std::int32_t>(view.size())};
}

std::int32_t VerifyRN1andGenerateRN2Operation(OperationContext& context) {
    RandomNumberExchange exchange;
    const std::int32_t code = VerifyRn1AndGenerateRn2(context.arguments.Integer(3), ArgumentText(context, 4),
                                                      context.arguments.Integer(5), ArgumentText(context, 6), exchange);
    CDataProcess& session = context.session;
    // A session text is replaced only when its value was produced; otherwise the previous text
    // stays.
    if (exchange.encryptRN2Length > 0) SetHexText(session.encryptRN2, exchange.encryptRN2, exchange.encryptRN2Length);
    if (exchange.signatureRN2Length > 0) {
        SetHexText(session.encryptHashRN2, exchange.signatureRN2, exchange.signatureRN2Length);
    }
    // The session key hash is always 32 bytes, which gives 64 hex units.
    if (exchange.sessionKeyHashSet) SetHexText(session.sessionKeyHash, exchange.sessionKeyHash, 32);
    return code;
}

std::int32_t DESEncipherOperation(OperationContext& context) { return RunHexOperation(context, SessionEncipherHex); }

std::int32_t DESDecipherOperation(OperationContext& context) { return RunHexOperation(context, SessionDecipherHex); }

}  // namespace nobrix
