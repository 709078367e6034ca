/*
 * Reconciles the agent state stored for this user with the agent processes this user can end, and
 * carries out the tray's restart, stop, about and self-test commands. Start reads the stored state
 * once and writes it only where it disagrees with what it finds. Watch then compares each new look
 * with state_ and outdated_ and touches the TrayView only when one of them changes. Restart and
 * Stop end agents through StopAgent, write the new state, clear outdated_ and redraw the icon.
 * Every pause goes through the injected sleep_.
 */
#include "monitor/monitor_controller.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/launch.h"
#include "platform/process.h"
#include "tools/common/agent_state.h"
#include "tools/common/installation.h"

#include "nobrix_version.h"

// Handed to posix_spawn so the child gets the monitor's environment.
extern char** environ;

namespace nobrix::monitor {
namespace {

constexpr int kPauseAfterAgentFoundMs = 1000;
constexpr int kPauseAfterEachAgentMs = 1500;
constexpr int kPauseBeforeIconMs = 20;

// Appending stops once the report has reached 64 KiB, but the pipe is still read to its end; a
// last chunk can carry it up to 4095 bytes past the limit.
constexpr std::size_t kLargestReport = 64 * 1024;

// Runs program with one argument and returns what it wrote (standard output and error); false when it
// could not be started.
bool RunForReport(const std::string& program, const char* argument, std::string& report) {
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the child; the child gets the write end only as the
    // descriptors 1 and 2 that the dup2 actions create.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the child never waits on input from the monitor.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading: while it is open, read never sees end of
    // file and the loop would block after the child exits.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 (every writer closed) or any error other than EINTR ends the loop.
        if (n <= 0) break;
        if (report.size() < kLargestReport) report.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child and retries interrupted waits; its exit status is not looked at, so a
    // program that ran and failed still returns true.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// An agent of this user: another user's agent (the monitor may see it) serves that user's pages only.
bool AgentRunning() {
    for (const pid_t pid : platform::FindProcessesByName(tools::kAgentProgram)) {
        // The first process of that name that this user may end is enough; other users' processes
        // are passed over.
        if (platform::CanTerminateProcess(pid)) return true;
    }
    return false;
}

// This user's agent runs the installed program as it was before an update replaced it.
bool AgentOutdated() {
    std::string installed;
    // When the installed program cannot be located, nothing is called outdated.
    if (tools::LocateInstalledProgram(tools::kAgentProgram, installed) != tools::kStarted) return false;
    for (const pid_t pid : platform::FindProcessesByName(tools::kAgentProgram)) {
        if (platform::CanTerminateProcess(pid) && platform::RunsReplacedProgram(pid, installed)) return true;
    }
    return false;
}

}  // namespace

MonitorController::MonitorController(tools::MessageSink& messages, Sleep sleep)
    : messages_(messages), sleep_(std::move(sleep)) {}

void MonitorController::Start() {
    state_ = tools::ReadMonitorState();
    const bool running = AgentRunning();
    // The pause is taken only when an agent was found; with none, Start does not sleep.
    if (running) sleep_(kPauseAfterAgentFoundMs);
    // Only these two mismatches write the state; when the stored state and the process list agree,
    // the file is left as it was read.
    if (state_ == tools::kAgentStopped && running) {
        tools::WriteMonitorState(tools::kAgentRunning);
        state_ = tools::kAgentRunning;
    } else if (state_ == tools::kAgentRunning && !running) {
        tools::WriteMonitorState(tools::kAgentStopped);
        state_ = tools::kAgentStopped;
    }
    // AgentOutdated is not called at all when no agent runs.
    outdated_ = running && AgentOutdated();
}

void MonitorController::ShowIcon(TrayView& view) const {
    // Any state other than kAgentStopped is drawn as running.
    view.ShowIcon(state_ != tools::kAgentStopped, title());
}

bool MonitorController::Watch(TrayView& view) {
    const bool running = AgentRunning();
    const bool outdated = running && AgentOutdated();
    // Compares what was found with what state_ shows, where every value other than kAgentStopped
    // counts as running.
    const bool changed = running != (state_ != tools::kAgentStopped);
    // With no change the view is not touched, so an outdated agent is told once: the next call
    // finds outdated equal to outdated_ and returns here.
    if (!changed && outdated == outdated_) return false;
    outdated_ = outdated;
    if (changed) {
        // The state is written only when running changed; a change in outdated alone just redraws.
        state_ = running ? tools::kAgentRunning : tools::kAgentStopped;
        tools::WriteMonitorState(state_);
    }
    view.ShowIcon(running, title());
    // Only a change from running to stopped is notified; an agent started elsewhere is just
    // redrawn.
    if (changed && !running) view.Notify(kTitleStopped, kAgentEnded);
    // Sent on every change Watch reports while the agent is outdated, not only when outdated first
    // turns true.
    if (outdated) view.Notify(kTitleOutdated, kAgentOutdated);
    return true;
}

void MonitorController::About() {
    messages_.Show(kAboutCaption, "KelvNobrixMonitor " NOBRIX_VERSION "\n恆岳銀行晶片金融卡安控元件",
                   tools::MessageStyle::kNormal);
}

bool MonitorController::StopAgent() {
    for (const pid_t pid : platform::FindProcessesByName(tools::kAgentProgram)) {
        // Agents this user may not end are skipped, so with none of its own StopAgent returns true
        // without sleeping.
        if (!platform::CanTerminateProcess(pid)) continue;  // another user's agent: not ours to end
        if (platform::TerminateProcess(pid)) {
            // Waits at most kExitWaitMs for the ended process.
            platform::WaitForProcessExit(pid, tools::kExitWaitMs);
        } else {
            std::string stopTool;
            if (tools::LocateInstalledProgram(tools::kTerminateProgram, stopTool) != tools::kStarted) return false;
            // Locating or running the elevated tool failing returns false at once, and agents
            // later in the list are left running.
            if (platform::RunElevated(stopTool, {}) != 0) return false;
        }
        // One pause for each agent ended, so ending one agent sleeps 1500 ms in all.
        sleep_(kPauseAfterEachAgentMs);
    }
    return true;
}

int MonitorController::StartAgent() { return tools::StartInstalledProgram(tools::kAgentProgram); }

void MonitorController::Restart(TrayView& view) {
    // Whatever StopAgent returns, Restart goes on to start the installed agent.
    StopAgent();
    if (StartAgent() != tools::kStarted) {
        messages_.Show(tools::kBankCaption, kRestartFailed, tools::MessageStyle::kNormal);
        // A failed start leaves state_, outdated_, the stored state and the icon as they were.
        return;
    }
    messages_.Show(tools::kBankCaption, kRestartSucceeded, tools::MessageStyle::kNormal);
    tools::WriteMonitorState(tools::kAgentRunning);
    state_ = tools::kAgentRunning;
    outdated_ = false;
    sleep_(kPauseBeforeIconMs);
    // The icon is removed and shown again, after a short pause, rather than only updated in place.
    view.RemoveIcon();
    view.ShowIcon(true, kTitleRunning);
}

void MonitorController::SelfTest() {
    std::string agent;
    std::string report;
    if (tools::LocateInstalledProgram(tools::kAgentProgram, agent) != tools::kStarted ||
        !RunForReport(agent, "--self-test", report) || report.empty()) {
        messages_.Show(kSelfTestCaption, kSelfTestUnavailable, tools::MessageStyle::kNormal);
        return;
    }
    messages_.Show(kSelfTestCaption, report, tools::MessageStyle::kNormal);
}

void MonitorController::Stop(TrayView& view) {
    if (!StopAgent()) {
        messages_.Show(tools::kBankCaption, kStopFailed, tools::MessageStyle::kNormal);
        // When the agent cannot be stopped, the state and the icon are left as they were.
        return;
    }
    messages_.Show(tools::kBankCaption, kStopSucceeded, tools::MessageStyle::kNormal);
    tools::WriteMonitorState(tools::kAgentStopped);
    state_ = tools::kAgentStopped;
    // Cleared because no agent is left to be outdated.
    outdated_ = false;
    view.RemoveIcon();
    view.ShowIcon(false, kTitleStopped);
}

}  // namespace nobrix::monitor
