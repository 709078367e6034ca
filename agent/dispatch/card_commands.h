// The reader and card session commands and the card reads, as the dispatcher's row operations:
// they run the card layer on the page session's current slot and leave their results there.
#pragma once

#include <cstdint>

#include "agent/dispatch/command_table.h"
#include "agent/common/result_codes.h"

namespace nobrix {

std::int32_t ListReadersOperation(OperationContext& c);
std::int32_t ListReadersOnlyOperation(OperationContext& c);
std::int32_t ConnectCardOperation(OperationContext& c);
std::int32_t PureConnectOperation(OperationContext& c);
std::int32_t DisconnectOperation(OperationContext& c);
std::int32_t ReadCardSNOperation(OperationContext& c);
std::int32_t IssuerBankOperation(OperationContext& c);
std::int32_t IccRemarkOperation(OperationContext& c);
std::int32_t Ef1001AccountsOperation(OperationContext& c);
std::int32_t Ef1002AccountsOperation(OperationContext& c);

}  // namespace nobrix
