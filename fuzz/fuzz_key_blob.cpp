// DecryptKeyBlob on arbitrary blobs and output capacities, and CbcDecrypt on arbitrary lengths:
// every buffer is allocated at exactly its stated size, so any read or write outside it is caught.
#include "agent/crypto/des.h"
#include "fuzz/fault_injection.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr std::uint8_t kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

// Input: 24 key bytes, one byte choosing the key kind, two bytes of output capacity, then the blob.
static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size < 27 || size > (1 << 16)) return 0;
    const std::uint8_t* key = data;
    const std::uint8_t kind = data[24];
    const std::int32_t capacity = (data[25] << 8) | data[26];
    const std::int32_t blobSize = static_cast<std::int32_t>(size - 27);
    auto blob = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(blobSize));
    if (blobSize > 0) std::memcpy(blob.get(), data + 27, static_cast<std::size_t>(blobSize));

    auto output = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    std::int32_t outputLength = -1;
    const std::int32_t result = nobrix::DecryptKeyBlob(key, blob.get(), blobSize, output.get(), capacity, &outputLength);
    if (result != 0 && outputLength != 0) __builtin_trap();
    if (result == 0 && (outputLength < 0 || outputLength >= capacity || output[outputLength] != 0)) __builtin_trap();

    // A length read from the blob's first bytes, held to what the buffer has: zero, negative and
    // partial-block lengths must be refused before anything is read or written.
    std::int32_t length = 0;
    if (blobSize >= 4) std::memcpy(&length, blob.get(), 4);
    if (length > blobSize) return 0;
    const bool wholeBlocks = length > 0 && length % 8 == 0;
    auto plain = std::make_unique<std::uint8_t[]>(wholeBlocks ? static_cast<std::size_t>(length) : 1);
    const std::int32_t stated = length;
    const std::int32_t code = nobrix::CbcDecrypt(&length, blob.get(), key, kind, kIv, plain.get());
    if (!wholeBlocks && kind <= nobrix::KEY_KIND_TRIPLE && code != nobrix::CRYPT_ERR_LENGTH) __builtin_trap();
    if (code == 0 && (length > stated || length < stated - 8)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
