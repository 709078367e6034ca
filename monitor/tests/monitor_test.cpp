// The monitor's start-up reconcile and its restart and stop commands, against a test installation with
// a stand-in agent.
#include "monitor/monitor_controller.h"

#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/tests/scoped_environment.h"
#include "tools/common/installation.h"
#include "tools/tests/tool_fixture.h"

namespace nobrix::monitor {
namespace {

using nobrix::testing::ProcessAlive;
using nobrix::testing::ScopedEnvironment;
using nobrix::testing::TestInstallation;
namespace fs = std::filesystem;

// The program the installation holds, launches and looks for.
constexpr const char* kAgent = "KelvNobrixAgent";

// Records each box as "caption|text", so a test compares every box shown, in order, with one
// vector.
class FakeMessages final : public tools::MessageSink {
public:
    void Show(std::string_view caption, std::string_view text, tools::MessageStyle) override {
        shown.push_back(std::string(caption) + "|" + std::string(text));
    }
    std::vector<std::string> shown;
};

// Records each call to the view as one string, in order, so a test sees both what was drawn and
// the order of remove and show.
class FakeTray final : public TrayView {
public:
    void ShowIcon(bool agentRunning, std::string_view tip) override {
        calls.push_back(std::string(agentRunning ? "show running|" : "show stopped|") + std::string(tip));
    }
    void RemoveIcon() override { calls.push_back("remove"); }
    void Notify(std::string_view caption, std::string_view text) override {
        calls.push_back("notify|" + std::string(caption) + "|" + std::string(text));
    }
    std::vector<std::string> calls;
};

class MonitorFixture : public ::testing::Test {
protected:
    // The injected sleep only adds to slept_, so tests run at once and can assert the total pause;
    // controller_ is declared last, after messages_ and slept_ that it uses.
    MonitorFixture() : controller_(messages_, [this](int ms) { slept_ += ms; }) {
        // Points the program lookup and the per-user configuration at the test installation, so
        // the state file is written under its appData folder.
        env_.Set("NOBRIX_PROGRAM_FILES", install_.programFiles().string());
        env_.Set("XDG_CONFIG_HOME", install_.appData().string());
        env_.Set("NOBRIX_PKEXEC", install_.PkexecStandIn(126));
    }
    // The file and key that StoredValue reads and Store writes: Settings/Service in info.ini under
    // appData/KELV.
    fs::path StateFile() const { return install_.appData() / "KELV" / "info.ini"; }
    std::string StoredValue() const {
        return platform::ReadProfileString(StateFile().string(), "Settings", "Service", "<none>");
    }
    void Store(const std::string& value) {
        fs::create_directories(StateFile().parent_path());
        // Writes a whole file holding only this key, replacing whatever was there.
        std::ofstream(StateFile()) << "[Settings]\nService=" << value << "\n";
    }

