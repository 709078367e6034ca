// SHA-1 and SHA-256 (FIPS 180-4). The output may be the input buffer itself: the whole input is
// consumed before the digest is written.
//
// Each function returns 0. A negative length, null data with a non-zero length or a null output
// is refused with CRYPT_ERR_ARGUMENT (0x3000, des.h); the output, when there is one, is then
// zero-filled. Null data with length 0 is the empty message.
#pragma once

#include <cstdint>

namespace nobrix {

// Hash types shared with RSA signatures.
constexpr std::uint8_t HASH_MD5 = 0;  // only as a precomputed digest
constexpr std::uint8_t HASH_SHA1 = 1;
constexpr std::uint8_t HASH_SHA256 = 2;

constexpr int SHA1_DIGEST_LENGTH = 20;
constexpr int SHA256_DIGEST_LENGTH = 32;

std::int32_t Sha1Digest(std::int32_t length, const std::uint8_t* data, std::uint8_t output[20]);
std::int32_t Sha256Digest(std::int32_t length, const std::uint8_t* data, std::uint8_t output[32]);

// Hash type 1 SHA-1, 2 SHA-256; any other type writes nothing and returns 0, whatever the other
// arguments are.
std::int32_t ComputeDigest(std::uint8_t hashType, std::int32_t length, const std::uint8_t* data,
                           std::uint8_t* output);

}  // namespace nobrix
