// Changing the card's PIN: with both PINs from the page (the card path), or through the reader's PIN
// pad, which runs its own old/new PIN dialogue. Both open their own connection by reader name and
// reset the card after a successful change, so the page connects again before its next card command.
#pragma once

#include <cstdint>

#include "agent/card/session_keys.h"
#include "agent/common/result_codes.h"

namespace nobrix {

constexpr std::uint16_t kPinFile = 0x00C2;

// Reader name, old and new PIN are required (0x1003); the reader name is zero-terminated. A failed
// connect disconnects the reader (reset) and returns the connect's code. PINs of 6 to 12 characters
// (0x1002), digits only (0x1001). With checkFlag 1 the card's serial number must begin with
// expectedSerial (an empty or absent one always matches), else 0x1402. Then VERIFY of the old PIN
// (6620 -> 0x1203, 6608 -> 0x1206, other statuses as they came), EF 00 C2 (0x1201), the new PIN
// record (0x1209), and a disconnect that resets the card. Failures after the connect leave the card
// connected.
std::int32_t ChangePinByCard(WideText readerName, WideText oldPin, WideText newPin, WideText expectedSerial,
                             std::int32_t checkFlag);

// The reader name is required (0x1003). Connects as above, selects the application (0x1200) and EF 00
// C2 (0x1201), and hands the change to the pad with VERIFY of F0 x 8; its status is mapped as above,
// with 69F0 (the customer cancelled on the pad) -> 0x1403. Success resets the card.
std::int32_t ChangePinOnPad(WideText readerName);

}  // namespace nobrix
