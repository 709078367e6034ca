// The session-key commands as dispatcher operations: the random-number step and its texts in the
// page session, DESEncipher and DESDecipher.
#pragma once

#include "agent/card/session_keys.h"
#include "agent/dispatch/command_table.h"

namespace nobrix {

// The converted argument aN as the session-key operations take it (absent: no units).
WideText ArgumentText(const OperationContext& context, int index);

std::int32_t VerifyRN1andGenerateRN2Operation(OperationContext& context);
std::int32_t DESEncipherOperation(OperationContext& context);
std::int32_t DESDecipherOperation(OperationContext& context);

}  // namespace nobrix
