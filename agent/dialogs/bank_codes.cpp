#include "agent/dialogs/bank_codes.h"

namespace nobrix {
namespace {

// Character i of text, or 0 past its end (where the dialogs' buffers hold their terminator).
char16_t At(std::u16string_view text, std::size_t i) { return i < text.size() ? text[i] : u'\0'; }

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool IsAsciiLetter(char16_t c) { return Upper(c) >= u'A' && Upper(c) <= u'Z'; }

std::uint8_t LowByte(char16_t c) { return static_cast<std::uint8_t>(c & 0xFF); }

bool IsDigitByte(std::uint8_t b) { return b >= '0' && b <= '9'; }

// Leading decimal number of two characters; a character that is not a digit ends it.
int TwoDigitNumber(std::u16string_view text, std::size_t first) {
    int value = 0;
    for (std::size_t i = first; i < first + 2; ++i) {
        const std::uint8_t b = LowByte(At(text, i));
        if (!IsDigitByte(b)) break;
        value = value * 10 + (b - '0');
    }
    return value;
}

// Letter values of the first character of an ID card number, A to Z.
constexpr int kLetterValues[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                   22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};

void WriteCode(const char* text, char16_t code[kTransactionCodeLength + 1]) {
    for (std::size_t i = 0; i < kTransactionCodeLength; ++i) code[i] = static_cast<char16_t>(text[i]);
    code[kTransactionCodeLength] = u'\0';
}

}  // namespace

bool SameBankCode(std::u16string_view a, std::u16string_view b) {
    for (std::size_t i = 0; i < kBankCodeLength; ++i) {
        if (Upper(At(a, i)) != Upper(At(b, i))) return false;
    }
    return true;
}

bool TransactionCode(std::u16string_view debitBank, std::u16string_view payeeBank, std::int32_t rule,
                     std::u16string_view homeBank, char16_t code[kTransactionCodeLength + 1]) {
    const bool debitHome = SameBankCode(debitBank, homeBank);
    if (rule == kTaxPaymentRule) {
        WriteCode(debitHome ? "2532" : "2531", code);
        return true;
    }
    if (rule != kTransferRule && rule != kFeePaymentRule) return false;
    const bool fee = rule == kFeePaymentRule;
    // Order of the tests matters: equal codes first, then the debit bank, then the payee bank.
    const char* text;
    if (SameBankCode(debitBank, payeeBank)) {
        text = (debitHome || !fee) ? "2523" : "2563";
    } else if (debitHome) {
        text = fee ? "2561" : "2521";
    } else if (SameBankCode(payeeBank, homeBank)) {
        text = fee ? "2562" : "2522";
    } else {
        text = fee ? "2564" : "2524";
    }
    WriteCode(text, code);
    return true;
}

bool IsDigitText(std::u16string_view text, std::size_t length) {
    if (length > text.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!IsDigitByte(LowByte(text[i]))) return false;
    }
    return true;
}

bool IsAllZeros(std::u16string_view text, std::size_t length) {
    if (length > text.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != u'0') return false;
    }
    return true;
}

std::int32_t CheckDueDate(std::u16string_view date) {
    const int month = TwoDigitNumber(date, 2);
    const int day = TwoDigitNumber(date, 4);
    if (month < 1 || month > 12) return kDueDateBadMonth;
    if (day < 1 || day > 31) return kDueDateBadDay;
    const bool shortMonth = month == 4 || month == 6 || month == 9 || month == 11;
    if ((shortMonth && day > 30) || (month == 2 && day > 29)) return kDueDateBeyondMonth;
    return kDueDateValid;
}

std::int32_t CheckIdentityNumber(std::u16string_view number) {
    const char16_t first = At(number, 0);
    if (!IsAsciiLetter(first) || IsAsciiLetter(At(number, 1))) return kIdentityAccepted;
    const int n = kLetterValues[Upper(first) - u'A'];
    int sum = n / 10 + 9 * (n % 10);
    // Characters 2 to 9 weigh 8 down to 1; whatever they hold enters with its code.
    for (std::size_t i = 1; i <= 8; ++i) sum += static_cast<int>(9 - i) * (static_cast<int>(At(number, i)) - '0');
    const int e = ((sum % 10) + 10) % 10;
    const int check = static_cast<int>(At(number, 9));
    // The check digit is (10 - e) mod 10; a sum that is a multiple of ten needs "0", never the
    // character after "9".
    if (check == '0' + (10 - e) % 10) return kIdentityAccepted;
    return kIdentityCheckDigitWrong;
}

}  // namespace nobrix
