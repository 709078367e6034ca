/*
 * Provides the shared base of the entry dialogs and the port function that runs one of them.
 * KeypadGuard shuffles the ten digits into a 16-byte layout block that is kept only enciphered
 * under a wrapped random key. Each keyed digit is kept as its own enciphered 8-byte block, and
 * captions reach the screen only through ProtectCaption. CEntryDialog builds labels, pick lists,
 * edits, the amount field, the keypad, the countdown and the buttons. Initialise must run after
 * those controls exist; Run then shows the dialog, and accept builds the entry text.
 * RunEntryDialogWindow makes the dialog for the request's kind, copies the accepted text into the
 * output and enciphers it under the session key as hexadecimal.
 */
#include "agent/dialogs/entry_dialog.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include <algorithm>
#include <memory>
#include <vector>

#include "agent/card/keystore.h"
#include "agent/crypto/protect.h"
#include "agent/crypto/random.h"
#include "agent/dialogs/bank_codes.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/fee_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/screen_fit.h"
#include "agent/dialogs/session_list.h"
#include "agent/dialogs/tax_dialog.h"
#include "agent/dialogs/transfer_dialog.h"

namespace nobrix {
namespace {

// The grey behind the title bar and the countdown, both of which have white text.
const QColor kGrey(126, 126, 126);
const QColor kButtonFace(0, 111, 166);
const QColor kHintColour(4, 147, 27);
const QColor kWarningColour(202, 73, 79);
const QColor kConfirmHintColour(0, 116, 172);
// The hint beside the buttons; no resource control has this identifier.
constexpr int kConfirmHintLabel = 1999;

// The keypad is a 3-column grid with four rows, each cell a key plus the gap. For example, key 7
// sits in column 1, row 2, that is 68 pixels right and 104 pixels down from the keypad's top left.
constexpr int kKeyWidth = 62;
constexpr int kKeyHeight = 46;
constexpr int kKeyGap = 6;
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 34;

// The UTF-16LE bytes of one ASCII digit.
void DigitBytes(char16_t digit, std::uint8_t bytes[2]) {
    // Little-endian order: the code unit goes in the low byte and zero in the high byte. This
    // holds only for code units below 256, which covers the digits '0' to '9' used here.
    bytes[0] = static_cast<std::uint8_t>(digit);
    bytes[1] = 0;
}

QString FromView(std::u16string_view text) { return ToQString(text); }

}  // namespace

// ---- KeypadGuard ----------------------------------------------------------------------------------

KeypadGuard::~KeypadGuard() {
    // Every member that held the wrapped key, the layout, the digit slots, the scratch bytes or
    // unused random bytes is overwritten before the guard's memory is given back.
    SecureWipe(wrapped_, sizeof wrapped_);
    SecureWipe(layout_, sizeof layout_);
    SecureWipe(slots_.data(), sizeof(Slot) * slots_.size());
    SecureWipe(scratch_, sizeof scratch_);
    SecureWipe(pool_, sizeof pool_);
}

std::uint8_t KeypadGuard::RandomByte() const {
    // poolLeft_ counts the pool bytes not yet handed out, and the pool is refilled only once it is
    // empty. Bytes are taken from the end backwards, and each one is zeroed as it is taken, so no
    // used byte stays in the pool.
    if (poolLeft_ == 0) {
        RandomBytes(1, PARITY_NONE, pool_);
        poolLeft_ = sizeof pool_;
    }
    const std::uint8_t b = pool_[--poolLeft_];
    pool_[poolLeft_] = 0;
    return b;
}

void KeypadGuard::RefillScratch() const {
    for (std::uint8_t& b : scratch_) b = RandomByte();
}

std::int32_t KeypadGuard::Start() {
    // keyOffset_ lies in 0..31 and tableIndex_ in 0..3; both are needed again for every later
    // encipher and decipher. If wrapping fails, its code is returned before any layout exists.
    keyOffset_ = RandomByte() & 31;
    tableIndex_ = RandomByte() & 3;
    if (const std::int32_t r = WrapRandomKey(tableIndex_, keyOffset_, wrapped_); r != 0) return r;
    displayOffset_ = RandomByte() & 31;
    for (std::int32_t& offset : keyOffsets_) offset = RandomByte() & 31;

    // Ten different digits in a random order, then six free bytes; only the enciphered block is kept.
    SecretBuffer<16> clear;
    // Draws are repeated until they give a digit not yet placed, so the first ten bytes are a
    // permutation of 0..9. clear[i] is the digit that key i stands for; for example, clear[3] = 7
    // makes key 3 show and enter 7.
    bool taken[10] = {};
    for (int i = 0; i < 10; ++i) {
        std::uint8_t digit = RandomByte() % 10;
        while (taken[digit]) digit = RandomByte() % 10;
        taken[digit] = true;
        clear[static_cast<std::size_t>(i)] = digit;
    }
    // Six random bytes fill the rest of the 16-byte block so that it can be enciphered whole; only
    // layout_ keeps the result.
    for (std::size_t i = 10; i < 16; ++i) clear[i] = RandomByte();
    const std::int32_t r = EncryptUnderWrappedKey(16, clear.data(), wrapped_, keyOffset_, tableIndex_, layout_);
    // Clear fills every slot with random bytes, and RefillScratch randomises the scratch area, so
    // a restarted keypad carries nothing from before. The result of enciphering the layout is what
    // Start returns.
    Clear();
    RefillScratch();
    return r;
}

std::u16string KeypadGuard::KeyCaption(int key) const {
    // Keys outside 0..9 (the correction and clear keys) get no protected caption. The digit is
    // taken % 10 so that it stays in range, and it is wiped from the clear layout before the
    // caption is made under the key's own offset. A ProtectCaption failure gives an empty caption.
    if (key < 0 || key > 9) return {};
    SecretBuffer<16> clear;
    DecryptUnderWrappedKey(16, layout_, wrapped_, keyOffset_, tableIndex_, clear.data());
    std::uint8_t bytes[2];
    DigitBytes(static_cast<char16_t>(u'0' + clear[static_cast<std::size_t>(key)] % 10), bytes);
    clear.wipe();
    char16_t caption[64] = {};
    const std::int32_t r = ProtectCaption(keyOffsets_[static_cast<std::size_t>(key)], bytes, 2, caption, 64);
    SecureWipe(bytes, sizeof bytes);
    return r == 0 ? std::u16string(caption) : std::u16string();
}

char16_t KeypadGuard::SlotDigit(int slot) const {
    // The digit is stored as its ASCII code ('0' + n), so the byte at the slot's position (masked
    // to 0..7) is already the character to return.
    const Slot& s = slots_[static_cast<std::size_t>(slot)];
    SecretBuffer<8> clear;
    DecryptUnderWrappedKey(8, s.block, wrapped_, keyOffset_, tableIndex_, clear.data());
    return static_cast<char16_t>(clear[s.position & 7]);
}

bool KeypadGuard::Add(int key, int limit) {
    // A key is refused outside 0..9 or once min(limit, kMaxDigits) digits are held. For example,
    // with limit 7 the eighth key changes nothing and returns false.
    if (key < 0 || key > 9 || count_ >= std::min(limit, kMaxDigits)) return false;
    SecretBuffer<16> clear;
    DecryptUnderWrappedKey(16, layout_, wrapped_, keyOffset_, tableIndex_, clear.data());
    const auto digit = static_cast<std::uint8_t>(u'0' + clear[static_cast<std::size_t>(key)] % 10);
    clear.wipe();
    // The digit is also written to one of the 16 scratch bytes, chosen at random; RefillScratch at
    // the end overwrites it.
    scratch_[RandomByte() & 15] = digit;

    Slot& slot = slots_[static_cast<std::size_t>(count_)];
    // The digit goes to a random one of the 8 block positions, and only the enciphered block is
    // kept in the slot, together with that position.
    slot.position = RandomByte() & 7;
    SecretBuffer<8> block;
    block[slot.position] = digit;
    EncryptUnderWrappedKey(8, block.data(), wrapped_, keyOffset_, tableIndex_, slot.block);
    ++count_;
    RefillScratch();
    return true;
}

void KeypadGuard::RemoveLast() {
    // Only the count drops. The slot's enciphered block stays until the next Add or Clear
    // overwrites it.
    if (count_ > 0) --count_;
}

void KeypadGuard::Clear() {
    count_ = 0;
    // All slots are re-randomised, not just the used ones, so the blocks of the former digits are
    // replaced.
    for (Slot& slot : slots_) {
        slot.position = RandomByte();
        for (std::uint8_t& b : slot.block) b = RandomByte();
    }
}

std::u16string KeypadGuard::DisplayCaption() const {
    // An empty entry shows nothing; no protected caption is made for it.
    if (count_ == 0) return {};
    // The digits are gathered at a random place of a work area of random bytes, protected from there,
    // and the area drawn anew.
    SecretBuffer<400> work;
    // The first 160 bytes of the work area are random. start is even and lies in 0..254, so even
    // 16 digits (32 bytes) starting at 254 end at byte 286, inside the 400-byte area.
    for (std::size_t i = 0; i < 160; ++i) work[i] = RandomByte();
    const std::size_t start = 2u * (RandomByte() & 127);
    for (int i = 0; i < count_; ++i) {
        DigitBytes(SlotDigit(i), work.data() + start + 2u * static_cast<std::size_t>(i));
    }
    char16_t caption[kRevealCapacity] = {};
    const std::int32_t r = ProtectCaption(displayOffset_, work.data() + start, 2 * count_, caption, kRevealCapacity);
    // After the caption is made, the first 160 bytes are drawn anew.
    for (std::size_t i = 0; i < 160; ++i) work[i] = RandomByte();
    return r == 0 ? std::u16string(caption) : std::u16string();
}

void KeypadGuard::Digits(SecretText& out, int limit) const {
    // The output is wiped first, then receives up to limit digits in clear; for example, 5 keyed
    // digits and limit 3 give the first three.
    out.wipe();
    const int n = std::min(count_, limit);
    for (int i = 0; i < n; ++i) out.str().push_back(SlotDigit(i));
}

// ---- CEntryDialog ---------------------------------------------------------------------------------

CEntryDialog::CEntryDialog(EntryDialogKind kind, const EntryRequest& request, QWidget* parent)
    : QDialog(parent),
      kind_(kind),
      description_(request.description),
      decipher_(SessionListDecipher(request.encryptedKeyText, request.digestText)),
      clock_(platform::AgentClock()),
      seconds_(clock_, std::chrono::seconds(1)) {
    // White window background and a pixel-sized font chosen from a list of CJK families, the first
    // one installed being used.
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    setAutoFillBackground(true);
    QFont f = font();
    f.setFamilies({QStringLiteral("新細明體"), QStringLiteral("PMingLiU"), QStringLiteral("Noto Sans CJK TC"),
                   QStringLiteral("Noto Sans CJK JP")});
    f.setPixelSize(14);
    setFont(f);
    // A single-shot timer that CheckClock re-arms each time for the rest of the current second.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { CheckClock(); });
}

CEntryDialog::~CEntryDialog() {
    // The countdown is stopped first, so that neither the timer nor the clock watch can call back
    // into a dialog being destroyed.
    StopCountdown();
    entry_.wipe();
    if (amount_ != nullptr) {
        QString text = amount_->text();
        amount_->clear();
        // After clear() the copy is the only holder of the old amount text. When its buffer is
        // unshared, its characters are overwritten.
        if (text.isDetached()) SecureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    // The subclass is gone: no signal may reach its handlers any more.
    for (auto& [id, list] : lists_) {
        // Without blocking, clear() would emit currentIndexChanged and run EvaluateConfirm while
        // the dialog is being taken apart.
        list->blockSignals(true);
        list->clear();
    }
}

CXColorStatic* CEntryDialog::AddLabel(int id, const QString& text, const QRect& geometry) {
    // The id becomes the object name and the key in labels_, which label(id) uses to find the
    // label. A second label with the same id replaces the map entry, while the older widget stays
    // a child of the dialog.
    auto* l = new CXColorStatic(text, this);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::number(id));
    l->setTextColour(Qt::black);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setGeometry(geometry);
    labels_[id] = l;
    return l;
}

QComboBox* CEntryDialog::AddList(int id, const QRect& geometry) {
    auto* list = new QComboBox(this);
    list->setObjectName(QString::number(id));
    list->setGeometry(geometry);
    list->setMaxVisibleItems(12);
    lists_[id] = list;
    // Every change of the selection re-evaluates whether the confirm button may be pressed.
    connect(list, &QComboBox::currentIndexChanged, this, [this] { EvaluateConfirm(AmountEvent::kNeutral); });
    return list;
}

void CEntryDialog::AddKeypad(const QPoint& topLeft) {
    for (int i = 0; i < 12; ++i) {
        auto* key = new CxShadeButton(this);
        // The twelve keys take ids from kFirstDigitKey onward. Keys 0 to 9 are digit keys whose
        // captions LabelKeys sets later; key 10 is the correction key and key 11 the clear key.
        key->setObjectName(QString::number(kFirstDigitKey + i));
        key->setFocusPolicy(Qt::NoFocus);  // the keyboard stays in the amount field
        key->setAutoDefault(false);
        key->setGeometry(topLeft.x() + (i % 3) * (kKeyWidth + kKeyGap), topLeft.y() + (i / 3) * (kKeyHeight + kKeyGap),
                         kKeyWidth, kKeyHeight);
        if (i < 10) {
            key->setCaptionFont(QStringLiteral("Verdana"), 20, 700);
            connect(key, &QPushButton::clicked, this, [this, i] { DigitKey(i); });
        } else {
            key->setCaptionFont(QStringLiteral("Verdana"), 14, 400);
            key->setCaption(i == 10 ? QStringLiteral("更正") : QStringLiteral("清除"), false, 0);
            if (i == 10) {
                connect(key, &QPushButton::clicked, this, [this] { CorrectKey(); });
            } else {
                connect(key, &QPushButton::clicked, this, [this] { ClearKey(); });
            }
        }
        keys_[static_cast<std::size_t>(i)] = key;
    }
}

void CEntryDialog::AddDisplay(int id, const QRect& geometry) {
    display_ = new CSecureStatic(this);
    display_->setObjectName(QString::number(id));
    display_->setGeometry(geometry);
    display_->setWhiteBackground();
    display_->setTextColour(Qt::black);
    // A click gives the display the keyboard, so that typed keys come here and not into another field.
    display_->setFocusPolicy(Qt::ClickFocus);
    display_->installEventFilter(this);
}

void CEntryDialog::AddTitle(const QString& text) {
    // The title spans the dialog's current width, so the dialog's size must be set before this
    // call; AddWarning and AddButtons depend on the width in the same way.
    CXColorStatic* title = AddLabel(kTitle, text, {0, 0, width(), 32});
    title->setBackgroundColour(kGrey);
    title->setTextColour(Qt::white);
    title->setBold();
}

CXColorStatic* CEntryDialog::AddHint(int id, const QString& text, const QRect& geometry) {
    CXColorStatic* hint = AddLabel(id, text, geometry);
    hint->setTextColour(kHintColour);
    return hint;
}

void CEntryDialog::AddWarning(int id, int y) {
    CXColorStatic* warning = AddLabel(
        id, QStringLiteral("※請注意!本項服務是由您的帳戶轉出至他人帳戶,並非將款項轉至本金融卡帳戶。"),
        {12, y, width() - 24, 26});
    warning->setTextColour(kWarningColour);
}

CColorEdit* CEntryDialog::AddEdit(int id, const QRect& geometry, int maxLength) {
    auto* edit = new CColorEdit(this);
    edit->setObjectName(QString::number(id));
    edit->setGeometry(geometry);
    edit->setMaxLength(maxLength);
    edit->setContextMenuPolicy(Qt::NoContextMenu);  // nothing is pasted
    edit->setDragEnabled(false);
    edit->setAcceptDrops(false);
    // Key presses and mouse presses on every edit go through eventFilter, which finds the edit in
    // edits_.
    edit->installEventFilter(this);
    edits_.push_back(edit);
    return edit;
}

void CEntryDialog::AddAmount(const QRect& geometry, int maxLength) { amount_ = AddEdit(kAmount, geometry, maxLength); }

void CEntryDialog::ApplyMoney(const EntryDescription& description, int captionId) {
    // The amount field must already exist, and so must the caption label when the description
    // names one; label() returns nullptr for an id that was never added.
    if (!description.money) return;
    if (!description.money->name.empty()) label(captionId)->setText(FromView(description.money->name));
    if (!description.money->defaultAmount.empty()) amount_->setText(FromView(description.money->defaultAmount));
}

void CEntryDialog::AddCountdown(int id, const QRect& geometry) {
    countdown_ = AddLabel(id, QString(), geometry);
    countdown_->setBackgroundColour(kGrey);
    countdown_->setTextColour(Qt::white);
    countdown_->setAlignment(Qt::AlignCenter);
}

void CEntryDialog::AddButtons(int y) {
    confirm_ = new CButtonEx(QStringLiteral("確定"), this);
    cancel_ = new CButtonEx(QStringLiteral("取消"), this);
    confirm_->setObjectName(QString::number(kConfirm));
    cancel_->setObjectName(QString::number(kCancel));
    // The buttons sit 12 pixels either side of the middle. For example, with width 500 the confirm
    // button spans 142 to 238 and cancel spans 262 to 358, and the hint spans 370 to 488.
    const int middle = width() / 2;
    confirm_->setGeometry(middle - kButtonWidth - 12, y, kButtonWidth, kButtonHeight);
    cancel_->setGeometry(middle + 12, y, kButtonWidth, kButtonHeight);
    for (CButtonEx* button : {confirm_, cancel_}) {
        button->setFaceColour(kButtonFace);
        button->setTextColour(Qt::white);
        button->setAutoDefault(false);
    }
    confirm_->setDefault(true);
    const int hintLeft = middle + 12 + kButtonWidth + 12;
    confirmHint_ = AddLabel(kConfirmHintLabel, QString(), {hintLeft, y, width() - 12 - hintLeft, kButtonHeight});
    confirmHint_->setBackgroundColour(Qt::white);
    confirmHint_->setTextColour(kConfirmHintColour);
    confirmHint_->setWordWrap(true);
    // These buttons call the overridden accept and reject, which do the entry checks and stop the
    // countdown.
    connect(confirm_, &QPushButton::clicked, this, &CEntryDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &CEntryDialog::reject);
}

void CEntryDialog::SetConfirm(const char16_t* missing) {
    // nullptr means nothing is missing: the confirm button is enabled and the hint is emptied.
    // Otherwise the button is disabled and the hint names what is missing.
    confirm_->setEnabled(missing == nullptr);
    ShowHint(missing);
}

void CEntryDialog::ShowHint(const char16_t* text) {
    if (confirmHint_ != nullptr) confirmHint_->setText(text == nullptr ? QString() : QString::fromUtf16(text));
}

CXColorStatic* CEntryDialog::label(int id) const {
    const auto it = labels_.find(id);
    return it == labels_.end() ? nullptr : it->second;
}

QComboBox* CEntryDialog::list(int id) const {
    const auto it = lists_.find(id);
    return it == lists_.end() ? nullptr : it->second;
}

void CEntryDialog::Initialise() {
    // A failure to start the keypad or to read the description leaves setUp_ non-zero, so Run
    // returns kCancelled without showing the dialog. The reader has already shown any message that
    // belongs to the failure.
    if ((setUp_ = keypad_.Start()) != 0) return;
    EntryDescription description;
    setUp_ = ReadEntryDescription(description_, kind_, decipher_, DialogMessages(), description);
    if (setUp_ != 0) return;
    remaining_ = description.timeOut;
    ShowCountdown();
    if (CXColorStatic* title = label(kTitle); title != nullptr && description.title) title->setText(FromView(*description.title));
    if (CXColorStatic* hint = label(kHint); hint != nullptr && description.hint) hint->setText(FromView(*description.hint));
    ApplyDescription(description);

    // The display takes the keypad's display offset, so it can only be set up after Start has
    // succeeded.
    display_->setDisplayMode(CSecureStatic::kModeProtected);
    display_->setCellCount(16);
    display_->setKeyOffset(keypad_.displayOffset(), true);
    display_->setText(QString());
    LabelKeys();
    AfterKeypadSetUp();
    PlaceWindow(description.xOffset, description.yOffset);
    EvaluateConfirm(AmountEvent::kNeutral);
    // The countdown: whole seconds of the agent's clock; a clock moved by hand is looked at at once.
    seconds_.Restart();
    counting_ = true;
    clockWatch_ = clock_.WatchAdvances([this] { CheckClock(); });
    CheckClock();
}

void CEntryDialog::LabelKeys() {
    for (int i = 0; i < 10; ++i) {
        const std::u16string caption = keypad_.KeyCaption(i);
        keys_[static_cast<std::size_t>(i)]->setCaption(ToQString(caption), true, keypad_.keyCaptionOffset(i));
    }
}

void CEntryDialog::PlaceWindow(std::int32_t xOffset, std::int32_t yOffset) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect desktop = screen->geometry();
    // The page's share of the desktop, moved back where the dialog would reach past the screen's free area.
    const QPoint at(desktop.x() + desktop.width() * std::min(xOffset, 20) / 25,
                    desktop.y() + desktop.height() * std::min(yOffset, 20) / 25);
    move(KeepOnScreen(at, size(), screen->availableGeometry()));
}

