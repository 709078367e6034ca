// The PIN's forms on the way to the card: the 8-byte PIN block, the PIN-pad class of a reader by its
// name, the mapping of the card's or pad's status words, the PIN taken from keypad positions and a
// deciphered keypad layout, and the unmasking of an enciphered PIN text.
#pragma once

#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

constexpr std::int32_t kMaxPinDigits = 12;
constexpr std::int32_t kMinPinDigits = 6;
constexpr std::int32_t kMaxKeypadPositions = 16;
constexpr std::int32_t kMaxKeypadLayoutBytes = 32;

// Checks a PIN text: absent or empty is allowed (the all-F block); otherwise 6 to 12 characters
// (0x1002), all decimal digits (0x1001). Length is checked first.
std::int32_t ValidatePin(const char16_t* pin, std::int32_t length);

// FF x 8 with the digits written from the left as nibbles; an absent or empty PIN gives FF x 8.
// 0x1001 for a character that is not a digit, 0x1002 for more than 16 digits.
std::int32_t BuildPinBlock(const char16_t* pin, std::int32_t length, std::uint8_t block[8]);

// 0 no pad; 1, 2 or 3 by the first reader-name prefix that matches, in the fixed order.
int PinPadClass(const char16_t* readerName, std::int32_t length);

// 9000 -> 0, 6620 -> 0x1203, 6608 -> 0x1206, 69F0 -> 0x1403 when map69F0, other results unchanged.
std::int32_t MapPinStatus(std::int32_t result, bool map69F0);

// The PIN from keypad positions: the i-th character is layout[positions[i] - '0']. More than 16
// positions: 0x1002; a position that is not "0" to "9" or lies beyond the layout: 0x1001.
// pin receives as many units as there are positions.
std::int32_t PinFromKeypadPositions(const char16_t* positions, std::int32_t count, const std::uint8_t* layout,
                                    std::int32_t layoutLength, char16_t pin[kMaxKeypadPositions]);

// C[i] = text[i] XOR mask[i] (mask given as hex) over the shorter length, ended at its first zero
// byte; written as 8-bit units into out (capacity units). Returns C's length, or -0x1002 when it is
// odd (unless oddAllowed: a C that is a PIN itself), or -0x1001 when the mask is not hex.
std::int32_t UnmaskCipherText(const char16_t* maskHex, std::int32_t maskLength, const char16_t* text,
                              std::int32_t textLength, char16_t* out, std::int32_t capacity,
                              bool oddAllowed = false);

}  // namespace nobrix
