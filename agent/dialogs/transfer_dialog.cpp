/*
 * Lays out the transfer dialog at fixed pixel positions and keeps its three payee modes
 * consistent: a designated list, a frequent list, or a typed account with its bank list.
 * ApplyDescription takes the page's list nodes, renames captions, fills lists and disables a
 * choice whose list arrived empty. AfterKeypadSetUp then starts in designated mode. Radio clicks,
 * keypad keys and a press on the display all go through SelectMode, which enables only the chosen
 * list and re-runs EvaluateConfirm. BuildEntry rechecks the same conditions and joins debit,
 * payee, code, amount and mode into one "||"-separated entry.
 */
#include "agent/dialogs/transfer_dialog.h"

#include <QComboBox>
#include <QRadioButton>

#include <algorithm>

#include "agent/dialogs/bank_codes.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/home_bank.h"

namespace nobrix {
namespace {

constexpr int kWidth = 768;
constexpr int kHeight = 392;
constexpr int kLeft = 12;
constexpr int kCaptionWidth = 110;
constexpr int kFieldLeft = kLeft + kCaptionWidth + 4;
constexpr int kChoiceWidth = 150;
constexpr int kPayeeListLeft = kFieldLeft + kChoiceWidth + 4;
// The lists end 16 pixels left of the keypad; a payee list shows a whole account ("王小明 004-0789000000002").
constexpr int kKeypadLeft = kWidth - 12 - 3 * 62 - 2 * 6;
// With the 768-pixel width the keypad starts at 768 − 12 − 186 − 12 = 558, so the lists end at 542
// and each payee list, starting at 126 + 150 + 4 = 280, is 262 pixels wide.
constexpr int kListRight = kKeypadLeft - 16;
constexpr int kPayeeListWidth = kListRight - kPayeeListLeft;
constexpr int kRow = 26;

}  // namespace

CTransferProc::CTransferProc(const EntryRequest& request, QWidget* parent)
    : CEntryDialog(EntryDialogKind::kTransfer, request, parent) {
    setFixedSize(kWidth, kHeight);
    AddTitle(QStringLiteral(" 一般轉帳:"));
    MakeFindable(this, u"一般轉帳");
    AddHint(kHint, QStringLiteral(" 請輸入下列資料:"), {kLeft, 42, 440, 24});
    AddLabel(kDebitCaption, QStringLiteral(" 轉出帳號 :"), {kLeft, 74, kCaptionWidth, kRow})->setBackgroundColour(Qt::white);
    AddList(kDebitList, {kFieldLeft, 74, kListRight - kFieldLeft, kRow});
    AddLabel(kPayeeCaption, QStringLiteral(" 轉入賬號:"), {kLeft, 110, kCaptionWidth, kRow});
    const char16_t* const captions[3] = {u"約定轉入帳號", u"非約定常用帳號", u"非約定帳號"};
    for (int i = 0; i < 3; ++i) {
        // Rows are 34 pixels apart: choice and payee list i sit at y 110, 144 and 178, and the
        // display sits below them at 212.
        const int y = 110 + i * 34;
        auto* choice = new QRadioButton(QString::fromUtf16(captions[i]), this);
        choice->setObjectName(QString::number(kDesignatedChoice + i));
        choice->setGeometry(kFieldLeft, y, kChoiceWidth, kRow);
        choice->setFocusPolicy(Qt::NoFocus);
        connect(choice, &QRadioButton::clicked, this, [this, i] {
            // Picking the designated or frequent choice discards any keyed payee digits and passes
            // kBackspace to the amount check; picking the typed choice keeps the digits and stays
            // neutral.
            SelectMode(i, i != kTyped, i != kTyped ? AmountEvent::kBackspace : AmountEvent::kNeutral);
        });
        choices_[i] = choice;
        AddList(kDesignatedList + i, {kPayeeListLeft, y, kPayeeListWidth, kRow});
    }
    AddDisplay(kDisplay, {kPayeeListLeft, 110 + 3 * 34, kPayeeListWidth, 28});
    AddLabel(kAmountCaption, QStringLiteral(" 轉帳金額:"), {kLeft, 256, kCaptionWidth, kRow})->setBackgroundColour(Qt::white);
    AddAmount({kFieldLeft, 256, 150, kRow}, 8);
    AddLabel(kUnit, QStringLiteral("元"), {kFieldLeft + 156, 256, 30, kRow})->setBackgroundColour(Qt::white);
    AddKeypad({kKeypadLeft, 74});
    AddWarning(kWarning, 294);
    AddCountdown(kCountdown, {kLeft, 340, 150, 30});
    AddButtons(338);
    Initialise();
}

CTransferProc::~CTransferProc() {
    for (ListNode& n : nodes_) n.Release();
}

QRadioButton* CTransferProc::choice(int id) const {
    // Maps control ids 1025 to 1027 onto the three radio buttons; any other id yields nullptr.
    return id >= kDesignatedChoice && id <= kTypedChoice ? choices_[id - kDesignatedChoice] : nullptr;
}

void CTransferProc::ApplyDescription(EntryDescription& description) {
    if (description.rowName) label(kPayeeCaption)->setText(ToQString(*description.rowName));
    if (description.remind) label(kWarning)->setText(ToQString(*description.remind));
    ApplyMoney(description, kAmountCaption);
    // Node 0 describes the debit list and node i above it describes payee choice i − 1, whose
    // caption it may replace; each node fills the list at kDebitList + i.
    nodes_ = std::move(description.atmNodes);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const ListNode& n = nodes_[i];
        if (!n.name.empty()) {
            if (i == 0) {
                label(kDebitCaption)->setText(ToQString(n.name));
            } else {
                choices_[i - 1]->setText(ToQString(n.name));
            }
        }
        FillList(list(kDebitList + static_cast<int>(i)), n, n.selected);
        // Only a node that carries a list but sent none disables anything.
        if (!n.carriesList || n.present) continue;
        // An empty list of designated accounts disables that choice; any other empty list the frequent one.
        const bool designated = i == 1;
        // An empty cipher text on a node other than 1 or 2 is not treated as an empty list. Node 1
        // empty disables choice 0 and records 1029; any other counted node disables choice 1 and
        // records 1030.
        if (n.emptyCipherText && i != 1 && i != 2) continue;
        const int choiceIndex = designated ? 0 : 1;
        choices_[choiceIndex]->setEnabled(false);
        emptyLists_.push_back(kDesignatedList + choiceIndex);
    }
}

