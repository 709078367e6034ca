// What the agent carries from its deployment, as the provisioning tool generates it at build time.
// Only the TLS certificate (public) and the two 8-byte constants are in the clear; every other item
// is a key blob: a 4-byte big-endian length L, then L bytes of two-key 3DES-CBC ciphertext, zero IV.
#pragma once

#include <cstdint>

namespace nobrix::deployment {

struct Item {
    const std::uint8_t* bytes;
    std::int32_t size;  // whole blob, length field included
};

// Layout of the deciphered data-protection constants item: the strings follow each other
// without separators.
constexpr std::int32_t kWrappingKeyStringLength = 73;
constexpr std::int32_t kWrappingKeyStringCount = 4;
constexpr std::int32_t kIvLength = 8;
constexpr std::int32_t kLabelKeyStringLength = 67;
constexpr std::int32_t kProtectionConstantsLength =
    kWrappingKeyStringCount * kWrappingKeyStringLength + kIvLength + kLabelKeyStringLength + kIvLength;
constexpr std::int32_t kHomeBankCodeLength = 3;
// What the agent sets aside to decipher these two items into (the padded text and a zero).
constexpr std::int32_t kProtectionConstantsBuffer = 384;
constexpr std::int32_t kHomeBankCodeBuffer = 16;

// The server's TLS certificate, PEM, zero-terminated.
extern const char kServerCertificatePem[];
// Its private key: PEM text with each line break written as backslash and "n", deciphered under
// the key rotated out of kServerKeyConstant.
extern const std::uint8_t kServerKeyConstant[8];
extern const Item kServerKeyBlob;

// The key store's items, deciphered under the key built from kItemConstant.
extern const std::uint8_t kItemConstant[8];
extern const Item kAgentPrivateKeyItem;         // DER RSAPrivateKey
extern const Item kServerEncryptionKeyItem;     // DER RSAPublicKey
extern const Item kServerVerificationKeyItem;   // DER RSAPublicKey
extern const Item kOriginListItem;              // zero-terminated entries, ended by an empty entry
extern const Item kProtectionConstantsItem;     // kProtectionConstantsLength printable characters
extern const Item kHomeBankCodeItem;            // three digits

}  // namespace nobrix::deployment
