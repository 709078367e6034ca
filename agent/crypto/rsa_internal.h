// Internal to the RSA operations: keys as limbs and the public-key operation.
#pragma once

#include <cstdint>

#include "agent/crypto/bignum.h"
#include "agent/crypto/der.h"
#include "agent/crypto/wipe.h"

namespace nobrix::rsa_detail {

using bn::kMaxLimbs;
using bn::Limb;

constexpr int kMaxBlockBytes = kRsaWorkingBytes;
constexpr int kMinPadding = 8;

inline int LimbsFor(std::int32_t bytes) { return (bytes + 7) / 8; }

// A key component as limbs; wiped on scope exit.
struct Number {
    Limb limbs[kMaxLimbs] = {};
    int count = 0;  // limbs holding the value (the top one may be zero)
    ~Number() { SecureWipe(limbs, sizeof limbs); }
    void Load(const DerInteger& item) {
        count = LimbsFor(item.length);
        bn::FromBytes(limbs, kMaxLimbs, item.bytes, static_cast<std::size_t>(item.length));
    }
};

struct PublicKey {
    int k = 0;  // modulus bytes
    Number n;
    Number e;
};

std::int32_t ReadPublicKey(const std::uint8_t* der, std::int32_t length, PublicKey* key);

// out (k bytes) = in^e mod n for a big-endian input of inLength bytes (leading zeros allowed).
std::int32_t PublicOperation(const PublicKey& key, const std::uint8_t* in, std::int32_t inLength, std::uint8_t* out);

// A padded block and a result of k bytes, wiped on scope exit.
struct BlockPair {
    std::uint8_t block[kMaxBlockBytes] = {};
    std::uint8_t result[kMaxBlockBytes] = {};
    ~BlockPair() {
        SecureWipe(block, sizeof block);
        SecureWipe(result, sizeof result);
    }
};

}  // namespace nobrix::rsa_detail
