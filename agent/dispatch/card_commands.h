// The reader and card session commands and the card reads, as the dispatcher's row operations:
// they run the card layer on the page session's current slot and leave their results there.
#pragma once

#include <cstdint>

#include "agent/dispatch/command_table.h"
#include "agent/common/result_codes.h"

namespace nobrix {

std::int32_t ListReadersCommand(OperationContext& c);
std::int32_t ListReadersOnlyCommand(OperationContext& c);
std::int32_t ConnectCardCommand(OperationContext& c);
std::int32_t PureConnectCommand(OperationContext& c);
std::int32_t DisconnectCommand(OperationContext& c);
std::int32_t ReadCardSNCommand(OperationContext& c);
std::int32_t IssuerBankCommand(OperationContext& c);
std::int32_t IccRemarkCommand(OperationContext& c);
std::int32_t Ef1001AccountsCommand(OperationContext& c);
std::int32_t Ef1002AccountsCommand(OperationContext& c);

}  // namespace nobrix
