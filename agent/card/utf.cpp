/*
 * Converts text between UTF-16 and UTF-8. NextCharacter decodes one code point, joining a valid
 * surrogate pair, and EncodeUtf8 writes its bytes; Utf16ToUtf8 loops over the two. Utf8ToUtf16
 * decodes by itself, replacing each malformed sequence with U+FFFD and re-encoding large code
 * points as surrogate pairs.
 */
#include "agent/card/utf.h"

#include <cstdint>

namespace nobrix {

char32_t NextCharacter(const char16_t* text, std::size_t length, std::size_t* at) {
    const char32_t c = text[(*at)++];
    // A high half joins only a following low half. For example, D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && *at < length && text[*at] >= 0xDC00 && text[*at] <= 0xDFFF) {
        const char32_t low = text[(*at)++];
        return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    // A lone half consumes just one unit, so the unit after it is decoded on the next call.
    if (c >= 0xD800 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

int EncodeUtf8(char32_t c, char bytes[4]) {
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        // For example, U+00E9 gives C3 A9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29.
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

std::size_t Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t capacity) {
    // With no room even for the terminator, nothing is written.
    if (capacity == 0) return 0;
    std::size_t n = 0;
    std::size_t at = 0;
    while (at < length) {
        char bytes[4];
        const std::size_t count = static_cast<std::size_t>(EncodeUtf8(NextCharacter(text, length, &at), bytes));
        // One byte is kept for the terminator, and a character that does not fit whole ends the
        // conversion, dropping the rest.
        if (n + count > capacity - 1) break;
        for (std::size_t k = 0; k < count; ++k) out[n++] = bytes[k];
    }
    out[n] = '\0';
    return n;
}

std::size_t Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t units) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < length) {
        std::uint32_t c = s[i];
        // 9 marks a byte that cannot start a sequence (a continuation byte or F8 to FF), and fails
        // the check below.
        std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        std::uint32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool good = extra <= 3 && i + extra < length;
        for (std::size_t k = 1; good && k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) good = false;
            else value = (value << 6) | (s[i + k] & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // kSmallest is indexed only when extra is at most 3. It rejects overlong forms: C0 80
        // decodes to 0, below 0x80.
        if (good && (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) good = false;
        if (!good) {
            value = 0xFFFD;
            // Only the bad lead byte is consumed, so decoding resumes at the next byte.
            extra = 0;
        }
        const std::size_t need = value >= 0x10000 ? 2 : 1;
        // A surrogate pair is never split: if only one unit is left, the loop stops.
        if (n + need > units) break;
        if (need == 2) {
            // 0x1F600 splits into D83D DE00.
            out[n++] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(value);
        }
        i += extra + 1;
    }
    return n;
}

}  // namespace nobrix
