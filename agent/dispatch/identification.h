// The agent's identification for AtmEcho: a fixed prefix and a fresh random UUID.
#pragma once

#include <cstddef>

namespace nobrix {

constexpr std::size_t kIdentificationBytes = 64;

// Writes the 36-character text form of a new random UUID (with hyphens, zero-terminated) and
// answers true, or answers false when no UUID can be made.
using UuidSource = bool (*)(char text[37]);
// Writes 32 random decimal digits (no terminator).
using DigitSource = void (*)(char digits[32]);

// The system's UUID generator (libuuid).
bool SystemUuid(char text[37]);

// Writes "KELVNobrix4970367318;;" and the 32 hexadecimal digits of a new UUID from uuids, upper
// case, zero-terminated. When no UUID can be made, 32 digits from digits take its place.
void MakeIdentification(UuidSource uuids, DigitSource digits, char out[kIdentificationBytes]);

}  // namespace nobrix
