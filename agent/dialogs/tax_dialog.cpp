/*
 * Runs the online tax payment entry dialog. The constructor lays out fixed controls and wires the
 * tax type and item lists to their handlers. ApplyDescription fills the captions, the debit
 * account list and the tax groups. Choosing a group refills the item list, and choosing an item
 * switches between two modes: due-date mode, with a six-character YYMMDD field and up to the
 * keypad's full digit count, and identity mode for codes 15001, 15031 and 15032, with a
 * ten-character field and three keyed digits. Every key or choice re-runs Evaluate to set the
 * confirm hint, and BuildEntry repeats the checks before joining the fields with "||".
 */
#include "agent/dialogs/tax_dialog.h"

#include <QComboBox>
#include <QKeyEvent>

#include <algorithm>

#include "agent/dialogs/bank_codes.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/home_bank.h"

namespace nobrix {
namespace {

constexpr int kWidth = 696;
constexpr int kHeight = 436;
constexpr int kLeft = 12;
constexpr int kCaptionWidth = 150;
// Fields start at 12 + 150 + 4 = 166, just right of the wide captions.
constexpr int kFieldLeft = kLeft + kCaptionWidth + 4;
constexpr int kFormRight = 470;
constexpr int kSmallCaption = 84;
constexpr int kRow = 26;

// Only ASCII letters count, unlike QChar::isLetter, which accepts letters of any script.
bool IsLetter(QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The view borrows the QString's UTF-16 buffer, so it is valid only while that QString lives
// unchanged; BuildEntry keeps the texts in named locals for that reason.
std::u16string_view View(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace

// Matching is exact, so a code with extra characters does not switch the dialog into identity
// mode.
bool IsIdentityTaxCode(std::u16string_view code) {
    return code == u"15001" || code == u"15031" || code == u"15032";
}

CPaymentProc::CPaymentProc(const EntryRequest& request, QWidget* parent)
    : CEntryDialog(EntryDialogKind::kTaxPayment, request, parent) {
    setFixedSize(kWidth, kHeight);
    AddTitle(QStringLiteral(" 線上繳稅 :"));
    MakeFindable(this, u"線上繳稅");
    // Rows 30 pixels apart and the due date's hint beside its field keep the dialog 436 pixels high,
    // 654 at 144 DPI, so that it fits a 1366x768 screen with its title bar and a panel. The framed
    // display sits on even coordinates, so that at 1.5 device pixels per pixel its frame is not cut.
    AddHint(kHint, QStringLiteral("請選擇繳稅扣款帳號與繳稅類別:"), {kLeft, 40, 440, 24});
    AddLabel(kDebitCaption, QStringLiteral(" 繳稅扣款帳號 :"), {kLeft, 70, kCaptionWidth, kRow})->setBackgroundColour(Qt::white);
    AddList(kDebitList, {kFieldLeft, 70, kFormRight - kFieldLeft, kRow});
    AddLabel(kTaxCaption, QStringLiteral(" 繳稅類別:"), {kLeft, 102, kCaptionWidth, kRow});
    // Small captions are 84 wide, so the type and item lists run from 166 + 84 + 4 = 254 to 470.
    const int smallLeft = kFieldLeft + kSmallCaption + 4;
    AddLabel(kGroupCaption, QStringLiteral("稅別:"), {kFieldLeft, 102, kSmallCaption, kRow});
    AddList(kGroupList, {smallLeft, 102, kFormRight - smallLeft, kRow});
    AddLabel(kItemCaption, QStringLiteral("稅目:"), {kFieldLeft, 132, kSmallCaption, kRow});
    AddList(kItemList, {smallLeft, 132, kFormRight - smallLeft, kRow});
    AddLabel(kCodeCaption, QStringLiteral("繳款類別:"), {kFieldLeft, 162, kSmallCaption, kRow});
    AddLabel(kTaxCode, QString(), {smallLeft, 162, 100, kRow})->setBackgroundColour(Qt::white);
    AddHint(kFillCaption, QStringLiteral("請填寫繳款資料:"), {kLeft, 194, 440, 24});
    AddLabel(kNumberCaption, QString::fromUtf16(kPaymentNumberCaption), {kLeft, 223, kCaptionWidth, kRow})
        ->setBackgroundColour(Qt::white);
    AddDisplay(kDisplay, {kFieldLeft, 222, kFormRight - kFieldLeft, 28});
    AddLabel(kAmountCaption, QStringLiteral(" 轉帳金額:"), {kLeft, 258, kCaptionWidth, kRow});
    AddAmount({kFieldLeft, 258, 150, kRow}, 8);
    AddLabel(kUnit, QStringLiteral("元"), {kFieldLeft + 156, 258, 30, kRow});
    AddLabel(kFieldCaption, QString::fromUtf16(kept_.name.c_str()), {kLeft, 292, 214, kRow})->setBackgroundColour(Qt::white);
    // The due field starts at six characters, the YYMMDD length; TaxItemChosen later sets the
    // limit to 10 or 6.
    due_ = AddEdit(kDueField, {kLeft + 218, 292, 130, kRow}, 6);
    const int dueHintLeft = kLeft + 218 + 130 + 8;
    CXColorStatic* hint =
        AddLabel(kDueHint, QString::fromUtf16(kept_.hint.c_str()), {dueHintLeft, 292, kWidth - 12 - dueHintLeft, kRow});
    hint->setBackgroundColour(Qt::white);
    hint->setTextColour(QColor(0, 116, 172));
    AddLabel(kDueRule, QStringLiteral("(YYMMDD 如:103年8月10日請輸入030810)"), {kLeft, 322, kFormRight - kLeft, 22})
        ->setBackgroundColour(Qt::white);
    // The keypad is three 62-pixel keys with two 6-pixel gaps, 198 wide, so its left edge is 696 -
    // 12 - 198 = 486.
    AddKeypad({kWidth - 12 - 3 * 62 - 2 * 6, 70});
    AddWarning(kWarning, 350);
    AddCountdown(kCountdown, {kLeft, 390, 150, 30});
    AddButtons(388);
    connect(list(kGroupList), &QComboBox::currentIndexChanged, this, [this](int index) { TaxTypeChosen(index); });
    connect(list(kItemList), &QComboBox::currentIndexChanged, this, [this](int index) { TaxItemChosen(index); });
    Initialise();
}

// Releases the same lists that BuildEntry releases after a successful entry.
CPaymentProc::~CPaymentProc() {
    debit_.Release();
    for (ListNode& n : groups_) n.Release();
}

// A negative or out-of-range group_ gives null, which TaxCodeAt treats as having no code.
const ListNode* CPaymentProc::group() const {
    return group_ >= 0 && static_cast<std::size_t>(group_) < groups_.size() ? &groups_[static_cast<std::size_t>(group_)]
                                                                             : nullptr;
}

// Only texts present in the description replace the constructor's captions.
void CPaymentProc::ApplyDescription(EntryDescription& description) {
    const std::pair<const std::optional<std::u16string>*, int> texts[] = {
        {&description.fill, kFillCaption},       {&description.rowName, kTaxCaption},
        {&description.groupName, kGroupCaption}, {&description.taxName, kItemCaption},
        {&description.taxNo, kCodeCaption},      {&description.remind, kWarning}};
    for (const auto& [text, id] : texts) {
        if (*text) label(id)->setText(ToQString(**text));
    }
    ApplyMoney(description, kAmountCaption);
    // kept_ is always replaced, but the due labels are refreshed only when the description has an
    // expire node.
    kept_ = description.expire;
    if (description.expireNode) ShowDueTexts();
    // Only the first ATM node supplies the debit accounts.
    if (!description.atmNodes.empty()) {
        debit_ = std::move(description.atmNodes[0]);
        if (!debit_.name.empty()) label(kDebitCaption)->setText(ToQString(debit_.name));
        FillList(list(kDebitList), debit_, debit_.selected);
    }
    groups_ = std::move(description.groups);
    QComboBox* types = list(kGroupList);
    // Signals are blocked so that adding items does not fire TaxTypeChosen, which would decipher
    // and evaluate mid-setup; the first group is applied by hand below instead.
    const QSignalBlocker block(types);
    for (const ListNode& g : groups_) types->addItem(ToQString(g.name));
    if (!groups_.empty()) {
        group_ = 0;
        FillList(list(kItemList), groups_[0], 0);
        SecretText code;
        if (TaxCodeAt(0, code)) label(kTaxCode)->setText(ToQString(code.view()));
    }
}

// All three lists go back to their prompt with signals blocked, so group_ and the tax code label
// keep the values ApplyDescription set.
void CPaymentProc::AfterKeypadSetUp() {
    for (const int id : {static_cast<int>(kDebitList), static_cast<int>(kGroupList), static_cast<int>(kItemList)}) {
        const QSignalBlocker block(list(id));
        ResetToPrompt(list(id));
    }
}

// Returns true with an empty code when there is no group, and false only when extraction fails;
// callers then leave the tax code label as it was.
bool CPaymentProc::TaxCodeAt(int position, SecretText& code) {
    code.wipe();
    const ListNode* g = group();
    if (g == nullptr) return true;
    nobrix::ItemFields fields;
    if (ExtractItemFields(*g, position, ItemForm::kTax, decipher(), DialogMessages(), fields) != 0) return false;
    code.assign(fields.taxCode.view());
    return true;
}

// The mode follows whatever text TaxCodeAt last put in the tax code label.
bool CPaymentProc::special() const { return IsIdentityTaxCode(View(label(kTaxCode)->text())); }

int CPaymentProc::maxDigits() const { return special() ? 3 : KeypadGuard::kMaxDigits; }

void CPaymentProc::ShowDueTexts() {
    label(kFieldCaption)->setText(ToQString(kept_.name));
    label(kDueHint)->setText(ToQString(kept_.hint));
    label(kDueRule)->setText(ToQString(kept_.rule));
}

void CPaymentProc::TaxTypeChosen(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= groups_.size()) return;
    const ListNode& g = groups_[static_cast<std::size_t>(index)];
    // An undecipherable group leaves group_ and the item list unchanged.
    if (g.enciphered() && !g.content.empty()) {
        // The list is deciphered again, so that a failure shows now rather than at confirmation.
        SecretText clear;
        if (decipher()(g.content.view(), clear) != 0) {
            ShowMessageBox(kListFailedMessage, kExtractionCaption);
            return;
        }
    }
    // Switching groups returns the captions to payment-number mode; required_ and the due field's
    // length keep their last values.
    group_ = index;
    FillList(list(kItemList), g, 0);
    SecretText code;
    if (TaxCodeAt(0, code)) label(kTaxCode)->setText(ToQString(code.view()));
    label(kNumberCaption)->setText(QString::fromUtf16(kPaymentNumberCaption));
    ShowDueTexts();
    display()->setWhiteBackground();
    Evaluate(AmountEvent::kNeutral, FieldEvent::kOther);
}

void CPaymentProc::TaxItemChosen(int index) {
    SecretText code;
    if (!TaxCodeAt(index, code)) return;
    label(kTaxCode)->setText(ToQString(code.view()));
    if (IsIdentityTaxCode(code.view())) {
        label(kNumberCaption)->setText(QString::fromUtf16(kTaxOfficeCaption));
        label(kFieldCaption)->setText(QString::fromUtf16(kIdentityCaption));
        label(kDueHint)->clear();
        label(kDueRule)->clear();
        // An identity code needs a ten-character field; any other code needs a six-character
        // YYMMDD date.
        required_ = 10;
    } else {
        label(kNumberCaption)->setText(QString::fromUtf16(kPaymentNumberCaption));
        ShowDueTexts();
        required_ = 6;
    }
    due_->setMaxLength(required_);
    // The field and keyed digits are cleared so that input made in the other mode is not carried
    // over.
    due_->clear();
    ClearDigits();
    Evaluate(AmountEvent::kNeutral, FieldEvent::kOther);
}

// While typing, the key arrives before its character is inserted, so the length is one short. For
// example, "03081" has length 5 and passes 5 >= 6 - 1 on the sixth key. In identity mode, a letter
// followed by a non-letter needs 9 typed characters, while a digit start needs only 10 - 3 = 7. A
// short text whose first character is not a digit never passes. The length is capped at 16.
bool CPaymentProc::FieldCondition(FieldEvent field) const {
    const QString text = due_->text();
    const auto length = static_cast<int>(std::min<qsizetype>(text.size(), 16));
    switch (field) {
        case FieldEvent::kErasing: return false;
        case FieldEvent::kTyping:
            if (!identityMode()) return length >= required_ - 1;
            if (text.size() >= 2 && IsLetter(text[0]) && !IsLetter(text[1])) return length >= required_ - 1;
            if (text.size() <= 2 && (text.isEmpty() || !IsDigit(text[0]))) return false;
            return length >= required_ - 3;
        case FieldEvent::kOther: break;
    }
    return length >= required_;
}

void CPaymentProc::Evaluate(AmountEvent amount, FieldEvent field) {
    // More than 2 digits means the three tax-office digits; more than 6 means at least seven
    // payment-number digits, matching BuildEntry's checks.
    const bool digits = special() ? keyedDigits() > 2 : keyedDigits() > 6;
    // The first unmet condition in this order picks the hint; null means every condition holds.
    const char16_t* missing = nullptr;
    if (!ChoiceMade(list(kDebitList))) {
        missing = kNeedTaxDebitHint;
    } else if (label(kTaxCode)->text().isEmpty()) {
        missing = kNeedTaxItemHint;
    } else if (!digits) {
        missing = special() ? kNeedTaxOfficeHint : kNeedPaymentNumberHint;
    } else if (!AmountCondition(amount)) {
        missing = kNeedAmountHint;
    } else if (!FieldCondition(field)) {
        missing = identityMode() ? kNeedIdentityHint : kNeedDueDateHint;
    }
    SetConfirm(missing);
}

void CPaymentProc::EvaluateConfirm(AmountEvent event) { Evaluate(event, FieldEvent::kOther); }

void CPaymentProc::DigitKey(int key) {
    AppendDigit(key);
    Evaluate(AmountEvent::kNeutral, FieldEvent::kOther);
}

void CPaymentProc::CorrectKey() {
    RemoveLastDigit();
    Evaluate(AmountEvent::kNeutral, FieldEvent::kOther);
}

void CPaymentProc::ClearKey() {
    ClearDigits();
    // With the digits cleared, the digit condition must fail, so its hint is set directly without
    // running Evaluate.
    SetConfirm(special() ? kNeedTaxOfficeHint : kNeedPaymentNumberHint);
}

// Returning true swallows the key, while false lets the edit insert it; an erasing key always
// leaves the field condition unmet until the next event.
bool CPaymentProc::EditKey(QObject* edit, QKeyEvent* key) {
    if (edit != due_) return false;
    if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) {
        Evaluate(AmountEvent::kNeutral, FieldEvent::kErasing);
        return false;
    }
    const QString typed = key->text();
    if (typed.size() != 1 || !typed[0].isPrint()) return false;
    const QChar c = typed[0];
    const QString text = due_->text();
    if (identityMode()) {
        if (!IsLetter(c) && !IsDigit(c)) return true;
    } else {
        // Due-date keys are checked by the field's current length, and the two year digits are
        // unrestricted. The month's first digit must be 0 or 1; after 0 the second digit may not
        // be 0, and after 1 it is at most 2. The day's first digit is at most 2 in month 02 and at
        // most 3 otherwise. After a day digit 3, only 0 is allowed in months 04, 06, 09 and 11,
        // and 0 or 1 elsewhere; after 0, a 0 is refused. For example, "03083" accepts '1', giving
        // 030831.
        if (!IsDigit(c)) return true;
        const auto n = text.size();
        const auto at = [&text](qsizetype i) { return i < text.size() ? text[i] : QChar(); };
        const bool shortMonth = text.mid(2, 2) == QStringLiteral("04") || text.mid(2, 2) == QStringLiteral("06") ||
                                text.mid(2, 2) == QStringLiteral("09") || text.mid(2, 2) == QStringLiteral("11");
        bool allowed = true;
        if (n == 2) {
            allowed = c == u'0' || c == u'1';
        } else if (n == 3) {
            allowed = at(2) == u'0' ? c != u'0' : c <= u'2';
        } else if (n == 4) {
            allowed = c <= (text.mid(2, 2) == QStringLiteral("02") ? u'2' : u'3');
        } else if (n == 5) {
            if (at(4) == u'3') {
                allowed = shortMonth ? c == u'0' : c <= u'1';
            } else if (at(4) == u'0') {
                allowed = c != u'0';
            }
        }
        if (!allowed) return true;
    }
    Evaluate(AmountEvent::kNeutral, FieldEvent::kTyping);
    return false;
}

// Returns kStayOpen after a message for the first unmet rule, kCodeCipherFailed when the debit
// fields cannot be extracted, or 0 with the fields appended to entry.
int CPaymentProc::BuildEntry(SecretText& entry) {
    if (!ChoiceMade(list(kDebitList))) {
        Message(kChooseDebitMessage);
        return kStayOpen;
    }
    if (!ChoiceMade(list(kGroupList))) {
        Message(kChooseTaxTypeMessage);
        return kStayOpen;
    }
    if (!ChoiceMade(list(kItemList))) {
        Message(kChooseTaxItemMessage);
        return kStayOpen;
    }
    const QString taxCodeText = label(kTaxCode)->text().left(6);
    const bool identity = IsIdentityTaxCode(View(taxCodeText));
    const QString fieldText = due_->text().left(16);
    const std::u16string_view field = View(fieldText);
    nobrix::ItemFields debit;
    if (!TakeFields(debit_, list(kDebitList), ItemForm::kAccount, debit)) return kCodeCipherFailed;
    if (!identity && keyedDigits() < 7) {
        Message(kPaymentNumberMessage);
        return kStayOpen;
    }
    if (identity && keyedDigits() < 3) {
        Message(kTaxOfficeMessage);
        return kStayOpen;
    }
    SecretText number;
    Digits(number, identity ? 3 : KeypadGuard::kMaxDigits);
    SecretText amount;
    if (!CheckAmount(amount)) return kStayOpen;
    if (!identity) {
        const std::int32_t due = CheckDueDate(field);
        if (due == kDueDateBadMonth) {
            Message(kDueMonthMessage);
            return kStayOpen;
        }
        if (due != kDueDateValid) {
            Message(kDueDayMessage);
            return kStayOpen;
        }
    } else {
        // A short identity field gets a specific message when it starts with a digit and is under
        // 8, or starts with a letter followed by a non-letter; anything else goes to
        // CheckIdentityNumber.
        if (field.size() < 10) {
            const QChar first = fieldText.isEmpty() ? QChar() : fieldText[0];
            if (IsDigit(first) && field.size() < 8) {
                Message(kBusinessNumberMessage);
                return kStayOpen;
            }
            if (IsLetter(first) && fieldText.size() >= 2 && !IsLetter(fieldText[1])) {
                Message(kTenCharacterIdMessage);
                return kStayOpen;
            }
        }
        if (CheckIdentityNumber(field) != kIdentityAccepted) {
            Message(kIdentityNumberMessage);
            return kStayOpen;
        }
    }
    // The zero-filled buffer, one unit longer than the code, keeps the code terminated.
    char16_t code[kTransactionCodeLength + 1] = {};
    TransactionCode(debit.bankCode.view(), {}, kTaxPaymentRule, HomeBankCode(), code);
    const QString typeText = list(kGroupList)->currentText().left(31);
    const QString itemText = list(kItemList)->currentText().left(31);
    // Each of the nine fields, the last included, is followed by "||" and appended to whatever
    // entry already holds.
    for (const std::u16string_view f : {debit.bankCode.view(), debit.account.view(), std::u16string_view(code),
                                        View(typeText), View(itemText), View(taxCodeText), number.view(), amount.view(),
                                        field}) {
        entry.str().append(f.begin(), f.end());
        entry.str().append(u"||");
    }
    // The lists are released only on success; the stay-open paths keep them for another attempt.
    debit_.Release();
    for (ListNode& n : groups_) n.Release();
    return 0;
}

}  // namespace nobrix