    TestInstallation install_;
    ScopedEnvironment env_;
    FakeMessages messages_;
    FakeTray tray_;
    int slept_ = 0;
    MonitorController controller_;
};

TEST_F(MonitorFixture, StartUpReconcilesStoredStateWithTheAgent) {
    struct Case {
        const char* name;
        // A null stored value means the case starts with no state file at all.
        const char* stored;  // nullptr: no file
        bool agentRunning;
        int state;
        // A one-character afterwards is not compared whole; only the written value's shape and its
        // index 6 are checked.
        const char* afterwards;  // stored value afterwards; "0"/"1": a fresh value with that state
    };
    const Case cases[] = {
        {"no file, no agent: record stopped", nullptr, false, 1, "1"},
        {"no file, agent runs", nullptr, true, 0, "<none>"},
        {"stopped stored, agent runs: record running", "066a1b1c3a", true, 0, "0"},
        {"stopped stored, no agent", "066a1b1c3a", false, 1, "066a1b1c3a"},
        {"running stored, agent runs", "066a1b0c3a", true, 0, "066a1b0c3a"},
        {"running stored, no agent: record stopped", "066a1b0c3a", false, 1, "1"},
        {"seventh is 5, no agent: stopped as is", "066a1b5c3a", false, 1, "066a1b5c3a"},
        {"seventh is 5, agent runs: record running", "066a1b5c3a", true, 0, "0"},
        {"empty value counts as stopped", "", false, 1, ""},
    };
    // One installed program serves every case; only the state file and the running agent change
    // between them.
    install_.Install(kAgent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder each time keeps one case's state file out of the next.
        fs::remove_all(install_.appData() / "KELV");
        if (c.stored) Store(c.stored);
        pid_t agent = 0;
        if (c.agentRunning) {
            agent = install_.Launch(kAgent);
            ASSERT_GT(agent, 0);
        }

        // The same controller runs Start again in every case; Start reads the stored state anew
        // each time, so the cases do not depend on one another.
        controller_.Start();
        EXPECT_EQ(controller_.state(), c.state);
        EXPECT_EQ(controller_.title(), c.state == 0 ? kTitleRunning : kTitleStopped);
        const std::string value = StoredValue();
        // For a freshly written value the test expects 10 characters, index 6 equal to the
        // expected digit, and index 9 equal to index 3; other values must come back exactly as
        // stored.
        if (std::string_view(c.afterwards).size() == 1) {
            ASSERT_EQ(value.size(), 10u) << value;
            EXPECT_EQ(value[6], c.afterwards[0]);
            EXPECT_EQ(value[9], value[3]);
        } else {
            EXPECT_EQ(value, c.afterwards);
        }
        FakeTray tray;
        controller_.ShowIcon(tray);
        // The icon follows state alone, as outdated stays false here.
        EXPECT_EQ(tray.calls, std::vector<std::string>{c.state == 0 ? "show running|恆岳銀行晶片金融卡安控元件"
                                                                    : "show stopped|恆岳銀行晶片金融卡安控元件已關閉"});
        // Start never shows a message box, in any case.
        EXPECT_TRUE(messages_.shown.empty());
        if (agent > 0) {
            // Waits until the killed agent is really gone, so the next case's Start does not find
            // it still running.
            kill(agent, SIGKILL);
            while (ProcessAlive(agent)) usleep(1000);
        }
    }
}

// An update that replaces the agent's program while it runs (a new file renamed over it) is shown in
// the tip and told once, until the agent is restarted.
TEST_F(MonitorFixture, WatchShowsAnAgentThatAnUpdateLeftOnTheOldProgram) {
    install_.Install(kAgent);
    const pid_t agent = install_.Launch(kAgent);
    ASSERT_GT(agent, 0);
    controller_.Start();
    ASSERT_FALSE(controller_.outdated());
    sleep(3);  // the process start time is known to the second
    const fs::path program = install_.folder() / kAgent;
    // Renaming a copy over the path puts a new file there while the running agent keeps the file
    // it started from.
    fs::copy_file(program, program.string() + ".new");
    fs::rename(program.string() + ".new", program);
    // The first look finds outdated turned true and reports a change; the second finds nothing new
    // and returns false.
    EXPECT_TRUE(controller_.Watch(tray_));
    EXPECT_TRUE(controller_.outdated());
    EXPECT_FALSE(controller_.Watch(tray_));
    // The running state did not change, so the calls are one redraw with the outdated tip and one
    // notification, with no stopped notice.
    EXPECT_EQ(tray_.calls, (std::vector<std::string>{
                               "show running|恆岳銀行晶片金融卡安控元件(舊版,請重啟ATM安控元件)",
                               "notify|恆岳銀行晶片金融卡安控元件(舊版,請重啟ATM安控元件)|ATM安控元件已更新,執行中的仍是"
                               "舊版。請從選單選「重啟ATM安控元件」以使用新版本。"}));
    tray_.calls.clear();
    // Restart ends the old agent, starts the installed program and clears outdated.
    controller_.Restart(tray_);
    EXPECT_FALSE(controller_.outdated());
    EXPECT_FALSE(ProcessAlive(agent));
    // The new agent runs the current program and the state is already running, so Watch sees no
    // change.
    EXPECT_FALSE(controller_.Watch(tray_));
    // The last call is Restart's own redraw with the plain running tip.
    EXPECT_EQ(tray_.calls.back(), "show running|恆岳銀行晶片金融卡安控元件");
}

// While the monitor runs, each look at the agent shows what changed: an agent that ended is shown
// stopped and told, one started elsewhere shown running.
TEST_F(MonitorFixture, WatchShowsEachChangeOfTheAgent) {
    install_.Install(kAgent);
    pid_t agent = install_.Launch(kAgent);
    ASSERT_GT(agent, 0);
    controller_.Start();
    ASSERT_EQ(controller_.state(), 0);
    // The agent runs and the state says running, so the first look changes nothing.
    EXPECT_FALSE(controller_.Watch(tray_));
    kill(agent, SIGKILL);
    while (ProcessAlive(agent)) usleep(1000);
    // The killed agent is a change: stopped is drawn, notified and stored, as index 6 of the
    // stored value shows below.
    EXPECT_TRUE(controller_.Watch(tray_));
    // A second look at the same stopped agent reports nothing.
    EXPECT_FALSE(controller_.Watch(tray_));
    EXPECT_EQ(StoredValue()[6], '1');
    agent = install_.Launch(kAgent);
    ASSERT_GT(agent, 0);
    // An agent started outside the monitor is a change back to running, drawn without a
    // notification.
    EXPECT_TRUE(controller_.Watch(tray_));
    EXPECT_EQ(StoredValue()[6], '0');
    EXPECT_EQ(tray_.calls, (std::vector<std::string>{
                               "show stopped|恆岳銀行晶片金融卡安控元件已關閉",
                               "notify|恆岳銀行晶片金融卡安控元件已關閉|ATM安控元件已停止執行,網路ATM無法使用晶片卡。"
                               "請從選單選「重啟ATM安控元件」。",
                               "show running|恆岳銀行晶片金融卡安控元件"}));
    // Watch only drives the tray; it never shows a message box.
    EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(MonitorFixture, StopEndsTheAgentAndShowsStopped) {
    install_.Install(kAgent);
    const pid_t agent = install_.Launch(kAgent);
    ASSERT_GT(agent, 0);
    // Stop runs without Start, so state_ starts from its default of 0.
    controller_.Stop(tray_);
    EXPECT_FALSE(ProcessAlive(agent));
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"恆岳銀行|停止ATM安控元件成功"});
    EXPECT_EQ(tray_.calls, (std::vector<std::string>{"remove", "show stopped|恆岳銀行晶片金融卡安控元件已關閉"}));
    EXPECT_EQ(controller_.state(), 1);
    EXPECT_EQ(StoredValue()[6], '1');
    // One agent ended gives exactly one 1500 ms pause.
    EXPECT_EQ(slept_, 1500);
}

TEST_F(MonitorFixture, SelfTestShowsTheAgentsReport) {
    // An agent that answers --self-test with a report naming its argument.
    fs::create_directories(install_.folder());
    const fs::path agent = install_.folder() / kAgent;
    // The script writes its argument to standard output and a line to standard error; both reach
    // the report because both are sent to the same pipe.
    std::ofstream(agent) << "#!/bin/sh\necho \"report for $1\"\necho 'pcscd: answers' >&2\n";
    fs::permissions(agent, fs::perms::owner_all);
    controller_.SelfTest();
    EXPECT_EQ(messages_.shown,
              std::vector<std::string>{"ATM安控元件自我檢查|report for --self-test\npcscd: answers\n"});

    // Without an agent program the box says the check cannot run.
    fs::remove(agent);
    messages_.shown.clear();
    // With the program gone, locating it fails and the unavailable box is shown.
    controller_.SelfTest();
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"ATM安控元件自我檢查|找不到ATM安控元件,無法自我檢查"});
}

