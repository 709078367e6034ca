// SHA-1 and SHA-256 of 1 MiB: the digest functions as the agent calls them (SHA extensions where
// the processor has them) and the portable block functions, each against libcrypto.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "agent/crypto/sha.h"
#include "agent/crypto/sha_blocks.h"
#include "bench/crypto/harness.h"

namespace {

// Benchmarks SHA-1 and SHA-256 of one mebibyte as four harness cases, each timed against
// libcrypto's one-shot digest of the same bytes. One case per algorithm uses the agent's digest
// function, the other passes the portable block function to the detail helper. All cases hash one
// shared message and write into one shared buffer.
constexpr int kMessageLength = 1 << 20;

// The message is built once, on the first call, from a fixed seed, so every case and both sides
// hash identical bytes.
const std::vector<std::uint8_t>& Message() {
    static const std::vector<std::uint8_t> message = [] {
        std::vector<std::uint8_t> bytes(kMessageLength);
        std::uint32_t x = 0x9E3779B9;
        for (auto& byte : bytes) {
            // A 32-bit xorshift step; each byte takes the low eight bits.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            byte = static_cast<std::uint8_t>(x);
        }
        return bytes;
    }();
    return message;
}

// Sized for libcrypto's largest digest, so both 20- and 32-byte results fit; nothing reads them.
std::uint8_t g_digest[EVP_MAX_MD_SIZE];

void OpenSslDigest(const EVP_MD* md) {
    unsigned int size = 0;
    EVP_Digest(Message().data(), Message().size(), g_digest, &size, md, nullptr);
}

}  // namespace

BENCH_CASE(10, "sha1-1MiB", [] { nobrix::Sha1Digest(kMessageLength, Message().data(), g_digest); },
           [] { OpenSslDigest(EVP_sha1()); });
BENCH_CASE(11, "sha1-1MiB-portable",
           [] {
               nobrix::detail::Sha1With(nobrix::detail::Sha1BlocksPortable, Message().data(), kMessageLength,
                                        g_digest);
           },
           [] { OpenSslDigest(EVP_sha1()); });
BENCH_CASE(20, "sha256-1MiB", [] { nobrix::Sha256Digest(kMessageLength, Message().data(), g_digest); },
           [] { OpenSslDigest(EVP_sha256()); });
BENCH_CASE(21, "sha256-1MiB-portable",
           [] {
               nobrix::detail::Sha256With(nobrix::detail::Sha256BlocksPortable, Message().data(), kMessageLength,
                                          g_digest);
           },
           [] { OpenSslDigest(EVP_sha256()); });
