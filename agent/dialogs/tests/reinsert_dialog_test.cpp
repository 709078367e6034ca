// The re-insert confirmation on a scripted poll and the test's own clock: the poll-code rules of both
// phases, the countdown and its time-outs, the end results, the row layout and the looks.
#include "agent/dialogs/reinsert_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/card/dialog_port.h"
#include "agent/card/pcsc.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/screen_fit.h"

namespace nobrix {
namespace {

// Stands for any poll error that is neither a missing card nor a sharing violation, so the cases
// below can tell those apart from the rest.
constexpr std::int32_t kOtherError = kPcscReaderUnavailable;
// Row pitch in pixels; the layout checks below are all whole or half multiples of it.
constexpr int P = CRadeVivEx::kRowPitch;

// One call caught by the message box hook, kept in order of arrival so a test can check both how
// many boxes were shown and what they said.
struct Message {
    QString text;
    QString caption;
};

// Eight rows; Tag3 has no effect.
const std::u16string kEightRows =
    u"<XOffset>4</XOffset><YOffset>10</YOffset><Tag1>轉帳：確認交易資料</Tag1><Tag2>※請核對</Tag2><Tag3>x</Tag3>"
    u"<Tag4>轉出帳號</Tag4><Tag5>0001234567890123</Tag5><Tag6>轉入銀行</Tag6><Tag7>004</Tag7>"
    u"<Tag8>轉入帳號</Tag8><Tag9>9876543210</Tag9><Tag10>金額</Tag10><Tag11>1,000</Tag11>"
    u"<Tag12>手續費</Tag12><Tag13>15</Tag13><Tag14>備註</Tag14><Tag15>房租</Tag15>"
    u"<Tag16>日期</Tag16><Tag17>115/12/15</Tag17><Tag18>類別</Tag18><Tag19>即時</Tag19>";
// Title, warning and row 1 only (Tag4 label, Tag5 value), so RowsShown is 1 and rows 2 to 8 are
// hidden.
const std::u16string kOneRow = u"<Tag1>繳費</Tag1><Tag2>注意</Tag2><Tag4>帳號</Tag4><Tag5>123</Tag5>";

class ReinsertDialogTest : public ::testing::Test {
protected:
    // Runs once for the suite: the offscreen platform must be set before the application object
    // exists, so dialogs can be shown, clicked and grabbed without a display.
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureGuiApplication());
    }

    void SetUp() override {
        // Message boxes are caught here rather than shown, so a modal box never blocks a tick or
        // click; TearDown removes the hook so it never outlives the fixture it writes into.
        SetMessageBoxHook([this](const QString& text, const QString& caption) {
            messages_.push_back({text, caption});
        });
    }
    void TearDown() override { SetMessageBoxHook(nullptr); }

    // A dialog on the test's clock whose polls answer from answers_ in turn, the last one repeating.
    std::unique_ptr<CRadeVivEx> Make(std::u16string_view description = kOneRow) {
        // Each dialog gets its own manual clock, so Tick is the only thing that advances it and
        // the timings below count ticks, not wall time.
        auto dialog = std::make_unique<CRadeVivEx>(description);
        dialog->UseManualTicks();
        dialog->SetPoll([this] {
            // An empty queue answers 0 (card present). Keeping the last answer means
            // {kPcscNoSmartCard, 0} gives missing on the first tick and present on every tick
            // after.
            const std::int32_t answer = answers_.empty() ? 0 : answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            ++polls_;
            return answer;
        });
        // result_ stays -1 until the dialog ends; tests read -1 as still open.
        QObject::connect(dialog.get(), &QDialog::finished, [this](int r) { result_ = r; });
        // Shown so that visibility and painted pixels reflect the real layout.
        dialog->show();
        return dialog;
    }

    // Each call stands for one timer period; five of them make one countdown second, as the
    // countdown test shows.
    static void Ticks(CRadeVivEx& dialog, int n) {
        for (int i = 0; i < n; ++i) dialog.Tick();
    }

