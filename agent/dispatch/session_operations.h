// The session-key commands as dispatcher operations: the random-number step and its texts in the
// page session, DESEncipher and DESDecipher.
#pragma once

#include "agent/dispatch/command_table.h"

namespace nobrix {

std::int32_t VerifyRN1andGenerateRN2Operation(OperationContext& context);
std::int32_t DESEncipherOperation(OperationContext& context);
std::int32_t DESDecipherOperation(OperationContext& context);

}  // namespace nobrix
