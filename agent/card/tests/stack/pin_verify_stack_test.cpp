// PIN verification on the simulated card behind a private pcscd: the plain path with the card's try
// counter, and each PIN-pad class by reader name with the exact commands the card received.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/card/pcsc.h"
#include "agent/card/pin_verify.h"
#include "agent/card/tests/stack/stack_fixture.h"
#include "agent/dispatch/dispatcher.h"
#include "agent/dispatch/tests/send_command.h"

namespace nobrix::testing {
namespace {

using simulator::Bytes;
using simulator::SimulatedCard;

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
const Bytes kPadCollects = {0x80, 0x20, 0x00, 0x10};

Bytes Verify(const Bytes& block) {
    Bytes apdu = {0x00, 0x20, 0x00, 0x10, 0x08};
    for (std::uint8_t b : block) apdu.push_back(b);
    return apdu;
}
const Bytes kRightBlock = {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // the card's PIN 123456
const Bytes kWrongBlock = {0x65, 0x43, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 654321
const Bytes kAllF = Bytes(8, 0xFF);

WideText Wide(const std::optional<std::u16string>& text) {
    if (!text) return WideText{};
    return WideText{text->c_str(), static_cast<std::int32_t>(text->size())};
}

// Takes what the card received since the last call.
std::vector<Bytes> Received(simulator::CardSimulator& card) {
    return card.WithCard([](SimulatedCard& c) {
        std::vector<Bytes> commands;
        commands.swap(c.commands);
        return commands;
    });
}

class PinVerifyPlain : public PcscStackTest {};

// One card through a sequence of attempts: its try counter carries from one step to the next.
TEST_F(PinVerifyPlain, AttemptsAsTheCardCountsThem) {
    std::int32_t slot = -1;
    std::uint8_t atr[kAtrCapacity];
    std::int32_t atrLength = 0;
    ASSERT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    Received(*card_);

    struct Step {
        const char* what;
        std::optional<std::u16string> pin;
        std::optional<std::pair<std::uint8_t, std::uint16_t>> statusOnce;
        std::int32_t result;
        std::vector<Bytes> received;
    };
    const Step steps[] = {
        {"right PIN", u"123456", {}, 0, {kSelect, Verify(kRightBlock)}},
        {"seven digits: the last in a high nibble", u"1234567", {}, 0x1206,
         {kSelect, Verify({0x12, 0x34, 0x56, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF})}},
        {"twelve digits fill six bytes", u"123456789012", {}, 0x1206,
         {kSelect, Verify({0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xFF, 0xFF})}},
        {"application refused: VERIFY still sent", u"123456", {{0xA4, 0x6A82}}, 0,
         {kSelect, Verify(kRightBlock)}},
        {"thirteen digits: nothing sent", u"1234567890123", {}, 0x1002, {}},
        {"five digits: nothing sent", u"12345", {}, 0x1002, {}},
        {"not all digits: nothing sent", u"12a456", {}, 0x1001, {}},
        {"no PIN: the all-F block", std::nullopt, {}, 0x1206, {kSelect, Verify(kAllF)}},
        {"empty PIN: the all-F block", u"", {}, 0x1206, {kSelect, Verify(kAllF)}},
        {"69F0 is not mapped without a pad", u"123456", {{0x20, 0x69F0}}, 0x69F0, {kSelect, Verify(kRightBlock)}},
        {"right PIN clears the count", u"123456", {}, 0, {kSelect, Verify(kRightBlock)}},
        {"wrong PIN", u"654321", {}, 0x1206, {kSelect, Verify(kWrongBlock)}},
        {"wrong PIN again", u"654321", {}, 0x1206, {kSelect, Verify(kWrongBlock)}},
        {"third wrong PIN blocks", u"654321", {}, 0x1203, {kSelect, Verify(kWrongBlock)}},
        {"right PIN on a blocked card", u"123456", {}, 0x1203, {kSelect, Verify(kRightBlock)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        card_->WithCard([&](SimulatedCard& c) { return c.statusOnce = step.statusOnce; });
        EXPECT_EQ(VerifyPinPlain(slot, Wide(step.pin)), step.result);
        EXPECT_EQ(Received(*card_), step.received);
    }
}

std::string PlusForBlank(std::string text) {
    for (char& c : text) {
        if (c == ' ') c = '+';
    }
    return text;
}

struct PadReader {
    const char* friendlyName;
    int padClass;
    std::vector<Bytes> pinCollected;  // what VerifyPINSnd makes the reader send
    std::int32_t cancelled;           // the pad's (or card's) 69F0 as the page sees it
};

TEST(PinVerifyPads, EachReaderClassByName) {
    const std::string why = PrivatePcscd::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const PadReader readers[] = {
        {"Todos eCode Connectable II", 1, {kSelect, Verify(kAllF)}, 0x1403},
        {"ACS ACR83U", 2, {kSelect, kPadCollects}, 0x69F0},
        {"Todos eCode Connectable", 3, {kSelect, Verify(kAllF)}, 0x1403},
        {"ACS APG8201", 1, {kSelect, Verify(kAllF)}, 0x1403},
        {"CASTLES EZpad", 2, {kSelect, kPadCollects}, 0x69F0},
        {"Nobrix Virtual", 0, {kSelect, Verify(kAllF)}, 0x69F0},
    };
    for (const PadReader& reader : readers) {
        SCOPED_TRACE(reader.friendlyName);
        PrivatePcscd pcscd;
        ASSERT_TRUE(pcscd.Start(reader.friendlyName));
        setenv("PCSCLITE_CSOCK_NAME", pcscd.Socket().c_str(), 1);
        PcscResetForTests();
        PcscSetSleep(nullptr);
        simulator::CardSimulator card(simulator::DemonstrationCard());
        ASSERT_TRUE(card.Insert(pcscd.Port()));
        ASSERT_TRUE(pcscd.WaitForCard(0, true));
        const bool hasPad = reader.padClass != 0;
        // The customer types the card's PIN on the pad.
        if (hasPad) card.WithCard([](SimulatedCard& c) { return c.padPin = "123456"; });

        CDataProcess session;
        const std::string name = pcscd.ReaderName(0);
        ASSERT_EQ(SendCommand(session, "mth", "ConnectCard", {PlusForBlank(name)}), "0");
        Received(card);
        const std::u16string wideName(name.begin(), name.end());
        const WideText readerName{wideName.c_str(), static_cast<std::int32_t>(wideName.size())};
        const std::int32_t slot = session.currentSlot;

        // The pad collects the PIN; a reader without a pad sends the all-F block, which is not the PIN.
        EXPECT_EQ(SendCommand(session, "mth", "VerifyPINSnd", {"", ""}), hasPad ? "0" : "4614");
        EXPECT_EQ(Received(card), reader.pinCollected);

        // A PIN given to a pad reader goes to the card as its block.
        const std::u16string pin = u"123456";
        EXPECT_EQ(VerifyPinOnPad(slot, readerName, Wide(pin)), 0);
        EXPECT_EQ(Received(card), (std::vector<Bytes>{kSelect, Verify(kRightBlock)}));
        EXPECT_EQ(VerifyPinOnPad(slot, readerName, Wide(u"1234567890123")), 0x1002);
        EXPECT_TRUE(Received(card).empty());

        // Cancel pressed on the pad (a plain reader's card answers 69F0 itself).
        card.WithCard([&](SimulatedCard& c) {
            if (hasPad) c.padCancels = true;
            else c.statusOnce = {{0x20, 0x69F0}};
            return 0;
        });
        EXPECT_EQ(VerifyPinOnPad(slot, readerName, WideText{}), reader.cancelled);
        EXPECT_EQ(Received(card), reader.pinCollected);
        card.WithCard([](SimulatedCard& c) { return c.padCancels = false; });

        // A wrong PIN typed on the pad.
        if (hasPad) card.WithCard([](SimulatedCard& c) { return c.padPin = "654321"; });
        EXPECT_EQ(VerifyPinOnPad(slot, readerName, WideText{}), 0x1206);
        EXPECT_EQ(Received(card), reader.pinCollected);

        // The pad paths stop when the application cannot be selected; the plain path goes on.
        card.WithCard([](SimulatedCard& c) { return c.statusOnce = {{0xA4, 0x6A82}}; });
        EXPECT_EQ(VerifyPinOnPad(slot, readerName, Wide(pin)), hasPad ? 0x1200 : 0);
        const std::vector<Bytes> selectOnly = {kSelect};
        const std::vector<Bytes> selectAndVerify = {kSelect, Verify(kRightBlock)};
        EXPECT_EQ(Received(card), hasPad ? selectOnly : selectAndVerify);

        card.Pull();
        PcscResetForTests();
        pcscd.Stop();
        unsetenv("PCSCLITE_CSOCK_NAME");
    }
}

}  // namespace
}  // namespace nobrix::testing
