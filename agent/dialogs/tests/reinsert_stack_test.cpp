// The re-insert confirmation against a real PC/SC stack: a private pcscd with the card simulator, the
// dialog polling through the card layer's access for the slot and ticking on the test's clock. pcscd is
// given time to see each pull and insert before the next tick.
#include "agent/dialogs/reinsert_dialog.h"

#include <gtest/gtest.h>

#include <QTest>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/card/pcsc.h"
#include "agent/card/reinsert_card.h"
#include "agent/card/tests/stack/stack_fixture.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"

// Font configuration keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nobrix {
namespace {

using simulator::CardSimulator;

std::u16string SerialText(const simulator::CardProfile& profile) {
    std::u16string text;
    for (std::uint8_t byte : profile.serialNumber) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += static_cast<char16_t>(hex[0]);
        text += static_cast<char16_t>(hex[1]);
    }
    return text;
}

class ReinsertStackTest : public testing::PcscStackTest {
protected:
    void SetUp() override {
        PcscStackTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureGuiApplication());
        SetMessageBoxHook([this](const QString& text, const QString&) { messages_.push_back(text); });

        const std::u16string reader = Reader(0);
        std::uint8_t atr[kAtrCapacity] = {};
        std::int32_t atrLength = 0;
        ASSERT_EQ(PcscConnect(reader.c_str(), &slot_, atr, &atrLength), 0);
        dialog_ = std::make_unique<CRadeVivEx>(u"<Tag1>轉帳</Tag1><Tag4>帳號</Tag4><Tag5>123</Tag5>",
                                               ReinsertCardAccessForSlot(slot_));
        dialog_->UseManualTicks();
        QObject::connect(dialog_.get(), &QDialog::finished, [this](int r) { result_ = r; });
        dialog_->show();
    }

    void TearDown() override {
        dialog_.reset();
        SetMessageBoxHook(nullptr);
        if (other_) other_->Pull();
        PcscStackTest::TearDown();
    }

    void Pull(CardSimulator& card) {
        card.Pull();
        ASSERT_TRUE(pcscd_.WaitForCard(0, false));
    }
    void Insert(CardSimulator& card) {
        ASSERT_TRUE(card.Insert(pcscd_.Port()));
        ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    }
    // Pulls `out` and puts `in` back, one tick while the reader is empty and one after.
    void PullAndInsert(CardSimulator& out, CardSimulator& in) {
        Pull(out);
        dialog_->Tick();
        EXPECT_FALSE(dialog_->confirmButton()->isEnabled());
        Insert(in);
        dialog_->Tick();
    }
    void ConfirmWith(const std::u16string& serial) {
        dialog_->SetExpectedSerial(serial, true);
        ASSERT_TRUE(dialog_->confirmButton()->isEnabled());
        QTest::mouseClick(dialog_->confirmButton(), Qt::LeftButton);
    }

    std::int32_t slot_ = -1;
    std::unique_ptr<CRadeVivEx> dialog_;
    std::unique_ptr<CardSimulator> other_;
    std::vector<QString> messages_;
    int result_ = -1;
};

TEST_F(ReinsertStackTest, CardLeftInTheReaderCancelsAfterThirtySeconds) {
    for (int tick = 0; tick < 153; ++tick) dialog_->Tick();
    EXPECT_EQ(dialog_->activeTimer(), CRadeVivEx::kPullTimer);
    EXPECT_FALSE(dialog_->confirmButton()->isEnabled());
    EXPECT_TRUE(messages_.empty());
    dialog_->Tick();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QStringLiteral("超過允許插拔時間,取消交易"));
    EXPECT_EQ(result_, kReinsertCancelled);
}

TEST_F(ReinsertStackTest, PulledAndPutBackEnablesConfirmPulledAgainDisablesIt) {
    for (int tick = 0; tick < 3; ++tick) dialog_->Tick();
    EXPECT_FALSE(dialog_->confirmButton()->isEnabled());

    PullAndInsert(*card_, *card_);
    EXPECT_EQ(dialog_->activeTimer(), CRadeVivEx::kConfirmTimer);
    EXPECT_TRUE(dialog_->confirmButton()->isEnabled());

    PullAndInsert(*card_, *card_);
    EXPECT_TRUE(dialog_->confirmButton()->isEnabled());

    // Left without confirming: the countdown runs out in the confirmation phase.
    for (int tick = 0; tick < 200 && result_ == -1; ++tick) dialog_->Tick();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QStringLiteral("超過允許交易時間，取消交易。"));
    EXPECT_EQ(result_, kReinsertCancelled);
}

TEST_F(ReinsertStackTest, SameCardConfirms) {
    PullAndInsert(*card_, *card_);
    card_->WithCard([](simulator::SimulatedCard& card) { card.commands.clear(); });
    ConfirmWith(SerialText(simulator::DemonstrationCard()));
    EXPECT_EQ(result_, kReinsertConfirmed);
    EXPECT_TRUE(messages_.empty());
    // The serial number was read from the card: SELECT of the application and READ BINARY.
    const auto commands = card_->WithCard([](simulator::SimulatedCard& card) { return card.commands; });
    bool readBinary = false;
    for (const auto& command : commands) readBinary = readBinary || (command.size() >= 2 && command[1] == 0xB0);
    EXPECT_TRUE(readBinary);
}

TEST_F(ReinsertStackTest, AnotherCardEndsWithWrongCard) {
    simulator::CardProfile profile = simulator::DemonstrationCard();
    profile.serialNumber[7] ^= 0x5A;
    other_ = std::make_unique<CardSimulator>(profile);
    PullAndInsert(*card_, *other_);
    ConfirmWith(SerialText(simulator::DemonstrationCard()));
    EXPECT_EQ(result_, kCodeNotExpectedCard);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QStringLiteral("您非使用原登入之晶片卡，交易失敗，請重新登入。"));
}

}  // namespace
}  // namespace nobrix
