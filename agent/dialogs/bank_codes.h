// Transaction codes and the field checks the entry dialogs run before they accept an entry. Pure
// functions of their inputs; the dialogs show the messages that go with a failed check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nobrix {

// Rules of TransactionCode.
constexpr std::int32_t kTransferRule = 0;
constexpr std::int32_t kFeePaymentRule = 1;
constexpr std::int32_t kTaxPaymentRule = 3;

constexpr std::size_t kBankCodeLength = 3;
constexpr std::size_t kTransactionCodeLength = 4;

// Two bank codes are equal when their first three characters are (letter case ignored); a code shorter
// than three characters compares as if it ended in zeros.
bool SameBankCode(std::u16string_view a, std::u16string_view b);

// Writes the four-character transaction code and a terminator into code. homeBank is the deployment's
// home bank code. An unknown rule writes nothing and returns false.
bool TransactionCode(std::u16string_view debitBank, std::u16string_view payeeBank, std::int32_t rule,
                     std::u16string_view homeBank, char16_t code[kTransactionCodeLength + 1]);

// True when the low byte of each of the first length characters is "0" to "9". Characters past the end
// of text fail the check.
bool IsDigitText(std::u16string_view text, std::size_t length);

// True when each of the first length characters is "0"; characters past the end fail the check.
bool IsAllZeros(std::u16string_view text, std::size_t length);

// Due date "YYMMDD" (Republic of China year, not examined).
constexpr std::int32_t kDueDateValid = 0;
constexpr std::int32_t kDueDateBadMonth = -1;
constexpr std::int32_t kDueDateBadDay = -2;
constexpr std::int32_t kDueDateBeyondMonth = -3;
std::int32_t CheckDueDate(std::u16string_view date);

// Taiwanese ID card number (letter and nine digits) or business number (eight digits): 0 accepted,
// 1 check digit wrong. Numbers that do not start with exactly one letter are accepted unchecked.
constexpr std::int32_t kIdentityAccepted = 0;
constexpr std::int32_t kIdentityCheckDigitWrong = 1;
std::int32_t CheckIdentityNumber(std::u16string_view number);

// Messages that go with the failed checks.
inline constexpr char16_t kAmountEmptyMessage[] = u"請確認輸入金額";
inline constexpr char16_t kAmountNotDigitsMessage[] = u"請確認輸入數字型態金額";
inline constexpr char16_t kAmountZeroMessage[] = u"金額不得輸入為零,請重新輸入!";
inline constexpr char16_t kDueMonthMessage[] = u"請確認繳納截止日之月份";
inline constexpr char16_t kDueDayMessage[] = u"請確認繳納截止日之日期";
inline constexpr char16_t kIdentityNumberMessage[] = u"身分證字號或營利事業統一編號錯誤";

}  // namespace nobrix
