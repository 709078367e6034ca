// The PIN change commands as dispatcher operations: on the reader's PIN pad, with both PINs from the
// page, or with both PINs masked and enciphered under a session key.
#pragma once

#include <cstdint>

#include "agent/dispatch/command_table.h"

namespace nobrix {

// a3 reader name: always the pad's own change dialogue.
std::int32_t ChangePINSndOperation(OperationContext& context);
// a3 reader name, a4 old PIN, a5 new PIN, a6 expected serial number, a7 check flag. Readers with a
// class-1 or class-3 pad change on the pad; all others on the card with the PINs given.
std::int32_t ChangePINOperation(OperationContext& context);
// a3 reader name, a4 and a5 masks of the old and new PIN, a6 serial number (not compared), a8 hash
// and a9 wrapped session key; then as ChangePIN without the serial-number check.
std::int32_t ChangePINProc3Operation(OperationContext& context);

}  // namespace nobrix
