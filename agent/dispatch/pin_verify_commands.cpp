#include "agent/dispatch/pin_verify_commands.h"

#include <algorithm>
#include <new>

#include "agent/card/masked_pin.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/card/pin_verify.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/wipe.h"
#include "agent/dispatch/session_operations.h"

namespace nobrix {
namespace {

// The PIN pad of the current slot's reader collects the PIN (or, without a pad, the all-F block).
std::int32_t VerifyOnCurrentReader(OperationContext& context) {
    ReaderSlot slot{};
    std::int32_t length = 0;
    if (PcscSlot(context.session.currentSlot, &slot)) {
        while (length < kPcscNameUnits && slot.name[length] != 0) ++length;
    }
    return VerifyPinOnPad(context.session.currentSlot, WideText{slot.name, length}, WideText{});
}

}  // namespace

std::int32_t VerifyPINSndOperation(OperationContext& context) { return VerifyOnCurrentReader(context); }

std::int32_t PinFromEncipheredKeypad(WideText hash, WideText wrapped, WideText positions, WideText layoutCipher,
                                     char16_t pin[kMaxKeypadPositions]) {
    if (!positions.present() || !layoutCipher.present()) return kCodeBadArgument;
    if (positions.length > kMaxKeypadPositions) return kCodeBadLength;

    WipedUnits layoutHex;  // the deciphered layout, wiped when released
    try {
        layoutHex.resize(kSessionHexOutputUnits);
    } catch (const std::bad_alloc&) {
        return kCodeNoMemory;
    }
    WideOutput out{layoutHex.data(), kSessionHexOutputUnits};
    const std::int32_t deciphered = SessionDecipherHex(hash, wrapped, layoutCipher, layoutCipher.length / 2, out);
    if (deciphered != 0) return deciphered;

    // Only the first ten entries can be addressed; the table holds at most 32 bytes.
    SecretBuffer<kMaxKeypadLayoutBytes> layout;
    const std::int32_t hexUnits = std::min(out.length, 2 * kMaxKeypadLayoutBytes);
    if (HexDecodeWide(layoutHex.data(), hexUnits, layout.data()) < 0) return kCodeBadHex;
    return PinFromKeypadPositions(positions.units, positions.length, layout.data(), HexDecodedLength(hexUnits), pin);
}

// a3 hash, a4 wrapped session key, a5 keypad positions, a6 the layout enciphered under the session key.
std::int32_t VerifyPINProc1Operation(OperationContext& context) {
    const WideText positions = ArgumentText(context, 5);
    char16_t pin[kMaxKeypadPositions] = {};
    std::int32_t result =
        PinFromEncipheredKeypad(ArgumentText(context, 3), ArgumentText(context, 4), positions, ArgumentText(context, 6), pin);
    if (result == 0) result = VerifyPinPlain(context.session.currentSlot, WideText{pin, positions.length});
    SecureWipe(pin, sizeof pin);
    return result;
}

// a3 mask, a4 hash (40 or 64 characters), a5 wrapped session key; the PIN's ciphertext is the mask
// applied to the wrapped key's text.
std::int32_t VerifyPINProc3Operation(OperationContext& context) {
    const WideText mask = ArgumentText(context, 3);
    const WideText hash = ArgumentText(context, 4);
    const WideText wrapped = ArgumentText(context, 5);
    if (!mask.present() || !hash.present() || !wrapped.present()) return kCodeMissingValue;

    WipedUnits pin;
    const std::int32_t revealed = RevealMaskedPin(mask, hash, wrapped, pin);
    if (revealed != 0) return revealed;
    if (pin.empty()) return VerifyOnCurrentReader(context);
    return VerifyPinPlain(context.session.currentSlot, WideText{pin.data(), static_cast<std::int32_t>(pin.size())});
}

}  // namespace nobrix
