// The entry dialog commands TransferComm, PayFeeComm and PaymentComm: a3 the dialog description, a4 the
// session key's digest text, a5 the enciphered session key text. The clear and enciphered entry texts go
// into the page session (GetClearAccountInfo, GetEncAccountInfo and the dialog JSON object).
#pragma once

#include "agent/card/dialog_port.h"
#include "agent/dispatch/command_table.h"

namespace nobrix {

std::int32_t EntryDialogCommand(OperationContext& context, EntryDialogKind kind);

template <EntryDialogKind kKind>
std::int32_t EntryDialogOperation(OperationContext& context) {
    return EntryDialogCommand(context, kKind);
}

}  // namespace nobrix
