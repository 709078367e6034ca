/*
 * Deciphers the agent's deployment key items into fixed module buffers and hands out views of
 * them. Every load builds the item key from items.constant, deciphers each length-prefixed blob in
 * CBC mode with a zero IV, and wipes its target first, so an item that fails leaves zero bytes and
 * a length of 0. items starts as the built-in set and can be replaced before a load. The home bank
 * code and protection constants are deciphered into local buffers, checked, and only then handed
 * on.
 */
#include "agent/card/keystore.h"

#include "agent/crypto/des.h"
#include "agent/crypto/protect.h"
#include "agent/crypto/wipe.h"
#include "deploy/key_derivation.h"

namespace nobrix {
namespace {

std::uint8_t agentPrivateKey[kAgentPrivateKeyBufferSize];
std::uint8_t serverEncryptionKey[kServerEncryptionKeyBufferSize];
std::uint8_t serverVerificationKey[kServerVerificationKeyBufferSize];
std::uint8_t originList[kOriginListBufferSize];
std::int32_t agentPrivateKeyLength = 0;
std::int32_t serverEncryptionKeyLength = 0;
std::int32_t serverVerificationKeyLength = 0;

KeyStoreItems items = BuiltInKeyStoreItems();

using ItemKey = SecretBuffer<16>;

void BuildItemKey(ItemKey& key) { deployment::ItemKeyFromConstant(items.constant, key.data()); }

// Deciphers one key blob into buffer and writes a zero behind the plaintext. A blob whose length
// field does not fit the blob or the buffer (with room for the zero) is not deciphered at all.
// Returns the plaintext length, or 0 when the item did not decipher.
std::int32_t DecipherItem(const ItemKey& key, const deployment::Item& item, std::uint8_t* buffer,
                          std::size_t capacity) {
    if (item.bytes == nullptr || item.size < 4) return 0;
    // A big-endian 4-byte length comes before the ciphertext: 00 00 00 20 is 32, which needs an
    // item of at least 36 bytes and a buffer of at least 33.
    const std::uint32_t length = (std::uint32_t{item.bytes[0]} << 24) | (std::uint32_t{item.bytes[1]} << 16) |
                                 (std::uint32_t{item.bytes[2]} << 8) | item.bytes[3];
    // length must be a whole number of 8-byte blocks.
    if (length == 0 || length % 8 != 0 || length > static_cast<std::uint32_t>(item.size - 4) || length >= capacity) {
        return 0;
    }
    std::int32_t plaintextLength = static_cast<std::int32_t>(length);
    const std::uint8_t zeroIv[8] = {};
    if (CbcDecrypt(&plaintextLength, item.bytes + 4, key.data(), KEY_KIND_DOUBLE, zeroIv, buffer) != 0) {
        return 0;  // the buffer keeps what was deciphered
    }
    // The padding bytes behind the plaintext are cleared too: the rest of the buffer stays zero.
    SecureWipe(buffer + plaintextLength, length - static_cast<std::uint32_t>(plaintextLength));
    return plaintextLength;
}

// The origin list is left as it is: only LoadKeys and LoadOriginList clear it.
void WipeKeys() {
    SecureWipe(agentPrivateKey, sizeof agentPrivateKey);
    SecureWipe(serverEncryptionKey, sizeof serverEncryptionKey);
    SecureWipe(serverVerificationKey, sizeof serverVerificationKey);
    agentPrivateKeyLength = serverEncryptionKeyLength = serverVerificationKeyLength = 0;
}

// Keys and origin list are wiped before anything is deciphered, so a failed item reads as length 0
// rather than as an older key.
void LoadKeys(bool withOrigins) {
    WipeKeys();
    SecureWipe(originList, sizeof originList);
    ItemKey key;
    BuildItemKey(key);
    agentPrivateKeyLength = DecipherItem(key, items.agentPrivateKey, agentPrivateKey, sizeof agentPrivateKey);
    serverEncryptionKeyLength =
        DecipherItem(key, items.serverEncryptionKey, serverEncryptionKey, sizeof serverEncryptionKey);
    serverVerificationKeyLength =
        DecipherItem(key, items.serverVerificationKey, serverVerificationKey, sizeof serverVerificationKey);
    // Without withOrigins the origin list stays wiped.
    if (withOrigins) DecipherItem(key, items.originList, originList, sizeof originList);
}

}  // namespace

KeyStoreItems BuiltInKeyStoreItems() {
    return KeyStoreItems{deployment::kItemConstant,          deployment::kAgentPrivateKeyItem,
                         deployment::kServerEncryptionKeyItem, deployment::kServerVerificationKeyItem,
                         deployment::kOriginListItem,        deployment::kProtectionConstantsItem,
                         deployment::kHomeBankCodeItem};
}

// Affects only later loads; keys already deciphered stay until the next load or wipe.
void UseKeyStoreItems(const KeyStoreItems& replacement) { items = replacement; }

// Always 0: a key that did not decipher shows only as a zero length from its accessor.
std::int32_t LoadBuiltInKeys() {
    LoadKeys(false);
    return 0;
}

std::int32_t LoadBuiltInKeysAndOrigins() {
    LoadKeys(true);
    return 0;
}

std::int32_t LoadOriginList() {
    ItemKey key;
    BuildItemKey(key);
    SecureWipe(originList, sizeof originList);
    DecipherItem(key, items.originList, originList, sizeof originList);
    // Whatever a damaged item left, the text ends inside the buffer.
    originList[sizeof originList - 1] = 0;
    return 0;
}

std::int32_t WipeBuiltInKeys() {
    WipeKeys();
    return 0;
}

// Views into module storage: their contents change with the next load or wipe.
KeyStoreBuffer AgentPrivateKey() { return {agentPrivateKey, agentPrivateKeyLength}; }
KeyStoreBuffer ServerEncryptionKey() { return {serverEncryptionKey, serverEncryptionKeyLength}; }
KeyStoreBuffer ServerVerificationKey() { return {serverVerificationKey, serverVerificationKeyLength}; }
const char* OriginListBuffer() { return reinterpret_cast<const char*>(originList); }

std::int32_t LoadHomeBankCode(char code[4]) {
    SecretBuffer<deployment::kHomeBankCodeBuffer> clear;
    ItemKey key;
    BuildItemKey(key);
    const std::int32_t length = DecipherItem(key, items.homeBankCode, clear.data(), clear.size());
    // code is an empty string on every failure.
    code[0] = 0;
    // Besides the exact length, the first three bytes must be digits; '0', '1', '2' give the text
    // "012".
    if (length != deployment::kHomeBankCodeLength) return -1;
    for (int i = 0; i < 3; ++i) {
        if (clear[i] < '0' || clear[i] > '9') return -1;
    }
    for (int i = 0; i < 3; ++i) code[i] = static_cast<char>(clear[i]);
    code[3] = 0;
    return 0;
}

std::int32_t LoadProtectionConstants(ProtectionConstantsText& clear) {
    clear.wipe();
    ItemKey key;
    BuildItemKey(key);
    const std::int32_t length = DecipherItem(key, items.protectionConstants, clear.data(), clear.size());
    // Exact length and only printable ASCII, 0x20 to 0x7e; anything else wipes the text and
    // returns -1.
    bool printable = length == deployment::kProtectionConstantsLength;
    for (std::int32_t i = 0; printable && i < length; ++i) printable = clear[i] >= 0x20 && clear[i] <= 0x7e;
    if (!printable) {
        clear.wipe();
        return -1;
    }
    return 0;
}

std::int32_t InstallProtectionConstants() {
    ProtectionConstantsText clear;
    if (LoadProtectionConstants(clear) != 0) return -1;
    const char* text = reinterpret_cast<const char*>(clear.data());
    std::size_t at = 0;
    // Takes the next length bytes as a view and moves on, so the parts are cut back to back in the
    // order below.
    const auto next = [&](std::size_t length) {
        const std::string_view part(text + at, length);
        at += length;
        return part;
    };
    // The views point into clear, a local buffer that ends when this function returns.
    ProtectionKeys keys;
    for (std::string_view& wrapping : keys.wrappingKeys) wrapping = next(WRAPPING_KEY_LENGTH);
    keys.wrappingIv = next(PROTECTION_IV_LENGTH);
    keys.labelKey = next(LABEL_KEY_LENGTH);
    keys.labelIv = next(PROTECTION_IV_LENGTH);
    return SetProtectionKeys(keys) == 0 ? 0 : -1;
}

}  // namespace nobrix