    // Into the confirmation phase: the card seen missing once, then back.
    void PullAndReturn(CRadeVivEx& dialog) {
        answers_ = {kPcscNoSmartCard, 0};
        Ticks(dialog, 2);
        // ASSERT stops the calling test here, since nothing after it means anything outside the
        // confirmation phase.
        ASSERT_EQ(dialog.activeTimer(), CRadeVivEx::kConfirmTimer);
    }

    // The dialog has ended as cancelled after exactly one message box, with this text and the bank's caption.
    void ExpectCancelledWithMessage(const CRadeVivEx& dialog, const char16_t* text) {
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].text, QString::fromUtf16(text));
        EXPECT_EQ(messages_[0].caption, QStringLiteral("恆岳銀行"));
        EXPECT_EQ(result_, kReinsertCancelled);
        // activeTimer of 0 means no timer runs any more, so an ended dialog neither counts down
        // nor polls.
        EXPECT_EQ(dialog.activeTimer(), 0);
    }

    static QRect Geometry(const CRadeVivEx& dialog, int id) { return dialog.label(id)->geometry(); }

    std::deque<std::int32_t> answers_;
    int polls_ = 0;
    int result_ = -1;
    std::vector<Message> messages_;
};

// The pull phase leaves only when a poll reporting a missing card is later followed by a poll
// answering 0; sharing violations never count as back, and other errors neither start nor break
// that sequence.
TEST_F(ReinsertDialogTest, PullPhaseAdvancesOnlyWhenACardSeenMissingAnswersAgain) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> answers;
        bool advances;
    };
    const Case cases[] = {
        {"card never missing", {0, 0, 0}, false},
        {"no smart card, then back", {kPcscNoSmartCard, 0}, true},
        {"removed card, then back", {kPcscRemovedCard, 0}, true},
        {"service stopped, then back", {kPcscServiceStopped, 0}, true},
        {"missing, then a sharing violation", {kPcscNoSmartCard, kPcscSharingViolation, kPcscSharingViolation}, false},
        {"another error is not a missing card", {kOtherError, kOtherError, 0}, false},
        {"another error between missing and back", {kPcscNoSmartCard, kOtherError, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixture state carries over between loop cases, so the queue is reset from each case
        // before its dialog is made.
        answers_.assign(c.answers.begin(), c.answers.end());
        auto dialog = Make();
        EXPECT_FALSE(dialog->confirmButton()->isEnabled());
        // One tick per scripted answer, so each answer is seen exactly once; the last case, for
        // instance, goes missing, other error, back.
        Ticks(*dialog, static_cast<int>(c.answers.size()));
        EXPECT_EQ(dialog->activeTimer(), c.advances ? CRadeVivEx::kConfirmTimer : CRadeVivEx::kPullTimer);
        EXPECT_EQ(dialog->confirmButton()->isEnabled(), c.advances);
        EXPECT_TRUE(dialog->isVisible());  // nothing cancels
        EXPECT_TRUE(messages_.empty());
    }
}

// Once in the confirmation phase, only the three missing-card codes disable confirm, and the phase
// never falls back to the pull phase.
TEST_F(ReinsertDialogTest, ConfirmPhaseDisablesConfirmOnlyWhileNoCard) {
    struct Case {
        const char* name;
        std::int32_t poll;
        bool enabled;
    };
    const Case cases[] = {
        {"no smart card", kPcscNoSmartCard, false},  {"removed card", kPcscRemovedCard, false},
        {"service stopped", kPcscServiceStopped, false}, {"card answers", 0, true},
        {"sharing violation", kPcscSharingViolation, true}, {"another error", kOtherError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Make();
        PullAndReturn(*dialog);
        answers_ = {c.poll};
        dialog->Tick();
        EXPECT_EQ(dialog->confirmButton()->isEnabled(), c.enabled);
        EXPECT_EQ(dialog->activeTimer(), CRadeVivEx::kConfirmTimer);
        // A poll answering 0 after any of them enables confirm again.
        answers_ = {0};
        dialog->Tick();
        EXPECT_TRUE(dialog->confirmButton()->isEnabled());
    }
}

// Five ticks make a second: the label moves from 30 to 29 on the fifth tick and reads 0 after 150
// ticks. The time-out falls on the 154th tick, and every tick up to and including it polls.
TEST_F(ReinsertDialogTest, CardLeftInCountsDownThirtySecondsThenCancels) {
    answers_ = {0};
    auto dialog = Make();
    EXPECT_EQ(dialog->label(CRadeVivEx::kRemainingSeconds)->text(), QStringLiteral("30"));
    EXPECT_EQ(dialog->progressBar()->value(), 30);

    Ticks(*dialog, 4);
    EXPECT_EQ(dialog->label(CRadeVivEx::kRemainingSeconds)->text(), QStringLiteral("30"));
    dialog->Tick();  // one second
    EXPECT_EQ(dialog->label(CRadeVivEx::kRemainingSeconds)->text(), QStringLiteral("29"));
    EXPECT_EQ(dialog->progressBar()->value(), 29);
    Ticks(*dialog, 145);  // thirty seconds
    EXPECT_EQ(dialog->label(CRadeVivEx::kRemainingSeconds)->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog->progressBar()->value(), 0);

    // Zero is shown for several ticks before the dialog ends; the cancellation and its message
    // come only on the next tick.
    Ticks(*dialog, 3);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(result_, -1);
    dialog->Tick();
    ExpectCancelledWithMessage(*dialog, kPullTimeOutMessage);
    EXPECT_EQ(polls_, 154);

    // Proves the timer stopped: poll count and message count both stay as they were.
    Ticks(*dialog, 10);  // an ended dialog no longer polls
    EXPECT_EQ(polls_, 154);
    EXPECT_EQ(messages_.size(), 1u);
}

// Counting PullAndReturn's two ticks, the label reads 0 after 155 ticks with no message yet, and
// the 156th tick ends the dialog with the confirmation phase's time-out text instead of the pull
// phase's.
TEST_F(ReinsertDialogTest, CountdownCoversBothPhasesAndEndsWithTheConfirmMessage) {
    auto dialog = Make();
    PullAndReturn(*dialog);
    answers_ = {0};
    Ticks(*dialog, 153);
    EXPECT_EQ(dialog->label(CRadeVivEx::kRemainingSeconds)->text(), QStringLiteral("0"));
    EXPECT_TRUE(messages_.empty());
    dialog->Tick();
    ExpectCancelledWithMessage(*dialog, kConfirmTimeOutMessage);
}

// Escape and the cancel button end the dialog as cancelled in either phase; Return while confirm
// is disabled does nothing, so the result stays -1 and the timer keeps running.
TEST_F(ReinsertDialogTest, EndResults) {
    enum class Action { kEscape, kCancelButton, kConfirmButton, kEnterWhileDisabled };
    struct Case {
        const char* name;
        bool confirmPhase;
        bool checkSerial;
        Action action;
        int result;
        bool wrongCardMessage;
    };
    // No card access is given here: a serial number check cannot read the card.
    const Case cases[] = {
        {"escape while waiting for the card", false, false, Action::kEscape, kReinsertCancelled, false},
        {"cancel button after the card came back", true, false, Action::kCancelButton, kReinsertCancelled, false},
        {"confirm without the check", true, false, Action::kConfirmButton, kReinsertConfirmed, false},
        {"confirm with the check, serial unreadable", true, true, Action::kConfirmButton, kCodeNotExpectedCard, true},
        {"enter before the card came back", false, false, Action::kEnterWhileDisabled, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop reuses the fixture's recorders, so they are cleared for each case.
        messages_.clear();
        result_ = -1;
        auto dialog = Make();
        dialog->SetExpectedSerial(u"0102030405060708", c.checkSerial);
        if (c.confirmPhase) PullAndReturn(*dialog);
        switch (c.action) {
            case Action::kEscape: QTest::keyClick(dialog.get(), Qt::Key_Escape); break;
            case Action::kCancelButton: QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton); break;
            case Action::kConfirmButton: QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton); break;
            case Action::kEnterWhileDisabled: QTest::keyClick(dialog.get(), Qt::Key_Return); break;
        }
        EXPECT_EQ(result_, c.result);
        // A dialog has ended exactly when its timer is gone, so this ties the timer state to the
        // recorded result.
        EXPECT_EQ(dialog->activeTimer() == 0, c.result != -1);
        // Only the failed serial check shows a box; plain cancel and confirm end silently.
        ASSERT_EQ(messages_.size(), c.wrongCardMessage ? 1u : 0u);
        if (c.wrongCardMessage) {
            EXPECT_EQ(messages_[0].text, QString::fromUtf16(kWrongCardMessage));
            EXPECT_EQ(messages_[0].caption, QStringLiteral("恆岳銀行"));
        }
    }
}

// The confirmation leaves the card to the card layer's check, which gets the expected serial number and
// the flag; its answer counts only with the flag.
TEST_F(ReinsertDialogTest, ConfirmationAsksTheCardLayerForTheCard) {
    struct Case {
        bool checkSerial;
        std::int32_t cardAnswer;
        int result;
    };
    // A nonzero answer from the card check ends as the wrong card only when the flag is set; with
    // the flag off the same answer still confirms.
    const Case cases[] = {{true, 0, kReinsertConfirmed}, {true, 0x1501, kCodeNotExpectedCard},
                          {true, 0x1208, kCodeNotExpectedCard}, {false, 0x1208, kReinsertConfirmed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.checkSerial << " " << c.cardAnswer);
        messages_.clear();
        result_ = -1;
        std::u16string seenSerial;
        int checks = 0;
        bool seenFlag = !c.checkSerial;
        ReinsertCardAccess access;
        access.checkCard = [&](std::u16string_view serial, bool check) {
            seenSerial = serial;
            seenFlag = check;
            ++checks;
            return c.cardAnswer;
        };
        // Built directly rather than through Make, because Make has no way to pass card access.
        CRadeVivEx dialog(kOneRow, access);
        dialog.UseManualTicks();
        dialog.SetPoll([this] {
            const std::int32_t answer = answers_.empty() ? 0 : answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            return answer;
        });
        QObject::connect(&dialog, &QDialog::finished, [this](int r) { result_ = r; });
        dialog.show();
        dialog.SetExpectedSerial(u"0102030405060708", c.checkSerial);
        PullAndReturn(dialog);
        QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
        EXPECT_EQ(result_, c.result);
        // A single press of confirm asks the card layer exactly once.
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(seenSerial, u"0102030405060708");
        EXPECT_EQ(seenFlag, c.checkSerial);
        EXPECT_EQ(messages_.size(), c.result == kCodeNotExpectedCard ? 1u : 0u);
    }
}

// Each hidden row takes away one pitch: eight rows against one make the dialog, the instructions,
// the countdown caption and the buttons 7 pitches taller or lower.
TEST_F(ReinsertDialogTest, HiddenRowsMoveEverythingBelowUpByOnePitch) {
    auto eight = Make(kEightRows);
    auto one = Make(kOneRow);
    EXPECT_EQ(eight->description().RowsShown(), 8);
    EXPECT_EQ(one->description().RowsShown(), 1);
    EXPECT_EQ(eight->height() - one->height(), 7 * P);
    for (int id : {CRadeVivEx::kInstruction1, CRadeVivEx::kCountdownCaption}) {
        EXPECT_EQ(Geometry(*eight, id).top() - Geometry(*one, id).top(), 7 * P);
    }
    EXPECT_EQ(eight->confirmButton()->y() - one->confirmButton()->y(), 7 * P);
    // Label ids are 1001 + 2 x row and value ids one more, so rows 2 to 8 are ids 1005 to 1018.
    for (int id = 1005; id <= 1018; ++id) EXPECT_FALSE(one->label(id)->isVisible()) << id;
    EXPECT_EQ(Geometry(*eight, 1005).top() - Geometry(*eight, 1003).top(), P);

    // A hidden row in the middle: the row after it takes its place.
    auto gap = Make(u"<Tag4>a</Tag4><Tag6>b</Tag6><Tag10>c</Tag10><Tag11>d</Tag11>");
    EXPECT_EQ(gap->description().RowsShown(), 3);
    EXPECT_FALSE(gap->label(1007)->isVisible());
    EXPECT_FALSE(gap->label(1011)->isVisible());
    EXPECT_EQ(Geometry(*gap, 1009).top(), Geometry(*gap, 1005).top() + P);
    // Five hidden rows, five pitches less than the eight-row dialog.
    EXPECT_EQ(eight->height() - gap->height(), 5 * P);
}

TEST_F(ReinsertDialogTest, MultiLineValuesOfRowsFourToSevenMakeTheirRowTaller) {
    struct Case {
        const char* name;
        // The tags are appended after kEightRows, so when a tag appears twice the later copy is
        // the one used.
        std::u16string tags;  // added to eight rows, the later element counting
        int row;
        int taller;
    };
    // Lines in a value are separated by two semicolons, and each line beyond the first adds half a
    // pitch: three lines add P, four add 3P/2. Only the values of rows 4 to 7 grow.
    const Case cases[] = {
        {"three-line Tag11", u"<Tag11>a;;b;;c</Tag11>", 4, P},
        {"two-line Tag13", u"<Tag13>a;;b</Tag13>", 5, P / 2},
        {"four-line Tag17", u"<Tag17>a;;b;;c;;d</Tag17>", 7, 3 * P / 2},
        {"trailing separator is no line", u"<Tag15>a;;</Tag15>", 6, 0},
        {"row 1 never grows", u"<Tag5>a;;b;;c</Tag5>", 1, 0},
        {"row 8 never grows", u"<Tag19>a;;b;;c</Tag19>", 8, 0},
        {"a multi-line label does not count", u"<Tag10>a;;b;;c</Tag10>", 4, 0},
    };
    auto plain = Make(kEightRows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Make(kEightRows + c.tags);
        // Row 4, for example, gives label 1009 and value 1010, which show Tag10 and Tag11.
        const int labelId = 1001 + 2 * c.row;
        const int valueId = labelId + 1;
        EXPECT_EQ(Geometry(*dialog, labelId).height() - Geometry(*plain, labelId).height(), c.taller);
        EXPECT_EQ(Geometry(*dialog, valueId).height() - Geometry(*plain, valueId).height(), c.taller);
        EXPECT_EQ(dialog->height() - plain->height(), c.taller);
        // Row 8 has no row below it to push down.
        if (c.row < 8) {
            EXPECT_EQ(Geometry(*dialog, labelId + 2).top() - Geometry(*plain, labelId + 2).top(), c.taller);
        }
        // A taller value is no longer centred vertically.
        EXPECT_EQ(static_cast<bool>(dialog->label(valueId)->alignment() & Qt::AlignVCenter), c.taller == 0);
    }
}

TEST_F(ReinsertDialogTest, TextsComeFromTheDescription) {
    auto dialog = Make(kOneRow + u"<Tag11>x;;y</Tag11>");
    EXPECT_EQ(dialog->label(CRadeVivEx::kTitle)->text(), QStringLiteral("繳費"));
    EXPECT_EQ(dialog->label(CRadeVivEx::kWarning)->text(), QStringLiteral("注意"));
    EXPECT_EQ(dialog->label(1003)->text(), QStringLiteral("帳號"));
    EXPECT_EQ(dialog->label(1004)->text(), QStringLiteral("123"));
    // The separator turns into CR LF in the shown text.
    EXPECT_EQ(dialog->label(1010)->text(), QStringLiteral("x\r\ny"));
    // Row 4 has no Tag10, so its label is empty while its value from Tag11 is shown.
    EXPECT_TRUE(dialog->label(1009)->text().isEmpty());
    // Rows 2 and 3 keep the resource's placeholders; without a title the resource's title stays.
    auto bare = Make(u"");
    EXPECT_EQ(bare->label(CRadeVivEx::kTitle)->text(), QStringLiteral("繳費：確認交易資料"));
    EXPECT_FALSE(bare->label(1005)->text().isEmpty());
    EXPECT_EQ(bare->description().RowsShown(), 1);
}

TEST_F(ReinsertDialogTest, WindowPlacedByOffsetsInTwentyFifthsOfTheDesktopAndKeptOnIt) {
    const QRect desktop = QGuiApplication::primaryScreen()->geometry();
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    auto placed = Make(u"<XOffset>2</XOffset><YOffset>1</YOffset><Tag4>a</Tag4><Tag5>b</Tag5>");
    // Offsets count in twenty-fifths of the whole desktop: on a 1000-pixel-wide desktop an XOffset
    // of 2 gives x = 1000 x 2 / 25 = 80.
    EXPECT_EQ(placed->pos(), QPoint(desktop.width() * 2 / 25, desktop.height() * 1 / 25));
    // Above 20: 20, which would put the dialog past the right edge; letters: the default 8.
    auto defaults = Make(u"<XOffset>99</XOffset><YOffset>4a</YOffset>");
    // Confirms that this screen really makes an x of 20/25 overflow, so that the check below tests
    // the clamp to the free area's right edge.
    ASSERT_GT(desktop.width() * 20 / 25 + defaults->width(), free.right() + 1);
    EXPECT_EQ(defaults->pos(), QPoint(free.right() + 1 - defaults->width(), desktop.height() * 8 / 25));
    // Eight rows from 10/25 down would hide the buttons under the screen's bottom edge.
    auto eight = Make(kEightRows);
    EXPECT_EQ(eight->pos().x(), desktop.width() * 4 / 25);
    // y is pulled up from 10/25 so the bottom, with the title bar allowance added, stays within
    // the free area without going above its top.
    EXPECT_LE(eight->pos().y() + eight->height() + kTitleBarAllowance, free.bottom() + 1);
    EXPECT_GE(eight->pos().y(), free.top());
}

// Each step sets the next poll answer and then checks the card state text shown after that tick;
// confirm is enabled only while the card-back text is shown.
TEST_F(ReinsertDialogTest, CardStateLineFollowsThePollsInBothPhases) {
    const struct Step {
        std::int32_t poll;
        const char16_t* shown;
    } steps[] = {
        {0, kWaitingForPullText},      {kPcscNoSmartCard, kCardPulledText}, {kPcscNoSmartCard, kCardPulledText},
        {0, kCardBackText},            {kPcscRemovedCard, kCardOutAgainText}, {kPcscRemovedCard, kCardOutAgainText},
        {0, kCardBackText},
    };
    auto dialog = Make(kEightRows);
    EXPECT_EQ(dialog->cardState()->text(), QString::fromUtf16(kWaitingForPullText));
    for (const Step& step : steps) {
        answers_ = {step.poll};
        dialog->Tick();
        EXPECT_EQ(dialog->cardState()->text(), QString::fromUtf16(step.shown)) << "after a poll of " << step.poll;
        // Compares pointers, which works because each step holds one of the shared text constants.
        EXPECT_EQ(dialog->confirmButton()->isEnabled(), step.shown == kCardBackText);
    }
    EXPECT_TRUE(messages_.empty());
}

// At 144 DPI (1.5 device pixels a pixel) a 1366x768 screen is 910x512 pixels; with a 32-pixel panel and
// the title bar, eight rows, the instructions, the card's state and the buttons still fit, each control
// inside the dialog.
TEST_F(ReinsertDialogTest, EightRowsFitA1366x768ScreenAt144Dpi) {
    auto dialog = Make(kEightRows);
    // At 1.5 device pixels a pixel, 1366 device pixels is 910 pixels, and 768 is 512, which leaves
    // 480 once the 32-pixel panel is taken off.
    EXPECT_LE(dialog->width(), 1366 * 2 / 3);
    EXPECT_LE(dialog->height() + kTitleBarAllowance, 768 * 2 / 3 - 32);
    // Only visible direct children are checked; hidden rows may lie anywhere.
    for (const QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisible()) {
            EXPECT_TRUE(dialog->rect().contains(child->geometry())) << child->objectName().toStdString();
        }
    }
}

