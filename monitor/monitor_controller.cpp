#include "monitor/monitor_controller.h"

#include <utility>

#include "platform/launch.h"
#include "platform/process.h"
#include "tools/common/agent_state.h"
#include "tools/common/installation.h"

#ifndef NOBRIX_VERSION
#define NOBRIX_VERSION "1.0"
#endif

namespace nobrix::monitor {
namespace {

constexpr int kPauseAfterAgentFoundMs = 1000;
constexpr int kPauseAfterEachAgentMs = 1500;
constexpr int kPauseBeforeIconMs = 20;

bool AgentRunning() { return !platform::FindProcessesByName(tools::kAgentProgram).empty(); }

}  // namespace

MonitorController::MonitorController(tools::MessageSink& messages, Sleep sleep)
    : messages_(messages), sleep_(std::move(sleep)) {}

void MonitorController::Start() {
    state_ = tools::ReadMonitorState();
    const bool running = AgentRunning();
    if (running) sleep_(kPauseAfterAgentFoundMs);
    if (state_ == tools::kAgentStopped && running) {
        tools::WriteMonitorState(tools::kAgentRunning);
        state_ = tools::kAgentRunning;
    } else if (state_ == tools::kAgentRunning && !running) {
        tools::WriteMonitorState(tools::kAgentStopped);
        state_ = tools::kAgentStopped;
    }
}

void MonitorController::ShowIcon(TrayView& view) const {
    view.ShowIcon(state_ != tools::kAgentStopped, title());
}

void MonitorController::About() {
    messages_.Show(kAboutCaption, "KelvNobrixMonitor " NOBRIX_VERSION "\n恆岳銀行晶片金融卡安控元件",
                   tools::MessageStyle::kNormal);
}

bool MonitorController::StopAgent() {
    for (const pid_t pid : platform::FindProcessesByName(tools::kAgentProgram)) {
        if (!platform::CanTerminateProcess(pid)) continue;  // another user's agent: not ours to end
        if (platform::TerminateProcess(pid)) {
            platform::WaitForProcessExit(pid, tools::kExitWaitMs);
        } else {
            std::string stopTool;
            if (tools::LocateInstalledProgram(tools::kTerminateProgram, stopTool) != tools::kStarted) return false;
            if (platform::RunElevated(stopTool, {}) != 0) return false;
        }
        sleep_(kPauseAfterEachAgentMs);
    }
    return true;
}

int MonitorController::StartAgent() { return tools::StartInstalledProgram(tools::kAgentProgram); }

void MonitorController::Restart(TrayView& view) {
    StopAgent();
    if (StartAgent() != tools::kStarted) {
        messages_.Show(tools::kBankCaption, kRestartFailed, tools::MessageStyle::kNormal);
        return;
    }
    messages_.Show(tools::kBankCaption, kRestartSucceeded, tools::MessageStyle::kNormal);
    tools::WriteMonitorState(tools::kAgentRunning);
    state_ = tools::kAgentRunning;
    sleep_(kPauseBeforeIconMs);
    view.RemoveIcon();
    view.ShowIcon(true, kTitleRunning);
}

void MonitorController::Stop(TrayView& view) {
    if (!StopAgent()) {
        messages_.Show(tools::kBankCaption, kStopFailed, tools::MessageStyle::kNormal);
        return;
    }
    messages_.Show(tools::kBankCaption, kStopSucceeded, tools::MessageStyle::kNormal);
    tools::WriteMonitorState(tools::kAgentStopped);
    state_ = tools::kAgentStopped;
    view.RemoveIcon();
    view.ShowIcon(false, kTitleStopped);
}

}  // namespace nobrix::monitor
