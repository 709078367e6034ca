// Enciphered pick lists: the page sends list contents under the session key of the command, so that
// account numbers never travel in the clear. The dialogs decipher them through the session-key cipher
// with the agent's built-in RSA key, which is loaded for each call and wiped right after it.
#pragma once

#include <string_view>

#include "agent/dialogs/description.h"

namespace nobrix {

// A ListDecipher for one command's session key material: encryptedKeyText is the hexadecimal text of
// the RSA-enciphered session key, digestText the hexadecimal SHA-256 of the session key. Both are
// copied. Each call returns 0 with the clear list (up to its first zero unit), or the session-key
// cipher's failure code with clear empty.
ListDecipher SessionListDecipher(std::u16string_view encryptedKeyText, std::u16string_view digestText);

}  // namespace nobrix