TEST_F(MonitorFixture, StopWithoutAnAgentSucceeds) {
    // With no agent, StopAgent returns true without ending anything, so Stop still reports success
    // and stores stopped.
    controller_.Stop(tray_);
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"恆岳銀行|停止ATM安控元件成功"});
    EXPECT_EQ(StoredValue()[6], '1');
    // No agent ended means no pause at all.
    EXPECT_EQ(slept_, 0);
}

TEST_F(MonitorFixture, RestartWithoutAUsableAgentFileFailsAndKeepsTheIcon) {
    for (bool emptyFile : {false, true}) {
        SCOPED_TRACE(emptyFile ? "empty" : "missing");
        messages_.shown.clear();
        // The first pass has no program file; the second installs it empty.
        if (emptyFile) install_.Install(kAgent, true);
        Store("066a1b1c3a");
        // The start codes differ for missing and empty files, but Restart shows the same failure
        // box for both.
        EXPECT_EQ(controller_.StartAgent(), emptyFile ? tools::kProgramEmpty : tools::kProgramMissing);
        controller_.Restart(tray_);
        EXPECT_EQ(messages_.shown,
                  std::vector<std::string>{"恆岳銀行|重啟AT安控M元件失敗,請再重新啟動ATM安控元件"});
        // A failed restart never touches the tray.
        EXPECT_TRUE(tray_.calls.empty());
        // The stored value stays exactly as written, since Restart writes only after a successful
        // start.
        EXPECT_EQ(StoredValue(), "066a1b1c3a");
    }
}

