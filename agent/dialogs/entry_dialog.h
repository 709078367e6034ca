// What the three transaction-entry dialogs share: the protected keypad (a working key wrapped anew per
// dialog, the digit layout and the keyed digits kept only enciphered, captions revealed only while a
// key paints), the amount field's key rules, the countdown, the placement and the looks.
#pragma once

#include <QDialog>
#include <QTimer>

#include <array>
#include <cstdint>
#include <map>
#include <vector>
#include <string>
#include <string_view>

#include "agent/card/dialog_port.h"
#include "agent/crypto/wipe.h"
#include "agent/dialogs/description.h"
#include "agent/dialogs/secret_text.h"
#include "platform/clock.h"

class QComboBox;
class QKeyEvent;
class QPaintEvent;
class QShowEvent;

namespace nobrix {

class CButtonEx;
class CColorEdit;
class CSecureStatic;
class CXColorStatic;
class CxShadeButton;

constexpr std::size_t kEntryTextLength = 512;

inline constexpr char16_t kCountdownFormat[] = u"%1 秒後自動登出";
inline constexpr char16_t kTimeOutMessage[] = u"您超過五分鐘未使用網路ATM，為確保您的權益，系統已自動登出。";
inline constexpr char16_t kEncipherFailedMessage[] = u"加密轉帳資料失敗";
inline constexpr char16_t kChooseDebitMessage[] = u"請選擇轉出帳號";
inline constexpr char16_t kChooseBankMessage[] = u"請選擇銀行代碼";
inline constexpr char16_t kTypedAccountMessage[] = u"請確認輸入正確之非約定帳號";
inline constexpr char16_t kKeypadMemoryCaption[] = u"昱泰商業銀行 NOBRIX";

// Short hints beside the buttons: why 確定 stays disabled, and where typed keys cannot go.
inline constexpr char16_t kNeedDebitHint[] = u"尚未選擇轉出帳號";
inline constexpr char16_t kNeedBankHint[] = u"尚未選擇銀行代碼";
inline constexpr char16_t kNeedPayeeDigitsHint[] = u"請用螢幕鍵盤輸入轉入帳號";
inline constexpr char16_t kNeedAmountHint[] = u"尚未輸入金額";
inline constexpr char16_t kKeypadOnlyHint[] = u"此欄請用右側的螢幕鍵盤輸入";
inline constexpr char16_t kAmountDigitsHint[] = u"金額只能輸入數字";

// The keyed digits and the keypad layout, enciphered under a working key that is wrapped anew for each
// dialog. No clear digit outlives the call that needed it.
class KeypadGuard {
public:
    static constexpr int kDigitSlots = 48;
    static constexpr int kMaxDigits = 16;

    // Draws the working key, its offsets and the caption key offsets, and shuffles the layout. 0, or the
    // key tables' failure code.
    std::int32_t Start();
    // The protected caption of digit key `key` (0 to 9), empty on failure.
    std::u16string KeyCaption(int key) const;
    std::int32_t keyCaptionOffset(int key) const { return keyOffsets_[static_cast<std::size_t>(key)]; }
    std::int32_t displayOffset() const { return displayOffset_; }

    int count() const { return count_; }
    // Appends the digit of key `key` when fewer than `limit` digits are keyed; false when full.
    bool Add(int key, int limit);
    void RemoveLast();
    void Clear();
    // The keyed digits as the display's protected caption (empty when none).
    std::u16string DisplayCaption() const;
    // The first `limit` keyed digits in the clear.
    void Digits(SecretText& out, int limit) const;

private:
    struct Slot {
        std::uint8_t position = 0;
        std::uint8_t block[8] = {};
    };
    std::uint8_t RandomByte() const;
    void RefillScratch() const;
    char16_t SlotDigit(int slot) const;

