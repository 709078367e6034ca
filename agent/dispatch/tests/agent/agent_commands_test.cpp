// Commands sent to the running agent program over TLS, as the bank's page sends them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"

namespace nobrix::testing {
namespace {

constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kBankPage = "http://127.0.0.1:8080";  // listed by the development deployment
// An origin the agent does not accept, used to provoke refusals.
constexpr const char* kOtherPage = "https://atm.example.net";

struct Answer {
    bool replied;      // false: the agent closed the connection without a reply
    std::string body;  // the reply text
};

class AgentCommands : public ::testing::Test {
protected:
    // One agent process serves the whole suite. A port of 0 means it never listened, and then
    // SetUp fails every test.
    static void SetUpTestSuite() {
        documents_ = new TempDir();
        agent_ = new AgentProcess(documents_->path());
        port_ = agent_->WaitForListening();
    }
    static void TearDownTestSuite() {
        // The agent is stopped before its documents directory is removed.
        delete agent_;
        delete documents_;
        agent_ = nullptr;
        documents_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(port_, 0) << "the agent did not start";
    }

    // One request: the query string of a GET, the User-Agent and the Origin (nullptr: none).
    static Answer Send(const std::string& query, const char* origin = kBankPage, const char* userAgent = kChrome) {
        // The request is written by hand so each test controls whether the User-Agent and Origin
        // headers appear.
        std::string request = "GET /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (userAgent != nullptr) request += std::string("User-Agent: ") + userAgent + "\r\n";
        if (origin != nullptr) request += std::string("Origin: ") + origin + "\r\n";
        request += "Accept: */*\r\n\r\n";
        std::string error;
        const std::string response = TlsExchange(port_, request, &error);
        EXPECT_EQ(error, "");
        // Any response bytes count as a reply; a connection closed without an answer gives an
        // empty response.
        Answer answer{!response.empty(), ""};
        const std::size_t end = response.find("\r\n\r\n");
        if (end != std::string::npos) {
            answer.body = response.substr(end + 4);
            // The Content-Length header must match the actual body size.
            EXPECT_NE(response.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"), std::string::npos)
                << response;
        }
        return answer;
    }
    static std::string LastError() { return Send("a0=o&a1=mth&a2=GetLastError").body; }

    static inline TempDir* documents_ = nullptr;
    static inline AgentProcess* agent_ = nullptr;
    static inline int port_ = 0;
};

// A get of AtmEcho is answered with no Origin or with an unlisted one, and two calls must differ
// in their 32-hex-digit tail.
TEST_F(AgentCommands, AtmEchoIdentifiesTheAgentAfresh) {
    const Answer first = Send("a0=o&a1=get&a2=AtmEcho", nullptr);
    const Answer second = Send("a0=o&a1=get&a2=AtmEcho", kOtherPage);
    const std::regex form("KELVNobrix4970367318;;[0-9A-F]{32}");
    EXPECT_TRUE(std::regex_match(first.body, form)) << first.body;
    EXPECT_TRUE(std::regex_match(second.body, form)) << second.body;
    EXPECT_NE(first.body, second.body);
}

// The verb get is accepted in either case, but the upper-case MTH closes the connection with no
// reply. Unknown names and a verb that does not fit the name reply with an empty body, and a
// missing a1 gives 4099.
TEST_F(AgentCommands, VerbsAndNames) {
    struct Case {
        const char* query;
        bool replied;
        const char* body;
    } cases[] = {
        {"a0=o&a1=get&a2=GetAPIVersion", true, "1.0.0.7"},
        {"a0=o&a1=GET&a2=GetAPIVersion", true, "1.0.0.7"},
        {"a0=o&a1=set&a2=GetAPIVersion", true, ""},
        {"a0=o&a1=MTH&a2=GetReaderNumber", false, ""},
        {"a0=o&a1=mth&a2=GetReaderNumber", true, "0"},
        {"a0=o&a1=mth&a2=NoSuchCommand", true, ""},
        {"a0=o&a1=get&a2=NoSuchCommand", true, ""},
        {"a0=o&a2=GetAPIVersion", true, "4099"},
        {"a0=o&a1=mth&a2=ReconnectCard&a3=Reader", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = Send(c.query);
        EXPECT_EQ(answer.replied, c.replied);
        EXPECT_EQ(answer.body, c.body);
    }
}

// The last error must be known beforehand, so that each case can show whether a refusal changed
// it.
TEST_F(AgentCommands, OriginRefusals) {
    // Start from a known last error: GetEF1001Account always fails with 5378.
    ASSERT_EQ(Send("a0=o&a1=get&a2=GetEF1001Account&a3=0").body, "");
    ASSERT_EQ(LastError(), "5378");

    struct Case {
        const char* what;
        const char* query;
        const char* origin;
        const char* body;
        const char* lastError;
    } cases[] = {
        {"mth from another page", "a0=http://127.0.0.1:8080&a1=mth&a2=GetLastError", kOtherPage, "4355", "5378"},
        {"mth without an Origin header", "a0=o&a1=mth&a2=GetSW12", nullptr, "4355", "5378"},
        {"an unknown mth name from another page", "a0=o&a1=mth&a2=NoSuchCommand", kOtherPage, "4355", "5378"},
        {"get from another page", "a0=o&a1=get&a2=GetRespData", kOtherPage, "", "4355"},
    };
    // From the table: a refused mth replies 4355 and leaves the last error unchanged, while a
    // refused get replies with an empty body and sets the last error to 4355.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Send(c.query, c.origin).body, c.body);
        EXPECT_EQ(LastError(), c.lastError);
    }
}

}  // namespace
}  // namespace nobrix::testing
