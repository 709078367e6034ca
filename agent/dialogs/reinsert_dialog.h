// The card re-insert confirmation: shows the transaction's data from the page's description and asks
// the customer to pull the card, put it back and confirm, all within 30 seconds. On confirmation it
// checks that the card put back is the card the session started with.
#pragma once

#include <QDialog>
#include <QRect>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/card/dialog_port.h"
#include "agent/dialogs/description.h"
#include "agent/common/result_codes.h"

class QPaintEvent;
class QShowEvent;

namespace nobrix {

class CButtonEx;
class CProgressBar;
class CXColorStatic;

inline constexpr char16_t kPullTimeOutMessage[] = u"超過允許插拔時間,取消交易";
inline constexpr char16_t kConfirmTimeOutMessage[] = u"超過允許交易時間，取消交易。";
inline constexpr char16_t kWrongCardMessage[] = u"您非使用原登入之晶片卡，交易失敗，請重新登入。";
// The card's state as the dialog last saw it, in the line above the buttons.
inline constexpr char16_t kWaitingForPullText[] = u"請取出晶片金融卡。";
inline constexpr char16_t kCardPulledText[] = u"晶片金融卡已取出，請再次插入讀卡機。";
inline constexpr char16_t kCardBackText[] = u"晶片金融卡已插回，請按【確認】。";
inline constexpr char16_t kCardOutAgainText[] = u"晶片金融卡已取出，請插回讀卡機後再按【確認】。";

// Polls the card in the reader: 0 when a card answers, else a PC/SC code (ReinsertCardAccess::poll).
using CardPoll = std::function<std::int32_t()>;

class CRadeVivEx : public QDialog {
public:
    // Control identifiers of the dialog's resource, used to find its controls.
    enum Control : int {
        kTitle = 1000,
        kWarning = 1001,
        kInstruction2 = 1002,
        kFirstRowLabel = 1003,  // row k: label 1001 + 2k, value 1002 + 2k
        kLastRowValue = 1018,
        kInstruction4 = 1019,
        kCountdownCaption = 1020,
        kRemainingSeconds = 1021,
        kInstruction3 = 1022,
        kInstruction1 = 1023,
        kProgress = 1024,
        kCardState = 1025,  // the card's state; no control of the resource
        kConfirm = 1,
        kCancel = 2,
    };
    static constexpr int kPullTimer = 4097;
    static constexpr int kConfirmTimer = 4100;
    static constexpr int kTickMs = 200;
    static constexpr int kRowPitch = 24;  // top of one row's label to the next row's
    static constexpr std::size_t kSerialLimit = 40;

    // description: the page's text (copied); card: the card layer's poll and card check for the reader.
    // Without a poll nothing is ever seen; without a card check a confirmation with the check flag
    // fails as another card.
    explicit CRadeVivEx(std::u16string_view description, ReinsertCardAccess card = {}, QWidget* parent = nullptr);
    ~CRadeVivEx() override;

    void SetExpectedSerial(std::u16string_view serial, bool check);
    void SetPoll(CardPoll poll);  // replaces the card layer's poll
    // Ticks come from the test from now on, through Tick(); the dialog's own 200 ms timer stays off.
    void UseManualTicks();
    // One 200 ms tick of whichever timer runs (none after the dialog ended).
    void Tick();
    int activeTimer() const { return activeTimer_; }

    CXColorStatic* label(int id) const;
    CXColorStatic* cardState() const { return cardState_; }
    CButtonEx* confirmButton() const { return confirm_; }
    CButtonEx* cancelButton() const { return cancel_; }
    CProgressBar* progressBar() const { return progress_; }
    const ConfirmDescription& description() const { return tags_; }

    void accept() override;  // button 1
    void reject() override;  // button 2, Escape, closing the window

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void LayOutRows();
    void PlaceWindow();
    void StartTimer(int id);
    void StopTimers();
    // Steps common to both phases: the sub-second counter, the second boundary, the time-out check.
    void CountSubSecond();
    void ShowRemaining();
    void ShowCardState(const char16_t* text);
    void SecondBoundary(int phaseTicks);
    bool TimedOut() const { return remaining_ < 0 && subSecond_ == 1; }
    void TimeOut(std::u16string_view message);
    void PullPhaseTick();
    void ConfirmPhaseTick();
    std::int32_t Poll() const;
    CXColorStatic* AddLabel(int id, const QString& text);

    ConfirmDescription tags_;
    std::u16string expectedSerial_;
    bool checkSerial_ = false;
    ReinsertCardAccess card_;

    std::int32_t remaining_ = 29;
    int subSecond_ = 5;
    int pullTicks_ = 0;
    int confirmTicks_ = 0;
    int noCardPolls_ = 0;
    int activeTimer_ = 0;
    bool manualTicks_ = false;
    bool broughtToFront_ = false;
    QTimer timer_;

    std::array<CXColorStatic*, kProgress - kTitle> labels_{};  // labels 1000 to 1023 by id - 1000
    CXColorStatic* remainingLabel_ = nullptr;
    CXColorStatic* cardState_ = nullptr;
    CProgressBar* progress_ = nullptr;
    CButtonEx* confirm_ = nullptr;
    CButtonEx* cancel_ = nullptr;
};

// The card layer's re-insert confirmation (DialogPort::reinsertConfirmation): makes sure the GUI
// exists and runs the dialog modally, 1, 2 or 0x1402. Without a display it answers 2 at once.
std::int32_t RunReinsertDialog(const ReinsertRequest& request);

}  // namespace nobrix