int CEntryDialog::Run() {
    if (setUp_ != 0) return kCancelled;
    return exec();
}

void CEntryDialog::ShowCountdown() {
    if (countdown_ != nullptr) countdown_->setText(QString::fromUtf16(kCountdownFormat).arg(remaining_));
}

void CEntryDialog::StopCountdown() {
    counting_ = false;
    timer_.stop();
    if (clockWatch_ != 0) clock_.StopWatching(clockWatch_);
    clockWatch_ = 0;
}

void CEntryDialog::CheckClock() {
    // Every whole second that has passed is counted, so a clock that jumped ahead 5 seconds gives
    // five CountSecond calls at once. Counting stops as soon as one of them ends the dialog.
    for (int n = seconds_.TakeTicks(); n > 0 && counting_; --n) CountSecond();
    if (!counting_) return;
    timer_.start(std::chrono::milliseconds(seconds_.UntilNext()));
}

void CEntryDialog::CountSecond() {
    // When remaining_ reaches zero, the countdown stops (which ends CheckClock's loop), the
    // time-out message is shown and the dialog ends with kCodeCountdownExpired.
    --remaining_;
    ShowCountdown();
    if (remaining_ > 0) return;
    StopCountdown();
    Message(kTimeOutMessage);
    done(kCodeCountdownExpired);
}

