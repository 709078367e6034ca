#include "agent/dialogs/session_list.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/card/keystore.h"
#include "agent/crypto/protect.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

std::int32_t DecipherList(const std::u16string& encryptedKey, const std::u16string& digest,
                          std::u16string_view hex, SecretText& clear) {
    clear.wipe();
    if (hex.size() > static_cast<std::size_t>(SESSION_MAX_INPUT_CHARACTERS)) return kCodeNoMemory;
    // The plaintext is never longer than the ciphertext, and one unit per byte is the widest output.
    const auto capacity = static_cast<std::int32_t>(hex.size() / 2 + 1);
    std::vector<char16_t, WipingAllocator<char16_t>> output(static_cast<std::size_t>(capacity), u'\0');
    auto length = static_cast<std::int32_t>(hex.size());
    std::int32_t result;
    {
        LoadedBuiltInKeys keys;
        const KeyStoreBuffer agentKey = AgentPrivateKey();
        result = CryptWithSessionKey(agentKey.data, agentKey.length, encryptedKey.c_str(), digest.c_str(),
                                     SESSION_DECIPHER, INPUT_HEX, &length, hex.data(), output.data(), capacity);
    }
    if (result != 0) return result;
    // The clear list is read as the zero-terminated text of a zero-filled buffer: the length counts
    // bytes, while UTF-16 text fills only half as many units.
    const auto end = output.begin() + std::clamp<std::int32_t>(length, 0, capacity);
    clear.assign(std::u16string_view(output.data(),
                                     static_cast<std::size_t>(std::find(output.begin(), end, u'\0') - output.begin())));
    return 0;
}

}  // namespace

ListDecipher SessionListDecipher(std::u16string_view encryptedKeyText, std::u16string_view digestText) {
    return [encryptedKey = std::u16string(encryptedKeyText), digest = std::u16string(digestText)](
               std::u16string_view hex, SecretText& clear) { return DecipherList(encryptedKey, digest, hex, clear); };
}

}  // namespace nobrix
