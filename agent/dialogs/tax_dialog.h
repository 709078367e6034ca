// The tax payment entry dialog: the customer chooses the account to debit, a tax type and a tax item,
// keys the payment number (or, for three tax codes, the tax office code) on the protected keypad, and
// types the amount and the due date (or, for those codes, an identity or business number).
#pragma once

#include <vector>

#include "agent/dialogs/entry_dialog.h"

namespace nobrix {

inline constexpr char16_t kChooseTaxTypeMessage[] = u"請選擇繳稅別";
inline constexpr char16_t kChooseTaxItemMessage[] = u"請選擇繳稅目";
inline constexpr char16_t kPaymentNumberMessage[] = u"請確認輸入正確之銷帳編號";
inline constexpr char16_t kTaxOfficeMessage[] = u"請確認輸入正確之稽徵機關代號";
inline constexpr char16_t kBusinessNumberMessage[] = u"請確認輸入正確營利事業統一編號";
inline constexpr char16_t kTenCharacterIdMessage[] = u"請確認輸入10位身分證字號或營利事業統一編號";
inline constexpr char16_t kPaymentNumberCaption[] = u"銷帳編號 :";
inline constexpr char16_t kTaxOfficeCaption[] = u"稽徵機關代號:";
inline constexpr char16_t kIdentityCaption[] = u"身分證字號或營利事業統一編號";
inline constexpr char16_t kNeedTaxDebitHint[] = u"尚未選擇扣款帳號";
inline constexpr char16_t kNeedTaxItemHint[] = u"尚未選擇稅目";
inline constexpr char16_t kNeedPaymentNumberHint[] = u"請用螢幕鍵盤輸入銷帳編號";
inline constexpr char16_t kNeedTaxOfficeHint[] = u"請用螢幕鍵盤輸入稽徵機關代號";
inline constexpr char16_t kNeedDueDateHint[] = u"尚未輸入完整的繳納截止日";
inline constexpr char16_t kNeedIdentityHint[] = u"尚未輸入完整的身分證字號或統一編號";

// The tax codes that take a tax office code and an identity number instead of a payment number and a
// due date.
bool IsIdentityTaxCode(std::u16string_view code);

class CPaymentProc : public CEntryDialog {
public:
    enum Control : int {
        kDebitCaption = 1002,
        kTaxCaption = 1003,
        kFillCaption = 1004,
        kNumberCaption = 1005,
        kAmountCaption = 1006,
        kUnit = 1007,
        kFieldCaption = 1008,
        kDueHint = 1009,
        kDueRule = 1010,
        kWarning = 1011,
        kGroupCaption = 1012,
        kItemCaption = 1013,
        kCodeCaption = 1014,
        kTaxCode = 1015,
        kDisplay = 1016,
        kCountdown = 1017,
        kGroupList = 1029,
        kItemList = 1030,
        kDueField = 1033,
    };

    explicit CPaymentProc(const EntryRequest& request, QWidget* parent = nullptr);
    ~CPaymentProc() override;

    CColorEdit* dueField() const { return due_; }
    bool identityMode() const { return required_ == 10; }

protected:
    void ApplyDescription(EntryDescription& description) override;
    void AfterKeypadSetUp() override;
    void EvaluateConfirm(AmountEvent event) override;
    void DigitKey(int key) override;
    void CorrectKey() override;
    void ClearKey() override;
    int BuildEntry(SecretText& entry) override;
    int maxDigits() const override;
    int warningLabel() const override { return kWarning; }
    bool EditKey(QObject* edit, QKeyEvent* key) override;

private:
    enum class FieldEvent { kOther, kTyping, kErasing };
    void Evaluate(AmountEvent amount, FieldEvent field);
    bool FieldCondition(FieldEvent field) const;
    void TaxTypeChosen(int index);
    void TaxItemChosen(int index);
    void ShowDueTexts();
    // The tax code of item `position` of the current group; false after the decipher message.
    bool TaxCodeAt(int position, SecretText& code);
    bool special() const;
    const ListNode* group() const;

    ListNode debit_;
    std::vector<ListNode> groups_;
    ExpireTexts kept_;
    int group_ = 0;
    int required_ = 6;
    CColorEdit* due_ = nullptr;
};

}  // namespace nobrix
