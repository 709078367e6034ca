// The built-in key store: the agent's RSA key, the bank server's two public keys and the allowed-origin
// list, carried enciphered in the image and deciphered into fixed process-wide buffers only around the
// operation that uses them. All calls run on the request thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/crypto/wipe.h"
#include "deploy/deployment_data.h"

namespace nobrix {

constexpr std::size_t kAgentPrivateKeyBufferSize = 1280;
constexpr std::size_t kServerEncryptionKeyBufferSize = 300;
constexpr std::size_t kServerVerificationKeyBufferSize = 300;
constexpr std::size_t kOriginListBufferSize = 2048;

// A deciphered item: its buffer and the plaintext length (0 when it is not loaded or did not decipher).
struct KeyStoreBuffer {
    const std::uint8_t* data;
    std::int32_t length;
};

// Zero all four buffers, then decipher the three keys. Always 0: a damaged item shows when it is used.
std::int32_t LoadBuiltInKeys();
// As LoadBuiltInKeys, then the allowed-origin list too.
std::int32_t LoadBuiltInKeysAndOrigins();
// Deciphers the allowed-origin list alone; the key buffers are left as they are.
std::int32_t LoadOriginList();
// Zeroes the three key buffers; the origin list stays.
std::int32_t WipeBuiltInKeys();

// The three keys (and, when asked, the origin list) in the clear for one operation: loaded when made,
// the key buffers wiped when it leaves scope, whatever way it leaves.
class LoadedBuiltInKeys {
public:
    explicit LoadedBuiltInKeys(bool withOrigins = false) {
        if (withOrigins) {
            LoadBuiltInKeysAndOrigins();
        } else {
            LoadBuiltInKeys();
        }
    }
    ~LoadedBuiltInKeys() { WipeBuiltInKeys(); }
    LoadedBuiltInKeys(const LoadedBuiltInKeys&) = delete;
    LoadedBuiltInKeys& operator=(const LoadedBuiltInKeys&) = delete;
};

KeyStoreBuffer AgentPrivateKey();        // DER RSAPrivateKey
KeyStoreBuffer ServerEncryptionKey();    // DER RSAPublicKey
KeyStoreBuffer ServerVerificationKey();  // DER RSAPublicKey
// Zero-terminated entries ended by an empty entry; the buffer always ends in a zero.
const char* OriginListBuffer();

// The home bank code: three digits and a zero. 0, or -1 when the item does not decipher (code empty).
std::int32_t LoadHomeBankCode(char code[4]);

// The data-protection constants in the clear, for installing them at start-up: the four wrapping key
// strings, the wrapping IV, the label key string and the label IV, one after the other without
// separators (deployment::kProtectionConstantsLength printable characters, then a zero). 0, or -1 when
// the item does not decipher to that (clear is then all zero). The caller's buffer wipes itself.
using ProtectionConstantsText = SecretBuffer<deployment::kProtectionConstantsBuffer>;
std::int32_t LoadProtectionConstants(ProtectionConstantsText& clear);
// Deciphers them and installs them for the key tables; the clear copy is wiped. 0, or -1.
std::int32_t InstallProtectionConstants();

// The enciphered items the store reads: the deployment's, unless a test installs its own.
struct KeyStoreItems {
    const std::uint8_t* constant;  // 8 bytes; the item key is built from it at each load
    deployment::Item agentPrivateKey;
    deployment::Item serverEncryptionKey;
    deployment::Item serverVerificationKey;
    deployment::Item originList;
    deployment::Item protectionConstants;
    deployment::Item homeBankCode;
};
KeyStoreItems BuiltInKeyStoreItems();
void UseKeyStoreItems(const KeyStoreItems& items);

}  // namespace nobrix