TEST_F(MonitorFixture, RestartReplacesTheRunningAgent) {
    install_.Install(kAgent);
    const pid_t agent = install_.Launch(kAgent);
    ASSERT_GT(agent, 0);
    // The stored stopped value must be replaced by running once the restart succeeds.
    Store("066a1b1c3a");
    controller_.Restart(tray_);
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"恆岳銀行|重啟ATM安控元件成功"});
    EXPECT_FALSE(ProcessAlive(agent));
    // Two starts in all: the launch above and the one Restart made.
    ASSERT_TRUE(install_.AwaitStarts(kAgent, 2));
    EXPECT_TRUE(ProcessAlive(install_.Started(kAgent).back().first));
    // Restart removes the icon before showing it running.
    EXPECT_EQ(tray_.calls, (std::vector<std::string>{"remove", "show running|恆岳銀行晶片金融卡安控元件"}));
    EXPECT_EQ(StoredValue()[6], '0');
    EXPECT_EQ(controller_.state(), 0);
}

TEST_F(MonitorFixture, RealProgramWithoutNotificationAreaKeepsStateAndSaysWhy) {
    // The offscreen platform has no notification area.
    const fs::path errors = install_.root() / "stderr";
    // Runs the monitor in the background, polls up to 1000 times at 0.01 s for a non-empty state
    // file, waits 0.3 s more, and exits 0 only if the monitor is still alive, ending it then.
    const std::string command = "QT_QPA_PLATFORM=offscreen NOBRIX_MESSAGE_LOG=/dev/null " NOBRIX_MONITOR " 2>" +
                                errors.string() + " & pid=$!; i=0; while [ ! -s '" + StateFile().string() +
                                "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; sleep 0.3; "
                                "if kill -0 $pid; then kill $pid; wait $pid; exit 0; else exit 1; fi";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the monitor did not keep running";
    ASSERT_EQ(StoredValue().size(), 10u);
    // No agent runs, so the monitor stores stopped.
    EXPECT_EQ(StoredValue()[6], '1');
    EXPECT_NE(nobrix::testing::ReadWholeFile(errors).find("no notification area"), std::string::npos)
        << nobrix::testing::ReadWholeFile(errors);
}

TEST_F(MonitorFixture, RealProgramWhereQtCannotStartEndsCleanlyAndKeepsState) {
    // A platform whose plugin is missing: Qt would abort the monitor; its probe child ends instead.
    const fs::path errors = install_.root() / "stderr";
    // Empty display variables and a platform with no plugin make Qt unable to start.
    const std::string command = "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=nobrix-missing NOBRIX_MESSAGE_LOG=/dev/null " NOBRIX_MONITOR
                                " 2>" + errors.string();
    const int status = std::system(command.c_str());
    const std::string said = nobrix::testing::ReadWholeFile(errors);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    // Exit code 1 comes from the monitor's no-window branch, after its probe child failed.
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    // The probe's abort is reported with its signal number, which here is that of SIGABRT.
    EXPECT_NE(said.find("platform nobrix-missing: the probe ended by signal 6"), std::string::npos) << said;
    EXPECT_NE(said.find("KelvNobrixMonitor: no window can be shown on this desktop"), std::string::npos) << said;
    // The state file is still written, because the no-window branch runs Start before it exits.
    ASSERT_EQ(StoredValue().size(), 10u);
}

}  // namespace
}  // namespace nobrix::monitor