void CEntryDialog::AppendDigit(int key) {
    // The display is redrawn only when the keypad took the digit.
    if (keypad_.Add(key, maxDigits())) RefreshDisplay();
}

void CEntryDialog::RemoveLastDigit() {
    if (keypad_.count() == 0) return;
    keypad_.RemoveLast();
    RefreshDisplay();
}

void CEntryDialog::ClearDigits() {
    keypad_.Clear();
    RefreshDisplay();
}

void CEntryDialog::RefreshDisplay() {
    display_->setDisplayMode(CSecureStatic::kModeProtected);
    display_->setText(ToQString(keypad_.DisplayCaption()));
}

void CEntryDialog::FillList(QComboBox* list, const ListNode& node, int selected) {
    // With signals blocked, refilling does not run EvaluateConfirm once for each item. The
    // selection is clamped: 9 with four items gives 3, and -1 gives 0.
    const QSignalBlocker block(list);
    list->clear();
    for (const SecretText& item : node.items) list->addItem(ToQString(item.view()));
    if (list->count() > 0) list->setCurrentIndex(std::clamp(selected, 0, list->count() - 1));
    // The open list is as wide as its longest item, so that no account is cut off there.
    const QFontMetrics metrics(list->view()->font());
    int widest = 0;
    for (int i = 0; i < list->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(list->itemText(i)));
    list->view()->setMinimumWidth(std::max(list->width(), widest + 24));
    list->view()->setTextElideMode(Qt::ElideNone);
}

