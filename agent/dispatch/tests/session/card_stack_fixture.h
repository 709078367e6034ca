// The dispatcher in front of the simulated card behind a private pcscd, with the deployment's bank peer:
// one daemon and card for a whole suite; each test starts with the card connected and its command log
// empty, and every command is followed by a look at the key store, which must hold no clear key.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/card/keystore.h"
#include "agent/card/pcsc.h"
#include "agent/dispatch/dispatcher.h"
#include "agent/dispatch/tests/send_command.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"
#include "agent/dispatch/tests/demo_card_stack.h"

namespace nobrix::testing {

class DispatcherOnCard : public ::testing::Test {
protected:
    using Bytes = std::vector<std::uint8_t>;

    static void SetUpTestSuite() {
        std::string error;
        peer_ = DeploymentBankPeer(&error);
        ASSERT_NE(peer_, nullptr) << error;
        unsetenv("NOBRIX_PCSC_LIBRARY");
        PcscResetForTests();
        skip_ = StartDemoCardStack(pcscd_, card_, inserted_);
    }
    static void TearDownTestSuite() {
        if (card_ != nullptr) card_->Pull();
        PcscResetForTests();
        delete card_;
        delete pcscd_;
        card_ = nullptr;
        pcscd_ = nullptr;
        unsetenv("PCSCLITE_CSOCK_NAME");
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(inserted_) << "the simulated card was not seen by pcscd";
        UseKeyStoreItems(BuiltInKeyStoreItems());
        reader_ = pcscd_->ReaderName(0);
        std::replace(reader_.begin(), reader_.end(), ' ', '+');
        ASSERT_EQ(Send("ConnectCard", {reader_}), "0");
        TakeCommands();
    }

    // Sends a "mth" command with a3... as given (nullopt: not sent) and returns the reply.
    std::string Send(const char* name, const CommandArgs& args) {
        std::string text = SendCommand(session_, "mth", name, args);
        // Whatever the command did, the key store holds no clear key afterwards.
        EXPECT_TRUE(AllZero(AgentPrivateKey().data, kAgentPrivateKeyBufferSize)) << name;
        EXPECT_TRUE(AllZero(ServerEncryptionKey().data, kServerEncryptionKeyBufferSize)) << name;
        EXPECT_TRUE(AllZero(ServerVerificationKey().data, kServerVerificationKeyBufferSize)) << name;
        return text;
    }
    std::string Get(const char* name) { return SendCommand(session_, "get", name); }

    // The commands the card received since last asked.
    static std::vector<Bytes> TakeCommands() {
        return card_->WithCard([](simulator::SimulatedCard& c) {
            std::vector<Bytes> commands;
            commands.swap(c.commands);
            return commands;
        });
    }

    static bool AllZero(const std::uint8_t* p, std::size_t n) {
        return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
    }

    static inline const BankPeer* peer_ = nullptr;
    static inline std::string skip_;
    static inline PrivatePcscd* pcscd_ = nullptr;
    static inline simulator::CardSimulator* card_ = nullptr;
    static inline bool inserted_ = false;
    CDataProcess session_;
    std::string reader_;  // as the page sends it, blanks as "+"
};

}  // namespace nobrix::testing
