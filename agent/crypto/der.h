// Reader for the DER RSA keys: RSAPrivateKey (version, n, e, d, p, q, d mod (p-1), d mod (q-1),
// coefficient) and RSAPublicKey (n, e). It never copies and never reads outside the given bytes.
#pragma once

#include <cstdint>

namespace nobrix {

// One INTEGER's content: big-endian magnitude, leading zero bytes dropped (except the version's).
struct DerInteger {
    const std::uint8_t* bytes = nullptr;
    std::int32_t length = 0;
};

constexpr int kRsaPublicKeyElements = 2;
constexpr int kRsaPrivateKeyElements = 9;
// Numbers are limited to the working size of 136 sixteen-bit digits (272 bytes).
constexpr std::int32_t kRsaWorkingBytes = 272;

// Reads `count` INTEGERs (2: public key, 9: private key) after the outer SEQUENCE header, whose
// tag is not checked. Every element must be an INTEGER (else CRYPT_ERR_KEY_FORMAT, also for a bad
// or overlong length); every number must fit in modulus bytes / 2 + 1 digits and in the working
// size (else RSA_COMPONENT_TOO_LARGE). Returns 0, those codes, or CRYPT_ERR_ARGUMENT for a missing
// key, a length below 1 or a count other than 2 and 9.
std::int32_t ReadRsaKeyDer(const std::uint8_t* der, std::int32_t length, int count, DerInteger* out);

}  // namespace nobrix
