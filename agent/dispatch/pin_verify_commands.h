// The PIN verification commands as dispatcher operations, all on the page session's current slot:
// the PIN collected by the reader's pad, taken from keypad positions under an enciphered layout,
// or deciphered from a masked ciphertext.
#pragma once

#include "agent/card/pin.h"
#include "agent/card/session_keys.h"
#include "agent/dispatch/command_table.h"

namespace nobrix {

// The PIN from keypad positions on a keypad layout enciphered under the session key: the i-th PIN
// character is the layout byte at the i-th position. Positions or layout absent: 0x1001; more than 16
// positions: 0x1002; the layout's deciphering failure its own code. pin receives positions.length units.
std::int32_t PinFromEncipheredKeypad(WideText hash, WideText wrapped, WideText positions, WideText layoutCipher,
                                     char16_t pin[kMaxKeypadPositions]);

std::int32_t VerifyPINSndOperation(OperationContext& context);
std::int32_t VerifyPINProc1Operation(OperationContext& context);
std::int32_t VerifyPINProc3Operation(OperationContext& context);

}  // namespace nobrix
