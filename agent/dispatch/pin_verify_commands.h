// The PIN verification commands as dispatcher operations, all on the page session's current slot:
// the PIN collected by the reader's pad, taken from keypad positions under an enciphered layout,
// or deciphered from a masked ciphertext.
#pragma once

#include "agent/dispatch/command_table.h"

namespace nobrix {

std::int32_t VerifyPINSndOperation(OperationContext& context);
std::int32_t VerifyPINProc1Operation(OperationContext& context);
std::int32_t VerifyPINProc3Operation(OperationContext& context);

}  // namespace nobrix
