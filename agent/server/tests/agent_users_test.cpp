// The agent program and the machine's other users: a program of another user that connects gets
// nothing at all while the agent's own user is served, and the ports other programs hold are named
// with their user at start-up.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "agent/server/local_users.h"
#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"

namespace {

using namespace nobrix::testing;

constexpr int kFirstPort = 57621;
constexpr uid_t kOtherUser = 65534;

// A child process running body as kOtherUser (its group too, no supplementary groups); body's
// result is the child's exit code, 100 when the child could not become that user.
pid_t StartAsOtherUser(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        _exit(100);
    }
    _exit(body());
}

int WaitForChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port held by a listener of kOtherUser until the holder goes.
class HeldByOtherUser {
public:
    explicit HeldByOtherUser(int port) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = StartAsOtherUser([&] {
            close(ready[0]);
            close(release[1]);
            const int fd = HoldPort(port);
            const char held = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &held, 1) != 1) return 1;
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {
            }
            return 0;
        });
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char held = 0;
        held_ = read(ready[0], &held, 1) == 1 && held == 'y';
        close(ready[0]);
    }
    ~HeldByOtherUser() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) WaitForChild(pid_);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class AgentUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MachineRoot()) GTEST_SKIP() << "only root can run a program as another user";
        ASSERT_FALSE(documents_.path().empty());
        EnableLog(documents_.path());
        // The agent with its standard error in a file: a script that becomes the agent.
        errors_ = bin_.path().string() + "/stderr";
        program_ = bin_.path().string() + "/agent";
        std::ofstream(program_) << "#!/bin/sh\nexec '" << NOBRIX_AGENT_PATH << "' 2>'" << errors_ << "'\n";
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override {
        for (int fd : held_) close(fd);
    }
    TempDir documents_;
    TempDir bin_;
    std::string program_;
    std::string errors_;
    std::vector<int> held_;
};

// The first flight of a TLS client: what a browser sends first.
std::string ClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // waits for the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(n > 0 ? n : 0));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Exit codes of the other user's client.
enum ClientOutcome { kClosedWithoutAByte = 0, kAnswered = 1, kNoConnection = 2, kHeldOpen = 3 };

TEST_F(AgentUsersTest, AnotherUsersProgramGetsNothingWhileTheAgentsUserIsServed) {
    AgentProcess agent(documents_.path());
    ASSERT_EQ(agent.WaitForListening(), kFirstPort);
    const std::string hello = ClientHello();
    ASSERT_FALSE(hello.empty());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t client = StartAsOtherUser([&] {
            const int fd = ConnectLoopback(kFirstPort, 5);
            if (fd < 0) return static_cast<int>(kNoConnection);
            if (write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 4;
            char buffer[4096];
            ssize_t received = 0, n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) received += n;
            const bool closed = n == 0 || errno == ECONNRESET;
            return static_cast<int>(received > 0 ? kAnswered : closed ? kClosedWithoutAByte : kHeldOpen);
        });
        EXPECT_EQ(WaitForChild(client), kClosedWithoutAByte);

        // The agent's own user is served as before.
        std::string error;
        const std::string reply =
            TlsExchange(kFirstPort, "GET /x?a0=o&a1=set&a2=x HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n", &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    }
    EXPECT_TRUE(IsRunning(agent.pid()));
    const std::string log = ReadLogs(documents_.path());
    std::size_t refusals = 0;
    for (std::size_t at = log.find(": its socket belongs to another user (uid 65534)\r\n"); at != std::string::npos;
         at = log.find(": its socket belongs to another user (uid 65534)\r\n", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 2u) << log;
}

// Ports that other programs hold are named with their user on standard error and in the log; the
// agent takes the next free one, or says that none is left.
TEST_F(AgentUsersTest, TakenPortsAreNamedWithTheirUser) {
    const std::string other = "a program of user " + nobrix::DescribeUser(kOtherUser);
    ASSERT_NE(other.find("(uid 65534)"), std::string::npos);
    const std::string root = "a program of user " + nobrix::DescribeUser(0);
    struct {
        const char* label;
        int heldByRoot;  // after the other user's 57621, ports held by this test
        int listensOn;   // 0: none is left
    } const cases[] = {
        {"the first port held by another user", 0, kFirstPort + 1},
        {"all ten held", 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeldByOtherUser first(kFirstPort);
        ASSERT_TRUE(first.held());
        for (int port = kFirstPort + 1; port <= kFirstPort + c.heldByRoot; ++port) {
            const int fd = HoldPort(port);
            ASSERT_GE(fd, 0);
            held_.push_back(fd);
        }
        std::string expected = "KelvNobrixAgent: port 57621 is taken by " + other + "\n";
        for (int port = kFirstPort + 1; port <= kFirstPort + c.heldByRoot; ++port) {
            expected += "KelvNobrixAgent: port " + std::to_string(port) + " is taken by " + root + "\n";
        }
        if (c.listensOn == 0) {
            expected += "KelvNobrixAgent: none of the ports 57621 to 57630 can be used; the agent cannot serve\n";
        }
        {
            AgentProcess agent(documents_.path(), program_);
            EXPECT_EQ(agent.WaitForListening(), c.listensOn);
            if (c.listensOn == 0) {
                const int status = agent.WaitForExit();
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            }
        }
        EXPECT_EQ(ReadFile(errors_), expected);
        const std::string log = ReadLogs(documents_.path());
        EXPECT_NE(log.find("Data=port 57621 is taken by " + other + "\r\n"), std::string::npos) << log;
        for (int fd : held_) close(fd);
        held_.clear();
        std::remove(errors_.c_str());
    }
}

// The agent's --self-test output.
std::string SelfTestReport() {
    std::string report;
    FILE* out = popen("'" NOBRIX_AGENT_PATH "' --self-test --english 2>&1", "r");
    if (out == nullptr) return report;
    char buffer[4096];
    for (std::size_t n = 0; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) report.append(buffer, n);
    pclose(out);
    return report;
}

// The self-test names who holds the ports ahead of the one this user's agent listens on or would take.
TEST_F(AgentUsersTest, TheSelfTestNamesWhoHoldsThePorts) {
    HeldByOtherUser first(kFirstPort);
    ASSERT_TRUE(first.held());
    const std::string taken = "port 57621: taken by a program of user " + nobrix::DescribeUser(kOtherUser) + "\n";
    EXPECT_NE(SelfTestReport().find(taken + "port 57622: free, the agent will listen here\n"), std::string::npos)
        << SelfTestReport();

    AgentProcess agent(documents_.path());
    ASSERT_EQ(agent.WaitForListening(), kFirstPort + 1);
    const std::string report = SelfTestReport();
    EXPECT_NE(report.find(taken + "port 57622: this user's agent listens here (pid " + std::to_string(agent.pid()) +
                          ")\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("self-test found problems\n"), std::string::npos) << report;
    EXPECT_TRUE(IsRunning(agent.pid()));
}

}  // namespace
