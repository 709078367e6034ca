// Text forms the bank meets between the page and the agent: UTF-8 (JSON, the agent's replies) and
// UTF-16 (dialog descriptions and entry texts, which the agent enciphers as UTF-16LE bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nobrix::demobank {

// Invalid input becomes U+FFFD; a pair of surrogates is one character.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);
// UTF-16LE bytes as text; false when the byte count is odd.
bool FromUtf16Le(const std::vector<std::uint8_t>& bytes, std::u16string* text);

bool IsDigits(const std::string& text);
bool IsHex(const std::string& text);
std::string UpperCase(std::string text);

}  // namespace nobrix::demobank
