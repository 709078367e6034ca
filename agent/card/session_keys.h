// Session keys from the bank's server: the mutual random-number step, and data enciphered or
// deciphered under a DES or triple-DES session key that arrives wrapped under the agent's RSA key
// together with its SHA-256 hash. The session key is never kept: every call unwraps it again, and
// the built-in keys are wiped before any of these calls returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

// A text argument: units and their count; units == nullptr when the argument is absent.
struct WideText {
    const char16_t* units = nullptr;
    std::int32_t length = 0;
    bool present() const { return units != nullptr; }
};

// What the random-number step produced. Each part is set only when its step succeeded, so that
// a failure after RN2 was enciphered leaves the new EncryptRN2 beside the older texts.
struct RandomNumberExchange {
    std::uint8_t encryptRN2[256] = {};
    std::int32_t encryptRN2Length = 0;  // 0: not produced
    std::uint8_t signatureRN2[256] = {};
    std::int32_t signatureRN2Length = 0;
    std::uint8_t sessionKeyHash[32] = {};
    bool sessionKeyHashSet = false;
};

// Deciphers RN1 with the agent's key, checks the server's signature over it, makes RN2 (odd
// parity), enciphers it to the server, signs it, and hashes RN1[0..7] || RN2 with SHA-256.
std::int32_t VerifyRn1AndGenerateRn2(std::int32_t rn1DeclaredLength, WideText rn1Hex,
                                     std::int32_t signatureDeclaredLength, WideText signatureHex,
                                     RandomNumberExchange& out);

// Output of the session operations: a caller buffer of capacity units; length is set on success.
struct WideOutput {
    char16_t* units;
    std::int32_t capacity;
    std::int32_t length = 0;
};

// An RSA block (a wrapped session key, RN1, a signature) as hexadecimal text: 512 characters, or 510
// where the bank's server dropped a leading zero byte.
constexpr bool RsaHexTextLengthOk(std::size_t length) { return length == 512 || length == 510; }

constexpr std::int32_t kSessionHexDataLimit = 2048;    // characters of data text, hex operations
constexpr std::int32_t kSessionTextDataLimit = 64000;  // characters of data text, text operation
// Output units each operation may write at most.
constexpr std::int32_t kSessionHexOutputUnits = 2 * (kSessionHexDataLimit / 2 + 8);
constexpr std::int32_t kSessionTextOutputUnits = kSessionTextDataLimit / 2;

// hash: hex of SHA-256(K); wrapped: hex of K under the agent's public key; data: hex of n bytes.
// Encipher: CBC, PKCS#5 padding, zero IV; output upper-case hex.
std::int32_t SessionEncipherHex(WideText hash, WideText wrapped, WideText data, std::int32_t n, WideOutput& out);
// Decipher: CBC, zero IV, padding removed; output upper-case hex.
std::int32_t SessionDecipherHex(WideText hash, WideText wrapped, WideText data, std::int32_t n, WideOutput& out);
// Decipher to text: the hash (40 or 64 characters) is compared over its first 20 bytes; the
// plaintext is 8-bit text (widened) when byte 1 or 3 is non-zero, else UTF-16LE.
std::int32_t SessionDecipherText(WideText hash, WideText wrapped, WideText data, std::int32_t n,
                                 WideOutput& out);

}  // namespace nobrix
