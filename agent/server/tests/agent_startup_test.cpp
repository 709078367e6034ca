// The agent program as a whole: start-up, its ports, ending older copies, and one request over TLS.
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "nobrix_version.h"

namespace {

using namespace nobrix::testing;

constexpr int kFirstPort = 57621;

class AgentStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(documents_.path().empty());
    }
    void TearDown() override {
        for (int fd : held_) close(fd);
        for (pid_t pid : decoys_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void Hold(int port) {
        const int fd = HoldPort(port);
        ASSERT_GE(fd, 0) << "port " << port << " is taken already";
        held_.push_back(fd);
    }
    pid_t Decoy(const std::string& dir, const std::string& name) {
        const pid_t pid = StartDecoy(dir, name);
        if (pid > 0) decoys_.push_back(pid);
        return pid;
    }
    TempDir documents_;
    std::vector<int> held_;
    std::vector<pid_t> decoys_;
};

// "Content-Length: N" and the template's fixed headers, byte for byte, then N bytes of reply.
void ExpectCommandReply(const std::string& response) {
    static const std::regex shape(
        "HTTP/1\\.1 200 OK\r\nServer: Apache/2\\.0\\.61 \\(Unix\\)\r\nAccess-Control-Allow-Origin: \\* \r\n"
        "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: ([0-9]+)\r\n"
        "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n([^]*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(response, match, shape)) << response;
    EXPECT_EQ(std::stoul(match[1].str()), match[2].str().size());
}

TEST_F(AgentStartupTest, ServesAGetOverTlsOnTheFirstPort) {
    AgentProcess agent(documents_.path());
    ASSERT_EQ(agent.WaitForListening(), kFirstPort);
    std::string error;
    const std::string response =
        TlsExchange(kFirstPort, "GET /x?a0=o&a1=set&a2=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                    &error);
    ASSERT_EQ(error, "");
    ExpectCommandReply(response);
    // One request per connection, and the agent goes on with the next one.
    EXPECT_EQ(TlsExchange(kFirstPort, "GET /x?a0=o&a1=get&a2=y HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n", &error)
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u)
        << error;
}

// The agent links the dialogs, but makes their Qt application only when a dialog opens: a session
// without any display still starts and serves.
TEST_F(AgentStartupTest, StartsAndServesWithoutADisplay) {
    AgentProcess agent(documents_.path(), NOBRIX_AGENT_PATH, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    ASSERT_EQ(agent.WaitForListening(), kFirstPort);
    std::string error;
    ExpectCommandReply(TlsExchange(kFirstPort, "GET /x?a0=o&a1=get&a2=y HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                                   &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(IsRunning(agent.pid()));
}

TEST_F(AgentStartupTest, ASecondCopyEndsTheFirstAndTakesItsPort) {
    AgentProcess first(documents_.path());
    ASSERT_EQ(first.WaitForListening(), kFirstPort);
    std::string error;
    TlsExchange(kFirstPort, "GET /x?a0=o&a1=set&a2=x HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n", &error);
    AgentProcess second(documents_.path());
    const int status = first.WaitForExit();
    ASSERT_NE(status, -1) << "the first copy still runs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The first copy's served connection may linger in TIME_WAIT; the port is still the second's.
    EXPECT_EQ(second.WaitForListening(), kFirstPort);
}

using Copies = std::vector<std::unique_ptr<AgentProcess>>;

// Starts count copies; apartMs 0 starts them at the same instant behind one gate.
Copies StartCopies(const std::string& documents, int count, int apartMs) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return {};
    Copies copies;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && apartMs > 0) usleep(static_cast<useconds_t>(apartMs) * 1000);
        copies.push_back(std::make_unique<AgentProcess>(documents, NOBRIX_AGENT_PATH, std::vector<std::string>{},
                                                        apartMs > 0 ? -1 : gate[0]));
    }
    close(gate[1]);
    close(gate[0]);
    return copies;
}

// The copies still running once all but one have ended (then none is left to end the last one).
std::vector<AgentProcess*> Survivors(const Copies& copies) {
    std::vector<AgentProcess*> running;
    for (int wait = 0; wait < 3000; ++wait) {
        running.clear();
        for (const auto& copy : copies) {
            if (IsRunning(copy->pid())) running.push_back(copy.get());
        }
        if (running.size() <= 1) break;
        usleep(10000);
    }
    return running;
}

// Processes waiting for a lock on the file with the given inode, from /proc/locks.
int WaitingForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    int waiting = 0;
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) ++waiting;
    }
    return waiting;
}

