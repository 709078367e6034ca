// The demonstration bank's customer: the card it issued (the simulator's demonstration card, whose TAC
// key the bank holds), the customer's accounts, payees, the banks and the tax types it offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nobrix::demobank {

struct Account {
    std::string bank;     // three-digit bank code
    std::string number;   // at most 16 digits
    std::u16string name;  // shown in the pick list
    std::uint64_t balance = 0;  // in NT$, for the inquiry
};

struct Bank {
    std::string code;
    std::u16string name;
};

struct TaxItem {
    std::u16string name;
    std::string code;  // five digits
};
struct TaxType {
    std::u16string name;
    std::vector<TaxItem> items;
};

struct Card {
    std::string serial;  // 16 upper-case hex characters, as the agent reads it
    std::vector<std::uint8_t> tacKey;
    std::u16string holder;
    std::vector<Account> accounts;  // the card's own accounts, debit accounts of every journey
};

struct Customer {
    Card card;
    std::vector<Account> designated;  // 約定轉入帳號
    std::vector<Account> frequent;    // 非約定常用帳號
};

// The customer whose card has this serial number (compared ignoring letter case), if this bank issued it.
// homeBank is the deployment's home bank code: the customer's own accounts are at that bank.
std::optional<Customer> FindCustomer(const std::string& serial, const std::string& homeBank);

std::vector<Bank> Banks(const std::string& homeBank);
std::vector<TaxType> TaxTypes();

}  // namespace nobrix::demobank
