/*
 * Splits deciphered entry texts into fixed 64-unit UTF-16 fields and reshapes single fields into
 * the widths of the transaction record. SplitEntryText fills an EntryFields, whose destructor
 * wipes every field. The form functions rewrite one field in place through SetField, which
 * zero-fills the whole field before copying, so no character of the longer old value survives past
 * the new one.
 */
#include "agent/dispatch/entry_text.h"

#include <algorithm>

#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

std::int32_t FieldLength(const char16_t* field) {
    std::int32_t n = 0;
    while (n < kEntryFieldUnits && field[n] != 0) ++n;
    return n;
}

std::int32_t CountedLength(const char16_t* field) { return std::min(FieldLength(field), kEntryCountedLength); }

void SetField(char16_t field[kEntryFieldUnits], const char16_t* value, int length) {
    std::fill(field, field + kEntryFieldUnits, u'\0');
    std::copy(value, value + length, field);
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The two-digit codes of the identity number's first letter, A to Z.
constexpr std::uint8_t kLetterCodes[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                           22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};

}  // namespace

EntryFields::~EntryFields() { SecureWipe(field, sizeof field); }

std::int32_t EntryFields::Length(int index) const { return FieldLength(field[index]); }

void SplitEntryText(std::u16string_view text, EntryFields& fields) {
    const std::size_t end = std::min(text.find(u'\0'), text.size());
    std::size_t start = 0;
    std::size_t pos = 0;
    fields.count = 0;
    // Only "||" and ";;" close a field; a lone "|" or ";" stays in the text. For example,
    // "12||ab;;c" gives the fields "12" and "ab", and "c" is dropped because no separator follows
    // it.
    while (pos < end && fields.count < kEntryFieldCount) {
        const bool hasPair = pos + 1 < end;
        int limit = 0;
        if (hasPair && text[pos] == u'|' && text[pos + 1] == u'|') limit = kEntryFieldLimit;
        if (hasPair && text[pos] == u';' && text[pos + 1] == u';') limit = kEntryFieldShortLimit;
        if (limit == 0) {
            ++pos;
            continue;
        }
        // Characters beyond the limit are dropped, up to the separator.
        const int length = static_cast<int>(std::min<std::size_t>(pos - start, static_cast<std::size_t>(limit)));
        SetField(fields.field[fields.count++], text.data() + start, length);
        pos += 2;
        start = pos;
    }
}

void ToAccountForm(char16_t field[kEntryFieldUnits]) {
    // For example, "12345" becomes "0000000000012345". The length is counted only up to 31, so a
    // 20-character field keeps its first 16.
    const std::int32_t length = CountedLength(field);
    char16_t form[16];
    if (length < 16) {
        std::fill(form, form + 16 - length, u'0');
        std::copy(field, field + length, form + 16 - length);
    } else {
        std::copy(field, field + 16, form);
    }
    SetField(field, form, 16);
    SecureWipe(form, sizeof form);
}

void ToAmountForm(char16_t field[kEntryFieldUnits]) {
    const std::int32_t length = CountedLength(field);
    char16_t form[14];
    std::fill(form, form + 14, u'0');
    // For example, "150" becomes "00000000015000": right-aligned in the first 12 places, with the
    // last two left at "0" from the fill. When L is 13, characters 2..13 fill the first 12 places.
    if (length <= 12) {
        std::copy(field, field + length, form + 12 - length);
    } else if (length == 13) {
        std::copy(field + 1, field + 13, form);
    }
    SetField(field, form, 14);
}

void CutField(char16_t field[kEntryFieldUnits], int n) {
    // An n beyond 64 is clamped, so the field is left unchanged.
    std::fill(field + std::min(n, kEntryFieldUnits), field + kEntryFieldUnits, u'\0');
}

void IdentityNumberForm(const char16_t* text, std::int32_t length, char16_t out[16]) {
    std::int32_t n = 0;
    while (n < length && n < 14 && text[n] != 0) ++n;
    std::fill(out, out + 16, u'0');
    // For example, "A123456789" has n = 10 and width 11, so it starts at out+5. out[5..6] get the
    // letter's code digits, out[7..15] get "123456789", and out[0..4] stay "0". A 14-character
    // text starts at out+1.
    if (n >= 1 && IsLetter(text[0]) && !(n >= 2 && IsLetter(text[1]))) {
        const int code = kLetterCodes[(text[0] | 0x20) - u'a'];
        // The code and the characters after the letter, right-aligned.
        const std::int32_t width = 2 + (n - 1);
        char16_t* at = out + 16 - width;
        at[0] = static_cast<char16_t>(u'0' + code / 10);
        at[1] = static_cast<char16_t>(u'0' + code % 10);
        std::copy(text + 1, text + n, at + 2);
        return;
    }
    // For example, "AB12" gives "00000AB12000" followed by four blanks. Text longer than 7
    // characters runs over the blanks, up to 10 characters.
    std::fill(out + 12, out + 16, u' ');
    std::copy(text, text + std::min(n, 10), out + 5);
}

}  // namespace nobrix
