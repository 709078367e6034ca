// Data protection. Two mechanisms:
// - the session-key cipher, for data exchanged with the bank's server through the page: the session key
//   arrives RSA-enciphered under the agent's key with its SHA-256 digest, and data is two-key 3DES-CBC
//   under it (zero IV, PKCS#5 padding);
// - the key tables, for values that never leave the agent (dialog working keys, keypad layouts, keyed
//   digits, captions): two-key 3DES under 16 consecutive characters of a deployment key string.
// All callers run on the agent's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/common/result_codes.h"

namespace nobrix {

constexpr std::int32_t SESSION_DECIPHER = 1;
constexpr std::int32_t SESSION_ENCIPHER = 0;
constexpr std::int32_t INPUT_HEX = 1;    // the input is hexadecimal ciphertext
constexpr std::int32_t INPUT_UTF16 = 3;  // the input is UTF-16 text, taken as its UTF-16LE bytes

// Longest input CryptWithSessionKey accepts, in characters.
constexpr std::int32_t SESSION_MAX_INPUT_CHARACTERS = 1 << 20;

// Session-key cipher. The agent's private key (DER RSAPrivateKey) comes from the caller, which wipes it.
// encryptedKeyText: hex of the RSA PKCS#1 v1.5 ciphertext of the session key (8, 16 or 24 bytes; its first
// 16 bytes, zero-extended, are the two-key 3DES key). digestText: hex of SHA-256 of the session key (the
// first 32 bytes count). Both are zero-terminated. direction: SESSION_DECIPHER or SESSION_ENCIPHER.
// *length: the input's length in characters on entry; on success the output's length in bytes of
// plaintext or ciphertext. Output, in code units (no terminator written; at most outputCapacity units):
// - enciphering: one unit per ciphertext byte;
// - deciphering: the plaintext as UTF-16LE when it looks like UTF-16 text ((bytes + 1) / 2 units),
//   otherwise one unit per byte.
std::int32_t CryptWithSessionKey(const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                                 const char16_t* encryptedKeyText, const char16_t* digestText,
                                 std::int32_t direction, std::int32_t inputEncoding, std::int32_t* length,
                                 const char16_t* input, char16_t* output, std::int32_t outputCapacity);

// Deployment values of the key tables, installed once at start-up.
constexpr std::size_t WRAPPING_KEY_COUNT = 4;
constexpr std::size_t WRAPPING_KEY_LENGTH = 73;
constexpr std::size_t LABEL_KEY_LENGTH = 67;
constexpr std::size_t PROTECTION_IV_LENGTH = 8;

struct ProtectionKeys {
    std::string_view wrappingKeys[WRAPPING_KEY_COUNT];  // 73 printable ASCII characters each
    std::string_view wrappingIv;                        // 8 printable ASCII characters
    std::string_view labelKey;                          // 67 printable ASCII characters
    std::string_view labelIv;                           // 8 printable ASCII characters
};

// Copies the values in, wiping any installed before. Returns 0, or PROTECT_ERR_KEY_VALUES (and keeps
// what was installed) when a value has the wrong length or a character outside 0x20..0x7E.
std::int32_t SetProtectionKeys(const ProtectionKeys& keys);
// Wipes the installed values; the table operations then fail with PROTECT_ERR_NO_KEYS.
void ClearProtectionKeys();

// Key tables. The table index selects wrapping key string 0, 1 or 2, any other value string 3; the key
// offset (0 to 57 for wrapping strings, 0 to 51 for the label string) is where the 16 key characters
// start. Another offset is refused with CRYPT_ERR_ARGUMENT. Without installed keys every operation
// returns PROTECT_ERR_NO_KEYS. Nothing is written on failure.
constexpr std::int32_t WORKING_KEY_LENGTH = 16;

// A fresh random working key, enciphered under the table key. The clear value never leaves.
std::int32_t WrapRandomKey(std::int32_t tableIndex, std::int32_t keyOffset, std::uint8_t wrapped[16]);
// The clear working key, for one operation; the caller wipes it.
std::int32_t UnwrapKey(std::int32_t tableIndex, std::int32_t keyOffset, const std::uint8_t wrapped[16],
                       std::uint8_t key[16]);
// Deciphers whole blocks under the working key (no padding). Returns 0 whatever the cipher reports; a
// wrong offset or index yields wrong bytes. A length that is not a multiple of 8 gives CRYPT_ERR_LENGTH.
std::int32_t DecryptUnderWrappedKey(std::int32_t length, const std::uint8_t* ciphertext,
                                    const std::uint8_t wrapped[16], std::int32_t keyOffset,
                                    std::int32_t tableIndex, std::uint8_t* output);
// Enciphers whole blocks under the working key (no padding); the cipher's result code.
std::int32_t EncryptUnderWrappedKey(std::int32_t length, const std::uint8_t* plaintext,
                                    const std::uint8_t wrapped[16], std::int32_t keyOffset,
                                    std::int32_t tableIndex, std::uint8_t* output);

// Protected caption: the caption's bytes (UTF-16LE) enciphered under the label key (PKCS#5 padding),
// Base64, one code unit per character, then a zero terminator. outputCapacity counts the terminator.
// A byteLength of 0 or less writes nothing and returns 0.
std::int32_t ProtectCaption(std::int32_t keyOffset, const std::uint8_t* caption, std::int32_t byteLength,
                            char16_t* output, std::int32_t outputCapacity);
// The clear caption of a zero-terminated protected caption, as UTF-16LE units followed by a zero
// terminator (outputCapacity counts it). Text that is not whole blocks gives CRYPT_ERR_LENGTH, a wrong
// key usually CRYPT_ERR_PADDING; then nothing is written.
std::int32_t RevealCaption(std::int32_t keyOffset, const char16_t* protectedCaption, char16_t* output,
                           std::int32_t outputCapacity);

// 32 ASCII decimal digits (no terminator), used where no UUID can be made.
std::int32_t RandomDigitString(char output[32]);

}  // namespace nobrix
