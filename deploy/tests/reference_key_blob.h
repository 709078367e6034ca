// Key blobs made with OpenSSL's 3DES as the reference, for tests that feed the agent their own items.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/evp.h>

namespace nobrix::testing {

// A 4-byte big-endian length, then two-key 3DES-CBC under key with a zero IV; PKCS#5 padding unless
// pad is false (the plaintext must then be whole blocks).
inline std::vector<std::uint8_t> ReferenceKeyBlob(const std::uint8_t key[16], const std::uint8_t* plaintext,
                                                  std::size_t size, bool pad = true) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    std::vector<std::uint8_t> blob(4 + size + 8);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_EncryptUpdate(ctx, blob.data() + 4, &n1, plaintext, static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, blob.data() + 4 + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    const int length = n1 + n2;
    blob.resize(static_cast<std::size_t>(4 + length));
    for (int i = 0; i < 4; ++i) blob[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return blob;
}

}  // namespace nobrix::testing
