/*
 * Decodes URL-encoded command arguments into UTF-16 text held in wiped storage, and parses such
 * text as a clamped 32-bit integer. Convert decodes one raw argument into its slot and marks it
 * present only on success. ReadInteger parses the text already stored in a slot, so it must follow
 * Convert. The destructor wipes every slot.
 */
#include "agent/dispatch/arguments.h"

#include <limits>
#include <new>

#include "agent/common/text.h"
#include "agent/dispatch/reply_format.h"

namespace nobrix {
namespace {


bool IsAsciiSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

}  // namespace

std::int32_t DecodeArgument(std::string_view raw, WipedU16String& out) {
    WipeString(out);
    try {
        // The URL-decoded bytes may be a PIN: keep them in wiped storage.
        PageBytes bytes;
        bytes.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '+') {
                bytes.push_back(' ');
            } else if (c == '%' && i + 2 < raw.size() && HexDigitValue(raw[i + 1]) >= 0 && HexDigitValue(raw[i + 2]) >= 0) {
                bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2])));
                i += 2;
            } else {
                bytes.push_back(static_cast<std::uint8_t>(c));
            }
        }
        out.reserve(bytes.size());
        const std::size_t n = bytes.size();
        // Bytes past the end read as 0, so a truncated sequence still yields one character.
        auto at = [&](std::size_t k) -> unsigned { return k < n ? bytes[k] : 0u; };
        for (std::size_t i = 0; i < n;) {
            const unsigned b1 = bytes[i];
            if (b1 < 0x80) {
                out.push_back(static_cast<char16_t>(b1));
                i += 1;
            } else if ((b1 & 0x60) == 0x60) {
                out.push_back(static_cast<char16_t>(((b1 & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F)));
                i += 3;
            } else {
                out.push_back(static_cast<char16_t>(((b1 & 0x1F) << 6) | (at(i + 1) & 0x3F)));
                i += 2;
            }
        }
        WipeBytes(bytes);
    } catch (const std::bad_alloc&) {
        WipeString(out);
        return kCodeBadArgument;
    }
    return 0;
}

std::int32_t ReadIntArgument(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    std::int64_t value = 0;
    // Digits saturate at 2^31: "-99999999999" returns INT32_MIN, "3000000000" returns INT32_MAX.
    // Parsing stops at the first non-digit, and text with no digits gives 0.
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return value >= kLimit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(value);
}

std::int32_t CommandArguments::Convert(int index, const char* raw) {
    if (!InRange(index)) return 0;
    // The slot is cleared first, so empty input or a decode failure leaves it absent.
    present_[index] = false;
    if (raw == nullptr || raw[0] == '\0') return 0;
    const std::int32_t result = DecodeArgument(raw, texts_[index]);
    if (result != 0) return result;
    present_[index] = true;
    return 0;
}

void CommandArguments::ReadInteger(int index) {
    if (InRange(index)) integers_[index] = ReadIntArgument(View(index));
}

CommandArguments::~CommandArguments() {
    for (WipedU16String& text : texts_) WipeString(text);
}

}  // namespace nobrix
