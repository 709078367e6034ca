// Commands to the financial chip card: the two exchange operations over the reader table's card
// handles, the status-word conventions, and the builders of every command the agent sends.
#pragma once

#include <cstdint>

namespace nobrix {

constexpr int kResponseDataBytes = 256;     // callers' output buffers for one exchange
constexpr int kReadRecordsBytes = 1024;     // output buffer of FiscII_ReadRecords
constexpr int kMaxRepeatedWrongLength = 3;  // 6Cxx answers taken before the exchange gives up

// A result from two status bytes: 0 for 90 00, else SW1 x 256 + SW2.
constexpr std::int32_t StatusResult(std::uint8_t sw1, std::uint8_t sw2) {
    return sw1 == 0x90 && sw2 == 0x00 ? 0 : sw1 * 256 + sw2;
}

// Sends one command to the card of a reader slot. le is in/out: on entry its low byte is the Le to
// send (no Le when le is null), on return the number of data bytes delivered into out (at most 256;
// out may be null when no data is wanted). Returns 0 for 9000 and for a completed GET RESPONSE,
// SW1 x 256 + SW2 for other statuses, the PC/SC error unchanged, or kCodeReaderLayerFailed (-1) when the
// library cannot be bound, the card returned data without an Le location, or the answer held no status.
std::int32_t FiscII_Exchange(std::int32_t slot, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             std::uint8_t lc, std::int32_t* le, const std::uint8_t* data, std::uint8_t* out);

// Reads all records from record p1 onwards (P2 = 05) into out (1024 bytes); *length is in/out: its
// low three bytes go out as the extended Le, and it returns the number of data bytes.
std::int32_t FiscII_ReadRecords(std::int32_t slot, std::uint8_t p1, std::int32_t* length, std::uint8_t* out);

std::int32_t FiscII_SelectAID(std::int32_t slot);
// The same, reporting the length of the card's answer.
std::int32_t FiscII_SelectAIDLength(std::int32_t slot, std::int32_t* length);
std::int32_t FiscII_SelectFile(std::int32_t slot, std::uint16_t fileId);
std::int32_t FiscII_ReadRecord(std::int32_t slot, std::uint8_t record, std::int32_t* le, std::uint8_t* out);
std::int32_t FiscII_ReadBinary(std::int32_t slot, std::int32_t* le, std::uint8_t* out);
std::int32_t FiscII_VerifyPIN(std::int32_t slot, const std::uint8_t* pinBlock);
// The form a class-2 PIN pad answers by collecting the PIN itself.
std::int32_t FiscII_VerifyPINOnPad(std::int32_t slot);
std::int32_t FiscII_WritePIN(std::int32_t slot, const std::uint8_t* pinBlock);
std::int32_t FiscII_WriteRecordWith_SNUM_Tac(std::int32_t slot, const std::uint8_t* record, std::uint8_t lc,
                                             std::int32_t* le, std::uint8_t* out);

}  // namespace nobrix
