// The three tools as real programs against a test installation with stand-in agent and monitor.
#include <cstdlib>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/tests/tool_fixture.h"

namespace nobrix::tools {
namespace {

using nobrix::testing::ProcessAlive;
using nobrix::testing::TestInstallation;

constexpr const char* kAgent = "KelvNobrixAgent";
constexpr const char* kMonitor = "KelvNobrixMonitor";

// Builds one expected message log line: caption, text and style word joined by tabs; these tests
// use the style words "normal" and "topmost".
std::string Message(const std::string& caption, const std::string& text, const char* style = "normal") {
    return caption + "\t" + text + "\t" + style;
}

TEST(KelvTerminateService, ArgumentDecidesBetweenStateAndEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        char writtenDigit;  // 0: nothing written
        bool agentEnded;
    };
    const Case cases[] = {
        {"61 records stopped", {"61"}, '1', false},
        {"60 records running", {"60"}, '0', false},
        {"62 records 2", {"62"}, '2', false},
        {"longer argument, second digit counts", {"612"}, '1', false},
        {"switches are skipped", {"-q", "61"}, '1', false},
        {"63 does nothing", {"63"}, 0, false},
        {"6 alone does nothing", {"6"}, 0, false},
        {"5 ends the agent", {"5"}, 0, true},
        {"no argument ends the agent", {}, 0, true},
        {"only switches end the agent", {"-61"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation install;
        install.Install(kAgent);
        install.MakeStateFolder();
        const pid_t agent = install.Launch(kAgent);
        ASSERT_GT(agent, 0);
        // The tool exits 0 whatever path it takes.
        EXPECT_EQ(install.Run(NOBRIX_TERMINATE_SERVICE, c.args), 0);
        EXPECT_EQ(ProcessAlive(agent), !c.agentEnded);
        const std::string state = install.ServiceState();
        if (c.writtenDigit) {
            ASSERT_EQ(state.size(), 10u) << state;
            EXPECT_EQ(state[6], c.writtenDigit);
            EXPECT_EQ(state[9], state[3]);
        } else {
            EXPECT_EQ(state, "");
        }
        // This tool never shows a message, so the log stays empty.
        EXPECT_TRUE(install.Messages().empty());
    }
}

// Without the nss folder the state write is skipped and the folder is not made, yet the tool still
// exits 0.
TEST(KelvTerminateService, StateNotWrittenWithoutTheNssFolder) {
    TestInstallation install;
    EXPECT_EQ(install.Run(NOBRIX_TERMINATE_SERVICE, {"61"}), 0);
    EXPECT_FALSE(std::filesystem::exists(install.folder() / "nss"));
}

class KelvServiceRestart : public ::testing::Test {
protected:
    // Started without root it asks pkexec; the stand-in lets it go on as the same user.
    int RunTool(const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = {"NOBRIX_PKEXEC=" + install_.PkexecStandIn(-1)};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return install_.Run(NOBRIX_SERVICE_RESTART, {}, env);
    }
    TestInstallation install_;
};

// With no agent file, or a zero-byte one, starting the agent fails. The tool then reports failure
// and returns before it touches the monitor or writes the state, so the monitor keeps its only pid
// and nss/info.ini is never created.
TEST_F(KelvServiceRestart, NoAgentInstalledReportsFailureAndLeavesTheMonitor) {
    struct Case {
        const char* name;
        bool emptyAgentFile;
    };
    for (const Case c : {Case{"missing", false}, Case{"empty", true}}) {
        SCOPED_TRACE(c.name);
        TestInstallation install;
        if (c.emptyAgentFile) install.Install(kAgent, true);
        install.Install(kMonitor);
        install.MakeStateFolder();
        const pid_t monitor = install.Launch(kMonitor);
        ASSERT_GT(monitor, 0);
        install.Run(NOBRIX_SERVICE_RESTART, {}, {"NOBRIX_PKEXEC=" + install.PkexecStandIn(-1)});
        EXPECT_EQ(install.Messages(), std::vector<std::string>{Message("恆岳銀行", "重啟Nobrix安控元件失敗")});
        EXPECT_TRUE(ProcessAlive(monitor));
        EXPECT_EQ(install.Started(kMonitor).size(), 1u);
        EXPECT_EQ(install.ServiceState(), "");
    }
}

TEST_F(KelvServiceRestart, WhereQtCannotStartTheMessageGoesToStandardError) {
    // A platform whose plugin is missing: Qt would abort the tool at its first message box; the probe
    // child ends instead, and the message is written out.
    const std::filesystem::path errors = install_.root() / "stderr";
    // env -i starts the tool with only the listed variables, so NOBRIX_MESSAGE_LOG is not set, and
    // QT_QPA_PLATFORM names a platform with no plugin. No agent is installed, so the tool reaches
    // its failure message.
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + install_.root().string() +
                                " NOBRIX_PROGRAM_FILES=" + install_.programFiles().string() +
                                " XDG_CONFIG_HOME=" + install_.appData().string() +
                                " NOBRIX_PKEXEC=" + install_.PkexecStandIn(-1) +
                                " QT_QPA_PLATFORM=nobrix-missing " NOBRIX_SERVICE_RESTART " 2>" + errors.string();
    const int status = std::system(command.c_str());
    const std::string said = nobrix::testing::ReadWholeFile(errors);
    // A shell reports a child ended by signal n as 128 + n, so a status below 128 means the tool
    // itself was not ended by a signal. Signal 6 in the expected text is SIGABRT, which ended the
    // probe child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 128) << "ended by a signal\n" << said;
    EXPECT_NE(said.find("platform nobrix-missing: the probe ended by signal 6"), std::string::npos) << said;
    EXPECT_NE(said.find("恆岳銀行: 重啟Nobrix安控元件失敗"), std::string::npos) << said;
}

// Both old pids must be gone and each name must have a second record. The state has '0' at index
// 6, written after the agent starts. The starts are awaited because the programs are started
// detached.
TEST_F(KelvServiceRestart, RestartsAgentAndMonitorAndRecordsRunning) {
    install_.Install(kAgent);
    install_.Install(kMonitor);
    install_.MakeStateFolder();
    const pid_t agent = install_.Launch(kAgent);
    const pid_t monitor = install_.Launch(kMonitor);
    ASSERT_GT(agent, 0);
    ASSERT_GT(monitor, 0);
    EXPECT_EQ(RunTool(), 0);
    EXPECT_EQ(install_.Messages(), std::vector<std::string>{Message("恆岳銀行", "重啟Nobrix安控元件成功")});
    EXPECT_FALSE(ProcessAlive(agent));
    EXPECT_FALSE(ProcessAlive(monitor));
    ASSERT_TRUE(install_.AwaitStarts(kAgent, 2));
    ASSERT_TRUE(install_.AwaitStarts(kMonitor, 2));
    EXPECT_TRUE(ProcessAlive(install_.Started(kAgent).back().first));
    EXPECT_TRUE(ProcessAlive(install_.Started(kMonitor).back().first));
    const std::string state = install_.ServiceState();
    ASSERT_EQ(state.size(), 10u);
    EXPECT_EQ(state[6], '0');
}

// Run as root on behalf of a desktop user, the tool starts the agent and the monitor as that user.
TEST_F(KelvServiceRestart, StartsProgramsAsTheInvokingUserNotRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    install_.Install(kAgent);
    install_.Install(kMonitor);
    for (const char* variable : {"PKEXEC_UID=", "SUDO_UID="}) {
        SCOPED_TRACE(variable);
        const std::size_t agents = install_.Started(kAgent).size();
        const std::size_t monitors = install_.Started(kMonitor).size();
        RunTool({std::string(variable) + std::to_string(nobody->pw_uid)});
        ASSERT_TRUE(install_.AwaitStarts(kAgent, agents + 1));
        ASSERT_TRUE(install_.AwaitStarts(kMonitor, monitors + 1));
        EXPECT_EQ(install_.Started(kAgent).back().second, nobody->pw_uid);
        EXPECT_EQ(install_.Started(kMonitor).back().second, nobody->pw_uid);
    }
    // The message log is not written for a root process acting for another user.
    EXPECT_TRUE(install_.Messages().empty());
}

TEST(KelvMonitorRestart, DeclinedElevationIsReportedAndNothingChanges) {
    for (int pkexecExit : {126, 127}) {
        SCOPED_TRACE(pkexecExit);
        TestInstallation install;
        install.Install(kMonitor);
        const pid_t monitor = install.Launch(kMonitor);
        ASSERT_GT(monitor, 0);
        const std::string pkexec = install.PkexecStandIn(pkexecExit);
        EXPECT_EQ(install.Run(NOBRIX_MONITOR_RESTART, {}, {"NOBRIX_PKEXEC=" + pkexec}, true), 0);
        EXPECT_EQ(install.Messages(),
                  std::vector<std::string>{Message("訊息", "本安裝程式必須有 administrator 權限，請按[確定] 結束",
                                                   "topmost")});
        // Elevation was asked for this very program.
        EXPECT_EQ(nobrix::testing::ReadWholeFile(pkexec + ".calls"), std::string(NOBRIX_MONITOR_RESTART) + "\n");
        EXPECT_TRUE(ProcessAlive(monitor));
        EXPECT_EQ(install.Started(kMonitor).size(), 1u);
    }
}

// NOBRIX_PKEXEC names a file that does not exist, so elevation fails without being declined and
// the tool goes on without rights. No monitor is running, so the loop is empty; the single rights
// check after it also goes on, the monitor is started and success is reported.
TEST(KelvMonitorRestart, ElevationThatCannotStartGoesOnWithoutRights) {
    TestInstallation install;
    install.Install(kMonitor);
    EXPECT_EQ(install.Run(NOBRIX_MONITOR_RESTART, {}, {"NOBRIX_PKEXEC=" + (install.root() / "none").string()}, true), 0);
    EXPECT_EQ(install.Messages(), std::vector<std::string>{Message("恆岳銀行", "重啟安控元件管理成功")});
    ASSERT_TRUE(install.AwaitStarts(kMonitor, 1));
}

// The monitor is running in both cases. In the missing case its file is removed after launch, so
// the tool still has to end the running process but cannot start a new one, and it reports
// failure.
TEST(KelvMonitorRestart, RestartsTheRunningMonitorOrReportsItMissing) {
    struct Case {
        const char* name;
        bool installed;
        const char* message;
    };
    for (const Case c : {Case{"installed", true, "重啟安控元件管理成功"}, Case{"missing", false, "重啟安控元件管理失敗"}}) {
        SCOPED_TRACE(c.name);
        TestInstallation install;
        install.Install(kMonitor);
        const pid_t monitor = install.Launch(kMonitor);
        ASSERT_GT(monitor, 0);
        if (!c.installed) std::filesystem::remove(install.folder() / kMonitor);
        install.Run(NOBRIX_MONITOR_RESTART, {}, {"NOBRIX_PKEXEC=" + install.PkexecStandIn(-1)});
        EXPECT_EQ(install.Messages(), std::vector<std::string>{Message("恆岳銀行", c.message)});
        EXPECT_FALSE(ProcessAlive(monitor));
        if (c.installed) {
            ASSERT_TRUE(install.AwaitStarts(kMonitor, 2));
            EXPECT_TRUE(ProcessAlive(install.Started(kMonitor).back().first));
        }
    }
}

}  // namespace
}  // namespace nobrix::tools