TEST_F(ReinsertDialogTest, Looks) {
    const auto white = QColor(Qt::white);
    for (const std::u16string& description : {kEightRows, kOneRow}) {
        auto dialog = Make(description);
        const int rows = dialog->description().RowsShown();
        SCOPED_TRACE(rows);
        for (int row = 1; row <= 8; ++row) {
            // Rows shown alternate their background: even rows are white and odd rows are not.
            EXPECT_EQ(dialog->label(1001 + 2 * row)->backgroundColour() == white, row % 2 == 0) << row;
            EXPECT_EQ(dialog->label(1002 + 2 * row)->backgroundColour() == white, row % 2 == 0) << row;
        }
        for (int id : {1002, 1019, 1020, 1021, 1022, 1023}) {
            // These controls take the colour that follows the last row, white when the number of
            // rows shown is odd.
            EXPECT_EQ(dialog->label(id)->backgroundColour() == white, rows % 2 == 1) << id;
        }
        EXPECT_EQ(dialog->label(CRadeVivEx::kTitle)->textColour(), QColor(139, 199, 56));
        for (int id : {1001, 1021, 1022}) EXPECT_EQ(dialog->label(id)->textColour(), QColor(Qt::red)) << id;
        EXPECT_EQ(dialog->confirmButton()->faceColour(), QColor(0, 111, 166));
        EXPECT_EQ(dialog->cancelButton()->textColour(), white);

        // The two black lines under the warning and under the countdown caption.
        const QImage image = dialog->grab().toImage();
        const QRect warning = Geometry(*dialog, CRadeVivEx::kWarning);
        // The line under the warning is three pixels thick, starting two pixels below the warning,
        // with white directly below it.
        for (int dy = 2; dy < 5; ++dy) {
            EXPECT_EQ(image.pixelColor(dialog->width() / 2, warning.y() + warning.height() + dy), QColor(Qt::black));
        }
        EXPECT_EQ(image.pixelColor(dialog->width() / 2, warning.y() + warning.height() + 5), white);
        const QRect caption = Geometry(*dialog, CRadeVivEx::kCountdownCaption);
        const QRect last = Geometry(*dialog, CRadeVivEx::kInstruction4);
        const int y = caption.y() + caption.height() + 1;
        EXPECT_EQ(image.pixelColor(0, y), QColor(Qt::black));
        EXPECT_EQ(image.pixelColor(last.x() + last.width() - 1, y), QColor(Qt::black));
        // The line under the countdown caption runs from the left edge to the right edge of the
        // last instruction and stops there.
        EXPECT_NE(image.pixelColor(last.x() + last.width() + 1, y), QColor(Qt::black));
    }
}

