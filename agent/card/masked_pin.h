// A PIN the page sends masked and enciphered under a session key: the mask (hex) applied to the
// wrapped key's text gives the PIN's ciphertext as hex, which deciphers under the session key.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/card/session_keys.h"
#include "agent/crypto/wipe.h"

namespace nobrix {

using WipedUnits = std::vector<char16_t, WipingAllocator<char16_t>>;

// 0 with the PIN text in pin (pin.size() units, possibly none); 0x1001 for a mask that is not hex (or
// no memory), 0x1002 for an odd ciphertext length, 0x1305 when the ciphertext does not decipher.
std::int32_t RevealMaskedPin(WideText mask, WideText hash, WideText wrapped, WipedUnits& pin);

}  // namespace nobrix
