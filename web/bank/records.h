// The bank's reading of what the agent's entry dialogs return, and the records the card signs: the bank
// rebuilds each record itself from the entry it accepted, so a TAC verifies only for the transaction the
// bank agreed to.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nobrix::demobank {

// An entry text split at its "||" separators; nullopt unless it is exactly count fields, each followed by
// "||" and none longer than 60 characters (the longest field the agent copies).
std::optional<std::vector<std::u16string>> SplitEntry(const std::u16string& text, std::size_t count);

// Account form: left-padded with "0" to 16 characters, or cut to 16.
std::string AccountForm(const std::string& field);
// Amount form of up to 12 digits: right-aligned in 12 characters filled with "0", then "00".
std::string AmountForm(const std::string& digits);
// The 16-character payment number the agent makes of an identity or business number.
std::string IdentityPaymentNumber(const std::string& number);

// Transaction codes by the dialogs' rules, from the two bank codes and the home bank's.
std::string TransferCode(const std::string& debitBank, const std::string& payeeBank, const std::string& home);
std::string FeeCode(const std::string& debitBank, const std::string& payeeBank, const std::string& home);
std::string TaxCode(const std::string& debitBank, const std::string& home);

// Due date YYMMDD (year not examined) and the check digit of a one-letter identity number.
bool ValidDueDate(const std::string& date);
bool ValidIdentityNumber(const std::string& number);
bool IsSpecialTaxCode(const std::string& taxCode);  // 15001, 15031, 15032: tax office and identity number

struct TransferFields {
    std::string code, amount, fieldA, fieldB, dateTime, payeeAccount, debitAccount;
};
std::string TransferRecord(const TransferFields& f);  // 80 bytes
std::string FeeRecord(const TransferFields& f);       // 64 bytes, no payee account
struct TaxFields {
    std::string code, amount, fieldA, fieldB, dateTime, taxCode, debitAccount, paymentNumber;
};
std::string TaxRecord(const TaxFields& f);  // 85 bytes
std::string InquiryRecord(const std::string& transaction, const std::string& code, const std::string& account);

}  // namespace nobrix::demobank
