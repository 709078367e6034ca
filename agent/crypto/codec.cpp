/*
 * Converts between bytes and text: upper-case hex in both directions, Base64 encoding of bytes and
 * decoding of 16-bit text, and plain widening and narrowing between bytes and char16_t. Every wide
 * input is reduced to its low byte by Narrow before any check, so each char16_t counts as exactly
 * one byte. Callers size outputs themselves with HexDecodedLength, Base64EncodedLength and
 * Base64DecodedMaxLength. The count caps keep every encoded length within a signed 32-bit value.
 * Both hex decoders share one template that reads through the HexDigitValue helper.
 */
#include "agent/crypto/codec.h"

#include "agent/common/text.h"

namespace nobrix {
namespace {

// Indexed by a nibble 0..15, so the byte 0x3C becomes '3' then 'C'.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character; anything outside the alphabet (padding included) counts as 0.
std::uint8_t Base64Value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

// Longest inputs whose encoded length still fits a signed 32-bit count.
constexpr std::int32_t kMaxHexEncodeCount = 0x3FFFFFFF;
// 1610612733 is 3 * 536870911 and encodes to 4 * 536870911 = 2147483644 characters; one more byte
// needs another group, giving 2147483648, past INT32_MAX. Likewise 0x3FFFFFFF bytes of hex make
// 0x7FFFFFFE digits.
constexpr std::int32_t kMaxBase64EncodeCount = 1610612733;

// Only the low byte survives, so U+0141 and U+0041 both read as 0x41.
std::uint8_t Narrow(char16_t unit) { return static_cast<std::uint8_t>(unit & 0xFF); }

bool IsLineBreak(std::uint8_t c) { return c == '\r' || c == '\n'; }

// Shared by the narrow and wide decoders: Unit maps one input character to its narrow byte.
template <typename Char>
std::int32_t HexDecodeText(const Char* text, std::int32_t length, std::uint8_t* out) {
    // Zero length returns success before the null checks, so null pointers are accepted for empty
    // input.
    if (length == 0) return 0;
    if (length < 0 || text == nullptr || out == nullptr) return -1;
    auto unit = [&](std::int32_t i) {
        if constexpr (sizeof(Char) == 1) {
            return static_cast<std::uint8_t>(text[i]);
        } else {
            return Narrow(text[i]);
        }
    };
    std::int32_t i = 0;
    // Each pair of digits fills byte i/2, e.g. "4F" gives 0x4F; a final unpaired digit is left for
    // the step after the loop.
    for (; i + 1 < length; i += 2) {
        const int high = HexDigitValue(unit(i));
        const int low = HexDigitValue(unit(i + 1));
        if (high < 0 || low < 0) return -1;
        out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
    }
    if (i < length) {
        // The odd digit takes the high nibble; the byte's old upper nibble drops into the low one.
        const int high = HexDigitValue(unit(i));
        if (high < 0) return -1;
        std::uint8_t& last = out[i / 2];
        last = static_cast<std::uint8_t>((high << 4) | (last >> 4));
    }
    return 0;
}

}  // namespace

std::int32_t HexEncodeUpper(const std::uint8_t* bytes, std::int32_t count, char* out) {
    // out must hold 2 * count characters; a negative count skips the loop, and 0 is returned both
    // when writing and when rejecting.
    if (bytes == nullptr || out == nullptr || count > kMaxHexEncodeCount) return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        out[2 * i] = kHexUpper[bytes[i] >> 4];
        out[2 * i + 1] = kHexUpper[bytes[i] & 0x0F];
    }
    return 0;
}

std::int32_t HexEncodeUpperWide(const std::uint8_t* bytes, std::int32_t count, char16_t* out) {
    if (bytes == nullptr || out == nullptr || count > kMaxHexEncodeCount) return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<char16_t>(kHexUpper[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<char16_t>(kHexUpper[bytes[i] & 0x0F]);
    }
    return 0;
}

// Encodes each character's low byte, so n UTF-16 units give 2n hex digits.
std::int32_t HexEncodeWideBytes(const char16_t* text, std::int32_t count, char16_t* out) {
    if (text == nullptr || out == nullptr || count > kMaxHexEncodeCount) return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t byte = Narrow(text[i]);
        out[2 * i] = static_cast<char16_t>(kHexUpper[byte >> 4]);
        out[2 * i + 1] = static_cast<char16_t>(kHexUpper[byte & 0x0F]);
    }
    return 0;
}

std::int32_t HexDecode(const char* text, std::int32_t length, std::uint8_t* out) {
    return HexDecodeText(text, length, out);
}

std::int32_t HexDecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out) {
    return HexDecodeText(text, length, out);
}

