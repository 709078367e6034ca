// The agent's random generator: a 20-byte pool mixed with SHA-1 and DES, in the manner of ANSI X9.17.
// Process-wide state, used from the agent's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix {

// Parity modes: 0 odd parity per byte (DES keys), 1 even, 2 (or other) untouched.
constexpr std::uint8_t PARITY_ODD = 0;
constexpr std::uint8_t PARITY_EVEN = 1;
constexpr std::uint8_t PARITY_NONE = 2;

// One 8-byte block; no byte is zero before the parity step. Returns 0; -1 for a missing output, or when
// the kernel's random source failed (a block is written all the same, made from the pool and the clock).
std::int32_t NextRandomBlock(std::uint8_t parityMode, std::uint8_t output[8]);
// 8 bytes, or 16 when sixteen is 1. Returns 0 (-1 if a block could not be made).
std::int32_t RandomBytes(std::int32_t sixteen, std::uint8_t parityMode, std::uint8_t* output);
// Non-zero odd-parity bytes for RSA encryption padding; exactly length bytes (none when length <= 0).
void RandomPaddingBytes(std::int32_t length, std::uint8_t* output);

// The clock's seed text for the given calendar time, as local time in the fixed 26-byte form
// "Www Mmm dd hh:mm:ss yyyy\n" followed by a zero byte.
void ClockSeedText(std::int64_t seconds, char out[26]);

// The kernel's random source: n bytes from getrandom (or /dev/urandom where getrandom is missing).
// False when it failed.
bool ReadKernelRandom(std::uint8_t* out, std::size_t n);

// Test seams. The generator reads the kernel's bytes and the calendar time (seconds) through these;
// nullptr restores the real ones. The reset forgets the pool and the fetched kernel bytes, as at
// process start.
using KernelRandomFunction = bool (*)(std::uint8_t* out, std::size_t n);
using RandomClockFunction = std::int64_t (*)();
void SetRandomSourcesForTests(KernelRandomFunction kernel, RandomClockFunction clock);
void ResetRandomStateForTests();

}  // namespace nobrix
