#include "agent/card/pin_verify.h"

#include "agent/card/exchange.h"
#include "agent/card/pin.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

bool Given(WideText pin) { return pin.present() && pin.length > 0; }

// VERIFY with the block of the PIN (FF x 8 when none is given); the block is wiped on return.
std::int32_t SendPinBlock(std::int32_t slot, WideText pin) {
    SecretBuffer<8> block;
    if (BuildPinBlock(pin.units, Given(pin) ? pin.length : 0, block.data()) != 0) return kCodeBadArgument;
    return FiscII_VerifyPIN(slot, block.data());
}

}  // namespace

std::int32_t VerifyPinPlain(std::int32_t slot, WideText pin) {
    const std::int32_t invalid = ValidatePin(pin.units, pin.length);
    if (invalid != 0) return invalid;
    FiscII_SelectAID(slot);  // a card that refuses it answers VERIFY accordingly
    return MapPinStatus(SendPinBlock(slot, pin), false);
}

std::int32_t VerifyPinOnPad(std::int32_t slot, WideText readerName, WideText pin) {
    const int padClass = PinPadClass(readerName.units, readerName.length);
    if (padClass == 0) return VerifyPinPlain(slot, pin);

    const std::int32_t invalid = ValidatePin(pin.units, pin.length);
    if (invalid != 0) return invalid;
    if (FiscII_SelectAID(slot) != 0) return kCodeApplicationNotSelected;
    const std::int32_t result =
        padClass == 2 && !Given(pin) ? FiscII_VerifyPINOnPad(slot) : SendPinBlock(slot, pin);
    return MapPinStatus(result, padClass != 2);
}

}  // namespace nobrix
