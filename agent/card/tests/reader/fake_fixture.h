// Runs the binding against the scripted PC/SC library: the script is set in each test, checked to be
// used up in tear-down, and every wait is recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/card/pcsc.h"
#include "testing/fake_pcsc/fake_pcsc.h"

namespace nobrix::testing_fake {

namespace fp = nobrix::fake_pcsc;

// Gives the PC/SC binding tests a fixture and step builders for the scripted library. SetUp points
// the binding at the fake library through NOBRIX_PCSC_LIBRARY, resets it, hooks its sleep to
// record waits and empties the script. Each test then installs its own script of expected calls
// and answers. TearDown fails the test on any mismatched call or unused step, then resets the
// binding so the next test binds again.
inline std::vector<int>& Waits() {
    // One list shared by all tests through the sleep hook, and cleared in each SetUp.
    static std::vector<int> waits;
    return waits;
}
inline void RecordWait(int milliseconds) { Waits().push_back(milliseconds); }

// Converted from the binding's own constants, so scripted results are the values the binding
// decodes.
constexpr long kSharingViolation = nobrix::PcscLibraryCode(nobrix::kPcscSharingViolation);
constexpr long kRemovedCard = nobrix::PcscLibraryCode(nobrix::kPcscRemovedCard);
constexpr long kUnresponsiveCard = nobrix::PcscLibraryCode(nobrix::kPcscUnresponsiveCard);
constexpr long kNoSmartcard = nobrix::PcscLibraryCode(nobrix::kPcscNoSmartCard);
constexpr long kNoService = nobrix::PcscLibraryCode(nobrix::kPcscNoService);
constexpr long kInvalidHandle = nobrix::PcscLibraryCode(nobrix::kPcscInvalidHandle);
// Share modes the Connect steps expect: exclusive for the first attempt, shared for the fallbacks.
constexpr unsigned long kExclusive = 1;
constexpr unsigned long kShared = 2;

inline fp::Step Make(fp::Call call, long result = 0) {
    fp::Step s;
    s.call = call;
    s.result = result;
    return s;
}
inline fp::Step Establish(long result = 0) { return Make(fp::Call::Establish, result); }
inline fp::Step Release() { return Make(fp::Call::Release); }
inline fp::Step List(std::string names, long result = 0) {
    fp::Step s = Make(fp::Call::List, result);
    s.reader = std::move(names);
    return s;
}
inline fp::Step Connect(std::string reader, unsigned long mode, long handle, long result = 0, unsigned long protocol = 2) {
    fp::Step s = Make(fp::Call::Connect, result);
    s.reader = std::move(reader);
    s.mode = mode;
    s.handle = handle;
    s.protocol = protocol;
    return s;
}
// The default ATR is 4 bytes, the length the connect tests expect.
inline fp::Step Status(long handle, std::vector<std::uint8_t> atr = {0x3B, 0x02, 0x14, 0x50}, long result = 0) {
    fp::Step s = Make(fp::Call::Status, result);
    s.handle = handle;
    s.bytes = std::move(atr);
    return s;
}
inline fp::Step StatusFails(long handle, long result) { return Status(handle, {}, result); }
// The disposition goes in the step's mode field.
inline fp::Step Disconnect(long handle, unsigned long disposition, long result = 0) {
    fp::Step s = Make(fp::Call::Disconnect, result);
    s.handle = handle;
    s.mode = disposition;
    return s;
}
inline fp::Step Begin(long handle) {
    fp::Step s = Make(fp::Call::BeginTransaction);
    s.handle = handle;
    return s;
}
// offered is the answer capacity the step expects; tests pass fp::kAny where they do not pin it.
inline fp::Step Transmit(std::vector<std::uint8_t> command, std::vector<std::uint8_t> answer,
                         unsigned long offered = fp::kAny, long result = 0) {
    fp::Step s = Make(fp::Call::Transmit, result);
    s.bytes = std::move(command);
    s.answer = std::move(answer);
    s.offered = offered;
    return s;
}

class FakePcscTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the reset, so the next bind loads the fake library.
        setenv("NOBRIX_PCSC_LIBRARY", NOBRIX_FAKE_PCSC_PATH, 1);
        PcscResetForTests();
        PcscSetSleep(RecordWait);
        Waits().clear();
        fp::Reset({});
    }
    void TearDown() override {
        EXPECT_EQ(fp::Mismatches(), "") << "calls:\n" << fp::Calls();
        EXPECT_EQ(fp::Remaining(), 0u) << "script not used up; calls:\n" << fp::Calls();
        PcscResetForTests();
        PcscSetSleep(nullptr);
        unsetenv("NOBRIX_PCSC_LIBRARY");
    }
};

}  // namespace nobrix::testing_fake
