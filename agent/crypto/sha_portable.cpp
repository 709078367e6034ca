// The compression functions of SHA-1 and SHA-256 in plain C++. The rounds take the working
// variables in rotated argument order, so no values are shuffled between rounds.
#include <bit>

#include "agent/crypto/sha_blocks.h"
#include "agent/crypto/wipe.h"

namespace nobrix::detail {
namespace {

inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// ---- SHA-1 ----

inline std::uint32_t Sha1Choose(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
inline std::uint32_t Sha1Parity(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
inline std::uint32_t Sha1Majority(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (b & c) | (d & (b | c));
}

// Word t of the message schedule in a ring of 16; words from 16 on are expanded in place.
inline std::uint32_t Sha1Word(std::uint32_t (&w)[16], int t) {
    if (t >= 16) w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    return w[t & 15];
}

template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t), std::uint32_t K>
inline void Sha1Round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d, std::uint32_t& e,
                      std::uint32_t word) {
    e += std::rotl(a, 5) + F(b, c, d) + K + word;
    b = std::rotl(b, 30);
}

// Twenty rounds with one function and constant, five at a time.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t), std::uint32_t K>
inline void Sha1Stage(std::uint32_t (&v)[5], std::uint32_t (&w)[16], int first) {
    std::uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
    for (int t = first; t < first + 20; t += 5) {
        Sha1Round<F, K>(a, b, c, d, e, Sha1Word(w, t));
        Sha1Round<F, K>(e, a, b, c, d, Sha1Word(w, t + 1));
        Sha1Round<F, K>(d, e, a, b, c, Sha1Word(w, t + 2));
        Sha1Round<F, K>(c, d, e, a, b, Sha1Word(w, t + 3));
        Sha1Round<F, K>(b, c, d, e, a, Sha1Word(w, t + 4));
    }
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e;
}

// ---- SHA-256 ----

}  // namespace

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

inline void Sha256Round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                        std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t constantPlusWord) {
    const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) +
                             constantPlusWord;
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

inline std::uint32_t Sha256Expand(std::uint32_t (&w)[16], int t) {
    const std::uint32_t w15 = w[(t - 15) & 15];
    const std::uint32_t w2 = w[(t - 2) & 15];
    w[t & 15] += (std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3)) + w[(t - 7) & 15] +
                 (std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10));
    return w[t & 15];
}

}  // namespace

void Sha1BlocksPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    std::uint32_t v[5];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
        for (int i = 0; i < 5; ++i) v[i] = state[i];
        Sha1Stage<Sha1Choose, 0x5A827999>(v, w, 0);
        Sha1Stage<Sha1Parity, 0x6ED9EBA1>(v, w, 20);
        Sha1Stage<Sha1Majority, 0x8F1BBCDC>(v, w, 40);
        Sha1Stage<Sha1Parity, 0xCA62C1D6>(v, w, 60);
        for (int i = 0; i < 5; ++i) state[i] += v[i];
    }
    SecureWipe(w, sizeof w);
    SecureWipe(v, sizeof v);
}

void Sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
        const std::uint32_t* k = kSha256RoundConstants;
        for (int t = 0; t < 16; t += 8) {
            Sha256Round(a, b, c, d, e, f, g, h, k[t] + w[t]);
            Sha256Round(h, a, b, c, d, e, f, g, k[t + 1] + w[t + 1]);
            Sha256Round(g, h, a, b, c, d, e, f, k[t + 2] + w[t + 2]);
            Sha256Round(f, g, h, a, b, c, d, e, k[t + 3] + w[t + 3]);
            Sha256Round(e, f, g, h, a, b, c, d, k[t + 4] + w[t + 4]);
            Sha256Round(d, e, f, g, h, a, b, c, k[t + 5] + w[t + 5]);
            Sha256Round(c, d, e, f, g, h, a, b, k[t + 6] + w[t + 6]);
            Sha256Round(b, c, d, e, f, g, h, a, k[t + 7] + w[t + 7]);
        }
        for (int t = 16; t < 64; t += 8) {
            Sha256Round(a, b, c, d, e, f, g, h, k[t] + Sha256Expand(w, t));
            Sha256Round(h, a, b, c, d, e, f, g, k[t + 1] + Sha256Expand(w, t + 1));
            Sha256Round(g, h, a, b, c, d, e, f, k[t + 2] + Sha256Expand(w, t + 2));
            Sha256Round(f, g, h, a, b, c, d, e, k[t + 3] + Sha256Expand(w, t + 3));
            Sha256Round(e, f, g, h, a, b, c, d, k[t + 4] + Sha256Expand(w, t + 4));
            Sha256Round(d, e, f, g, h, a, b, c, k[t + 5] + Sha256Expand(w, t + 5));
            Sha256Round(c, d, e, f, g, h, a, b, k[t + 6] + Sha256Expand(w, t + 6));
            Sha256Round(b, c, d, e, f, g, h, a, k[t + 7] + Sha256Expand(w, t + 7));
        }
        state[0] += a, state[1] += b, state[2] += c, state[3] += d;
        state[4] += e, state[5] += f, state[6] += g, state[7] += h;
    }
    SecureWipe(w, sizeof w);
}

}  // namespace nobrix::detail
