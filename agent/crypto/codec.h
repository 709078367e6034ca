// Text forms of byte data: upper-case hex, Base64 (RFC 4648), and the 8-bit / UTF-16 converters.
// The codecs write into caller-provided, zero-filled buffers and never write terminators.
#pragma once

#include <cstdint>

namespace nobrix {

std::int32_t HexEncodeUpper(const std::uint8_t* bytes, std::int32_t count, char* out);
std::int32_t HexEncodeUpperWide(const std::uint8_t* bytes, std::int32_t count, char16_t* out);
// Hex of the low bytes of code units that each carry one byte.
std::int32_t HexEncodeWideBytes(const char16_t* text, std::int32_t count, char16_t* out);

// 0, or -1 at the first character that is not a hex digit (bytes before it stay written).
// An odd length decodes its last digit into the high nibble of one more byte.
std::int32_t HexDecode(const char* text, std::int32_t length, std::uint8_t* out);
std::int32_t HexDecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out);

// Returns the number of characters written (4 per 3 bytes, padded).
std::int32_t Base64Encode(const std::uint8_t* bytes, std::int32_t count, char* out);
// Returns the number of bytes written; 0 when the text (line breaks dropped) is unusable.
std::int32_t Base64DecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out);

void WidenBytes(const std::uint8_t* bytes, std::int32_t count, char16_t* out);
void NarrowChars(const char16_t* text, std::int32_t count, std::uint8_t* out);

// 1 when some even position holds an ASCII letter, digit or space followed by a zero byte.
std::int32_t LooksLikeUtf16Text(const std::uint8_t* bytes, std::int32_t count);

}  // namespace nobrix
