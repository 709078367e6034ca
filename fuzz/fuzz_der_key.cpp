// Fuzzes the DER key reader with both key forms, and the RSA operations on the keys it accepts (odd
// sizes, tiny or even primes, parts that do not belong together). The exponentiations dominate the
// time, so each accepted private key runs one private operation (decrypt or sign, chosen by the last
// byte), and a public exponent longer than 8 bytes (a full-length exponentiation, the same code as a
// short one run longer) is exercised on one input in 16 only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "agent/crypto/der.h"
#include "agent/crypto/rsa.h"
#include "agent/crypto/sha.h"
#include "fuzz/fault_injection.h"

using namespace nobrix;

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const auto length = static_cast<std::int32_t>(size);
    std::uint8_t input[kRsaWorkingBytes];
    for (int i = 0; i < kRsaWorkingBytes; ++i) input[i] = static_cast<std::uint8_t>(data[i % size] ^ i);
    std::uint8_t output[kRsaWorkingBytes + 16];
    const std::uint8_t digest[SHA1_DIGEST_LENGTH] = {1, 2, 3};

    DerInteger items[kRsaPrivateKeyElements];
    for (int count : {kRsaPublicKeyElements, kRsaPrivateKeyElements}) {
        if (ReadRsaKeyDer(data, length, count, items) != 0) continue;
        std::uint32_t sum = 0;  // every element must lie inside the input
        for (int i = 0; i < count; ++i) {
            if (items[i].length < 0 || items[i].bytes < data || items[i].bytes + items[i].length > data + size)
                __builtin_trap();
            for (std::int32_t j = 0; j < items[i].length; ++j) sum += items[i].bytes[j];
        }
        const std::int32_t k = items[count == kRsaPublicKeyElements ? 0 : 1].length;  // at most 272
        const std::int32_t exponentLength = items[count == kRsaPublicKeyElements ? 1 : 2].length;
        if (exponentLength > 8 && (data[size - 1] & 0xF0) != 0) continue;
        const std::int32_t inputLength = k;
        std::int32_t outputLength = static_cast<std::int32_t>(sizeof output);
        if (count == kRsaPublicKeyElements) {
            RsaVerifySignature(data, length, true, HASH_SHA1, SHA1_DIGEST_LENGTH, digest, k > 256 ? 256 : k, input);
        } else {
            if ((data[size - 1] & 1) == 0)
                RsaDecryptPrivate(data, length, inputLength, input, &outputLength, output);
            else
                RsaSignPrivate(data, length, true, HASH_SHA1, SHA1_DIGEST_LENGTH, digest, &outputLength, output);
        }
        if (sum == 0xFFFFFFFF) std::memset(output, 0, sizeof output);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
