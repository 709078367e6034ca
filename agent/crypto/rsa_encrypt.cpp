/*
 * Encrypts a message of at most k - 11 bytes under a public key, k being the modulus length that
 * ReadPublicKey reports. The message is framed in a k-byte block as 00 02, random padding, 00 and
 * the data, and PublicOperation raises the block to e mod n. The block and its result live in a
 * BlockPair, so both are wiped whenever the function returns.
 */
#include <cstring>

#include "agent/crypto/des.h"
#include "agent/crypto/random.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/rsa_internal.h"

namespace nobrix {

using namespace rsa_detail;

std::int32_t RsaEncryptPublic(const std::uint8_t* publicKey, std::int32_t publicKeyLength,
                              const std::uint8_t* data, std::int32_t dataLength, std::uint8_t* output,
                              std::int32_t* outputLength) {
    if (publicKey == nullptr || data == nullptr || output == nullptr || outputLength == nullptr)
        return CRYPT_ERR_ARGUMENT;
    if (publicKeyLength < 0 || dataLength < 0) return CRYPT_ERR_ARGUMENT;
    PublicKey key;
    std::int32_t rc = ReadPublicKey(publicKey, publicKeyLength, &key);
    if (rc != 0) return rc;
    const int k = key.k;
    // The 11 bytes are the three framing bytes plus kMinPadding; with k = 128 at most 117 bytes
    // fit.
    if (dataLength > k - 11) return RSA_MESSAGE_TOO_LONG;
    const int padding = k - 3 - dataLength;
    if (padding < kMinPadding) return RSA_PADDING_TOO_SHORT;

    BlockPair work;
    work.block[0] = 0x00;
    work.block[1] = 0x02;
    RandomPaddingBytes(padding, work.block + 2);
    work.block[2 + padding] = 0x00;
    std::memcpy(work.block + 3 + padding, data, static_cast<std::size_t>(dataLength));
    rc = PublicOperation(key, work.block, k, work.result);
    if (rc != 0) return rc;
    // A result equal to the block (for example with e = 1) would carry the message in the clear,
    // so it is refused and output is left untouched.
    if (std::memcmp(work.result, work.block, static_cast<std::size_t>(k)) == 0) return RSA_RESULT_EQUALS_INPUT;
    std::memcpy(output, work.result, static_cast<std::size_t>(k));
    *outputLength = k;
    return 0;
}

}  // namespace nobrix
