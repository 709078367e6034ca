// The agent's one UTF-16 to UTF-8 conversion (reader names for pcsc-lite, every text for the page) and
// its way back. A surrogate pair is one character of four bytes; a lone surrogate half becomes U+FFFD.
#pragma once

#include <cstddef>

namespace nobrix {

// The character at text[*at] (a surrogate pair read whole); *at moves past it. *at must be below length.
char32_t NextCharacter(const char16_t* text, std::size_t length, std::size_t* at);
// The UTF-8 bytes of one character (below 0x110000); returns their count, 1 to 4.
int EncodeUtf8(char32_t character, char bytes[4]);

// Converts `length` units into out, writing at most capacity - 1 bytes and never cutting a character;
// the result is zero-terminated. Returns the bytes written.
std::size_t Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t capacity);

// Converts `length` bytes into at most `units` UTF-16 units (no terminator written), never cutting a
// surrogate pair; malformed sequences become U+FFFD. Returns the units written.
std::size_t Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t units);

}  // namespace nobrix
