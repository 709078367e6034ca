// Entry texts taken apart and brought to the record's widths.
#include "agent/dispatch/entry_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nobrix {
namespace {

// Splits with SplitEntryText and copies fields [0, count) by their lengths. For all
// kEntryFieldCount slots, it also checks the last unit is zero and that unused slots report length
// 0.
std::vector<std::u16string> Split(std::u16string_view text) {
    EntryFields fields;
    SplitEntryText(text, fields);
    std::vector<std::u16string> out;
    for (int i = 0; i < fields.count; ++i) out.emplace_back(fields.field[i], static_cast<std::size_t>(fields.Length(i)));
    // Every field ends with at least one zero, and nothing is written beyond the ones found.
    for (int i = 0; i < kEntryFieldCount; ++i) EXPECT_EQ(fields.field[i][kEntryFieldUnits - 1], u'\0');
    for (int i = fields.count; i < kEntryFieldCount; ++i) EXPECT_EQ(fields.Length(i), 0);
    return out;
}

// Fields end at "||" (cut to 60 units) or ";;" (cut to 31). A trailing part without a closing
// separator is dropped, and at most nine fields are kept.
TEST(EntryText, SplitsAtSeparatorsWithTheirLimits) {
    const std::u16string sixtyFive(65, u'7');
    const std::u16string forty(40, u'8');
    struct Case {
        const char* what;
        std::u16string text;
        std::vector<std::u16string> fields;
    };
    // "a|||b||": the first two bars close "a", and the third bar starts the next field, giving
    // "|b".
    const Case cases[] = {
        {"a transfer text", u"004||0050123456789012||012||9876543210||2521||1000||1||",
         {u"004", u"0050123456789012", u"012", u"9876543210", u"2521", u"1000", u"1"}},
        {"missing closing separator loses the last field", u"004||0050123456789012||012||98765||2521||1000",
         {u"004", u"0050123456789012", u"012", u"98765", u"2521"}},
        {"empty fields", u"||||a||", {u"", u"", u"a"}},
        {"a field cut to 60 before ||", sixtyFive + u"||x||", {sixtyFive.substr(0, 60), u"x"}},
        {"a field cut to 31 before ;;", forty + u";;y||", {forty.substr(0, 31), u"y"}},
        {"at most nine fields", u"1||2||3||4||5||6||7||8||9||10||", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9"}},
        {"three bars: the pair, then one bar in the next field", u"a|||b||", {u"a", u"|b"}},
        {"the text ends at its first zero", std::u16string(u"a||b\0||c||", 10), {u"a"}},
        {"nothing", u"", {}},
    };
    // In the zero case, the string is built with length 10 so the zero is kept. "b" then lacks a
    // closing separator and is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Split(c.text), c.fields);
    }
}

// The value is copied into a zero-filled field, so a value shorter than kEntryFieldUnits stays
// terminated. The form runs in place and is read back up to its first zero.
std::u16string Form(void (*form)(char16_t*), std::u16string_view value) {
    char16_t field[kEntryFieldUnits] = {};
    value.copy(field, value.size());
    form(field);
    return std::u16string(field);
}

// Adapts CutField with width 4 to the one-argument form signature.
void Cut4(char16_t* field) { CutField(field, 4); }

// An account is left-padded with '0' to 16 or keeps its first 16. An amount of up to 12 characters
// is padded to 12 with "00" appended: "1000" becomes "000000001000" + "00".
TEST(EntryText, AccountAmountAndCutForms) {
    struct Case {
        const char* what;
        void (*form)(char16_t*);
        std::u16string value;
        std::u16string result;
    };
    const Case cases[] = {
        {"12-digit account padded to 16", ToAccountForm, u"123456789012", u"0000123456789012"},
        {"16-digit account unchanged", ToAccountForm, u"0050123456789012", u"0050123456789012"},
        {"longer account keeps its first 16", ToAccountForm, u"12345678901234567890", u"1234567890123456"},
        {"empty account", ToAccountForm, u"", u"0000000000000000"},
        {"4-digit amount", ToAmountForm, u"1000", u"00000000100000"},
        {"12-digit amount", ToAmountForm, u"123456789012", u"12345678901200"},
        {"13-character amount loses its first", ToAmountForm, u"9123456789012", u"12345678901200"},
        {"14-character amount becomes zero", ToAmountForm, u"12345678901234", u"00000000000000"},
        {"empty amount", ToAmountForm, u"", u"00000000000000"},
        {"transaction code cut to 4", Cut4, u"252199", u"2521"},
        {"empty code stays empty", Cut4, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Form(c.form, c.value), c.result);
    }
}

// With a leading letter, its two-digit code and the following digits are right-aligned in 16 with
// zeros. With no letter, the text goes in from position 5 and blanks fill the rest.
TEST(EntryText, IdentityNumberConversion) {
    struct Case {
        std::u16string text;
        std::u16string number;
    };
    const Case cases[] = {
        {u"A123456789", u"0000010123456789"},
        {u"z123456789", u"0000033123456789"},  // lower case as upper case
        {u"I100000001", u"0000034100000001"},
        {u"O2", u"0000000000000352"},
        {u"12345678", u"0000012345678   "},          // an eight-digit number: three blanks after it
        {u"1234567890123", u"000001234567890 "},     // at most ten characters from position 5
        {u"AB12345678", u"00000AB12345678 "},        // two letters: written as it is
        {u"", u"000000000000    "},
        {u"Q1234567890123456", u"0241234567890123"},  // 14 characters looked at: code and 13 digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        // The result has exactly 16 units and no terminator, so it is compared by length.
        char16_t out[16];
        IdentityNumberForm(c.text.data(), static_cast<std::int32_t>(c.text.size()), out);
        EXPECT_EQ(std::u16string(out, 16), c.number);
    }
}

}  // namespace
}  // namespace nobrix