TEST_F(ReinsertDialogTest, BoundPortRunsTheDialogModally) {
    BindDialogPort({.reinsertConfirmation = &RunReinsertDialog});
    QString title;
    // A zero-delay timer fires only once the event loop runs, that is inside the modal loop
    // RunReinsertConfirmation starts; it reads the title and presses Escape to end that loop.
    QTimer::singleShot(0, [&title] {
        auto* dialog = dynamic_cast<CRadeVivEx*>(QApplication::activeModalWidget());
        // If no modal dialog is up, nothing is pressed and the title check below fails.
        if (dialog == nullptr) return;
        title = dialog->label(CRadeVivEx::kTitle)->text();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    const ReinsertRequest request{0, kOneRow, u"", false};
    EXPECT_EQ(RunReinsertConfirmation(request), kReinsertCancelled);
    EXPECT_EQ(title, QStringLiteral("繳費"));
    // Unbinding leaves the port empty for the tests that follow.
    BindDialogPort({});
}

// The page that asked has gone while the confirmation is open: it ends as cancelled with nobody pressing
// anything, so that no card signs a record for nobody.
TEST_F(ReinsertDialogTest, APageThatGoesAwayEndsTheConfirmation) {
    BindDialogPort({.reinsertConfirmation = &RunReinsertDialog});
    bool open = false;
    QTimer::singleShot(0, [&open] {
        open = dynamic_cast<CRadeVivEx*>(QApplication::activeModalWidget()) != nullptr;
        // Set from inside the modal loop, so the open dialog must notice the flag by itself and
        // close.
        SetPageGone(true);
    });
    const ReinsertRequest request{0, kOneRow, u"", false};
    EXPECT_EQ(RunReinsertConfirmation(request), kReinsertCancelled);
    EXPECT_TRUE(open);
    // No modal dialog is left behind once the call returns.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The flag is cleared, or the next confirmation would end at once.
    SetPageGone(false);
    BindDialogPort({});
}

}  // namespace
}  // namespace nobrix
