/*
 * Converts PIN data without touching the card: it validates the PIN, packs it into the 8-byte
 * block, finds the pad class from a reader-name prefix, maps status words, looks up keypad
 * positions in a layout, and unmasks a text with a hex mask by XOR. Each function reports failure
 * as a result code; the unmasking returns its codes negated. Callers do the card exchange.
 */
#include "agent/card/pin.h"

#include <algorithm>

#include "agent/card/session_keys.h"
#include "agent/common/text.h"

namespace nobrix {
namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

struct PadPrefix {
    const char16_t* prefix;
    int padClass;
};
// First match wins: the longer "II" name comes before the name it begins with.
constexpr PadPrefix kPadPrefixes[] = {
    {u"Todos eCode Connectable II", 1}, {u"ACS ACR83U", 2}, {u"Todos eCode Connectable", 3},
    {u"ACS APG8201", 1},                {u"CASTLES EZpad", 2},
};

}  // namespace

// A null PIN or a non-positive length counts as no PIN and passes. Length is checked before
// content, so "12ab" gives kCodeBadLength, not kCodeBadArgument.
std::int32_t ValidatePin(const char16_t* pin, std::int32_t length) {
    if (pin == nullptr || length <= 0) return 0;
    if (length < kMinPinDigits || length > kMaxPinDigits) return kCodeBadLength;
    return std::all_of(pin, pin + length, IsDigit) ? 0 : kCodeBadArgument;
}

// Digits pack two per byte from the left over the FF fill: "12345" gives 12 34 5F FF FF FF FF FF.
// An even index writes the digit high with F below it, and the next index replaces that F. Sixteen
// digits fill the block exactly.
std::int32_t BuildPinBlock(const char16_t* pin, std::int32_t length, std::uint8_t block[8]) {
    std::fill(block, block + 8, 0xFF);
    if (pin == nullptr || length <= 0) return 0;
    if (length > 16) return kCodeBadLength;
    for (std::int32_t i = 0; i < length; ++i) {
        if (!IsDigit(pin[i])) {
            // The block is refilled so that no digits packed before the bad character remain.
            std::fill(block, block + 8, 0xFF);
            return kCodeBadArgument;
        }
        const auto digit = static_cast<std::uint8_t>(pin[i] - u'0');
        std::uint8_t& byte = block[i / 2];
        byte = i % 2 == 0 ? static_cast<std::uint8_t>((digit << 4) | 0x0F)
                          : static_cast<std::uint8_t>((byte & 0xF0) | digit);
    }
    return 0;
}

int PinPadClass(const char16_t* readerName, std::int32_t length) {
    if (readerName == nullptr) return 0;
    for (const PadPrefix& entry : kPadPrefixes) {
        std::int32_t prefixLength = 0;
        while (entry.prefix[prefixLength] != 0) ++prefixLength;
        // The name must be at least as long as the prefix. Only the prefix's units are compared,
        // so any text after the prefix still matches.
        if (length >= prefixLength && std::equal(entry.prefix, entry.prefix + prefixLength, readerName)) {
            return entry.padClass;
        }
    }
    return 0;
}

std::int32_t MapPinStatus(std::int32_t result, bool map69F0) {
    switch (result) {
        case 0x6620: return kCodePinBlocked;
        case 0x6608: return kCodeWrongPin;
        case 0x69F0: return map69F0 ? kCodeCancelled : result;
        default: return result;
    }
}

std::int32_t PinFromKeypadPositions(const char16_t* positions, std::int32_t count, const std::uint8_t* layout,
                                    std::int32_t layoutLength, char16_t pin[kMaxKeypadPositions]) {
    if (positions == nullptr || count <= 0) return kCodeBadArgument;
    if (count > kMaxKeypadPositions) return kCodeBadLength;
    for (std::int32_t i = 0; i < count; ++i) {
        // A position outside "0" to "9" would index outside the layout: refused.
        if (!IsDigit(positions[i]) || positions[i] - u'0' >= layoutLength) return kCodeBadArgument;
        // Each layout byte becomes one char16_t unit. For example, positions "31" with layout 5 9
        // 0 7 give the units 7 and 9.
        pin[i] = layout[positions[i] - u'0'];
    }
    return 0;
}

std::int32_t UnmaskCipherText(const char16_t* maskHex, std::int32_t maskLength, const char16_t* text,
                              std::int32_t textLength, char16_t* out, std::int32_t capacity, bool oddAllowed) {
    if (maskHex == nullptr || text == nullptr) return -kCodeMissingValue;
    // An odd-length mask counts its last digit as a byte whose low nibble is 0, so 5 digits give 3
    // bytes.
    const std::int32_t maskBytes = maskLength / 2 + maskLength % 2;
    const std::int32_t count = std::min({maskBytes, textLength, capacity});
    std::int32_t length = 0;
    for (; length < count; ++length) {
        const int high = HexDigitValue(maskHex[2 * length]);
        const int low = 2 * length + 1 < maskLength ? HexDigitValue(maskHex[2 * length + 1]) : 0;
        if (high < 0 || low < 0) return -kCodeBadArgument;
        // Only the low byte of the text unit enters the XOR. A zero result ends C at that point
        // and is not written.
        const auto c = static_cast<std::uint8_t>((text[length] & 0xFF) ^ ((high << 4) | low));
        if (c == 0) break;
        out[length] = c;
    }
    // Codes are returned negated so that they cannot be read as a length.
    if (length % 2 != 0 && !oddAllowed) return -kCodeBadLength;
    return length;
}

}  // namespace nobrix
