/*
 * Runs the two PIN-change sequences by reader name. Each opens its own connection through
 * PcscConnect and resets the card with PcscDisconnect once the change succeeds. The card path
 * validates both PINs, selects the application, checks the serial number if asked, verifies the
 * old PIN block and writes the new block into EF 00 C2. The pad path selects the application and
 * the file, then lets the pad collect both PINs through one VERIFY. Every early return after the
 * connect leaves the connection open.
 */
#include "agent/card/pin_change.h"

#include <initializer_list>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

bool Given(WideText text) { return text.units != nullptr && text.length > 0; }

// Connects by name; a failed connect also lets go of whatever the reader held.
std::int32_t ConnectByName(WideText readerName, std::int32_t* slot) {
    std::uint8_t atr[kAtrCapacity] = {};
    std::int32_t atrLength = 0;
    const std::int32_t result = PcscConnect(readerName.units, slot, atr, &atrLength);
    // The reset disconnect by the same name releases the reader before the caller sees the
    // connect's code.
    if (result != 0) PcscDisconnect(DisconnectKind::kReset, readerName.units);
    return result;
}

}  // namespace

std::int32_t ChangePinByCard(WideText readerName, WideText oldPin, WideText newPin, WideText expectedSerial,
                             std::int32_t checkFlag) {
    if (!Given(readerName) || !Given(oldPin) || !Given(newPin)) return kCodeMissingValue;
    std::int32_t slot = 0;
    const std::int32_t connected = ConnectByName(readerName, &slot);
    if (connected != 0) return connected;

    // The PINs are checked only after the connect, so an invalid PIN returns its code with the
    // reader connected.
    for (const WideText& pin : {oldPin, newPin}) {
        const std::int32_t valid = ValidatePin(pin.units, pin.length);
        if (valid != 0) return valid;
    }

    // The select's answer is not looked at; a card that refuses it fails later, at the serial
    // check or at VERIFY.
    FiscII_SelectAID(slot);
    if (checkFlag == 1) {
        const std::int32_t length = Given(expectedSerial) ? expectedSerial.length : 0;
        // An absent serial is passed with length 0.
        if (CheckCardSerialNumber(slot, expectedSerial.units, length) != 0) return kCodeNotExpectedCard;
    }

    SecretBuffer<8> block;
    // One block buffer holds the old PIN's block first, then the new one's.
    std::int32_t result = BuildPinBlock(oldPin.units, oldPin.length, block.data());
    if (result != 0) return result;
    // With false, 69F0 stays the card's own status; only the pad path maps it to a cancel.
    result = MapPinStatus(FiscII_VerifyPIN(slot, block.data()), false);
    if (result != 0) return result;

    if (FiscII_SelectFile(slot, kPinFile) != 0) return kCodeSelectFileFailed;
    result = BuildPinBlock(newPin.units, newPin.length, block.data());
    if (result != 0) return result;
    if (FiscII_WritePIN(slot, block.data()) != 0) return kCodeNewPinNotWritten;

    PcscDisconnect(DisconnectKind::kReset, readerName.units);
    return 0;
}

std::int32_t ChangePinOnPad(WideText readerName) {
    if (!Given(readerName)) return kCodeMissingValue;
    std::int32_t slot = 0;
    const std::int32_t connected = ConnectByName(readerName, &slot);
    if (connected != 0) return connected;

    std::int32_t answered = 0;
    if (FiscII_SelectAIDLength(slot, &answered) != 0) return kCodeApplicationNotSelected;
    if (FiscII_SelectFile(slot, kPinFile) != 0) return kCodeSelectFileFailed;

    // F0 x 8 asks the pad to collect the old and the new PIN itself.
    std::uint8_t padChange[8];
    for (std::uint8_t& b : padChange) b = 0xF0;
    const std::int32_t result = MapPinStatus(FiscII_VerifyPIN(slot, padChange), true);
    if (result != 0) return result;

    PcscDisconnect(DisconnectKind::kReset, readerName.units);
    return 0;
}

}  // namespace nobrix
