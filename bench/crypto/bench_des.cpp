// Three-key triple DES in CBC mode over 1 MiB: ours against OpenSSL's des-ede3-cbc, padding off,
// same key, IV and input. Both contexts are set up once, outside the timed part.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/crypto/des.h"
#include "bench/crypto/harness.h"

namespace {

constexpr std::size_t kInputSize = 1 << 20;
constexpr std::uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                   0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
constexpr std::uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

struct Buffers {
    std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kInputSize);
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kInputSize + 8);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Buffers() {
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 131 + 7);
        if (EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, kKey, kIv) != 1 ||
            EVP_CIPHER_CTX_set_padding(context, 0) != 1)
            std::abort();
    }
};

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

void Ours() {
    Buffers& b = Shared();
    std::int32_t length = static_cast<std::int32_t>(kInputSize);
    if (nobrix::CbcEncrypt(&length, b.input.data(), kKey, nobrix::KEY_KIND_TRIPLE, nobrix::PADDING_NONE, kIv,
                           b.output.data()) != 0)
        std::abort();
}

void OpenSsl() {
    Buffers& b = Shared();
    int written = 0;
    // Re-arming the IV keeps each call a fresh chain, as ours is.
    if (EVP_EncryptInit_ex(b.context, nullptr, nullptr, nullptr, kIv) != 1 ||
        EVP_EncryptUpdate(b.context, b.output.data(), &written, b.input.data(), static_cast<int>(kInputSize)) != 1)
        std::abort();
}

}  // namespace

BENCH_CASE(30, "des-ede3-cbc-encrypt-1MiB", Ours, OpenSsl);
