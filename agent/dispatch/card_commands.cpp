#include "agent/dispatch/card_commands.h"

#include <cstring>
#include <new>

#include "agent/card/card_reads.h"
#include "agent/card/pcsc.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/wipe.h"
#include "agent/dispatch/reply_format.h"

namespace nobrix {
namespace {

constexpr std::size_t kReaderListChars = 1024;

// A card read's text becomes the command's output (its reply, or what is stored after it).
std::int32_t Deliver(OperationContext& c, const char16_t* text, std::int32_t length) {
    try {
        c.output.assign(text, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return kCodeNoMemory;
    }
    c.text = c.output;
    return 0;
}

using ConnectFunction = std::int32_t (*)(const char16_t*, std::int32_t*, std::uint8_t*, std::int32_t*);

std::int32_t Connect(OperationContext& c, ConnectFunction connect) {
    c.session.currentSlot = 0;
    const char16_t* name = c.arguments.Text(3);
    if (name == nullptr) return kCodeMissingValue;
    if (!ReaderNameLengthOk(c.arguments.View(3).size())) return kCodeBadLength;

    std::int32_t slot = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    std::int32_t atrLength = 0;
    const std::int32_t connected = connect(name, &slot, atr, &atrLength);
    c.session.currentSlot = slot;
    if (connected != 0) return connected;

    char16_t serial[kSerialNumberChars] = {};
    const std::int32_t read = ReadCardSerialNumber(slot, serial);
    if (read != 0) return read;

    // The card status holds at most 128 hex characters of the ATR.
    const std::int32_t statusBytes = atrLength * 2 > static_cast<std::int32_t>(kCardStatusBytes)
                                         ? static_cast<std::int32_t>(kCardStatusBytes) / 2
                                         : atrLength;
    std::memset(c.session.cardStatus, 0, sizeof c.session.cardStatus);
    HexEncodeUpper(atr, statusBytes, c.session.cardStatus);
    c.session.cardStatusLength = statusBytes * 2;
    return Deliver(c, serial, kSerialNumberChars);
}

using ReadFunction = std::int32_t (*)(std::int32_t, char16_t*, std::int32_t*);

// A card read of at most kChars units on the current slot, delivered as the command's output. The
// read may hold account numbers: the copy on the stack is wiped (the output is wiped by the dispatcher).
template <int kChars, ReadFunction kRead>
std::int32_t ReadText(OperationContext& c) {
    char16_t text[kChars] = {};
    std::int32_t length = 0;
    std::int32_t result = kRead(c.session.currentSlot, text, &length);
    if (result == 0) result = Deliver(c, text, length);
    SecureWipe(text, sizeof text);
    return result;
}

// What a card session leaves in the page session: card status, response blobs and its result texts.
void ClearStoredStrings(CDataProcess& s) {
    std::memset(s.cardStatus, 0, sizeof s.cardStatus);
    s.cardStatusLength = 0;
    s.WipeCardResults();
}

}  // namespace

std::int32_t ListReadersOperation(OperationContext& c) {
    c.session.readerCount = 0;
    std::memset(c.session.readerList, 0, sizeof c.session.readerList);
    std::int32_t count = 0;
    if (PcscListReaders(c.session.readerList, &count) != 0) return kCodeReaderLayerFailed;
    c.session.readerCount = count;
    return 0;
}

std::int32_t ListReadersOnlyOperation(OperationContext& c) {
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 0;
    const std::int32_t result = PcscListReaders(names, &count);
    if (result != 0) return result;
    char16_t text[kReaderListChars] = {};
    std::size_t length = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        std::size_t n = 0;
        while (n < kPcscNameUnits && names[i][n] != 0) ++n;
        if (length + n + 2 > kReaderListChars) break;
        std::memcpy(text + length, names[i], n * sizeof(char16_t));
        length += n;
        text[length++] = u';';
        text[length++] = u';';
    }
    return Deliver(c, text, static_cast<std::int32_t>(length));
}

std::int32_t ConnectCardOperation(OperationContext& c) { return Connect(c, PcscConnect); }
std::int32_t PureConnectOperation(OperationContext& c) { return Connect(c, PcscPureConnect); }

std::int32_t DisconnectOperation(OperationContext& c) {
    const char16_t* name = c.arguments.Text(3);
    if (name != nullptr) {
        if (!ReaderNameLengthOk(c.arguments.View(3).size())) return kCodeBadLength;
        PcscDisconnect(DisconnectKind::kReset, name);  // the page is told 0 whatever the reader layer answered
    }
    ClearStoredStrings(c.session);
    return 0;
}

std::int32_t ReadCardSNOperation(OperationContext& c) {
    char16_t serial[kSerialNumberChars] = {};
    const std::int32_t result = ReadCardSerialNumber(c.session.currentSlot, serial);
    if (result != 0) return result;
    return Deliver(c, serial, kSerialNumberChars);
}

std::int32_t IssuerBankOperation(OperationContext& c) { return ReadText<kIssuerChars, ReadIssuerBank>(c); }
std::int32_t IccRemarkOperation(OperationContext& c) { return ReadText<kRemarkChars, ReadIccRemark>(c); }
std::int32_t Ef1001AccountsOperation(OperationContext& c) { return ReadText<kEf1001ListChars, ListEf1001Accounts>(c); }
std::int32_t Ef1002AccountsOperation(OperationContext& c) { return ReadText<kEf1002ListChars, ListEf1002Accounts>(c); }

}  // namespace nobrix
