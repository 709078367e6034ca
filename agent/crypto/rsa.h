// RSA with the PKCS#1 v1.5 block formats. Keys are DER: RSAPrivateKey (nine INTEGERs) or
// RSAPublicKey (modulus, exponent). Ciphertexts and signatures made here are k bytes, k the modulus
// length; those read here may be shorter (the same number without its leading zero bytes).
#pragma once

#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

constexpr std::int32_t RSA_MESSAGE_TOO_LONG = 5;
constexpr std::int32_t RSA_EQUAL_PRIMES = 23;
constexpr std::int32_t RSA_COMPONENT_TOO_LARGE = 123;
constexpr std::int32_t RSA_PADDING_TOO_SHORT = -4;
constexpr std::int32_t RSA_BAD_PADDING = -9;
constexpr std::int32_t RSA_RESULT_EQUALS_INPUT = -10;
// From the modular exponentiation: the base (signature, ciphertext) is not below the modulus, or a
// ciphertext is empty or longer than k bytes.
constexpr std::int32_t RSA_BASE_OUT_OF_RANGE = -1;
// An exponent (e, d mod (p-1), d mod (q-1)) is not below its modulus.
constexpr std::int32_t RSA_EXPONENT_OUT_OF_RANGE = -2;
// The modulus or a prime is even or below 3: no exponentiation is possible.
constexpr std::int32_t RSA_BAD_MODULUS = -3;
// Signing: the private key's result does not give back the block under e (inconsistent key, or a
// fault during the computation); no signature is written.
constexpr std::int32_t RSA_KEY_INCONSISTENT = -11;
// Missing pointers and negative lengths return CRYPT_ERR_ARGUMENT (0x3000). CRYPT_ERR_NO_MEMORY is
// never returned: keys are read in place and all working buffers are fixed arrays.

// With digestGiven the data is the digest of hashType; otherwise it is hashed here (types 1, 2).
std::int32_t RsaVerifySignature(const std::uint8_t* publicKey, std::int32_t publicKeyLength, bool digestGiven,
                                std::uint8_t hashType, std::int32_t dataLength, const std::uint8_t* data,
                                std::int32_t signatureLength, const std::uint8_t* signature);

// Block type 2 encryption with random non-zero padding. output must hold k bytes; *outputLength = k.
std::int32_t RsaEncryptPublic(const std::uint8_t* publicKey, std::int32_t publicKeyLength,
                              const std::uint8_t* data, std::int32_t dataLength, std::uint8_t* output,
                              std::int32_t* outputLength);

// Block type 1 signature over DigestInfo and digest. output must hold k bytes; *outputLength = k.
// Either reading of the coefficient works; the signature is checked with e before it is written.
std::int32_t RsaSignPrivate(const std::uint8_t* privateKey, std::int32_t privateKeyLength, bool digestGiven,
                            std::uint8_t hashType, std::int32_t dataLength, const std::uint8_t* data,
                            std::int32_t* outputLength, std::uint8_t* output);

// Block type 2 decryption. The ciphertext is 1 to k bytes, read as a big-endian number (a sender may
// drop leading zero bytes). *outputLength: capacity of output on entry, message length on return.
// A message longer than the capacity returns RSA_MESSAGE_TOO_LONG and writes nothing. The
// coefficient may be q^-1 mod p or p^-1 mod q: the reading is chosen by checking it against the
// primes; with neither, the block is computed with the first and, unless it starts 00 02, again
// with the second.
std::int32_t RsaDecryptPrivate(const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                               std::int32_t ciphertextLength, const std::uint8_t* ciphertext,
                               std::int32_t* outputLength, std::uint8_t* output);

}  // namespace nobrix
