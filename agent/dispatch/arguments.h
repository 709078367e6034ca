// Command arguments: URL-encoded UTF-8 request parameters turned into UTF-16 texts, and the
// decimal reading of the arguments a command takes as integers.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/dispatch/page_session.h"

namespace nobrix {

constexpr int kParameterSlots = 32;  // a0 .. a31

// URL-decodes raw ("+" is a blank; "%" and two hex digits is that byte; anything else is copied)
// and decodes the bytes as UTF-8 without validating continuation bytes: a lead byte with bits
// 0x40 and 0x20 set starts three bytes, any other byte from 0x80 two. A sequence cut short by the
// end of the text takes zero bits for its missing bytes. Returns 0, or 4097 when memory ran out.
std::int32_t DecodeArgument(std::string_view raw, WipedU16String& out);

// Leading ASCII white space, an optional sign, then decimal digits up to the first other
// character; 0 when there are none. Values beyond the 32-bit range saturate.
std::int32_t ReadIntArgument(std::u16string_view text);

// The converted arguments of one command, by parameter index. Absent and empty parameters are
// absent. Texts are wiped when the arguments go out of scope (they may hold PINs).
class CommandArguments {
public:
    bool Present(int index) const { return InRange(index) && present_[index]; }
    // nullptr when absent; otherwise a text of Length(index) units followed by a zero unit.
    const char16_t* Text(int index) const { return Present(index) ? texts_[index].c_str() : nullptr; }
    std::u16string_view View(int index) const {
        return Present(index) ? std::u16string_view(texts_[index]) : std::u16string_view();
    }
    std::int32_t Integer(int index) const { return InRange(index) ? integers_[index] : 0; }

    // Converts raw into slot index (nothing for an empty or missing value). 0 or 4097.
    std::int32_t Convert(int index, const char* raw);
    // Reads slot index as an integer (0 when absent).
    void ReadInteger(int index);

    ~CommandArguments();

private:
    static bool InRange(int index) { return index >= 0 && index < kParameterSlots; }
    bool present_[kParameterSlots] = {};
    WipedU16String texts_[kParameterSlots];
    std::int32_t integers_[kParameterSlots] = {};
};

}  // namespace nobrix