// An odd digit still takes a whole byte: 5 digits need 3 bytes.
std::int32_t HexDecodedLength(std::int32_t length) { return length <= 0 ? 0 : length / 2 + length % 2; }

std::int32_t Base64EncodedLength(std::int32_t count) {
    if (count <= 0 || count > kMaxBase64EncodeCount) return 0;
    // Rounds up to whole four-character groups: 4 bytes make 2 groups, so 8 characters.
    return 4 * (count / 3 + (count % 3 != 0 ? 1 : 0));
}

// Upper bound that ignores padding; the real count is one or two less when the text ends in '='.
std::int32_t Base64DecodedMaxLength(std::int32_t length) { return length <= 0 ? 0 : length / 4 * 3; }

std::int32_t Base64Encode(const std::uint8_t* bytes, std::int32_t count, char* out) {
    if (bytes == nullptr || out == nullptr || count <= 0 || count > kMaxBase64EncodeCount) return 0;
    std::int32_t written = 0;
    std::int32_t i = 0;
    for (; i + 2 < count; i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[written++] = kBase64Alphabet[(group >> 18) & 63];
        out[written++] = kBase64Alphabet[(group >> 12) & 63];
        out[written++] = kBase64Alphabet[(group >> 6) & 63];
        out[written++] = kBase64Alphabet[group & 63];
    }
    const std::int32_t tail = count - i;
    if (tail > 0) {
        // A one-byte tail gives two characters plus "==", a two-byte tail three characters plus
        // "=": the byte 0x41 becomes "QQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (tail == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out[written++] = kBase64Alphabet[(group >> 18) & 63];
        out[written++] = kBase64Alphabet[(group >> 12) & 63];
        out[written++] = tail == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[written++] = '=';
    }
    return written;
}

std::int32_t Base64DecodeWide(const char16_t* text, std::int32_t length, std::uint8_t* out) {
    if (text == nullptr || out == nullptr || length <= 0) return 0;

    // First pass: the length without line breaks and the last two characters, for the padding.
    std::int32_t usable = 0;
    std::uint8_t last = 0;
    std::uint8_t beforeLast = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        const std::uint8_t c = Narrow(text[i]);
        // Line breaks are skipped in both passes, so wrapped Base64 decodes; '=' still counts
        // toward usable.
        if (IsLineBreak(c)) continue;
        ++usable;
        beforeLast = last;
        last = c;
    }
    if (usable < 4 || usable % 4 != 0) return 0;
    // Taken from the last two characters that are not line breaks: "QQ==" gives padding 2 and
    // total 4 / 4 * 3 - 2 = 1.
    const std::int32_t padding = last == '=' ? (beforeLast == '=' ? 2 : 1) : 0;
    const std::int32_t total = usable / 4 * 3 - padding;

    // Second pass: decode group by group, writing only the bytes the final group stands for.
    std::int32_t written = 0;
    std::uint32_t group = 0;
    int inGroup = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        const std::uint8_t c = Narrow(text[i]);
        if (IsLineBreak(c)) continue;
        // Padding adds zero bits through Base64Value, and written < total drops the bytes they
        // would form: for "QQ==" the group is 16 << 18 | 16 << 12, its top byte 0x41 is written
        // and the lower two are not.
        group = (group << 6) | Base64Value(c);
        if (++inGroup < 4) continue;
        for (int shift = 16; shift >= 0 && written < total; shift -= 8) {
            out[written++] = static_cast<std::uint8_t>(group >> shift);
        }
        group = 0;
        inGroup = 0;
    }
    return written;
}

void WidenBytes(const std::uint8_t* bytes, std::int32_t count, char16_t* out) {
    if (bytes == nullptr || out == nullptr) return;
    // Only the count bounds the copy; a negative count writes nothing.
    for (std::int32_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(bytes[i]);
}

void NarrowChars(const char16_t* text, std::int32_t count, std::uint8_t* out) {
    if (text == nullptr || out == nullptr) return;
    for (std::int32_t i = 0; i < count; ++i) out[i] = Narrow(text[i]);
}

// Returns 1 as soon as one even offset holds a letter, digit or space followed by a zero byte,
// which is how an ASCII character looks in little-endian UTF-16. An odd last byte is never
// examined.
std::int32_t LooksLikeUtf16Text(const std::uint8_t* bytes, std::int32_t count) {
    if (bytes == nullptr) return 0;
    for (std::int32_t i = 0; i < count / 2; ++i) {
        const std::uint8_t c = bytes[2 * i];
        const bool textual = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
        if (textual && bytes[2 * i + 1] == 0) return 1;
    }
    return 0;
}

}  // namespace nobrix
