// DES (FIPS 46-3) and triple DES (EDE) in CBC mode. Every operation is a pure function of its
// arguments. Lengths are byte counts.
#pragma once

#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

// Key kinds: 0 single DES (8 bytes), 1 two-key 3DES (16), 2 three-key 3DES (24).
// A caller holding 8, 16 or 24 bytes of key material derives the kind as (length - 1) / 8.
constexpr std::uint8_t KEY_KIND_SINGLE = 0;
constexpr std::uint8_t KEY_KIND_DOUBLE = 1;
constexpr std::uint8_t KEY_KIND_TRIPLE = 2;

// Padding modes.
constexpr std::uint8_t PADDING_PKCS5 = 1;
constexpr std::uint8_t PADDING_NONE = 4;

// One DES block under an 8-byte key (parity bits ignored). out may equal in.
void DesEncryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]);
void DesDecryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]);

// The sixteen round keys of one DES key. For callers that encipher one block under each of many keys
// (the random generator): the keys are made in storage the caller owns and wipes once.
struct DesRoundKeys {
    std::uint32_t words[32];
};
// One DES block under an 8-byte key whose round keys are made in keys (and left there). out may equal in.
void DesEncryptBlockWith(DesRoundKeys& keys, const std::uint8_t key[8], const std::uint8_t in[8],
                         std::uint8_t out[8]);

// CBC encryption. *length: input length on entry, output length on return. The output must hold
// the input length rounded down to a multiple of 8, plus 8. The IV is only read.
// A missing pointer, an unknown key kind or padding mode returns CRYPT_ERR_ARGUMENT; a negative
// length, or a padded length beyond INT32_MAX, CRYPT_ERR_LENGTH; nothing is written then.
std::int32_t CbcEncrypt(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                        std::uint8_t keyKind, std::uint8_t paddingMode, const std::uint8_t* iv,
                        std::uint8_t* output);

// CBC decryption under key kind 0, 1 or 2, then removal of padding by its last byte (always).
// Input and output must not overlap. A length that is not a positive multiple of 8 returns
// CRYPT_ERR_LENGTH and an unknown key kind CRYPT_ERR_ARGUMENT, with nothing read or written.
std::int32_t CbcDecrypt(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                        std::uint8_t keyKind, const std::uint8_t* iv, std::uint8_t* output);

// CBC decryption under two-key 3DES; padding removed only with PADDING_PKCS5. Lengths as for
// CbcDecrypt; an unknown padding mode returns CRYPT_ERR_ARGUMENT.
std::int32_t CbcDecryptDoubleKey(std::int32_t* length, const std::uint8_t* input, const std::uint8_t* key,
                                 std::uint8_t paddingMode, const std::uint8_t* iv, std::uint8_t* output);

// Reads the key-blob format (4-byte big-endian ciphertext length L, then L bytes of two-key 3DES-CBC
// ciphertext under an all-zero IV), deciphers it, removes padding and writes a zero byte behind the
// plaintext. blobSize bounds what is read and outputCapacity what is written (it must be at least L + 1).
// Returns 0, -1 when the padding byte is greater than 8, -3 when an argument is missing or the blob
// does not fit its buffers; on failure *outputLength is 0.
std::int32_t DecryptKeyBlob(const std::uint8_t key[16], const std::uint8_t* blob, std::int32_t blobSize,
                            std::uint8_t* output, std::int32_t outputCapacity, std::int32_t* outputLength);

}  // namespace nobrix
