// What the card says about itself and its accounts: serial number, issuer bank, ICC remark and the
// account lists of EF 1001 and EF 1002. Texts are UTF-16 in callers' buffers, never terminated.
#pragma once

#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

constexpr int kSerialNumberChars = 16;
constexpr int kIssuerChars = 8;
constexpr int kRemarkChars = 2 * 254;          // a full answer of 256 bytes less its header
constexpr int kEf1001ListChars = 8 * 17;
constexpr int kEf1002ListChars = 8 * 25;
constexpr int kAccountChars = 16;

// 16 upper-case hex characters of the first 8 bytes of READ BINARY (bytes the card left out read as 0).
std::int32_t ReadCardSerialNumber(std::int32_t slot, char16_t* out);
// The 8 characters after record 1's header, ending early at a zero byte; *length gets the count.
std::int32_t ReadIssuerBank(std::int32_t slot, char16_t* out, std::int32_t* length);
// Hex of record 2 after its 2-byte header (kRemarkChars room).
std::int32_t ReadIccRemark(std::int32_t slot, char16_t* out, std::int32_t* length);
// Accepted accounts, each followed by ";" (kEf1001ListChars / kEf1002ListChars room).
std::int32_t ListEf1001Accounts(std::int32_t slot, char16_t* out, std::int32_t* length);
std::int32_t ListEf1002Accounts(std::int32_t slot, char16_t* out, std::int32_t* length);

struct CardIdentity {
    char16_t issuer[kIssuerChars];
    std::int32_t issuerLength;
    char16_t remark[kRemarkChars];
    std::int32_t remarkLength;
    char16_t account[kAccountChars];
    std::int32_t accountLength;
};
// Issuer bank, ICC remark and first account; the caller has selected the application. Failures
// return the status of the failed command as it came.
std::int32_t ReadCardIdentity(std::int32_t slot, CardIdentity* identity);

// 0 when expected (length units) equals the serial number's first characters (empty always matches),
// 0x1501 when not, or the read's code.
std::int32_t CheckCardSerialNumber(std::int32_t slot, const char16_t* expected, std::int32_t length);

}  // namespace nobrix
