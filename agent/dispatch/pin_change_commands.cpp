/*
 * Turns dispatcher arguments into PIN changes, either on the reader's PIN pad or on the card with
 * the given PINs. Each operation first checks the reader name's length. ChangePINSnd always goes
 * to the pad. ChangePIN picks the pad or the card path from the reader's pad class. ChangePINProc3
 * first reveals both masked PINs into wiped buffers, then takes the same route with the check flag
 * set to 0.
 */
#include "agent/dispatch/pin_change_commands.h"

#include <initializer_list>

#include "agent/card/masked_pin.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/card/pin_change.h"
#include "agent/card/session_keys.h"
#include "agent/crypto/wipe.h"
#include "agent/dispatch/card_commands.h"
#include "agent/dispatch/reply_format.h"
#include "agent/dispatch/session_operations.h"

namespace nobrix {
namespace {

// Reader names of 6 to 64 characters reach the reader; an absent one is left to the card layer.
bool GivenReaderNameOk(WideText name) { return !name.present() || ReaderNameLengthOk(name.length); }

// Only pad classes 1 and 3 send the change to the pad; every other value, including the class of
// an unknown reader, takes the card path.
bool PadChangesPin(WideText name) {
    const int padClass = PinPadClass(name.units, name.length);
    return padClass == 1 || padClass == 3;
}

// The length check comes before the pad test, so a reader name that is too long or too short is
// refused without being classified. On the pad path the PINs, serial and check flag are ignored.
std::int32_t ChangePin(WideText reader, WideText oldPin, WideText newPin, WideText expectedSerial,
                       std::int32_t checkFlag) {
    if (!GivenReaderNameOk(reader)) return kCodeBadLength;
    if (PadChangesPin(reader)) return ChangePinOnPad(reader);
    return ChangePinByCard(reader, oldPin, newPin, expectedSerial, checkFlag);
}

// This is a view over the buffer, not a copy, so it is valid only while pin lives. In
// ChangePINProc3 both buffers outlive the ChangePin call.
WideText AsText(const WipedUnits& pin) { return WideText{pin.data(), static_cast<std::int32_t>(pin.size())}; }

}  // namespace

std::int32_t ChangePINSndOperation(OperationContext& context) {
    const WideText reader = ArgumentText(context, 3);
    if (!GivenReaderNameOk(reader)) return kCodeBadLength;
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
    // The serial number (a6) is not among the required values, so it may be absent.
    for (const WideText* required : {&reader, &oldMask, &newMask, &hash, &wrapped}) {
        if (!required->present()) return kCodeMissingValue;
    }
    WipedUnits oldPin;
    WipedUnits newPin;
    // Both PINs are revealed with the same hash and wrapped key. If the old PIN fails, the call
    // returns before the new one is revealed.
    std::int32_t result = RevealMaskedPin(oldMask, hash, wrapped, oldPin);
    if (result != 0) return result;
    result = RevealMaskedPin(newMask, hash, wrapped, newPin);
    if (result != 0) return result;
    return ChangePin(reader, AsText(oldPin), AsText(newPin), ArgumentText(context, 6), 0);
}

}  // namespace nobrix
