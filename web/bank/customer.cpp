/*
 * Supplies fixed demonstration data for the bank pages. FindCustomer returns a customer only for
 * the serial of the simulated demonstration card, compared in upper case against that serial's hex
 * form. It builds that card's accounts from the profile's ef1001 entries, all under homeBank.
 * Banks and TaxTypes return fixed lists, with homeBank appended to the banks.
 */
#include "web/bank/customer.h"

#include "testing/bank_peer/bank_peer.h"
#include "testing/card_simulator/card_profile.h"
#include "web/bank/text.h"

namespace nobrix::demobank {

std::optional<Customer> FindCustomer(const std::string& serial, const std::string& homeBank) {
    const simulator::CardProfile profile = simulator::DemonstrationCard();
    Customer customer;
    customer.card.serial =
        testing::HexUpper(testing::Bytes(profile.serialNumber.begin(), profile.serialNumber.end()));
    // UpperCase lets a lower-case hex serial match; any other serial gives nullopt.
    if (UpperCase(serial) != customer.card.serial) return std::nullopt;
    customer.card.tacKey = profile.tacKey;
    customer.card.holder = u"林志明";
    const std::u16string names[] = {u"活期儲蓄存款", u"綜合存款", u"薪資帳戶"};
    const std::uint64_t balances[] = {128460, 53000, 2750};
    // The first three entries get the listed names and balances. With five entries, indices 3 and
    // 4 get the generic name and balance 0.
    for (std::size_t i = 0; i < profile.ef1001.size(); ++i) {
        customer.card.accounts.push_back({homeBank, profile.ef1001[i], i < 3 ? names[i] : u"存款帳戶",
                                          i < 3 ? balances[i] : 0});
    }
    customer.designated = {{"004", "0000123456789012", u"王小明", 0}, {homeBank, "0050111122223333", u"陳美玲", 0}};
    customer.frequent = {{"012", "0000987654321000", u"林大華", 0}};
    return customer;
}

std::vector<Bank> Banks(const std::string& homeBank) {
    std::vector<Bank> banks = {{"004", u"臺灣銀行"}, {"005", u"土地銀行"}, {"012", u"台北富邦銀行"},
                               {"822", u"中國信託"}};
    // The home bank is appended last without a check, so a homeBank equal to one of the four codes
    // appears twice.
    banks.push_back({homeBank, u"恆岳商業銀行"});
    return banks;
}

std::vector<TaxType> TaxTypes() {
    return {
        {u"綜合所得稅", {{u"結算申報自繳稅款", "15001"}, {u"核定補繳稅款", "15031"}}},
        {u"房屋稅", {{u"房屋稅", "11301"}}},
        {u"使用牌照稅", {{u"使用牌照稅", "11201"}}},
    };
}

}  // namespace nobrix::demobank
