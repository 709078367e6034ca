/*
 * Builds and drives the fee-payment entry dialog on the shared entry-dialog base. The constructor
 * lays out the controls with the base builders and calls Initialise last, which passes the
 * description to ApplyDescription. ApplyDescription keeps the description's list nodes: the first
 * fills the debit list and the second fills the bank list. Each keypad key reruns EvaluateConfirm,
 * which enables 確定 only when both lists have a choice, at least seven digits are keyed and the
 * amount condition holds. On confirmation BuildEntry repeats those checks with messages and joins
 * six fields into the entry text.
 */
#include "agent/dialogs/fee_dialog.h"

#include <QComboBox>

#include "agent/dialogs/bank_codes.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/home_bank.h"

namespace nobrix {
namespace {

constexpr int kWidth = 672;
constexpr int kHeight = 370;
constexpr int kLeft = 12;
constexpr int kCaptionWidth = 130;
// The field column starts at 12 + 130 + 4 = 146 and is 450 - 146 = 304 wide, so every field ends
// at x 450, short of the keypad placed at x 466.
constexpr int kFieldLeft = kLeft + kCaptionWidth + 4;
constexpr int kFieldWidth = 450 - kFieldLeft;
constexpr int kRow = 26;

}  // namespace

CPayFeeProc::CPayFeeProc(const EntryRequest& request, QWidget* parent)
    : CEntryDialog(EntryDialogKind::kFeePayment, request, parent) {
    setFixedSize(kWidth, kHeight);
    AddTitle(QStringLiteral(" 一般繳費 :"));
    MakeFindable(this, u"一般繳費");
    AddHint(kHint, QStringLiteral(" 請輸入下列資料:"), {kLeft, 42, 440, 24});
    AddLabel(kDebitCaption, QStringLiteral(" 轉出帳號 :"), {kLeft, 74, kCaptionWidth, kRow})->setBackgroundColour(Qt::white);
    AddList(kDebitList, {kFieldLeft, 74, kFieldWidth, kRow});
    AddLabel(kPayeeCaption, QStringLiteral(" 虛擬轉入帳號:"), {kLeft, 114, kCaptionWidth, kRow});
    AddList(kBankList, {kFieldLeft, 114, kFieldWidth, kRow});
    AddDisplay(kDisplay, {kFieldLeft, 150, kFieldWidth, 28});
    AddLabel(kAmountCaption, QStringLiteral(" 轉帳金額:"), {kLeft, 194, kCaptionWidth, kRow})->setBackgroundColour(Qt::white);
    AddAmount({kFieldLeft, 194, 150, kRow}, 8);
    AddLabel(kUnit, QStringLiteral("元"), {kFieldLeft + 156, 194, 30, kRow})->setBackgroundColour(Qt::white);
    AddKeypad({466, 74});
    AddWarning(kWarning, 292);
    AddCountdown(kCountdown, {kLeft, 324, 150, 30});
    AddButtons(322);
    // Initialise has to follow every Add call, because the set-up it runs fills and reads the
    // controls built above.
    Initialise();
}

CPayFeeProc::~CPayFeeProc() {
    for (ListNode& n : nodes_) n.Release();
}

// Only the first two nodes are used. A node with an empty name keeps the caption set in the
// constructor. After the move, the description no longer holds the nodes.
void CPayFeeProc::ApplyDescription(EntryDescription& description) {
    if (description.remind) label(kWarning)->setText(ToQString(*description.remind));
    ApplyMoney(description, kAmountCaption);
    nodes_ = std::move(description.atmNodes);
    for (std::size_t i = 0; i < nodes_.size() && i < 2; ++i) {
        if (!nodes_[i].name.empty()) label(i == 0 ? static_cast<int>(kDebitCaption) : static_cast<int>(kPayeeCaption))->setText(ToQString(nodes_[i].name));
        FillList(list(i == 0 ? static_cast<int>(kDebitList) : static_cast<int>(kBankList)), nodes_[i], nodes_[i].selected);
    }
}

// The first unmet condition decides the hint. For example, with both lists chosen and five digits
// keyed, the hint asks for the payee digits even if the amount is empty.
void CPayFeeProc::EvaluateConfirm(AmountEvent event) {
    const char16_t* missing = nullptr;
    if (!ChoiceMade(list(kDebitList))) {
        missing = kNeedDebitHint;
    } else if (!ChoiceMade(list(kBankList))) {
        missing = kNeedBankHint;
    } else if (keyedDigits() < 7) {
        missing = kNeedPayeeDigitsHint;
    } else if (!AmountCondition(event)) {
        missing = kNeedAmountHint;
    }
    SetConfirm(missing);
}

// Keypad keys pass kNeutral, so the amount condition is judged without a fresh amount key.
void CPayFeeProc::DigitKey(int key) {
    AppendDigit(key);
    EvaluateConfirm(AmountEvent::kNeutral);
}

void CPayFeeProc::CorrectKey() {
    RemoveLastDigit();
    EvaluateConfirm(AmountEvent::kNeutral);
}

void CPayFeeProc::ClearKey() {
    ClearDigits();
    EvaluateConfirm(AmountEvent::kNeutral);
}

// kStayOpen leaves the dialog open after a message, while kCodeCipherFailed ends it. The debit
// fields are taken before the bank list is checked, so a debit decipher failure comes before any
// bank message.
int CPayFeeProc::BuildEntry(SecretText& entry) {
    if (!ChoiceMade(list(kDebitList)) || node(0) == nullptr) {
        Message(kChooseDebitMessage);
        return kStayOpen;
    }
    ItemFields debit;
    if (!TakeFields(*node(0), list(kDebitList), ItemForm::kAccount, debit)) return kCodeCipherFailed;
    if (!ChoiceMade(list(kBankList)) || node(1) == nullptr) {
        Message(kChooseBankMessage);
        return kStayOpen;
    }
    if (keyedDigits() < 7) {
        Message(kTypedAccountMessage);
        return kStayOpen;
    }
    ItemFields payee;
    if (!TakeFields(*node(1), list(kBankList), ItemForm::kBank, payee)) return kCodeCipherFailed;
    // The payee's account is the keyed digits, at most 16, rather than a field of the bank list.
    Digits(payee.account, KeypadGuard::kMaxDigits);
    SecretText amount;
    if (!CheckAmount(amount)) return kStayOpen;
    char16_t code[kTransactionCodeLength + 1] = {};
    TransactionCode(debit.bankCode.view(), payee.bankCode.view(), kFeePaymentRule, HomeBankCode(), code);
    // The order is debit bank code, debit account, payee bank code, payee account, transaction
    // code, amount. Every field, including the last, is followed by "||".
    for (const std::u16string_view field : {debit.bankCode.view(), debit.account.view(), payee.bankCode.view(),
                                            payee.account.view(), std::u16string_view(code), amount.view()}) {
        entry.str().append(field.begin(), field.end());
        entry.str().append(u"||");
    }
    // The nodes are released only once the entry is built; after kStayOpen they remain for the
    // next attempt.
    for (ListNode& n : nodes_) n.Release();
    return 0;
}

}  // namespace nobrix
