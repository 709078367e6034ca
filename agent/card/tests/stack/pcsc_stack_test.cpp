// The binding, the exchange and the reads against pcscd, vpcd and the card simulator.
#include <gtest/gtest.h>

#include <string>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/tests/stack/stack_fixture.h"

namespace nobrix::testing {
namespace {

// Keeps the low byte of each UTF-16 unit and copies all `length` units, terminators included, so a
// full buffer is compared as a whole.
std::string Narrow(const char16_t* text, int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(text[i]));
    return s;
}

// Two uppercase hex digits per byte for n bytes.
std::string Hex(const std::uint8_t* bytes, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

using PcscStack = PcscStackTest;

// Listing finds both readers in order; two connects to reader 0 both land in slot 0 with the same
// ATR and serial.
TEST_F(PcscStack, ListsBothReadersAndConnectsTwiceToTheSameCard) {
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 0;
    ASSERT_EQ(PcscListReaders(names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::u16string(names[0]), Reader(0));
    EXPECT_EQ(std::u16string(names[1]), Reader(1));

    const auto atr = simulator::DemonstrationCard().atr;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::int32_t slot = -1, atrLength = 0;
        std::uint8_t got[kAtrCapacity] = {};
        // PcscConnect reports the slot, the ATR bytes and their length through its pointers.
        ASSERT_EQ(PcscConnect(Reader(0).c_str(), &slot, got, &atrLength), 0);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(Hex(got, atrLength), Hex(atr.data(), static_cast<int>(atr.size())));
        char16_t serial[kSerialNumberChars] = {};
        ASSERT_EQ(ReadCardSerialNumber(slot, serial), 0);
        EXPECT_EQ(Narrow(serial, kSerialNumberChars), "123456789ABCDEF0");
    }
    // A listing makes the slots forget their handles; the next connect takes its own back.
    ASSERT_EQ(PcscListReaders(names, &count), 0);
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t got[kAtrCapacity] = {};
    EXPECT_EQ(PcscConnect(Reader(0).c_str(), &slot, got, &atrLength), 0);
    EXPECT_EQ(PcscDisconnect(DisconnectKind::kReset, Reader(0).c_str()), 0);
}

// Each answer mode the card can use (61xx continuation, 6Cxx wrong length, refused whole reads, or
// a combination) must produce the same four texts.
TEST_F(PcscStack, ReadsTheCardInEveryAnswerMode) {
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    ASSERT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    struct Mode {
        const char* name;
        bool moreData, wrongLength, refuseReadAll;
    } modes[] = {{"plain", false, false, false},
                 {"61xx", true, false, false},
                 {"6Cxx", false, true, false},
                 {"one by one", false, false, true},
                 {"one by one with 61xx", true, false, true}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        // WithCard returns the lambda's result; 0 gives it a value here.
        card_->WithCard([&m](simulator::SimulatedCard& c) {
            c.moreData = m.moreData;
            c.wrongLength = m.wrongLength;
            c.refuseReadAll = m.refuseReadAll;
            return 0;
        });
        char16_t text[kRemarkChars] = {};
        std::int32_t length = 0;
        // text and length are reused by each read, so every read's text is checked right after its
        // call.
        ASSERT_EQ(ReadIssuerBank(slot, text, &length), 0);
        EXPECT_EQ(Narrow(text, length), "00500000");
        ASSERT_EQ(ReadIccRemark(slot, text, &length), 0);
        EXPECT_EQ(Narrow(text, length), "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D");
        ASSERT_EQ(ListEf1001Accounts(slot, text, &length), 0);
        EXPECT_EQ(Narrow(text, length), "0050123456789012;0050987654321098;0050555566667777;");
        ASSERT_EQ(ListEf1002Accounts(slot, text, &length), 0);
        EXPECT_EQ(Narrow(text, length), "005000001234567890123456;005000009876543210987654;");
    }
}

TEST_F(PcscStack, PulledCardFailsAndACardPutBackConnectsAgain) {
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    ASSERT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    card_->Pull();
    ASSERT_TRUE(pcscd_.WaitForCard(0, false));
    // A connect to the pulled card must fail with a negative PC/SC code.
    const std::int32_t pulled = PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength);
    EXPECT_LT(pulled, 0) << "a PC/SC code";
    ASSERT_TRUE(card_->Insert(pcscd_.Port()));
    ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    EXPECT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    char16_t serial[kSerialNumberChars] = {};
    EXPECT_EQ(ReadCardSerialNumber(slot, serial), 0);
}

// After pcscd restarts, listing and connecting must find the service again without any reset by
// the test.
TEST_F(PcscStack, RestartedServiceIsFoundAgain) {
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    std::int32_t count = 0;
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    ASSERT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    card_->Pull();
    ASSERT_TRUE(pcscd_.Restart());
    ASSERT_TRUE(card_->Insert(pcscd_.Port()));
    ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    // A fresh listing after the restart must report both readers again.
    EXPECT_EQ(PcscListReaders(names, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(PcscConnect(Reader(0).c_str(), &slot, atr, &atrLength), 0);
    char16_t serial[kSerialNumberChars] = {};
    EXPECT_EQ(ReadCardSerialNumber(slot, serial), 0);
}

}  // namespace
}  // namespace nobrix::testing