void CEntryDialog::ResetToPrompt(QComboBox* list) {
    // Index 0 is the prompt item, so resetting selects it, and ChoiceMade counts only indexes
    // above 0 as a choice.
    if (list != nullptr && list->count() > 0) list->setCurrentIndex(0);
}

bool CEntryDialog::ChoiceMade(const QComboBox* list) { return list != nullptr && list->currentIndex() > 0; }

bool CEntryDialog::TakeFields(const ListNode& node, const QComboBox* list, ItemForm form, ItemFields& fields) {
    // The combo index is used directly as the pick-list position. A non-zero result, after its
    // message, makes this false.
    return ExtractItemFields(node, list->currentIndex(), form, decipher_, DialogMessages(), fields) == 0;
}

bool CEntryDialog::AmountCondition(AmountEvent event) const {
    // The filter runs before the edit applies the key, so this predicts whether the field will be
    // non-empty afterwards. A digit always leaves text; Backspace or Delete on "5" (length 1)
    // leaves none. The length is capped at 15.
    const auto length = std::min<qsizetype>(amount_->text().size(), 15);
    switch (event) {
        case AmountEvent::kDigit: return true;
        case AmountEvent::kBackspace:
        case AmountEvent::kDelete: return length >= 2;
        case AmountEvent::kNeutral: break;
    }
    return length >= 1;
}

