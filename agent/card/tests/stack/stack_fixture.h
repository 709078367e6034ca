// A real PC/SC stack for a test: a private pcscd with a vpcd reader, the card simulator in its first
// slot, and the agent's binding pointed at that daemon.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/card/pcsc.h"
#include "testing/card_simulator/card_simulator.h"
#include "testing/pcscd/private_pcscd.h"

namespace nobrix::testing {

class PcscStackTest : public ::testing::Test {
protected:
    static constexpr const char* kReaderName = "Nobrix Virtual";

    void SetUp() override {
        const std::string why = PrivatePcscd::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(pcscd_.Start(FriendlyName())) << "private pcscd did not start";
        setenv("PCSCLITE_CSOCK_NAME", pcscd_.Socket().c_str(), 1);
        unsetenv("NOBRIX_PCSC_LIBRARY");
        PcscResetForTests();
        PcscSetSleep(nullptr);
        card_ = std::make_unique<simulator::CardSimulator>(Card());
        ASSERT_TRUE(card_->Insert(pcscd_.Port()));
        ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    }

    // The reader's name before vpcd's " 00 00"; a test of PIN-pad readers gives a pad's name.
    virtual std::string FriendlyName() const { return kReaderName; }
    // The card put into the reader.
    virtual simulator::CardProfile Card() const { return simulator::DemonstrationCard(); }

    void TearDown() override {
        if (card_) card_->Pull();
        PcscResetForTests();
        pcscd_.Stop();
        unsetenv("PCSCLITE_CSOCK_NAME");
    }

    std::u16string Reader(int index) const {
        const std::string name = pcscd_.ReaderName(index);
        return std::u16string(name.begin(), name.end());
    }

    PrivatePcscd pcscd_;
    std::unique_ptr<simulator::CardSimulator> card_;
};

}  // namespace nobrix::testing