    std::uint8_t wrapped_[16] = {};
    std::int32_t tableIndex_ = 0;
    std::int32_t keyOffset_ = 0;
    std::int32_t displayOffset_ = 0;
    std::array<std::int32_t, 10> keyOffsets_{};
    std::uint8_t layout_[16] = {};  // enciphered
    std::array<Slot, kDigitSlots> slots_{};
    int count_ = 0;
    mutable std::uint8_t scratch_[16] = {};
    mutable std::uint8_t pool_[16] = {};
    mutable int poolLeft_ = 0;

public:
    KeypadGuard() = default;
    KeypadGuard(const KeypadGuard&) = delete;
    KeypadGuard& operator=(const KeypadGuard&) = delete;
    ~KeypadGuard();
};

// How the amount field's last key bears on the confirm button.
enum class AmountEvent { kNeutral, kDigit, kBackspace, kDelete };

class CEntryDialog : public QDialog {
public:
    // Control identifiers shared by the three resources.
    enum Control : int {
        kTitle = 1000,
        kHint = 1001,
        kDebitList = 1028,
        kAmount = 1032,
        kFirstDigitKey = 1036,
        kCorrectKey = 1046,
        kClearKey = 1047,
        kConfirm = 1,
        kCancel = 2,
    };
    // Ends of the dialog.
    static constexpr int kConfirmed = 1;
    static constexpr int kCancelled = 2;
    static constexpr int kCountdownTimer = 4097;

    ~CEntryDialog() override;

    // 0 when the dialog was set up (description read); otherwise Run() ends it as cancelled unseen.
    std::int32_t setUpResult() const { return setUp_; }
    // Runs the dialog modally: kConfirmed, kCancelled, kCodeCountdownExpired or kCodeCipherFailed.
    int Run();

    // Seconds left on the countdown, which runs on the agent's clock (a test's clock moves it by hand).
    std::int32_t remainingSeconds() const { return remaining_; }

    // The entry text built on confirmation (empty before), and its wiping.
    std::u16string_view entryText() const { return entry_.view(); }
    void WipeEntryText() { entry_.wipe(); }

    CxShadeButton* digitKey(int index) const { return keys_[static_cast<std::size_t>(index)]; }
    CxShadeButton* correctKey() const { return keys_[10]; }
    CxShadeButton* clearKey() const { return keys_[11]; }
    CSecureStatic* display() const { return display_; }
    CColorEdit* amountField() const { return amount_; }
    CButtonEx* confirmButton() const { return confirm_; }
    CButtonEx* cancelButton() const { return cancel_; }
    CXColorStatic* label(int id) const;
    // The hint beside the buttons (empty while 確定 is enabled and no key went astray).
    CXColorStatic* confirmHint() const { return confirmHint_; }
    QComboBox* list(int id) const;
    int keyedDigits() const { return keypad_.count(); }

    void accept() override;  // button 1: validates, builds the entry text
    void reject() override;  // button 2, Escape, closing the window

protected:
    CEntryDialog(EntryDialogKind kind, const EntryRequest& request, QWidget* parent);

    // Subclass steps, called from Initialise().
    virtual void ApplyDescription(EntryDescription& description) = 0;
    virtual void AfterKeypadSetUp() {}
    virtual void EvaluateConfirm(AmountEvent event) = 0;
    virtual void DigitKey(int key) = 0;
    virtual void CorrectKey() = 0;
    virtual void ClearKey() = 0;
    // Validates and fills the entry text: 0 built, kStayOpen after a validation message, or
    // kCodeCipherFailed when a pick list no longer deciphers.
    static constexpr int kStayOpen = -1;
    virtual int BuildEntry(SecretText& entry) = 0;
    // The left button released at pos inside the keyed-digits display.
    virtual void DisplayReleased(const QPoint&) {}
    virtual int maxDigits() const { return KeypadGuard::kMaxDigits; }
    // The warning label under which the black line runs.
    virtual int warningLabel() const = 0;