// Copies started together, as autostart, the monitor and the restart tool may do: whatever the
// pattern, exactly one copy survives and serves on the first port.
TEST_F(AgentStartupTest, ExactlyOneOfCopiesStartedTogetherSurvives) {
    struct {
        const char* label;
        int copies;
        int rounds;
        int apartMs;
    } const patterns[] = {
        {"two at once", 2, 4, 0},
        {"four at once", 4, 1, 0},
        {"three, 30 ms apart", 3, 1, 30},
    };
    for (const auto& pattern : patterns) {
        for (int round = 0; round < pattern.rounds; ++round) {
            SCOPED_TRACE(std::string(pattern.label) + ", round " + std::to_string(round));
            const Copies copies = StartCopies(documents_.path(), pattern.copies, pattern.apartMs);
            const std::vector<AgentProcess*> running = Survivors(copies);
            ASSERT_EQ(running.size(), 1u);
            EXPECT_EQ(running[0]->WaitForListening(), kFirstPort);
        }
    }
}

// Start-up takes turns on a lock of the program file: while it is held, copies wait and end nothing.
TEST_F(AgentStartupTest, CopiesTakeTurnsEndingTheOthers) {
    const int lock = open(NOBRIX_AGENT_PATH, O_RDONLY | O_CLOEXEC);
    struct stat program {};
    ASSERT_TRUE(lock >= 0 && fstat(lock, &program) == 0 && flock(lock, LOCK_EX) == 0);
    const Copies copies = StartCopies(documents_.path(), 3, 0);
    for (int wait = 0; wait < 3000 && WaitingForLock(program.st_ino) < 3; ++wait) usleep(10000);
    EXPECT_EQ(WaitingForLock(program.st_ino), 3);
    for (const auto& copy : copies) EXPECT_TRUE(IsRunning(copy->pid()));
    close(lock);
    const std::vector<AgentProcess*> running = Survivors(copies);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->WaitForListening(), kFirstPort);
}

TEST_F(AgentStartupTest, AHeldPortIsSkipped) {
    Hold(kFirstPort);
    AgentProcess agent(documents_.path());
    EXPECT_EQ(agent.WaitForListening(), kFirstPort + 1);
}

TEST_F(AgentStartupTest, GivesUpWhenAllTenPortsAreHeld) {
    for (int port = kFirstPort; port < kFirstPort + 10; ++port) Hold(port);
    EnableLog(documents_.path());
    AgentProcess agent(documents_.path());
    EXPECT_EQ(agent.WaitForListening(), 0);
    const int status = agent.WaitForExit();
    ASSERT_NE(status, -1) << "the agent did not give up";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);

    const std::string log = ReadLogs(documents_.path());
    std::vector<std::string> tried;
    static const std::regex line("Data=OpenListener, portnum=([0-9]+),ret=([0-9]+)\r\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        tried.push_back((*it)[1].str());
        EXPECT_EQ((*it)[2].str(), "131073");  // bind failed
    }
    EXPECT_EQ(tried, (std::vector<std::string>{"57621", "57622", "57623", "57624", "57625", "57626", "57627",
                                               "57628", "57629", "57630"}));
    // The first line names the program's version, for support (the page sees only the interface's).
    EXPECT_TRUE(std::regex_search(log, std::regex("^[-0-9: ]+, ReceiveLen=[0-9]+,Data=KelvNobrixAgent "
                                                  "[0-9.]+, pid [0-9]+\r\n")))
        << log;
    EXPECT_EQ(log.find(",Data=KelvNobrixAgent " NOBRIX_VERSION ", pid "), log.find(",Data=")) << log;
    EXPECT_NE(log.find("Data=LoadCertificates, ret=0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Data=RunServer, ret=131078\r\n"), std::string::npos) << log;
}

TEST_F(AgentStartupTest, EndsOnlyProgramsOfExactlyItsName) {
    TempDir bin;
    const pid_t longer = Decoy(bin.path(), "KelvNobrixAgentX");
    const pid_t shorter = Decoy(bin.path(), "KelvNobrixAgen");
    const pid_t capitals = Decoy(bin.path(), "KELVNOBRIXAGENT");
    ASSERT_TRUE(IsRunning(longer) && IsRunning(shorter) && IsRunning(capitals));
    AgentProcess agent(documents_.path());
    EXPECT_EQ(agent.WaitForListening(), kFirstPort);
    EXPECT_TRUE(IsRunning(longer));
    EXPECT_TRUE(IsRunning(shorter));
    EXPECT_FALSE(IsRunning(capitals));
}

}  // namespace
