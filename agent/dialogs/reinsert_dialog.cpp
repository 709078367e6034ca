#include "agent/dialogs/reinsert_dialog.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include <algorithm>
#include <utility>

#include "agent/crypto/wipe.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/screen_fit.h"

namespace nobrix {
namespace {

// What a poll answers when there is nothing to poll: neither a card nor its absence.
constexpr std::int32_t kNothingPolled = -1;

// The resource's geometry: a left margin, the two columns of the rows, and the fixed heights.
constexpr int kWidth = 540;
constexpr int kMargin = 16;
constexpr int kInnerWidth = kWidth - 2 * kMargin;
// Compact enough that eight rows, the instructions, the card's state and the buttons stay 438 pixels
// high, 657 at 144 DPI: the dialog fits a 1366x768 screen with its title bar and a panel.
constexpr int kRowsTop = 68;
constexpr int kRowHeight = 24;  // the row pitch: rows alternate grey and white without gaps
constexpr int kRowLabelWidth = 150;
constexpr int kRowValueLeft = kMargin + kRowLabelWidth + 4;
constexpr int kRowValueWidth = kWidth - kMargin - kRowValueLeft;
constexpr int kBlockGap = 4;        // last row to the instruction lines
constexpr int kLinePitch = 20;      // instruction lines
constexpr int kLineHeight = 20;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 30;
constexpr int kBottomMargin = 10;

const QColor kTitleColour(139, 199, 56);
const QColor kBarColour(57, 215, 57);
const QColor kButtonFace(0, 111, 166);
const QColor kCardStateColour(0, 116, 172);

// Placeholders of rows 1 to 3, shown when the page gives no text for them.
const char16_t* const kRowPlaceholders[3][2] = {
    {u"交易類別", u""}, {u"轉出帳號", u""}, {u"交易金額", u""}};

}  // namespace

CRadeVivEx::CRadeVivEx(std::u16string_view description, ReinsertCardAccess card, QWidget* parent)
    : QDialog(parent), card_(std::move(card)) {
    BuildControls();
    // Rows 4 to 8 show only what the page gives.
    for (int id = 1009; id <= kLastRowValue; ++id) label(id)->clear();
    ReadConfirmDescription(description, tags_);
    if (!tags_.tag(1).empty()) label(kTitle)->setText(ToQString(tags_.tag(1)));
    if (!tags_.tag(2).empty()) label(kWarning)->setText(ToQString(tags_.tag(2)));
    for (std::size_t k = 4; k <= kConfirmTagCount; ++k) {
        if (!tags_.tag(k).empty()) label(static_cast<int>(999 + k))->setText(ToQString(tags_.tag(k)));
    }
    LayOutRows();

    remainingLabel_->setText(QStringLiteral("30"));
    PlaceWindow();
    progress_->setBarColour(kBarColour);
    progress_->setRange(0, 30);
    progress_->setPosition(30);
    confirm_->setEnabled(false);
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    StartTimer(kPullTimer);
}

CRadeVivEx::~CRadeVivEx() {
    timer_.stop();
    // The labels held the transaction's data in the clear: take each text out and wipe it.
    for (CXColorStatic* l : labels_) {
        if (l == nullptr) continue;
        QString text = l->text();
        l->clear();
        if (!text.isEmpty() && !text.isDetached()) continue;  // shared elsewhere: not ours to wipe
        SecureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    for (std::u16string& tag : tags_.tags) WipeString(tag);
    WipeString(expectedSerial_);
}

CXColorStatic* CRadeVivEx::AddLabel(int id, const QString& text) {
    auto* l = new CXColorStatic(text, this);
    l->setTextFormat(Qt::PlainText);  // the page's texts are shown as they are, never as markup
    l->setObjectName(QString::number(id));
    l->setTextColour(Qt::black);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (id >= kTitle && id < kProgress) labels_[static_cast<std::size_t>(id - kTitle)] = l;
    return l;
}

CXColorStatic* CRadeVivEx::label(int id) const {
    if (id < kTitle || id >= kProgress) return nullptr;
    return labels_[static_cast<std::size_t>(id - kTitle)];
}

void CRadeVivEx::BuildControls() {
    MakeFindable(this, u"重新插卡確認");
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    setAutoFillBackground(true);

    CXColorStatic* title = AddLabel(kTitle, QStringLiteral("繳費：確認交易資料"));
    title->setGeometry(kMargin, 8, kInnerWidth, 28);
    title->setBackgroundColour(Qt::white);
    title->setTextColour(kTitleColour);
    title->setPointSize(12);
    CXColorStatic* warning = AddLabel(kWarning, QStringLiteral("※請注意!您現在操作之功能為轉出交易無轉出功能。"));
    warning->setGeometry(kMargin, 36, kInnerWidth, 22);
    warning->setBackgroundColour(Qt::white);
    warning->setTextColour(Qt::red);

    for (int row = 1; row <= 8; ++row) {
        const bool placeholder = row <= 3;
        CXColorStatic* name = AddLabel(1001 + 2 * row, placeholder ? QString::fromUtf16(kRowPlaceholders[row - 1][0]) : QString());
        CXColorStatic* value = AddLabel(1002 + 2 * row, placeholder ? QString::fromUtf16(kRowPlaceholders[row - 1][1]) : QString());
        if (row % 2 == 0) {
            name->setBackgroundColour(Qt::white);
            value->setBackgroundColour(Qt::white);
        }
    }

    AddLabel(kInstruction1, QStringLiteral("為確保您的交易安全，新增交易安全機制："));
    AddLabel(kInstruction2, QStringLiteral("1、請先核對您的交易資料。"));
    AddLabel(kInstruction3, QStringLiteral("2、確認無誤後，將晶片金融卡取出，再次插入讀卡機，執行【確認】。"))->setTextColour(Qt::red);
    AddLabel(kInstruction4, QStringLiteral("3、該筆【確認】需於30秒內完成。"));
    AddLabel(kCountdownCaption, QStringLiteral("剩餘秒數"));
    remainingLabel_ = AddLabel(kRemainingSeconds, QString());
    remainingLabel_->setAlignment(Qt::AlignCenter);
    remainingLabel_->setTextColour(Qt::red);
    remainingLabel_->setPointSize(10);
    cardState_ = AddLabel(kCardState, QString::fromUtf16(kWaitingForPullText));
    cardState_->setBackgroundColour(Qt::white);
    cardState_->setTextColour(kCardStateColour);

    progress_ = new CProgressBar(this);
    progress_->setObjectName(QString::number(kProgress));

    confirm_ = new CButtonEx(QStringLiteral("確認"), this);
    cancel_ = new CButtonEx(QStringLiteral("取消"), this);
    confirm_->setObjectName(QString::number(kConfirm));
    cancel_->setObjectName(QString::number(kCancel));
    for (CButtonEx* button : {confirm_, cancel_}) {
        button->setFaceColour(kButtonFace);
        button->setTextColour(Qt::white);
    }
    confirm_->setDefault(true);
    cancel_->setAutoDefault(false);
    connect(confirm_, &QPushButton::clicked, this, &CRadeVivEx::accept);
    connect(cancel_, &QPushButton::clicked, this, &CRadeVivEx::reject);
}

void CRadeVivEx::LayOutRows() {
    // Shown rows follow each other at the row pitch, so a hidden row moves everything below it up by one
    // pitch; a value of n >= 2 lines in rows 4 to 7 makes its row (n - 1) * P / 2 taller.
    int top = kRowsTop;
    for (int row = 1; row <= 8; ++row) {
        CXColorStatic* name = label(1001 + 2 * row);
        CXColorStatic* value = label(1002 + 2 * row);
        const bool shown = tags_.RowShown(row);
        name->setVisible(shown);
        value->setVisible(shown);
        if (!shown) continue;
        const std::int32_t lines = tags_.lineCount(static_cast<std::size_t>(2 * row + 3));
        const int taller = row >= 4 && row <= 7 && lines >= 2 ? (lines - 1) * kRowPitch / 2 : 0;
        name->setGeometry(kMargin, top, kRowLabelWidth, kRowHeight + taller);
        value->setGeometry(kRowValueLeft, top, kRowValueWidth, kRowHeight + taller);
        if (taller > 0) value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        top += kRowPitch + taller;
    }

    int block = top - kRowPitch + kRowHeight + kBlockGap;
    const int lineIds[] = {kInstruction1, kInstruction2, kInstruction3, kInstruction4};
    for (int id : lineIds) {
        label(id)->setGeometry(kMargin, block, kInnerWidth, kLineHeight);
        block += kLinePitch;
    }
    block += 2;
    label(kCountdownCaption)->setGeometry(kMargin, block, 70, 22);
    remainingLabel_->setGeometry(kMargin + 74, block, 40, 22);
    progress_->setGeometry(kMargin + 120, block + 3, kInnerWidth - 120, 16);
    block += 26;
    cardState_->setGeometry(kMargin, block, kInnerWidth, kLineHeight);
    block += kLineHeight + 6;
    confirm_->setGeometry(kWidth / 2 - kButtonWidth - 10, block, kButtonWidth, kButtonHeight);
    cancel_->setGeometry(kWidth / 2 + 10, block, kButtonWidth, kButtonHeight);
    setFixedSize(kWidth, block + kButtonHeight + kBottomMargin);

    // The instruction and countdown block goes on white after an odd number of rows.
    if (tags_.RowsShown() % 2 == 1) {
        for (int id : {kInstruction2, kInstruction4, kCountdownCaption, kRemainingSeconds, kInstruction3, kInstruction1}) {
            label(id)->setBackgroundColour(Qt::white);
        }
    }
}

void CRadeVivEx::PlaceWindow() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect desktop = screen->geometry();
    // The page's share of the desktop, moved back where the dialog would reach past the screen's free area.
    const QPoint at(desktop.width() * tags_.xOffset / 25, desktop.height() * tags_.yOffset / 25);
    move(KeepOnScreen(at, size(), screen->availableGeometry()));
}

void CRadeVivEx::SetExpectedSerial(std::u16string_view serial, bool check) {
    WipeString(expectedSerial_);
    expectedSerial_.assign(serial.substr(0, kSerialLimit));
    checkSerial_ = check;
}

void CRadeVivEx::SetPoll(CardPoll poll) { card_.poll = std::move(poll); }

std::int32_t CRadeVivEx::Poll() const { return card_.poll ? card_.poll() : kNothingPolled; }

void CRadeVivEx::UseManualTicks() {
    manualTicks_ = true;
    timer_.stop();
}

void CRadeVivEx::StartTimer(int id) {
    activeTimer_ = id;
    if (!manualTicks_) timer_.start();
}

void CRadeVivEx::StopTimers() {
    activeTimer_ = 0;
    timer_.stop();
}

void CRadeVivEx::Tick() {
    if (activeTimer_ == kPullTimer) {
        PullPhaseTick();
    } else if (activeTimer_ == kConfirmTimer) {
        ConfirmPhaseTick();
    }
}

void CRadeVivEx::CountSubSecond() { subSecond_ = subSecond_ == 0 ? 5 : subSecond_ - 1; }

void CRadeVivEx::ShowCardState(const char16_t* text) { cardState_->setText(QString::fromUtf16(text)); }

void CRadeVivEx::ShowRemaining() {
    remainingLabel_->setText(QString::number(remaining_));
}

void CRadeVivEx::SecondBoundary(int phaseTicks) {
    if (phaseTicks % 5 != 0) return;
    ShowRemaining();  // label 1021 is red, size 10, from the start
    progress_->setPosition(remaining_);
    --remaining_;
    subSecond_ = 5;
}

void CRadeVivEx::TimeOut(std::u16string_view message) {
    StopTimers();
    ShowMessageBox(message, kBankCaption);
    done(kReinsertCancelled);
}

void CRadeVivEx::PullPhaseTick() {
    CountSubSecond();
    ++pullTicks_;
    const std::int32_t poll = Poll();
    if (PollFoundNoCard(poll)) {
        if (noCardPolls_++ == 0) ShowCardState(kCardPulledText);
    } else if (poll == 0 && noCardPolls_ > 0) {
        // The card was seen missing and answers again: it has been pulled and put back.
        ShowCardState(kCardBackText);
        ShowRemaining();
        confirm_->setEnabled(true);
        confirm_->setVisible(true);
        StartTimer(kConfirmTimer);
    }
    SecondBoundary(pullTicks_);
    if (TimedOut()) TimeOut(kPullTimeOutMessage);
}

void CRadeVivEx::ConfirmPhaseTick() {
    CountSubSecond();
    ++confirmTicks_;
    const bool out = PollFoundNoCard(Poll());
    if (out == confirm_->isEnabled()) ShowCardState(out ? kCardOutAgainText : kCardBackText);
    confirm_->setEnabled(!out);
    SecondBoundary(confirmTicks_);
    if (TimedOut()) TimeOut(kConfirmTimeOutMessage);
}

void CRadeVivEx::accept() {
    if (!confirm_->isEnabled() || activeTimer_ != kConfirmTimer) return;
    StopTimers();
    // The card layer selects the application and, with the flag, compares the serial number.
    const std::int32_t check = card_.checkCard ? card_.checkCard(expectedSerial_, checkSerial_)
                                               : (checkSerial_ ? kCodeNotExpectedCard : 0);
    if (checkSerial_ && check != 0) {
        ShowMessageBox(kWrongCardMessage, kBankCaption);
        done(kCodeNotExpectedCard);
        return;
    }
    done(kReinsertConfirmed);
}

void CRadeVivEx::reject() {
    StopTimers();
    done(kReinsertCancelled);
}

void CRadeVivEx::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!broughtToFront_) {
        broughtToFront_ = true;
        BringToFront(this);
    }
}

void CRadeVivEx::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    // A 3-pixel line two pixels under the warning, across the dialog.
    const QRect warning = label(kWarning)->geometry();
    painter.fillRect(QRect(0, warning.y() + warning.height() + 2, width(), 3), Qt::black);
    // A 1-pixel line one pixel under the countdown caption, to the right edge of the last instruction.
    const QRect caption = label(kCountdownCaption)->geometry();
    const QRect last = label(kInstruction4)->geometry();
    painter.fillRect(QRect(0, caption.y() + caption.height() + 1, last.x() + last.width(), 1), Qt::black);
}

std::int32_t RunReinsertDialog(const ReinsertRequest& request) {
    if (!EnsureGuiApplication()) return kReinsertCancelled;
    const DialogMemoryRelease release;
    CRadeVivEx dialog(request.description, request.card);
    dialog.SetExpectedSerial(request.expectedSerial, request.checkSerial);
    return dialog.exec();
}

}  // namespace nobrix