    // Builders for the subclasses' controls.
    CXColorStatic* AddLabel(int id, const QString& text, const QRect& geometry);
    // The title bar across the top, white on grey.
    void AddTitle(const QString& text);
    CXColorStatic* AddHint(int id, const QString& text, const QRect& geometry);
    // The warning line with its black line under it, across the dialog.
    void AddWarning(int id, int y);
    // An edit field into which nothing is pasted; its keys go to EditKey first.
    CColorEdit* AddEdit(int id, const QRect& geometry, int maxLength);
    QComboBox* AddList(int id, const QRect& geometry);
    void AddKeypad(const QPoint& topLeft);
    void AddDisplay(int id, const QRect& geometry);
    void AddAmount(const QRect& geometry, int maxLength);
    // MoneyNode: its Name into the amount's caption, its Default into the amount.
    void ApplyMoney(const EntryDescription& description, int captionId);
    // A key for an edit field other than the amount, before the field sees it: true swallows it.
    virtual bool EditKey(QObject*, QKeyEvent*) { return false; }
    static bool IsPaste(const QKeyEvent* key);
    void AddCountdown(int id, const QRect& geometry);
    // The buttons centred at y, and the hint right of them to the dialog's right margin.
    void AddButtons(int y);
    // Enables 確定 when `missing` is null; otherwise disables it and shows `missing` as the reason.
    void SetConfirm(const char16_t* missing);
    void ShowHint(const char16_t* text);

    // Reads the description and runs the set-up in order; call at the end of the subclass constructor.
    void Initialise();

    // Keypad steps shared by the dialogs.
    void AppendDigit(int key);
    void RemoveLastDigit();
    void ClearDigits();
    void RefreshDisplay();
    void Digits(SecretText& out, int limit) const { keypad_.Digits(out, limit); }

    // Fills a pick list with a node's display texts and selects item `selected`.
    static void FillList(QComboBox* list, const ListNode& node, int selected);
    static void ResetToPrompt(QComboBox* list);
    static bool ChoiceMade(const QComboBox* list);
    // The fields of the chosen item of a node; false after the decipher message (the dialog then ends
    // with kCodeCipherFailed).
    bool TakeFields(const ListNode& node, const QComboBox* list, ItemForm form, ItemFields& fields);
    // The amount condition of the confirm button rule.
    bool AmountCondition(AmountEvent event) const;
    // Amount checks of the confirmation, with their messages; true when the amount passes.
    bool CheckAmount(SecretText& amount);
    void Message(std::u16string_view text) const;
    ListDecipher& decipher() { return decipher_; }
    EntryDialogKind kind() const { return kind_; }

    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void PlaceWindow(std::int32_t xOffset, std::int32_t yOffset);
    void ShowCountdown();
    // Counts the seconds the clock has completed and arms the timer for the next one.
    void CheckClock();
    void CountSecond();
    void StopCountdown();
    void LabelKeys();
    bool AmountKey(QKeyEvent* key);

    EntryDialogKind kind_;
    const char16_t* description_;
    ListDecipher decipher_;
    std::int32_t setUp_ = 0;
    KeypadGuard keypad_;
    SecretText entry_;
    std::int32_t remaining_ = 300;
    bool broughtToFront_ = false;
    platform::Clock& clock_;
    platform::Ticker seconds_;
    bool counting_ = false;
    int clockWatch_ = 0;  // 0: the clock is not one that a test moves
    QTimer timer_;

    std::map<int, CXColorStatic*> labels_;
    std::map<int, QComboBox*> lists_;
    std::vector<CColorEdit*> edits_;
    std::array<CxShadeButton*, 12> keys_{};
    CSecureStatic* display_ = nullptr;
    CColorEdit* amount_ = nullptr;
    CXColorStatic* countdown_ = nullptr;
    CButtonEx* confirm_ = nullptr;
    CButtonEx* cancel_ = nullptr;
    CXColorStatic* confirmHint_ = nullptr;
};

// The dialog port's entry dialog (DialogPort::entryDialog): makes sure the GUI exists, runs the dialog
// of the request's kind and, on confirmation, enciphers the entry text under the session key.
std::int32_t RunEntryDialogWindow(const EntryRequest& request, EntryOutput& output);

}  // namespace nobrix