bool CEntryDialog::CheckAmount(SecretText& amount) {
    // Only the first 15 characters are checked. Empty, non-digit and all-zero amounts ("000", for
    // example) each show their own message, in that order, and give false.
    const QString text = amount_->text().left(15);
    amount.assign(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
    if (amount.empty()) {
        Message(kAmountEmptyMessage);
    } else if (!IsDigitText(amount.view(), amount.size())) {
        Message(kAmountNotDigitsMessage);
    } else if (IsAllZeros(amount.view(), amount.size())) {
        Message(kAmountZeroMessage);
    } else {
        return true;
    }
    return false;
}

void CEntryDialog::Message(std::u16string_view text) const { ShowMessageBox(text, kBankCaption); }

bool CEntryDialog::IsPaste(const QKeyEvent* key) {
    return key->matches(QKeySequence::Paste) || (key->key() == Qt::Key_V && (key->modifiers() & Qt::ControlModifier));
}

bool CEntryDialog::AmountKey(QKeyEvent* key) {
    // Returning true drops the key; returning false lets the edit handle it.
    if (IsPaste(key)) return true;  // nothing is pasted
    if (key->key() == Qt::Key_Backspace) {
        EvaluateConfirm(AmountEvent::kBackspace);
        return false;
    }
    if (key->key() == Qt::Key_Delete) {
        EvaluateConfirm(AmountEvent::kDelete);
        return false;
    }
    const QString text = key->text();
    if (text.size() != 1 || !text[0].isPrint()) return false;  // moving, Tab, Enter, Escape
    const QChar c = text[0];
    if (c < u'0' || c > u'9') {  // a number-only field
        ShowHint(kAmountDigitsHint);
        return true;
    }
    // A 0 is refused only while the field is empty.
    if (c == u'0' && amount_->text().isEmpty()) return true;  // no leading zero
    EvaluateConfirm(AmountEvent::kDigit);
    return false;
}

bool CEntryDialog::eventFilter(QObject* watched, QEvent* event) {
    // The edits drop pasting and middle-button presses. A left-button release on the display is
    // passed to DisplayReleased. A printable key on the display is dropped with a hint.
    if (std::find(edits_.begin(), edits_.end(), watched) != edits_.end()) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (watched == amount_) return AmountKey(key);
            return IsPaste(key) || EditKey(watched, key);
        }
        // The X11 selection is pasted with the middle button: not here.
        if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
            return true;
        }
    } else if (watched == display_ && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) DisplayReleased(mouse->position().toPoint());
    } else if (watched == display_ && event->type() == QEvent::KeyPress) {
        // Digits reach the display only from the on-screen keypad: a typed key is dropped, and said so.
        const QString text = static_cast<QKeyEvent*>(event)->text();
        if (text.size() == 1 && text[0].isPrint()) {
            ShowHint(kKeypadOnlyHint);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CEntryDialog::accept() {
    // An accept arriving after set-up failed, or after done has already set a result, is ignored.
    if (setUp_ != 0 || result() != 0) return;
    entry_.wipe();
    SecretText entry;
    const int built = BuildEntry(entry);
    // A cipher failure while building the entry ends the dialog with its code. Any other non-zero
    // result keeps the dialog open.
    if (built == kCodeCipherFailed) {
        StopCountdown();
        done(kCodeCipherFailed);
        return;
    }
    if (built != 0) return;
    // The kept entry is cut to kEntryTextLength characters before the dialog ends as confirmed.
    entry_.assign(entry.view().substr(0, kEntryTextLength));
    StopCountdown();
    done(kConfirmed);
}

void CEntryDialog::reject() {
    StopCountdown();
    done(kCancelled);
}

void CEntryDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The dialog is brought to the front only on its first show. The amount field, when there is
    // one, gets the keyboard on every show.
    if (!broughtToFront_) {
        broughtToFront_ = true;
        BringToFront(this);
    }
    if (amount_ != nullptr) amount_->setFocus();
}

void CEntryDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    // The keyed-digits display is framed like the edit fields, so that it reads as a field to fill.
    if (display_ != nullptr) {
        painter.setPen(QColor(160, 160, 160));
        // The frame lies one pixel outside the display's top and left edges and on its right and
        // bottom edges.
        painter.drawRect(display_->geometry().adjusted(-1, -1, 0, 0));
    }
    const CXColorStatic* warning = label(warningLabel());
    if (warning == nullptr) return;
    // A 3-pixel black line one pixel under the warning, to 2 pixels short of its right edge.
    const QRect g = warning->geometry();
    painter.fillRect(QRect(g.x(), g.y() + g.height() + 1, g.width() - 2, 3), Qt::black);
}

