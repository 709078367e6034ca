// Text forms of byte data: upper-case hex, Base64 (RFC 4648), and the 8-bit / UTF-16 converters.
// The codecs write into caller-provided, zero-filled buffers and never write terminators.
#pragma once

#include <cstdint>

namespace nobrix {

// Every operation tolerates a null pointer or a negative count: it writes nothing, the encoders and
// Base64DecodeWide return 0 and the hex decoders -1 (a missing or negative-length text does not decode).

// 2 x count digits; counts whose text would not fit a signed 32-bit length write nothing.
std::int32_t HexEncodeUpper(const std::uint8_t* bytes, std::int32_t count, char* out);
std::int32_t HexEncodeUpperWide(const std::uint8_t* bytes, std::int32_t count, char16_t* out);
// Hex of the low bytes of code units that each carry one byte.
std::int32_t HexEncodeWideBytes(const char16_t* text, std::int32_t count, char16_t* out);

// 0, or -1 at the first character that is not a hex digit (bytes before it stay written).
// An odd length decodes its last digit into the high nibble of one more byte.
std::int32_t HexDecode(const char* text, std::int32_t length, std::uint8_t* out);
std::int32_t HexDecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out);
// Bytes that HexDecode writes for a text of this length.
std::int32_t HexDecodedLength(std::int32_t length);

// Returns the number of characters written (4 per 3 bytes, padded).
std::int32_t Base64Encode(const std::uint8_t* bytes, std::int32_t count, char* out);
// Returns the number of bytes written; 0 when the text (line breaks dropped) is unusable.
// Characters outside the alphabet count as the value 0.
std::int32_t Base64DecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out);
// Characters that Base64Encode writes for count bytes (0 where the text would not fit 32 bits).
std::int32_t Base64EncodedLength(std::int32_t count);
// The most bytes that Base64DecodeWide can write for a text of this length.
std::int32_t Base64DecodedMaxLength(std::int32_t length);

void WidenBytes(const std::uint8_t* bytes, std::int32_t count, char16_t* out);
void NarrowChars(const char16_t* text, std::int32_t count, std::uint8_t* out);

// 1 when some even position holds an ASCII letter, digit or space followed by a zero byte.
std::int32_t LooksLikeUtf16Text(const std::uint8_t* bytes, std::int32_t count);

}  // namespace nobrix
