// The entry texts of the transfer, fee and tax dialogs, as they come back deciphered from the page: fields
// separated by "||" (or ";;"), brought to the widths of the card's transaction record.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/card/session_keys.h"

namespace nobrix {

constexpr int kEntryFieldCount = 9;
constexpr int kEntryFieldUnits = 64;
constexpr int kEntryFieldLimit = 60;      // characters taken before "||"
constexpr int kEntryFieldShortLimit = 31; // characters taken before ";;"
constexpr int kEntryCountedLength = 31;   // the forms look at no more of a field than this

// At most nine fields, each zero-filled and ending with at least one zero. Wiped when it leaves scope.
struct EntryFields {
    char16_t field[kEntryFieldCount][kEntryFieldUnits] = {};
    int count = 0;

    EntryFields() = default;
    EntryFields(const EntryFields&) = delete;
    EntryFields& operator=(const EntryFields&) = delete;
    ~EntryFields();

    std::int32_t Length(int index) const;  // up to the first zero
    WideText Text(int index) const { return WideText{field[index], Length(index)}; }
};

// Scans the text from the start: at "||" the characters since the current field began, at most 60, become
// the next field; at ";;" the same with at most 31. Stops after the ninth field or at the end of the text
// (its first zero); characters after the last separator form no field.
void SplitEntryText(std::u16string_view text, EntryFields& fields);

// Account form: a field of fewer than 16 characters is padded on the left with "0" to 16; a longer one
// keeps its first 16.
void ToAccountForm(char16_t field[kEntryFieldUnits]);
// Amount form: L (the length, counted up to 31) at most 12: the field right-aligned in 12 "0" followed by
// "00"; L = 13: its characters after the first, then "00"; L of 14 or more: fourteen "0".
void ToAmountForm(char16_t field[kEntryFieldUnits]);
// The field ends after its first n characters.
void CutField(char16_t field[kEntryFieldUnits], int n);

// The 16-character payment number of an identity number (at most 14 characters of text looked at): a
// letter followed by a non-letter becomes the letter's two-digit code and the rest, right-aligned in "0";
// anything else is written from position 5 over "00000" + "0000000" + four blanks.
void IdentityNumberForm(const char16_t* text, std::int32_t length, char16_t out[16]);

}  // namespace nobrix
