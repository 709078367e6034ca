// The transfer entry dialog: the customer chooses the account to debit, chooses a designated or
// frequent payee account or keys one on the protected keypad with its bank, and types the amount.
#pragma once

#include <vector>

#include "agent/dialogs/entry_dialog.h"

class QRadioButton;

namespace nobrix {

inline constexpr char16_t kChooseDesignatedMessage[] = u"請選擇約定轉入帳號";
inline constexpr char16_t kChooseFrequentMessage[] = u"請選擇非約定常用帳號";
inline constexpr char16_t kNeedDesignatedHint[] = u"尚未選擇約定轉入帳號";
inline constexpr char16_t kNeedFrequentHint[] = u"尚未選擇常用帳號";
inline constexpr char16_t kNeedOtherPayeeChoiceHint[] = u"此項無帳號，請改選其他轉入方式";

class CTransferProc : public CEntryDialog {
public:
    enum Control : int {
        kDebitCaption = 1002,
        kPayeeCaption = 1003,
        kAmountCaption = 1004,
        kUnit = 1005,
        kWarning = 1006,
        kDisplay = 1007,
        kCountdown = 1008,
        kDesignatedChoice = 1025,
        kFrequentChoice = 1026,
        kTypedChoice = 1027,
        kDesignatedList = 1029,
        kFrequentList = 1030,
        kBankList = 1031,
    };
    // Payee modes.
    static constexpr int kDesignated = 0;
    static constexpr int kFrequent = 1;
    static constexpr int kTyped = 2;

    explicit CTransferProc(const EntryRequest& request, QWidget* parent = nullptr);
    ~CTransferProc() override;

    int payeeMode() const { return mode_; }
    QRadioButton* choice(int id) const;

protected:
    void ApplyDescription(EntryDescription& description) override;
    void AfterKeypadSetUp() override;
    void EvaluateConfirm(AmountEvent event) override;
    void DigitKey(int key) override;
    void CorrectKey() override;
    void ClearKey() override;
    int BuildEntry(SecretText& entry) override;
    void DisplayReleased(const QPoint& pos) override;
    int warningLabel() const override { return kWarning; }

private:
    void SelectMode(int mode, bool clearTyped, AmountEvent event);
    void EnableList(int id, bool enabled);
    const ListNode* node(std::size_t i) const { return i < nodes_.size() ? &nodes_[i] : nullptr; }

    std::vector<ListNode> nodes_;
    int mode_ = kDesignated;
    std::vector<int> emptyLists_;  // lists disabled for want of items
    QRadioButton* choices_[3] = {};
};

}  // namespace nobrix
