/*
 * Table-driven tests for the bank-code helpers. TransactionCode picks a four-character code from a
 * debit bank code, a payee bank code, a rule and a home bank code. IsDigitText, IsAllZeros,
 * CheckDueDate and CheckIdentityNumber check entry fields. Each test walks an array of cases and
 * adds the failing case's index or text to the assertion message. Output buffers are filled with
 * 'x' first, so a test can tell what a call wrote from what it left alone.
 */
#include "agent/dialogs/bank_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace nobrix {
namespace {

// Every TransactionCode call is given this as its home bank, so in the cases "812" is the home
// bank and any other code is another bank.
constexpr std::u16string_view kHome = u"812";

// One TransactionCode case: the debit and payee bank codes, the rule constant and the four
// characters expected.
struct CodeCase {
    const char16_t* debit;
    const char16_t* payee;
    std::int32_t rule;
    const char16_t* expected;
};

// For each rule the cases cover both codes home, both the same other bank, home to other, other to
// home and two different other banks. The transfer and fee rules agree only when both codes are
// home: for the same other bank, transfers give 2523 but fees give 2563.
TEST(TransactionCode, FollowsTheRuleTables) {
    const CodeCase cases[] = {
        // Transfers.
        {u"812", u"812", kTransferRule, u"2523"},
        {u"004", u"004", kTransferRule, u"2523"},
        {u"812", u"004", kTransferRule, u"2521"},
        {u"004", u"812", kTransferRule, u"2522"},
        {u"004", u"005", kTransferRule, u"2524"},
        // Fee payments.
        {u"812", u"812", kFeePaymentRule, u"2523"},
        {u"004", u"004", kFeePaymentRule, u"2563"},
        {u"812", u"004", kFeePaymentRule, u"2561"},
        {u"004", u"812", kFeePaymentRule, u"2562"},
        {u"004", u"005", kFeePaymentRule, u"2564"},
        // Tax payments look at the debit bank alone.
        {u"812", u"004", kTaxPaymentRule, u"2532"},
        {u"004", u"812", kTaxPaymentRule, u"2531"},
        {u"004", u"", kTaxPaymentRule, u"2531"},
        // Only three characters count, letter case ignored.
        {u"812999", u"8121", kTransferRule, u"2523"},
        {u"0a1", u"0A1", kFeePaymentRule, u"2563"},
        // Empty fields (an item that yielded none) are another bank.
        {u"", u"", kFeePaymentRule, u"2563"},
        {u"812", u"", kTransferRule, u"2521"},
        {u"81", u"812", kTransferRule, u"2522"},
    };
    // There are five units, four for the code and one for the terminator. The u16string built from
    // them matches only if the call writes the four characters and a null in the fifth.
    for (const CodeCase& c : cases) {
        char16_t code[5] = {u'x', u'x', u'x', u'x', u'x'};
        // ASSERT stops at the first case whose rule TransactionCode rejects.
        ASSERT_TRUE(TransactionCode(c.debit, c.payee, c.rule, kHome, code));
        // The pointer difference &c - cases is the case's index in the array.
        EXPECT_EQ(std::u16string(code), std::u16string(c.expected))
            << "rule " << c.rule << " case " << (&c - cases);
    }
}

// Rules outside the accepted ones must return false and leave all five units untouched.
TEST(TransactionCode, UnknownRuleWritesNothing) {
    for (std::int32_t rule : {2, 4, -1}) {
        char16_t code[5] = {u'x', u'x', u'x', u'x', u'x'};
        EXPECT_FALSE(TransactionCode(u"812", u"812", rule, kHome, code));
        // The length-5 constructor compares all five units, because no terminator is expected
        // here.
        EXPECT_EQ(std::u16string(code, 5), u"xxxxx");
    }
}

TEST(FieldChecks, DigitsAndAllZeros) {
    struct Case {
        const char16_t* text;
        std::size_t length;
        bool digits;
        bool zeros;
    };
    const Case cases[] = {
        {u"00000000", 8, true, true},
        {u"00000001", 8, true, false},
        {u"12a4", 4, false, false},
        {u"12a4", 2, true, false},
        {u"", 0, true, true},
        {u"0", 0, true, true},
        {u"123", 5, false, false},          // past the end fails
        {u"\u0131\u0130", 2, true, false},  // only the low byte of each unit is looked at
        {u"1 2", 3, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDigitText(c.text, c.length), c.digits) << "case " << (&c - cases);
        EXPECT_EQ(IsAllZeros(c.text, c.length), c.zeros) << "case " << (&c - cases);
    }
}

// The cases show that only the month and day, the last four characters, are checked, with the
// month before the day. "031301" fails on the month, "030229" is accepted, "030431" is past the
// month's end, and the first two characters are never looked at ("xx0101").
TEST(FieldChecks, DueDates) {
    struct Case {
        const char16_t* date;
        std::int32_t expected;
    };
    const Case cases[] = {
        {u"030229", kDueDateValid},        {u"030230", kDueDateBeyondMonth}, {u"031301", kDueDateBadMonth},
        {u"030800", kDueDateBadDay},       {u"0308ab", kDueDateBadDay},      {u"030431", kDueDateBeyondMonth},
        {u"031131", kDueDateBeyondMonth},  {u"031231", kDueDateValid},       {u"030131", kDueDateValid},
        {u"030001", kDueDateBadMonth},     {u"030132", kDueDateBadDay},      {u"xx0101", kDueDateValid},
        {u"0312", kDueDateBadDay},         {u"", kDueDateBadMonth},          {u"031a15", kDueDateValid},
        {u"03019x", kDueDateValid},        {u"030930", kDueDateValid},
    };
    for (const Case& c : cases) {
        // Each UTF-16 unit is narrowed to a char for the failure message, which is readable
        // because the dates are ASCII.
        EXPECT_EQ(CheckDueDate(c.date), c.expected) << std::string(c.date, c.date + std::u16string_view(c.date).size());
    }
}

// Ten-character numbers that start with a letter have their check digit verified, and a lower-case
// letter is treated like an upper-case one. An eight-digit number, a number with two leading
// letters and an empty number are all accepted.
TEST(FieldChecks, IdentityNumbers) {
    struct Case {
        const char16_t* number;
        std::int32_t expected;
    };
    const Case cases[] = {
        {u"A123456789", kIdentityAccepted},
        {u"a123456789", kIdentityAccepted},
        {u"A123456788", kIdentityCheckDigitWrong},
        {u"12345678", kIdentityAccepted},
        {u"AB12345678", kIdentityAccepted},
        {u"A123456770", kIdentityAccepted},  // sum a multiple of ten: check digit "0"
        {u"A12345677:", kIdentityCheckDigitWrong},  // not the character after "9"
        {u"F131104093", kIdentityAccepted},
        {u"F131104092", kIdentityCheckDigitWrong},
        {u"Z100000004", kIdentityCheckDigitWrong},
        {u"A1234", kIdentityCheckDigitWrong},  // short: the missing characters do not make it pass
        {u"", kIdentityAccepted},
    };
    for (const Case& c : cases) {
        // The view is used both for the call and to narrow the number into the failure message.
        const std::u16string_view n(c.number);
        EXPECT_EQ(CheckIdentityNumber(n), c.expected) << std::string(n.begin(), n.end());
    }
}

}  // namespace
}  // namespace nobrix
