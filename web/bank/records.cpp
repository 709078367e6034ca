/*
 * Checks the fields read from the agent's entry dialogs, brings them to fixed widths and joins
 * them into the records the card signs. SplitEntry cuts an entry into fields. The Form functions
 * pad or cut each value. The Code functions pick a transaction code by comparing the first three
 * characters of bank codes. The Record functions join their fields in a fixed order with no
 * separators, so a record is only as long as its fields make it.
 */
#include "web/bank/records.h"

#include <cctype>

namespace nobrix::demobank {
namespace {

constexpr std::size_t kLongestField = 60;

// Compares only the first three characters, ignoring case; a code shorter than three characters
// matches nothing, not even itself.
bool SameBank(const std::string& a, const std::string& b) {
    if (a.size() < 3 || b.size() < 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

int LetterCode(char c) {
    static const int kCodes[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                   22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};
    const int upper = std::toupper(static_cast<unsigned char>(c));
    return upper >= 'A' && upper <= 'Z' ? kCodes[upper - 'A'] : -1;
}

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Every field, the last one included, must be followed by "||". With count 2, "ab||cd||" gives
// {"ab", "cd"}, but "ab||cd" fails because "cd" has no separator. An empty text gives no fields,
// so it passes only when count is 0.
std::optional<std::vector<std::u16string>> SplitEntry(const std::u16string& text, std::size_t count) {
    std::vector<std::u16string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u"||", start);
        if (end == std::u16string::npos) return std::nullopt;
        if (end - start > kLongestField) return std::nullopt;
        fields.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (fields.size() != count) return std::nullopt;
    return fields;
}

// "123" becomes thirteen "0" characters followed by "123"; anything longer than 16 characters
// keeps its first 16.
std::string AccountForm(const std::string& field) {
    if (field.size() >= 16) return field.substr(0, 16);
    return std::string(16 - field.size(), '0') + field;
}

// "1500" becomes "000000001500" followed by "00", 14 characters in all; more than 12 digits gives
// 14 zeros instead.
std::string AmountForm(const std::string& digits) {
    if (digits.size() > 12) return std::string(14, '0');
    return std::string(12 - digits.size(), '0') + digits + "00";
}

// Only the first 14 characters count. A single leading letter is replaced by its LetterCode
// digits, and the result is padded or cut to 16 from the right. Otherwise up to 10 characters are
// copied from position 5 into zeros ending in four spaces: "12345678" gives "00000" + "12345678" +
// "   ".
std::string IdentityPaymentNumber(const std::string& number) {
    const std::string t = number.substr(0, 14);
    if (t.size() >= 1 && IsLetter(t[0]) && !(t.size() >= 2 && IsLetter(t[1]))) {
        const std::string digits = std::to_string(LetterCode(t[0])) + t.substr(1);
        return digits.size() >= 16 ? digits.substr(digits.size() - 16) : std::string(16 - digits.size(), '0') + digits;
    }
    std::string out(16, '0');
    for (std::size_t i = 12; i < 16; ++i) out[i] = ' ';
    for (std::size_t i = 0; i < t.size() && i < 10; ++i) out[5 + i] = t[i];
    return out;
}

std::string TransferCode(const std::string& debitBank, const std::string& payeeBank, const std::string& home) {
    // The same-bank test comes first, so two accounts at the home bank get "2523", not "2521".
    if (SameBank(debitBank, payeeBank)) return "2523";
    if (SameBank(debitBank, home)) return "2521";
    if (SameBank(payeeBank, home)) return "2522";
    return "2524";
}

std::string FeeCode(const std::string& debitBank, const std::string& payeeBank, const std::string& home) {
    if (SameBank(debitBank, payeeBank)) return SameBank(debitBank, home) ? "2523" : "2563";
    if (SameBank(debitBank, home)) return "2561";
    if (SameBank(payeeBank, home)) return "2562";
    return "2564";
}

std::string TaxCode(const std::string& debitBank, const std::string& home) {
    return SameBank(debitBank, home) ? "2532" : "2531";
}

// The year digits are never checked, so "240229" passes in any year and "240431" fails.
bool ValidDueDate(const std::string& date) {
    if (date.size() != 6) return false;
    for (char c : date) {
        if (c < '0' || c > '9') return false;
    }
    const int month = std::stoi(date.substr(2, 2));
    const int day = std::stoi(date.substr(4, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30) return false;
    return !(month == 2 && day > 29);
}

bool ValidIdentityNumber(const std::string& number) {
    if (number.size() == 8) {
        for (char c : number) {
            if (c < '0' || c > '9') return false;
        }
        return true;  // a business number
    }
    // Apart from the 8-digit form, only one letter followed by nine digits is checked.
    if (number.size() != 10 || !IsLetter(number[0])) return false;
    for (std::size_t i = 1; i < 10; ++i) {
        if (number[i] < '0' || number[i] > '9') return false;
    }
    const int n = LetterCode(number[0]);
    // The sum is the letter code's tens digit plus 9 times its units digit, plus digits one to
    // eight weighted 8 down to 1. The last digit must make the sum a multiple of ten: a sum of 123
    // needs 7, and a sum of 120 needs 0.
    int sum = n / 10 + 9 * (n % 10);
    for (std::size_t i = 1; i <= 8; ++i) sum += static_cast<int>(9 - i) * (number[i] - '0');
    const int e = sum % 10;
    return (number[9] - '0') == (e == 0 ? 0 : 10 - e);
}

bool IsSpecialTaxCode(const std::string& taxCode) {
    return taxCode == "15001" || taxCode == "15031" || taxCode == "15032";
}

std::string TransferRecord(const TransferFields& f) {
    return f.code + f.amount + f.fieldA + f.fieldB + f.dateTime + f.payeeAccount + f.debitAccount;
}

std::string FeeRecord(const TransferFields& f) {
    return f.code + f.amount + f.fieldA + f.fieldB + f.dateTime + f.debitAccount;
}

std::string TaxRecord(const TaxFields& f) {
    return f.code + f.amount + f.fieldA + f.fieldB + f.dateTime + f.taxCode + f.debitAccount + f.paymentNumber;
}

std::string InquiryRecord(const std::string& transaction, const std::string& code, const std::string& account) {
    return transaction + code + account;
}

}  // namespace nobrix::demobank