void CTransferProc::AfterKeypadSetUp() {
    // Starts in designated mode with only its list enabled, unless that list was recorded as
    // empty.
    mode_ = kDesignated;
    choices_[0]->setChecked(true);
    EnableList(kDesignatedList, true);
    EnableList(kFrequentList, false);
    EnableList(kBankList, false);
}

void CTransferProc::EnableList(int id, bool enabled) {
    // Lists recorded by ApplyDescription stay disabled whatever the caller asks, so no mode change
    // can re-enable them.
    if (std::find(emptyLists_.begin(), emptyLists_.end(), id) != emptyLists_.end()) enabled = false;
    list(id)->setEnabled(enabled);
}

void CTransferProc::SelectMode(int mode, bool clearTyped, AmountEvent event) {
    mode_ = mode;
    choices_[mode]->setChecked(true);
    for (int i = 0; i < 3; ++i) {
        const int id = kDesignatedList + i;
        if (i != mode) {
            // Signals are blocked while an unchosen list is reset to its prompt, so the reset does
            // not reach handlers connected to that list.
            const QSignalBlocker block(list(id));
            ResetToPrompt(list(id));
        }
        EnableList(id, i == mode);
    }
    if (clearTyped) ClearDigits();
    EvaluateConfirm(event);
}

void CTransferProc::EvaluateConfirm(AmountEvent event) {
    const char16_t* missing = nullptr;
    // The first unmet condition wins, in this order: debit, whether the chosen payee list is
    // usable, the payee choice, at least 7 keyed digits, then the amount. When all pass, missing
    // stays nullptr.
    if (!ChoiceMade(list(kDebitList))) {
        missing = kNeedDebitHint;
    } else if (mode_ != kTyped && !list(kDesignatedList + mode_)->isEnabled()) {
        missing = kNeedOtherPayeeChoiceHint;  // the page sent no accounts for this choice
    } else if (mode_ == kDesignated && !ChoiceMade(list(kDesignatedList))) {
        missing = kNeedDesignatedHint;
    } else if (mode_ == kFrequent && !ChoiceMade(list(kFrequentList))) {
        missing = kNeedFrequentHint;
    } else if (mode_ == kTyped && !ChoiceMade(list(kBankList))) {
        missing = kNeedBankHint;
    } else if (mode_ == kTyped && keyedDigits() < 7) {
        missing = kNeedPayeeDigitsHint;
    } else if (!AmountCondition(event)) {
        missing = kNeedAmountHint;
    }
    SetConfirm(missing);
}

