// UTF-8 and UTF-16 for reader names: pcsc-lite speaks UTF-8, the agent's names are UTF-16.
#pragma once

#include <cstddef>

namespace nobrix {

// Converts `length` units into out, writing at most capacity - 1 bytes and never cutting a character;
// the result is zero-terminated. Lone surrogates become U+FFFD. Returns the bytes written.
std::size_t Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t capacity);

// Converts `length` bytes into at most `units` UTF-16 units (no terminator written), never cutting a
// surrogate pair; malformed sequences become U+FFFD. Returns the units written.
std::size_t Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t units);

}  // namespace nobrix
