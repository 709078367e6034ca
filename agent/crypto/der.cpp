#include "agent/crypto/der.h"

#include "agent/crypto/des.h"
#include "agent/crypto/rsa.h"

namespace nobrix {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;

// Reads a length at der[*pos]: one byte below 0x80, or 0x81..0x84 followed by that many bytes.
// A first byte with any of the bits 0x78 set, 0x80 and 0x85..0x87 are invalid. The length must
// fit in what is left.
bool ReadLength(const std::uint8_t* der, std::int32_t end, std::int32_t* pos, std::int32_t* length) {
    if (*pos >= end) return false;
    const std::uint8_t first = der[(*pos)++];
    std::uint64_t value = first;
    if (first & 0x80) {
        if (first & 0x78) return false;
        const int count = first & 0x07;
        if (count < 1 || count > 4 || end - *pos < count) return false;
        value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | der[(*pos)++];
    }
    if (value > static_cast<std::uint64_t>(end - *pos)) return false;
    *length = static_cast<std::int32_t>(value);
    return true;
}

// Sixteen-bit digits a number of this many bytes needs.
std::int32_t Digits(std::int32_t bytes) { return (bytes + 1) / 2; }

}  // namespace

std::int32_t ReadRsaKeyDer(const std::uint8_t* der, std::int32_t length, int count, DerInteger* out) {
    if (der == nullptr || out == nullptr || length < 1) return CRYPT_ERR_ARGUMENT;
    if (count != kRsaPublicKeyElements && count != kRsaPrivateKeyElements) return CRYPT_ERR_ARGUMENT;
    const bool hasVersion = count == kRsaPrivateKeyElements;
    const int modulusIndex = hasVersion ? 1 : 0;

    // The outer SEQUENCE: its tag is skipped unchecked, its length only has to be well formed.
    std::int32_t pos = 1;
    std::int32_t sequenceLength = 0;
    if (!ReadLength(der, length, &pos, &sequenceLength)) return CRYPT_ERR_KEY_FORMAT;

    std::int32_t modulusBytes = 0;
    for (int i = 0; i < count; ++i) {
        if (pos >= length || der[pos] != kTagInteger) return CRYPT_ERR_KEY_FORMAT;
        ++pos;
        std::int32_t size = 0;
        if (!ReadLength(der, length, &pos, &size)) return CRYPT_ERR_KEY_FORMAT;
        const std::uint8_t* bytes = der + pos;
        pos += size;
        if (!(hasVersion && i == 0)) {
            while (size > 0 && bytes[0] == 0) {
                ++bytes;
                --size;
            }
        }
        if (size > kRsaWorkingBytes) return RSA_COMPONENT_TOO_LARGE;
        if (i == modulusIndex) modulusBytes = size;
        if (i >= modulusIndex && Digits(size) > modulusBytes / 2 + 1) return RSA_COMPONENT_TOO_LARGE;
        out[i].bytes = bytes;
        out[i].length = size;
    }
    return 0;
}

}  // namespace nobrix