void CTransferProc::DigitKey(int key) {
    AppendDigit(key);
    // Any keypad digit or correction switches to typed mode and keeps the digits already keyed.
    SelectMode(kTyped, false, AmountEvent::kNeutral);
}

void CTransferProc::CorrectKey() {
    RemoveLastDigit();
    SelectMode(kTyped, false, AmountEvent::kNeutral);
}

// Clear also switches to typed mode, but drops every keyed digit.
void CTransferProc::ClearKey() { SelectMode(kTyped, true, AmountEvent::kBackspace); }

void CTransferProc::DisplayReleased(const QPoint& pos) {
    const QRect r = display()->rect();
    // Accepts x from left to right + 1 and y from top + 1 to bottom − 2 in the display's own
    // coordinates; a 262×28 display accepts x 0..262 and y 1..25.
    if (pos.x() >= r.left() && pos.x() <= r.right() + 1 && pos.y() >= r.top() + 1 && pos.y() <= r.bottom() + 1 - 3) {
        SelectMode(kTyped, false, AmountEvent::kNeutral);
    }
}

int CTransferProc::BuildEntry(SecretText& entry) {
    // Returns kStayOpen after a message so the dialog stays up, kCodeCipherFailed when a list's
    // fields cannot be taken, and 0 once the entry is built.
    if (!ChoiceMade(list(kDebitList)) || node(0) == nullptr) {
        Message(kChooseDebitMessage);
        return kStayOpen;
    }
    ItemFields debit;
    if (!TakeFields(*node(0), list(kDebitList), ItemForm::kAccount, debit)) return kCodeCipherFailed;
    if (mode_ == kDesignated && !ChoiceMade(list(kDesignatedList))) {
        Message(kChooseDesignatedMessage);
        return kStayOpen;
    }
    if (mode_ == kFrequent && !ChoiceMade(list(kFrequentList))) {
        Message(kChooseFrequentMessage);
        return kStayOpen;
    }
    if (mode_ == kTyped && !ChoiceMade(list(kBankList))) {
        Message(kChooseBankMessage);
        return kStayOpen;
    }
    if (mode_ == kTyped && keyedDigits() < 7) {
        Message(kTypedAccountMessage);
        return kStayOpen;
    }
    ItemFields payee;
    // The payee node is mode + 1, so node 1 is designated, 2 frequent and 3 bank. A missing node
    // leaves the payee fields empty and is not an error.
    const std::size_t payeeNode = static_cast<std::size_t>(mode_) + 1;
    if (node(payeeNode) != nullptr &&
        !TakeFields(*node(payeeNode), list(kDesignatedList + mode_), mode_ == kTyped ? ItemForm::kBank : ItemForm::kAccount,
                    payee)) {
        return kCodeCipherFailed;
    }
    // In typed mode the list is read as a bank, and payee.account is then handed to Digits with
    // KeypadGuard::kMaxDigits.
    if (mode_ == kTyped) Digits(payee.account, KeypadGuard::kMaxDigits);
    SecretText amount;
    if (!CheckAmount(amount)) return kStayOpen;
    char16_t code[kTransactionCodeLength + 1] = {};
    // The zero-initialised buffer has one spare element, so the code stays terminated.
    TransactionCode(debit.bankCode.view(), payee.bankCode.view(), kTransferRule, HomeBankCode(), code);

    // Mode 0, 1 or 2 becomes the single character "0", "1" or "2".
    const char16_t modeText[2] = {static_cast<char16_t>(u'0' + mode_), u'\0'};
    // Each of the seven fields is followed by "||", the last one included: debit bank||debit
    // account||payee bank||payee account||code||amount||mode||.
    for (const std::u16string_view field : {debit.bankCode.view(), debit.account.view(), payee.bankCode.view(),
                                            payee.account.view(), std::u16string_view(code), amount.view(),
                                            std::u16string_view(modeText)}) {
        entry.str().append(field.begin(), field.end());
        entry.str().append(u"||");
    }
    // The nodes are released as soon as the entry holds their data.
    for (ListNode& n : nodes_) n.Release();
    return 0;
}

}  // namespace nobrix
