#include "agent/crypto/sha.h"

#include <cstring>

#include "agent/crypto/des.h"
#include "agent/crypto/sha_blocks.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace detail {
namespace {

constexpr std::uint32_t kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr std::uint32_t kSha256Initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Fills a zeroed tail buffer of one or two blocks: the rest of the input, 0x80, the bit count.
template <std::size_t N>
void PadTail(SecretBuffer<N>& tail, const std::uint8_t* rest, std::size_t restLength, std::uint64_t bits) {
    if (restLength != 0) std::memcpy(tail.data(), rest, restLength);
    tail[restLength] = 0x80;
    for (int i = 0; i < 8; ++i) tail[N - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Hashes the whole blocks straight from the input, then the tail with its padding (0x80, zeros,
// the 64-bit big-endian bit count) from a local buffer of one or two blocks. The chaining words
// and the tail may hold secret-derived bytes, so both are wiped.
template <std::size_t Words, typename BlockFunction>
void Digest(const std::uint32_t (&initial)[Words], BlockFunction blocks, const std::uint8_t* data,
            std::size_t length, std::uint8_t* output) {
    std::uint32_t state[Words];
    std::memcpy(state, initial, sizeof state);

    const std::size_t whole = length / 64;
    const std::size_t rest = length % 64;
    if (whole != 0) blocks(state, data, whole);

    const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
    if (rest < 56) {
        // One block takes the tail and the length: short messages (the random generator's) need
        // only that much to clear and wipe.
        SecretBuffer<64> tail;
        PadTail(tail, data + whole * 64, rest, bits);
        blocks(state, tail.data(), 1);
    } else {
        SecretBuffer<128> tail;
        PadTail(tail, data + whole * 64, rest, bits);
        blocks(state, tail.data(), 2);
    }

    for (std::size_t i = 0; i < Words; ++i) {
        output[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        output[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        output[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        output[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    SecureWipe(state, sizeof state);
}

struct SelectedBlocks {
    Sha1BlockFunction sha1;
    Sha256BlockFunction sha256;
};

const SelectedBlocks& Selected() {
    static const SelectedBlocks selected = ShaExtensionsAvailable()
                                               ? SelectedBlocks{Sha1BlocksShaNi, Sha256BlocksShaNi}
                                               : SelectedBlocks{Sha1BlocksPortable, Sha256BlocksPortable};
    return selected;
}

}  // namespace

Sha1BlockFunction SelectedSha1Blocks() { return Selected().sha1; }
Sha256BlockFunction SelectedSha256Blocks() { return Selected().sha256; }

void Sha1With(Sha1BlockFunction blocks, const std::uint8_t* data, std::size_t length, std::uint8_t output[20]) {
    Digest(kSha1Initial, blocks, data, length, output);
}

void Sha256With(Sha256BlockFunction blocks, const std::uint8_t* data, std::size_t length,
                std::uint8_t output[32]) {
    Digest(kSha256Initial, blocks, data, length, output);
}

}  // namespace detail

namespace {

// A negative length, missing data for a non-empty message or a missing output is refused: the
// output (when there is one) is zero-filled so that a caller that ignores the code never works on
// stale bytes or on what looks like a real digest.
bool ArgumentsUsable(std::int32_t length, const std::uint8_t* data, std::uint8_t* output, std::size_t outputSize) {
    if (output != nullptr && length >= 0 && (data != nullptr || length == 0)) return true;
    if (output != nullptr) std::memset(output, 0, outputSize);
    return false;
}

}  // namespace

std::int32_t Sha1Digest(std::int32_t length, const std::uint8_t* data, std::uint8_t output[20]) {
    if (!ArgumentsUsable(length, data, output, SHA1_DIGEST_LENGTH)) return CRYPT_ERR_ARGUMENT;
    detail::Sha1With(detail::SelectedSha1Blocks(), data, static_cast<std::size_t>(length), output);
    return 0;
}

std::int32_t Sha256Digest(std::int32_t length, const std::uint8_t* data, std::uint8_t output[32]) {
    if (!ArgumentsUsable(length, data, output, SHA256_DIGEST_LENGTH)) return CRYPT_ERR_ARGUMENT;
    detail::Sha256With(detail::SelectedSha256Blocks(), data, static_cast<std::size_t>(length), output);
    return 0;
}

std::int32_t ComputeDigest(std::uint8_t hashType, std::int32_t length, const std::uint8_t* data,
                           std::uint8_t* output) {
    switch (hashType) {
        case HASH_SHA1:
            return Sha1Digest(length, data, output);
        case HASH_SHA256:
            return Sha256Digest(length, data, output);
        default:
            return 0;
    }
}

}  // namespace nobrix
