// The running agent program in front of the simulated card behind a private pcscd, for a whole suite:
// commands go to it over TLS from the demo bank page's origin, as a browser sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "agent/dispatch/tests/demo_card_stack.h"

namespace nobrix::testing {

constexpr const char* kChromeAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kBankPageOrigin = "http://127.0.0.1:8080";  // listed by the development deployment

class AgentOnCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartStack(); }
    static void TearDownTestSuite() { StopStack(); }

    // The daemon with the demonstration card, then the agent (which inherits PCSCLITE_CSOCK_NAME) started
    // without the environment variables named in unset.
    static void StartStack(const std::vector<std::string>& unset = {}) {
        skip_ = StartDemoCardStack(pcscd_, card_, inserted_);
        if (!skip_.empty()) return;
        documents_ = new TempDir();
        agent_ = new AgentProcess(documents_->path(), NOBRIX_AGENT_PATH, unset);
        port_ = agent_->WaitForListening();
    }
    static void StopStack() {
        delete agent_;
        delete documents_;
        if (card_ != nullptr) card_->Pull();
        delete card_;
        delete pcscd_;
        unsetenv("PCSCLITE_CSOCK_NAME");
        agent_ = nullptr;
        documents_ = nullptr;
        card_ = nullptr;
        pcscd_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(inserted_) << "the simulated card was not seen by pcscd";
        ASSERT_NE(port_, 0) << "the agent did not start";
    }

    // The reply body of one GET with the page's origin.
    static std::string SendQuery(const std::string& query, const char* userAgent = kChromeAgent) {
        const std::string request = "GET /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent +
                                    "\r\nOrigin: " + kBankPageOrigin + "\r\n\r\n";
        std::string error;
        const std::string response = TlsExchange(port_, request, &error);
        EXPECT_EQ(error, "");
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string("<no reply>") : response.substr(end + 4);
    }
    static std::string ReaderName(int index) { return pcscd_->ReaderName(index); }

    static inline std::string skip_;
    static inline PrivatePcscd* pcscd_ = nullptr;
    static inline simulator::CardSimulator* card_ = nullptr;
    static inline bool inserted_ = false;
    static inline TempDir* documents_ = nullptr;
    static inline AgentProcess* agent_ = nullptr;
    static inline int port_ = 0;
};

}  // namespace nobrix::testing
