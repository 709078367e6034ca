// The 16-byte keys that decipher the deployment's items, built from 8-byte constants so that the
// whole key is never stored. Used by the provisioning tool and by the agent alike.
#pragma once

#include <cstdint>

namespace nobrix::deployment {

namespace detail {
inline std::uint64_t ReadBigEndian(const std::uint8_t c[8]) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | c[i];
    return v;
}
inline void WriteBigEndian(std::uint64_t v, std::uint8_t out[8]) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}
}  // namespace detail

// Server key blob: the constant rotated right by one bit, then rotated left by one bit
// (each as one 64-bit big-endian value).
inline void ServerKeyFromConstant(const std::uint8_t constant[8], std::uint8_t key[16]) {
    const std::uint64_t c = detail::ReadBigEndian(constant);
    detail::WriteBigEndian((c >> 1) | (c << 63), key);
    detail::WriteBigEndian((c << 1) | (c >> 63), key + 8);
}

// Key-store items: the constant shifted right by one bit (a zero enters at the top), then the
// constant rotated left by one bit.
inline void ItemKeyFromConstant(const std::uint8_t constant[8], std::uint8_t key[16]) {
    const std::uint64_t c = detail::ReadBigEndian(constant);
    detail::WriteBigEndian(c >> 1, key);
    detail::WriteBigEndian((c << 1) | (c >> 63), key + 8);
}

}  // namespace nobrix::deployment
