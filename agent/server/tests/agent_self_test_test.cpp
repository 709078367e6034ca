// KelvNobrixAgent --self-test as a customer and a support line meet it: the agent stopped, the three
// states of the smart-card service (not running, refusing this user as polkit does, answering), and an
// installed agent with everything right; and the page's view of a refusing service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "testing/pcscd/private_pcscd.h"
#include "nobrix_version.h"

namespace nobrix::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// A socket where pcscd's would be that behaves as pcscd does for a client polkit refuses: it accepts
// the connection, asks polkit (a short wait, in which the client's first message arrives) and closes
// it before any answer.
class RefusingService {
public:
    explicit RefusingService(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                close(client);
            }
        });
    }
    ~RefusingService() {
        if (fd_ < 0) return;
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    bool ready() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    int exitCode = -1;
    std::string text;
};

// Runs program --self-test with extra arguments and the environment changes given ("NAME=value"; a
// bare "NAME" removes it), from a home of its own without browsers on PATH.
Outcome SelfTest(const std::string& home, const std::vector<std::string>& environment,
                 const std::vector<std::string>& arguments = {}, const std::string& program = NOBRIX_AGENT_PATH) {
    std::string unset = "env -u PCSCLITE_CSOCK_NAME -u NOBRIX_PCSC_LIBRARY";
    std::string set = " HOME='" + home + "' PATH='" + home + "'";
    for (const std::string& change : environment) {
        if (change.find('=') == std::string::npos) unset += " -u " + change;
        else set += " '" + change + "'";
    }
    std::string command = unset + set;
    command += " '" + program + "' --self-test";
    for (const std::string& argument : arguments) command += " " + argument;
    Outcome outcome;
    FILE* out = popen((command + " 2>&1").c_str(), "r");
    if (out == nullptr) return outcome;
    char buffer[4096];
    for (std::size_t n = 0; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) outcome.text.append(buffer, n);
    const int status = pclose(out);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Every problem line is followed by one line of advice, and the summary counts them.
void ExpectOneAdvicePerProblem(const Outcome& outcome) {
    std::size_t advice = 0;
    for (std::size_t at = 0; (at = outcome.text.find("\n  建議:", at)) != std::string::npos; ++at) ++advice;
    EXPECT_NE(outcome.text.find("自我檢查發現 " + std::to_string(advice) + " 個問題\n"), std::string::npos) << outcome.text;
}

class AgentSelfTest : public ::testing::Test {
protected:
    TempDir home_;
    TempDir documents_;
};

TEST_F(AgentSelfTest, SaysInChineseThatTheAgentIsStopped) {
    const Outcome chinese = SelfTest(home_.path(), {});
    EXPECT_EQ(chinese.exitCode, 1) << chinese.text;
    EXPECT_EQ(chinese.text.rfind("ATM安控元件 " NOBRIX_VERSION " 自我檢查\n安控元件:沒有執行\n  建議:請從通知區域圖示的選單選「重啟ATM安控元件」", 0), 0u)
        << chinese.text;
    ExpectOneAdvicePerProblem(chinese);

    const Outcome english = SelfTest(home_.path(), {}, {"--english"});
    EXPECT_EQ(english.exitCode, 1);
    EXPECT_NE(english.text.find("\nagent: not running\n  advice: restart the agent"), std::string::npos) << english.text;
    EXPECT_NE(english.text.find("\nself-test found problems\n"), std::string::npos) << english.text;

    // Started, the agent is found answering; killed, it is reported stopped again.
    {
        AgentProcess agent(documents_.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);
        const Outcome running = SelfTest(home_.path(), {}, {"--english"});
        EXPECT_NE(running.text.find("\nagent: answers at https://127.0.0.1:" + std::to_string(port) + "/ (pid " +
                                    std::to_string(agent.pid()) + ") with a certificate issued by \""),
                  std::string::npos)
            << running.text;
    }
    EXPECT_NE(SelfTest(home_.path(), {}).text.find("\n安控元件:沒有執行\n"), std::string::npos);
}

// The three states of the smart-card service, each with its own line and advice; a service named by
// the running agent's PCSCLITE_CSOCK_NAME is the one looked at when the self-test has none of its own.
TEST_F(AgentSelfTest, TellsThePcscdStatesApart) {
    const std::string missing = home_.path() / "none.comm";
    const std::string refusing = home_.path() / "refusing.comm";
    RefusingService refuser(refusing);
    ASSERT_TRUE(refuser.ready());
    struct Case {
        const char* what;
        std::string socket;
        const char* english;
        const char* chinese;
    };
    std::vector<Case> cases = {
        {"not running", missing, "\npcscd: not running (nothing answers at ", "\n智慧卡服務 (pcscd):沒有執行("},
        {"refused by polkit", refusing, "but refused this user (polkit lets only a user of an active local session",
         "執行中,但拒絕了這位使用者(polkit"},
    };
    PrivatePcscd pcscd;
    const std::string why = PrivatePcscd::Unavailable();
    if (why.empty() && pcscd.Start("Nobrix Self-test")) {
        cases.push_back({"answering", pcscd.Socket(), "\npcscd: answers, readers:\n  reader: Nobrix Self-test 00 00\n",
                         "\n智慧卡服務 (pcscd):正常回應,讀卡機:\n  讀卡機:Nobrix Self-test 00 00\n"});
    } else {
        std::fprintf(stderr, "no private pcscd (%s): the answering state is not checked\n", why.c_str());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string named = "PCSCLITE_CSOCK_NAME=" + c.socket;
        const Outcome english = SelfTest(home_.path(), {named}, {"--english"});
        EXPECT_NE(english.text.find(c.english), std::string::npos) << english.text;
        const std::size_t line = english.text.find("\npcscd: ");
        const bool problem = english.text.compare(english.text.find('\n', line + 1), 11, "\n  advice: ") == 0;
        EXPECT_EQ(problem, std::string(c.what) != "answering") << english.text;
        EXPECT_EQ(english.exitCode, 1);  // a build tree's agent, and none running
        const Outcome chinese = SelfTest(home_.path(), {named});
        EXPECT_NE(chinese.text.find(c.chinese), std::string::npos) << chinese.text;
        ExpectOneAdvicePerProblem(chinese);
    }

    // Without a name of its own, the self-test looks where the running agent was pointed.
    setenv("PCSCLITE_CSOCK_NAME", refusing.c_str(), 1);
    AgentProcess agent(documents_.path());
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_NE(agent.WaitForListening(), 0);
    const Outcome adopted = SelfTest(home_.path(), {}, {"--english"});
    EXPECT_NE(adopted.text.find("pcscd: runs at " + refusing + " (the running agent's PCSCLITE_CSOCK_NAME) but refused"),
              std::string::npos)
        << adopted.text;
}

// The page's view of a service that refuses this user stays that of a missing service (ListReaders
// answers -1); the agent's log tells the two apart, once.
TEST_F(AgentSelfTest, ThePageSeesNoServiceAndTheLogSaysRefused) {
    const std::string refusing = home_.path() / "refusing.comm";
    RefusingService refuser(refusing);
    ASSERT_TRUE(refuser.ready());
    struct Case {
        const char* what;
        std::string socket;
        bool refused;
    } cases[] = {
        {"not running", home_.path() / "none.comm", false},
        {"refused by polkit", refusing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir documents;
        EnableLog(documents.path());
        setenv("PCSCLITE_CSOCK_NAME", c.socket.c_str(), 1);
        AgentProcess agent(documents.path(), NOBRIX_AGENT_PATH, {"NOBRIX_PCSC_LIBRARY"});
        unsetenv("PCSCLITE_CSOCK_NAME");
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);
        std::string reply;
        for (const char* command : {"ListReaders", "ListReaders"}) {
            const std::string request = std::string("GET /x?a0=o&a1=mth&a2=") + command +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kChrome +
                                        "\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
            std::string error;
            const std::string response = TlsExchange(port, request, &error);
            const std::size_t end = response.find("\r\n\r\n");
            reply += (end == std::string::npos ? "(none: " + error + ")" : response.substr(end + 4)) + ";";
        }
        EXPECT_EQ(reply, "-1;-1;");
        const std::string log = ReadLogs(documents.path());
        const std::string line = "refused this user (polkit allows the reader only to a user of an active local session)";
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++seen;
        EXPECT_EQ(seen, c.refused ? 1u : 0u) << log;  // once, not once per request
    }
}

// pcsc-lite 2 ignores PCSCLITE_CSOCK_NAME in a set-group-ID program, so the private service is also
// bound over the usual socket path, in this test's own mount namespace.
bool AnswerAtTheUsualPath(const std::string& socket) {
    const char* folder = "/run/pcscd";
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) return false;
    if (mount("nobrix-pcscd", folder, "tmpfs", 0, "mode=0755") != 0) return false;
    const std::string usual = std::string(folder) + "/pcscd.comm";
    const int fd = open(usual.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return mount(socket.c_str(), usual.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// An installed agent (the package's layout under a root of its own, its key readable only by root and
// the agent's group, the program set-group-ID to it) that runs and answers with the machine's
// identity, and a smart-card service that answers: the self-test passes.
TEST_F(AgentSelfTest, PassesWithEverythingRight) {
    if (!MachineRoot()) GTEST_SKIP() << "needs root to make the agent set-group-ID";
    const std::string why = PrivatePcscd::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    PrivatePcscd pcscd;
    ASSERT_TRUE(pcscd.Start("Nobrix Self-test"));
    if (!RunningIsolated()) GTEST_SKIP() << "needs a mount namespace of its own: " << IsolationProblem();
    ASSERT_TRUE(AnswerAtTheUsualPath(pcscd.Socket())) << std::strerror(errno);

    const fs::path root = home_.path() / "root";
    const fs::path program = root / "opt/KELV/Nobrix/KelvNobrixAgent";
    const fs::path identity = root / "var/lib/kelv-nobrix";
    fs::create_directories(program.parent_path());
    fs::create_directories(identity);
    fs::create_directories(root / "usr/share/kelv-nobrix");
    fs::copy_file(NOBRIX_AGENT_PATH, program);
    const std::string make = "bash -c 'source \"" NOBRIX_SOURCE_DIR "/deploy/local-ca.sh\" && make_local_identity \"$0/ca.pem\" "
                             "\"$0/agent_certificate.pem\" \"$0/agent_key.pem\" \"Nobrix Test\" Agent \"Nobrix Local CA test\"' '" +
                             identity.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    constexpr gid_t kAgentGroup = 65534;  // any group of its own: nogroup here
    ASSERT_EQ(chown((identity / "agent_key.pem").c_str(), 0, kAgentGroup), 0);
    ASSERT_EQ(chmod((identity / "agent_key.pem").c_str(), 0640), 0);
    ASSERT_EQ(chown(program.c_str(), 0, kAgentGroup), 0);
    ASSERT_EQ(chmod(program.c_str(), 02755), 0);

    const std::string named = "PCSCLITE_CSOCK_NAME=" + pcscd.Socket();
    setenv("PCSCLITE_CSOCK_NAME", pcscd.Socket().c_str(), 1);
    auto agent = std::make_unique<AgentProcess>(documents_.path(), program.string(),
                                                std::vector<std::string>{"NOBRIX_PCSC_LIBRARY", "NOBRIX_IDENTITY_DIR"});
    unsetenv("PCSCLITE_CSOCK_NAME");
    const int port = agent->WaitForListening();
    ASSERT_NE(port, 0);
    const Outcome outcome = SelfTest(home_.path(), {named, "NOBRIX_IDENTITY_DIR"}, {}, program.string());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text;
    EXPECT_NE(outcome.text.find("\n安控元件:在 https://127.0.0.1:" + std::to_string(port) + "/ (pid " +
                                std::to_string(agent->pid()) + ") 以本機憑證回應(憑證機構「Nobrix Local CA test」)"),
              std::string::npos)
        << outcome.text;
    EXPECT_NE(outcome.text.find("\n金鑰:只有 root 與群組 "), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("\n  讀卡機:Nobrix Self-test 00 00\n"), std::string::npos) << outcome.text;
    EXPECT_EQ(outcome.text.find("建議"), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("\n自我檢查通過\n"), std::string::npos) << outcome.text;

    // The program replaced under the running agent, as an upgrade does it (a new file renamed over the
    // old): the agent is shown as outdated until it is restarted.
    sleep(3);
    const fs::path replacement = program.string() + ".new";
    fs::copy_file(NOBRIX_AGENT_PATH, replacement);
    ASSERT_EQ(chown(replacement.c_str(), 0, kAgentGroup), 0);
    ASSERT_EQ(chmod(replacement.c_str(), 02755), 0);
    fs::rename(replacement, program);
    const Outcome outdated = SelfTest(home_.path(), {named, "NOBRIX_IDENTITY_DIR"}, {"--english"}, program.string());
    EXPECT_EQ(outdated.exitCode, 1) << outdated.text;
    EXPECT_NE(outdated.text.find("\nagent: outdated: it runs the program as it was before the last update (version " NOBRIX_VERSION
                                 " is installed)\n  advice: restart the agent"),
              std::string::npos)
        << outdated.text;
    agent = std::make_unique<AgentProcess>(documents_.path(), program.string(),
                                           std::vector<std::string>{"NOBRIX_PCSC_LIBRARY", "NOBRIX_IDENTITY_DIR"});
    ASSERT_NE(agent->WaitForListening(), 0);
    const Outcome restarted = SelfTest(home_.path(), {named, "NOBRIX_IDENTITY_DIR"}, {"--english"}, program.string());
    EXPECT_EQ(restarted.text.find("outdated"), std::string::npos) << restarted.text;

    // The build tree's agent in its place answers, but not with this machine's identity.
    agent = std::make_unique<AgentProcess>(documents_.path());
    ASSERT_NE(agent->WaitForListening(), 0);
    const Outcome other = SelfTest(home_.path(), {named, "NOBRIX_IDENTITY_DIR"}, {"--english"}, program.string());
    EXPECT_EQ(other.exitCode, 1) << other.text;
    EXPECT_NE(other.text.find(", but not with this machine's identity (certificate issued by \""), std::string::npos)
        << other.text;
}

}  // namespace
}  // namespace nobrix::testing