// ---- The port's entry dialog ----------------------------------------------------------------------

namespace {

std::unique_ptr<CEntryDialog> MakeEntryDialog(const EntryRequest& request) {
    // A kind outside these three gives nullptr, which the caller turns into kCodeCancelled.
    switch (request.kind) {
        case EntryDialogKind::kTransfer: return std::make_unique<CTransferProc>(request);
        case EntryDialogKind::kFeePayment: return std::make_unique<CPayFeeProc>(request);
        case EntryDialogKind::kTaxPayment: return std::make_unique<CPaymentProc>(request);
    }
    return nullptr;
}

// The entry text under the session key as upper-case hexadecimal; 0 or the session-key cipher's code.
std::int32_t EncipherEntry(const EntryRequest& request, std::u16string_view entry, WipedU16String& hex) {
    const WipedU16String key(request.encryptedKeyText);
    const WipedU16String digest(request.digestText);
    // The cipher buffer holds twice the entry's character count plus 16; a 10-character entry
    // gives 36. length goes in as the character count and comes back as the count that is turned
    // to hexadecimal.
    const auto capacity = static_cast<std::int32_t>(entry.size() * 2 + 16);
    std::vector<char16_t, WipingAllocator<char16_t>> cipher(static_cast<std::size_t>(capacity), u'\0');
    auto length = static_cast<std::int32_t>(entry.size());
    std::int32_t result;
    {
        // The built-in keys and the agent key are held only inside this block.
        LoadedBuiltInKeys keys;
        const KeyStoreBuffer agentKey = AgentPrivateKey();
        result = CryptWithSessionKey(agentKey.data, agentKey.length, key.c_str(), digest.c_str(), SESSION_ENCIPHER,
                                     INPUT_UTF16, &length, entry.data(), cipher.data(), capacity);
    }
    if (result != 0) return result;
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    WipeString(hex);
    // The count is clamped to the buffer. Each element's low byte becomes two hex digits; for
    // example, 0x3A becomes "3A".
    for (std::int32_t i = 0; i < std::clamp(length, 0, capacity); ++i) {
        const auto byte = static_cast<std::uint8_t>(cipher[static_cast<std::size_t>(i)]);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return 0;
}

}  // namespace

std::int32_t RunEntryDialogWindow(const EntryRequest& request, EntryOutput& output) {
    // Without a GUI application, the dialog ends as cancelled.
    if (!EnsureGuiApplication()) return kCodeCancelled;
    // The DialogMemoryRelease object is held for the whole call.
    const DialogMemoryRelease release;
    std::unique_ptr<CEntryDialog> dialog = MakeEntryDialog(request);
    if (dialog == nullptr) return kCodeCancelled;
    const int end = dialog->Run();
    // A countdown expiry or a cipher failure is passed on unchanged; any other end that is not a
    // confirmation is reported as cancelled.
    if (end == kCodeCountdownExpired || end == kCodeCipherFailed) return end;
    if (end != CEntryDialog::kConfirmed) return kCodeCancelled;
    output.clear.assign(dialog->entryText());
    const std::int32_t result = EncipherEntry(request, dialog->entryText(), output.enciphered);
    dialog->WipeEntryText();
    // On success, the output holds the clear text and its hexadecimal cipher text, and the
    // dialog's own copy has been wiped.
    if (result == 0) return 0;
    // On failure, both outputs and the built-in keys are wiped before the message is shown.
    WipeString(output.clear);
    WipeString(output.enciphered);
    WipeBuiltInKeys();
    ShowMessageBox(kEncipherFailedMessage, kBankCaption);
    // The transfer reports the cipher's own code; the fee and tax payments one code for all.
    return request.kind == EntryDialogKind::kTransfer ? result : kCodeCipherFailed;
}

}  // namespace nobrix
