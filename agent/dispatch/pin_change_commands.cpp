#include "agent/dispatch/pin_change_commands.h"

#include <initializer_list>
#include <new>
#include <vector>

#include "agent/card/pin.h"
#include "agent/card/pin_change.h"
#include "agent/card/session_keys.h"
#include "agent/crypto/wipe.h"
#include "agent/dispatch/card_commands.h"
#include "agent/dispatch/reply_format.h"
#include "agent/dispatch/session_operations.h"

namespace nobrix {
namespace {

using WipedUnits = std::vector<char16_t, WipingAllocator<char16_t>>;

// Reader names of 6 to 64 characters reach the reader; an absent one is left to the card layer.
bool ReaderNameLengthOk(WideText name) {
    return !name.present() || (name.length >= kReaderNameShortest && name.length <= kReaderNameLongest);
}

bool PadChangesPin(WideText name) {
    const int padClass = PinPadClass(name.units, name.length);
    return padClass == 1 || padClass == 3;
}

std::int32_t ChangePin(WideText reader, WideText oldPin, WideText newPin, WideText expectedSerial,
                       std::int32_t checkFlag) {
    if (!ReaderNameLengthOk(reader)) return kCodeBadLength;
    if (PadChangesPin(reader)) return ChangePinOnPad(reader);
    return ChangePinByCard(reader, oldPin, newPin, expectedSerial, checkFlag);
}

// A PIN as the page sends it: the hex ciphertext XOR-masked against the wrapped key's text, then
// deciphered under the session key. pin receives the clear PIN (zero-terminated).
std::int32_t RevealMaskedPin(WideText mask, WideText hash, WideText wrapped, WipedUnits& pin) {
    WipedUnits cipher;
    try {
        cipher.resize(static_cast<std::size_t>(wrapped.length) + 1);
        pin.resize(kSessionTextOutputUnits + 1);
    } catch (const std::bad_alloc&) {
        return kCodeTooFewParameters;
    }
    const std::int32_t length = UnmaskCipherText(mask.units, mask.length, wrapped.units, wrapped.length,
                                                 cipher.data(), wrapped.length);
    if (length < 0) return -length;
    WideOutput out{pin.data(), kSessionTextOutputUnits};
    if (SessionDecipherText(hash, wrapped, WideText{cipher.data(), length}, length / 2, out) != 0) {
        return kCodeSessionCipherFailed;
    }
    pin[static_cast<std::size_t>(out.length)] = 0;
    pin.resize(static_cast<std::size_t>(out.length) + 1);
    return 0;
}

WideText AsText(const WipedUnits& pin) {
    return WideText{pin.data(), static_cast<std::int32_t>(pin.size()) - 1};
}

}  // namespace

std::int32_t ChangePINSndOperation(OperationContext& context) {
    const WideText reader = ArgumentText(context, 3);
    if (!ReaderNameLengthOk(reader)) return kCodeBadLength;
    return ChangePinOnPad(reader);
}

std::int32_t ChangePINOperation(OperationContext& context) {
    return ChangePin(ArgumentText(context, 3), ArgumentText(context, 4), ArgumentText(context, 5),
                     ArgumentText(context, 6), context.arguments.Integer(7));
}

std::int32_t ChangePINProc3Operation(OperationContext& context) {
    const WideText reader = ArgumentText(context, 3);
    const WideText oldMask = ArgumentText(context, 4);
    const WideText newMask = ArgumentText(context, 5);
    const WideText hash = ArgumentText(context, 8);
    const WideText wrapped = ArgumentText(context, 9);
    for (const WideText* required : {&reader, &oldMask, &newMask, &hash, &wrapped}) {
        if (!required->present()) return kCodeMissingText;
    }
    WipedUnits oldPin;
    WipedUnits newPin;
    std::int32_t result = RevealMaskedPin(oldMask, hash, wrapped, oldPin);
    if (result != 0) return result;
    result = RevealMaskedPin(newMask, hash, wrapped, newPin);
    if (result != 0) return result;
    return ChangePin(reader, AsText(oldPin), AsText(newPin), ArgumentText(context, 6), 0);
}

}  // namespace nobrix
