/*
 * Picks a Qt platform plugin by starting a probe child for each candidate and taking the first
 * that exits with status 0. The candidates are the semicolon-separated list in QT_QPA_PLATFORM,
 * then wayland when a compositor socket exists, then xcb when DISPLAY is set, each only once. Each
 * probe's standard error goes into a pipe, which is read until the child closes it or the limit
 * passes. A child that overruns is killed, and every started child is reaped. The failures are
 * joined into one text so the caller can log why each candidate was turned down.
 */
#include "platform/gui_platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nobrix::platform {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What the child said about its failure, for one log line: Qt's line about the platform plugin when
// there is one, else the last line that says something; without control characters and kept short.
std::string Said(const std::string& output) {
    std::string line;
    std::size_t end = output.size();
    // When Qt's plugin line is present, end stops at its newline, so the backward search below
    // picks that line.
    if (const std::size_t plugin = output.find("qt.qpa.plugin: "); plugin != std::string::npos) {
        end = std::min(output.find('\n', plugin), output.size());
    }
    // Walks back line by line past blank ones. For "a\nb\n" the empty piece after the last newline
    // is skipped and "b" is returned.
    while (end > 0) {
        const std::size_t start = output.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        line = output.substr(from, end - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos) break;
        line.clear();
        if (start == std::string::npos) break;
        end = start;
    }
    for (char& c : line) {
        // Tabs, carriage returns and every other control character become spaces, keeping the
        // result on one log line.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    constexpr std::size_t kMost = 300;
    if (line.size() > kMost) line = line.substr(0, kMost) + "...";
    return line;
}

std::string Ending(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // sigdescr_np can answer null for a signal number it does not know, so the name is added
        // only when present.
        const char* name = sigdescr_np(WTERMSIG(status));
        return "ended by signal " + std::to_string(WTERMSIG(status)) + (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    return "ended";
}

}  // namespace

std::vector<std::string> QtPlatformCandidates() {
    std::vector<std::string> candidates;
    const auto add = [&candidates](const std::string& name) {
        if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
            candidates.push_back(name);
        }
    };
    const std::string asked = Env("QT_QPA_PLATFORM");
    // The loop also runs at == size, so an empty variable or a trailing ';' yields empty pieces,
    // which add drops: "xcb;;wayland" gives xcb, wayland.
    for (std::size_t at = 0; at <= asked.size();) {
        const std::size_t end = std::min(asked.find(';', at), asked.size());
        add(asked.substr(at, end - at));
        at = end + 1;
    }
    if (WaylandSocketExists()) add("wayland");
    if (!Env("DISPLAY").empty()) add("xcb");
    return candidates;
}

PlatformProbeOutcome ProbeQtPlatform(const PlatformProbeStarter& start, const std::string& platform,
                                     std::chrono::milliseconds limit) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {false, std::string("no pipe for the probe: ") + std::strerror(errno)};
    // The starter gets the write end. Closing the parent's copy right after means end of file
    // arrives once the child side has closed it.
    const pid_t child = start(platform, pipeFds[1]);
    close(pipeFds[1]);
    if (child <= 0) {
        close(pipeFds[0]);
        return {false, "the probe did not start"};
    }
    // What the child says until it closes its end (it ends) or the limit passes.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        // duration_cast truncates, so less than 1 ms left already counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        // poll waits at most 1 s at a time before the time left is worked out again.
        const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file (the child closed its end) or a read error stops reading.
        if (n <= 0) break;
        // Only the end matters; keep it bounded.
        output.append(buffer, static_cast<std::size_t>(n));
        // Above 64 KiB only the last 16 KiB are kept, which still holds the closing lines that
        // Said looks at.
        if (output.size() > 65536) output.erase(0, output.size() - 16384);
    }
    close(pipeFds[0]);
    // The child is killed only on a time-out; waitpid then reaps it in every case, retrying when
    // interrupted.
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Whole seconds are truncated: a 1500 ms limit reads "1 s".
    if (timedOut) return {false, "the probe did not end within " + std::to_string(limit.count() / 1000) + " s"};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
    std::string problem = "the probe " + Ending(status);
    const std::string said = Said(output);
    if (!said.empty()) problem += ": " + said;
    return {false, problem};
}

std::string ChooseQtPlatform(const PlatformProbeStarter& start, std::string* problem) {
    const std::vector<std::string> candidates = QtPlatformCandidates();
    std::string problems;
    // With no candidates the loop does not run, and the caller gets an empty platform with this
    // text.
    if (candidates.empty()) problems = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    for (const std::string& platform : candidates) {
        const PlatformProbeOutcome outcome = ProbeQtPlatform(start, platform, kPlatformProbeLimit);
        if (outcome.started) {
            // On success problem receives the failures of earlier candidates, empty when the first
            // one started.
            if (problem != nullptr) *problem = problems;
            return platform;
        }
        if (!problems.empty()) problems += "; ";
        problems += "platform " + platform + ": " + outcome.problem;
    }
    if (problem != nullptr) *problem = problems;
    return "";
}

PlatformProbeStarter ProgramPlatformProbe(std::string program, std::vector<std::string> args) {
    return [program = std::move(program), args = std::move(args)](const std::string& platform, int errorFd) -> pid_t {
        // The environment: this process's, with the platform to try.
        const std::string setting = "QT_QPA_PLATFORM=" + platform;
        std::vector<char*> environment;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            // Any existing QT_QPA_PLATFORM entry is dropped, so the child sees only the platform
            // being tried.
            if (std::string_view(*e).starts_with("QT_QPA_PLATFORM=")) continue;
            environment.push_back(*e);
        }
        // The environment array points at this process's environ strings and at setting, which
        // lives until posix_spawn has returned.
        environment.push_back(const_cast<char*>(setting.c_str()));
        environment.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return -1;
        // The child gets /dev/null for standard input and output, the pipe as standard error, and
        // every descriptor from 3 up closed.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so program must name the executable's path.
        const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn answers -1, which ProbeQtPlatform reports as a probe that did not start.
        return error == 0 ? pid : -1;
    };
}

}  // namespace nobrix::platform
