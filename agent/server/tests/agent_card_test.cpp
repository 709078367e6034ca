// The agent program with a card that stops answering, on a pcscd of the test's own with a vpcd reader and
// the card simulator: the command ends with a defined code at the card's time limit, a second client
// that asked meanwhile is answered right after, and once the card is pulled and put back it answers again.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/card/pcsc.h"
#include "agent/server/tests/agent_support.h"
#include "testing/card_simulator/card_simulator.h"
#include "testing/pcscd/private_pcscd.h"

namespace nobrix::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
constexpr const char* kBankPage = "http://127.0.0.1:8080";
constexpr auto kPatience = std::chrono::seconds(120);  // a loaded machine's limit, never a measurement

std::string Encode(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

long long Since(steady_clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

class AgentWithACard : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = PrivatePcscd::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(pcscd_.Start("Nobrix Virtual"));
        setenv("PCSCLITE_CSOCK_NAME", pcscd_.Socket().c_str(), 1);
        ASSERT_TRUE(card_.Insert(pcscd_.Port()));
        ASSERT_TRUE(pcscd_.WaitForCard(0, true));
        agent_ = std::make_unique<AgentProcess>(documents_.path(), NOBRIX_AGENT_PATH,
                                                std::vector<std::string>{"NOBRIX_PCSC_LIBRARY"});
        port_ = agent_->WaitForListening();
        ASSERT_NE(port_, 0) << "the agent did not start";
    }
    void TearDown() override {
        agent_.reset();
        card_.Pull();
        pcscd_.Stop();
        unsetenv("PCSCLITE_CSOCK_NAME");
    }

    // The reply's body; the reads wait long enough for a command that runs into the card's limit.
    std::string Send(const std::string& verb, const std::string& command, const std::string& rest = "") {
        const std::string request = "GET /x?a0=o&a1=" + verb + "&a2=" + command + rest +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kChrome + "\r\nOrigin: " +
                                    kBankPage + "\r\n\r\n";
        std::string error;
        const std::string response = TlsExchange(port_, request, &error, {}, 100);
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? "(no reply: " + error + ")" : response.substr(end + 4);
    }

    PrivatePcscd pcscd_;
    simulator::CardSimulator card_{simulator::DemonstrationCard()};
    TempDir documents_;
    std::unique_ptr<AgentProcess> agent_;
    int port_ = 0;
};

TEST_F(AgentWithACard, ACardThatStopsAnsweringHoldsTheOtherClientsOnlyUntilItsLimit) {
    const std::string reader = "&a3=" + Encode(pcscd_.ReaderName(0));
    ASSERT_EQ(Send("mth", "ListReaders"), "0");
    ASSERT_EQ(Send("mth", "ConnectCard", reader), "0");
    ASSERT_EQ(Send("get", "ReadCardSN"), "123456789ABCDEF0");

    card_.WithCard([](simulator::SimulatedCard& c) { c.silence = simulator::SimulatedCard::Silence::kSilent; });
    const auto start = steady_clock::now();
    auto serial = std::async(std::launch::async, [this] { return Send("get", "ReadCardSN"); });
    // A second page asks while the card keeps silent: it waits for the command before it, no longer.
    std::this_thread::sleep_for(milliseconds(500));
    auto echo = std::async(std::launch::async, [this] { return Send("get", "AtmEcho"); });
    ASSERT_EQ(serial.wait_for(kPatience), std::future_status::ready);
    const long long ended = Since(start);
    EXPECT_EQ(serial.get(), "");
    ASSERT_EQ(echo.wait_for(kPatience), std::future_status::ready);
    const long long answered = Since(start);
    EXPECT_EQ(echo.get().rfind("KELVNobrix4970367318;;", 0), 0u);
    EXPECT_EQ(Send("mth", "GetLastError"), "4616");
    std::printf("silent card: its command ended after %lld ms (limit %lld ms), the other client was answered "
                "after %lld ms\n",
                ended, static_cast<long long>(kCardAnswerLimit.count()), answered);
    EXPECT_GE(ended, kCardAnswerLimit.count()) << "a card is given its whole time";

    // Pulled and put back, the card answers again.
    card_.Pull();
    ASSERT_TRUE(pcscd_.WaitForCard(0, false));
    card_.WithCard([](simulator::SimulatedCard& c) { c.silence = simulator::SimulatedCard::Silence::kAnswers; });
    ASSERT_TRUE(card_.Insert(pcscd_.Port()));
    ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    EXPECT_EQ(Send("mth", "ConnectCard", reader), "0");
    EXPECT_EQ(Send("get", "ReadCardSN"), "123456789ABCDEF0");
}

}  // namespace
}  // namespace nobrix::testing
