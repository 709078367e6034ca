// The fee payment entry dialog: the customer chooses the account to debit and the payee's bank, keys
// the payee's virtual account number on the protected keypad and types the amount.
#pragma once

#include <vector>

#include "agent/dialogs/entry_dialog.h"

namespace nobrix {

class CPayFeeProc : public CEntryDialog {
public:
    enum Control : int {
        kDebitCaption = 1002,
        kPayeeCaption = 1003,
        kAmountCaption = 1004,
        kUnit = 1005,
        kWarning = 1006,
        kDisplay = 1008,
        kCountdown = 1009,
        kBankList = 1029,
    };

    explicit CPayFeeProc(const EntryRequest& request, QWidget* parent = nullptr);
    ~CPayFeeProc() override;

protected:
    void ApplyDescription(EntryDescription& description) override;
    void EvaluateConfirm(AmountEvent event) override;
    void DigitKey(int key) override;
    void CorrectKey() override;
    void ClearKey() override;
    int BuildEntry(SecretText& entry) override;
    int warningLabel() const override { return kWarning; }

private:
    const ListNode* node(std::size_t i) const { return i < nodes_.size() ? &nodes_[i] : nullptr; }
    std::vector<ListNode> nodes_;
};

}  // namespace nobrix
