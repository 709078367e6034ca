// The transaction commands as dispatcher operations: account inquiries, records the page sends
// enciphered, transfers, fee and tax payments from the dialogs' entry texts or from separate fields.
// Each has the card authorise its record by reader name and keeps what the card answered in the page
// session; most also keep the TAC enciphered under the session key as the response data.
#pragma once

#include "agent/dispatch/command_table.h"

namespace nobrix {

std::int32_t AccountInquiry0SndOperation(OperationContext& context);
std::int32_t AccountInquirySndProc0Operation(OperationContext& context);
std::int32_t AccountInquirySndProc3Operation(OperationContext& context);
std::int32_t AccountInquiryProc0Operation(OperationContext& context);
std::int32_t AccountInquiryProc1Operation(OperationContext& context);
std::int32_t AccountInquiryProc2Operation(OperationContext& context);
std::int32_t AccountInquiryProc3Operation(OperationContext& context);

std::int32_t WriteRecordWithSNUMTACProcOperation(OperationContext& context);
std::int32_t WriteRecordWithSNUMTACSndProcOperation(OperationContext& context);

std::int32_t TransferProcOperation(OperationContext& context);
std::int32_t TransferProcSndOperation(OperationContext& context);
std::int32_t PayFeeProcOperation(OperationContext& context);
std::int32_t PayFeeProcSndOperation(OperationContext& context);
std::int32_t PaymentProcOperation(OperationContext& context);
std::int32_t PaymentProcSndOperation(OperationContext& context);

std::int32_t AccountTransferOperation(OperationContext& context);
std::int32_t AccountTransferSndOperation(OperationContext& context);
std::int32_t AccountPayFeeOperation(OperationContext& context);
std::int32_t AccountPayFeeSndOperation(OperationContext& context);

}  // namespace nobrix
