// Verification of the cardholder's PIN on the card of a reader slot: the PIN given as text, or
// collected by the PIN pad of the reader when the reader has one.
#pragma once

#include <cstdint>

#include "agent/card/session_keys.h"
#include "agent/common/result_codes.h"

namespace nobrix {

// Validates the PIN (absent or empty: the all-F block; 6 to 12 characters, else 0x1002; digits only,
// else 0x1001), selects the application without looking at the answer, and sends VERIFY with the
// PIN block. 0, 0x1203 (6620), 0x1206 (6608), or any other status or PC/SC result unchanged.
std::int32_t VerifyPinPlain(std::int32_t slot, WideText pin);

// As VerifyPinPlain for a reader without a PIN pad. With a pad the application selection must
// succeed (0x1200 otherwise); a class-2 pad without a PIN is sent 80 20 00 10 so that it collects
// the PIN, a class-1/3 pad the all-F block; a class-1/3 pad's 69F0 (cancelled) gives 0x1403.
std::int32_t VerifyPinOnPad(std::int32_t slot, WideText readerName, WideText pin);

}  // namespace nobrix
