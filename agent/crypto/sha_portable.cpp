// The compression functions of SHA-1 and SHA-256 in plain C++. The rounds are unrolled at compile
// time: round t finds its working variables and its schedule word at fixed places, so the
// compiler keeps them in registers and no values are moved between rounds.
#include <bit>
#include <utility>

#include "agent/crypto/sha_blocks.h"
#include "agent/crypto/wipe.h"

#define NOBRIX_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace nobrix::detail {

alignas(16) const std::uint32_t kSha256RoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

namespace {

NOBRIX_ALWAYS_INLINE std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// ---- SHA-1 ----
// v[] holds the five working variables; instead of moving them each round, round t reads
// a..e at v[(0 - t) mod 5] .. v[(4 - t) mod 5]. The schedule is a ring of 16 words.

template <int T>
NOBRIX_ALWAYS_INLINE void Sha1Round(std::uint32_t (&v)[5], std::uint32_t (&w)[16]) {
    constexpr int a = (100 - T) % 5, b = (101 - T) % 5, c = (102 - T) % 5, d = (103 - T) % 5, e = (104 - T) % 5;
    std::uint32_t word;
    if constexpr (T < 16) {
        word = w[T];
    } else {
        word = w[T % 16] = std::rotl(w[(T - 3) % 16] ^ w[(T - 8) % 16] ^ w[(T - 14) % 16] ^ w[T % 16], 1);
    }
    std::uint32_t f, k;
    if constexpr (T < 20) {
        f = v[d] ^ (v[b] & (v[c] ^ v[d])), k = 0x5A827999;
    } else if constexpr (T < 40) {
        f = v[b] ^ v[c] ^ v[d], k = 0x6ED9EBA1;
    } else if constexpr (T < 60) {
        f = (v[b] & v[c]) | (v[d] & (v[b] | v[c])), k = 0x8F1BBCDC;
    } else {
        f = v[b] ^ v[c] ^ v[d], k = 0xCA62C1D6;
    }
    v[e] += std::rotl(v[a], 5) + f + k + word;
    v[b] = std::rotl(v[b], 30);
}

template <int... T>
NOBRIX_ALWAYS_INLINE void Sha1Rounds(std::uint32_t (&v)[5], std::uint32_t (&w)[16],
                                     std::integer_sequence<int, T...>) {
    (Sha1Round<T>(v, w), ...);
}

// ---- SHA-256 ----
// The same scheme with eight variables: round t reads a..h at v[(0 - t) mod 8] .. v[(7 - t) mod 8].

template <int T>
NOBRIX_ALWAYS_INLINE void Sha256Round(std::uint32_t (&v)[8], std::uint32_t (&w)[16]) {
    constexpr int a = (64 - T) % 8, b = (65 - T) % 8, c = (66 - T) % 8, d = (67 - T) % 8;
    constexpr int e = (68 - T) % 8, f = (69 - T) % 8, g = (70 - T) % 8, h = (71 - T) % 8;
    std::uint32_t word;
    if constexpr (T < 16) {
        word = w[T];
    } else {
        const std::uint32_t w15 = w[(T - 15) % 16], w2 = w[(T - 2) % 16];
        word = w[T % 16] += (std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3)) + w[(T - 7) % 16] +
                            (std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10));
    }
    const std::uint32_t t1 = v[h] + (std::rotr(v[e], 6) ^ std::rotr(v[e], 11) ^ std::rotr(v[e], 25)) +
                             (v[g] ^ (v[e] & (v[f] ^ v[g]))) + kSha256RoundConstants[T] + word;
    const std::uint32_t t2 =
        (std::rotr(v[a], 2) ^ std::rotr(v[a], 13) ^ std::rotr(v[a], 22)) + ((v[a] & v[b]) | (v[c] & (v[a] | v[b])));
    v[d] += t1;
    v[h] = t1 + t2;
}

template <int... T>
NOBRIX_ALWAYS_INLINE void Sha256Rounds(std::uint32_t (&v)[8], std::uint32_t (&w)[16],
                                       std::integer_sequence<int, T...>) {
    (Sha256Round<T>(v, w), ...);
}

}  // namespace

void Sha1BlocksPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    std::uint32_t v[5];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 5; ++i) v[i] = state[i];
        for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
        Sha1Rounds(v, w, std::make_integer_sequence<int, 80>{});
        // After 80 rounds, a multiple of five, every variable is back in its own place.
        for (int i = 0; i < 5; ++i) state[i] += v[i];
    }
    SecureWipe(w, sizeof w);
    SecureWipe(v, sizeof v);
}

void Sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    std::uint32_t v[8];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 8; ++i) v[i] = state[i];
        for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
        Sha256Rounds(v, w, std::make_integer_sequence<int, 64>{});  // 64 rounds: variables back in place
        for (int i = 0; i < 8; ++i) state[i] += v[i];
    }
    SecureWipe(w, sizeof w);
    SecureWipe(v, sizeof v);
}

}  // namespace nobrix::detail
