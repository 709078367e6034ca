// Block functions behind Sha1Digest and Sha256Digest: a portable one and, on x86-64 processors
// with the SHA extensions, one built on them. The digest functions pick one once per process;
// tests and benchmarks call each of them directly through this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix::detail {

// Run the compression function over `count` whole 64-byte blocks, updating the chaining words.
using Sha1BlockFunction = void (*)(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
using Sha256BlockFunction = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// SHA-256's 64 round constants, 16-byte aligned for vector loads.
extern const std::uint32_t kSha256RoundConstants[64];

void Sha1BlocksPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
void Sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// True when the processor has the SHA extensions with SSSE3 and SSE4.1 (checked once).
bool ShaExtensionsAvailable();
// Only to be called when ShaExtensionsAvailable(); elsewhere they fall back to the portable code.
void Sha1BlocksShaNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
void Sha256BlocksShaNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

// The block functions the digest functions use: the SHA-extension ones where available.
Sha1BlockFunction SelectedSha1Blocks();
Sha256BlockFunction SelectedSha256Blocks();

// A whole digest through the given block function: padding, length, big-endian output.
// The input is consumed completely before the output is written, so the two may overlap.
void Sha1With(Sha1BlockFunction blocks, const std::uint8_t* data, std::size_t length, std::uint8_t output[20]);
void Sha256With(Sha256BlockFunction blocks, const std::uint8_t* data, std::size_t length,
                std::uint8_t output[32]);

}  // namespace nobrix::detail
