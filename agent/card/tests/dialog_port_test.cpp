// The dialog port: unbound answers cancelled, a bound callback sees the request and decides.
#include "agent/card/dialog_port.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nobrix {
namespace {

// Each test starts and ends with an empty port bound, so a callback that captures a test's locals
// by reference is never left bound after those locals are gone.
class DialogPortTest : public ::testing::Test {
protected:
    void SetUp() override { BindDialogPort({}); }
    void TearDown() override { BindDialogPort({}); }
};

TEST_F(DialogPortTest, UnboundAnswersCancelled) {
    EXPECT_EQ(RunReinsertConfirmation({0, u"Put the card back", u"", false}), kReinsertCancelled);
}

TEST_F(DialogPortTest, BoundCallbackGetsTheRequestAndDecides) {
    ReinsertRequest seen{};
    std::u16string description, serial;
    std::int32_t answer = kReinsertConfirmed;
    // The callback copies the request's texts into owned strings, so the checks after the loop
    // read copies rather than the request's pointers.
    BindDialogPort({.reinsertConfirmation = [&](const ReinsertRequest& r) {
        seen = r;
        description = r.description;
        serial = r.expectedSerial;
        return answer;
    }});

    // The one bound callback returns each value in turn, including a code that is neither
    // confirmed nor cancelled, and RunReinsertConfirmation is expected to hand each one back
    // unchanged.
    for (const std::int32_t result : {kReinsertConfirmed, kReinsertCancelled, kCodeNotExpectedCard}) {
        answer = result;
        EXPECT_EQ(RunReinsertConfirmation({3, u"Put it back", u"0123456789ABCDEF", true}), result);
    }
    EXPECT_EQ(seen.slot, 3);
    EXPECT_TRUE(seen.checkSerial);
    EXPECT_EQ(description, u"Put it back");
    EXPECT_EQ(serial, u"0123456789ABCDEF");

    // Binding an empty port again brings back the unbound answer, cancelled.
    BindDialogPort({});
    EXPECT_EQ(RunReinsertConfirmation({3, u"", u"", false}), kReinsertCancelled);
}

TEST_F(DialogPortTest, WaitCursorReachesTheBoundCallbackOnly) {
    ShowWaitCursor(true);  // unbound: nothing happens
    std::vector<bool> shown;
    DialogPort port;
    port.waitCursor = [&shown](bool waiting) { shown.push_back(waiting); };
    BindDialogPort(std::move(port));
    ShowWaitCursor(true);
    ShowWaitCursor(false);
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

TEST_F(DialogPortTest, NoCardPollResults) {
    // Only these three poll results count as no card; the loop checks that zero, two neighbouring
    // codes and all bits set do not.
    EXPECT_TRUE(PollFoundNoCard(static_cast<std::int32_t>(0x8010000Cu)));
    EXPECT_TRUE(PollFoundNoCard(static_cast<std::int32_t>(0x80100069u)));
    EXPECT_TRUE(PollFoundNoCard(static_cast<std::int32_t>(0x8010001Eu)));
    for (const std::uint32_t other : {0u, 0x8010000Bu, 0x80100066u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(PollFoundNoCard(static_cast<std::int32_t>(other))) << other;
    }
}

TEST_F(DialogPortTest, CallbackMayRebindWhileRunning) {
    // A dialog that unbinds the port (e.g. at shut-down) must not destroy itself mid-call.
    BindDialogPort({.reinsertConfirmation = [](const ReinsertRequest&) {
        BindDialogPort({});
        return kReinsertConfirmed;
    }});
    // The first call still returns the unbinding callback's answer; the second finds the port
    // unbound and gets cancelled.
    EXPECT_EQ(RunReinsertConfirmation({0, u"", u"", false}), kReinsertConfirmed);
    EXPECT_EQ(RunReinsertConfirmation({0, u"", u"", false}), kReinsertCancelled);
}

}  // namespace
}  // namespace nobrix
