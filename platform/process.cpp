// Processes through /proc: the executable name is the base name of /proc/PID/exe, or of argv[0]
// where that link cannot be read (another user's process, a kernel thread).
#include "platform/process.h"

#include <cerrno>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "platform/clock.h"

namespace nobrix::platform {
namespace {

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A running program whose file was replaced (a rebuild, an update) shows as "path (deleted)".
std::string_view WithoutDeletedMark(std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
        path.remove_suffix(kDeleted.size());
    }
    return path;
}

bool ParsePid(const char* text, pid_t& pid) {
    if (text[0] == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > 0x7fffffffL) return false;
    }
    pid = static_cast<pid_t>(value);
    return value > 0;
}

std::string ExecutableNameOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        return BaseName(WithoutDeletedMark(std::string_view(target, static_cast<std::size_t>(n))));
    }
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string argv0;
    if (cmdline && std::getline(cmdline, argv0, '\0')) return BaseName(argv0);
    return {};
}

// The state letter of /proc/PID/stat, or 0 when it cannot be read. The command name in
// parentheses may itself hold blanks and parentheses, so the state follows the last ')'.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

bool IsGone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char state = ProcessState(pid);
    return state == 'Z' || state == 'X';
}

}  // namespace

bool SnapshotProcesses(std::vector<ProcessEntry>& processes) {
    processes.clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (const dirent* entry = readdir(proc)) {
        pid_t pid = 0;
        if (!ParsePid(entry->d_name, pid)) continue;
        std::string name = ExecutableNameOf(pid);
        if (name.empty()) continue;  // gone meanwhile, or a kernel thread
        processes.push_back(ProcessEntry{pid, std::move(name)});
    }
    closedir(proc);
    return true;
}

bool ExecutableNameMatches(std::string_view executableName, std::string_view programName) {
    if (executableName.size() != programName.size() + kExecutableSuffix.size()) return false;
    const auto same = [](std::string_view a, std::string_view b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    };
    return same(executableName.substr(0, programName.size()), programName) &&
           same(executableName.substr(programName.size()), kExecutableSuffix);
}

std::vector<pid_t> FindProcessesByName(std::string_view programName) {
    std::vector<ProcessEntry> processes;
    std::vector<pid_t> found;
    if (!SnapshotProcesses(processes)) return found;
    for (const ProcessEntry& process : processes) {
        if (ExecutableNameMatches(process.executableName, programName)) found.push_back(process.pid);
    }
    return found;
}

bool CanTerminateProcess(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

bool ReadProcessEnvironment(pid_t pid, std::string_view name, std::string* value) {
    value->clear();
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return false;
    // The environment is small (the kernel caps the start-up block); a bound keeps a hostile one cheap.
    constexpr std::size_t kLargest = 1 << 20;
    std::size_t read = 0;
    for (std::string entry; std::getline(in, entry, '\0');) {
        read += entry.size() + 1;
        if (read > kLargest) return false;
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
            value->assign(entry, name.size() + 1);
            return true;
        }
    }
    return !in.bad();
}

bool TerminateProcess(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

bool WaitForProcessExit(pid_t pid, int timeoutMs) {
    if (pid <= 0) return false;
    Clock& clock = AgentClock();
    const TimePoint deadline = clock.Now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (IsGone(pid)) return true;
        if (timeoutMs >= 0 && clock.Now() >= deadline) return false;
        clock.Sleep(std::chrono::milliseconds(10));
    }
}

}  // namespace nobrix::platform
