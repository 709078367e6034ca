// Processes through /proc: the executable name is the base name of /proc/PID/exe, or of argv[0]
// where that link cannot be read (another user's process, a kernel thread).
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// The executable name of the process whose folder under an open proc folder is pidText: the base
// name of its exe link, else of argv[0] (the first string of cmdline). Empty when it is gone or a
// kernel thread. No allocation but the name: a desktop's few hundred processes are named for every
// owner check.
std::string ExecutableNameAt(int procFolder, const char* pidText) {
    char path[64];
    const int n = std::snprintf(path, sizeof path, "%s/exe", pidText);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
    char target[4096];
    const ssize_t length = readlinkat(procFolder, path, target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        return BaseName(WithoutDeletedMark(std::string_view(target, static_cast<std::size_t>(length))));
    }
    std::memcpy(path + n - 3, "cmdline", 8);
    const int file = openat(procFolder, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    // argv[0] ends at the first zero byte; it seldom needs more than one read.
    std::string argv0;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t end = strnlen(chunk, static_cast<std::size_t>(got));
        argv0.append(chunk, end);
        if (end < static_cast<std::size_t>(got)) break;
    }
    close(file);
    return BaseName(argv0);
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

bool SnapshotProcesses(std::vector<ProcessEntry>& processes) { return SnapshotProcessesUnder("/proc", processes); }

bool SnapshotProcessesUnder(const char* procRoot, std::vector<ProcessEntry>& processes) {
    processes.clear();
    DIR* proc = opendir(procRoot);
    if (proc == nullptr) return false;
    const int folder = dirfd(proc);
    while (const dirent* entry = readdir(proc)) {
        pid_t pid = 0;
        if (!ParsePid(entry->d_name, pid)) continue;
        std::string name = ExecutableNameAt(folder, entry->d_name);
        if (name.empty()) continue;  // gone meanwhile, or a kernel thread
        processes.push_back(ProcessEntry{pid, std::move(name)});
    }
    closedir(proc);
    // /proc lists its processes by id; another folder in any order.
    const auto byId = [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; };
    if (!std::is_sorted(processes.begin(), processes.end(), byId)) std::sort(processes.begin(), processes.end(), byId);
    return true;
}

std::string ProcessExecutableName(pid_t pid, const char* procRoot) {
    if (pid <= 0) return {};
    const int folder = open(procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return {};
    char pidText[16];
    std::snprintf(pidText, sizeof pidText, "%d", static_cast<int>(pid));
    std::string name = ExecutableNameAt(folder, pidText);
    close(folder);
    return name;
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

namespace {

// Seconds since the epoch at which process pid started; 0 when that cannot be read.
long long ProcessStartSeconds(pid_t pid) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    unsigned long long ticks = 0;
    // After the name come the state (field 3) and the rest; the start time is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    std::ifstream kernel("/proc/stat");
    long long boot = 0;
    for (std::string line; std::getline(kernel, line);) {
        if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
    }
    const long hertz = sysconf(_SC_CLK_TCK);
    if (boot == 0 || ticks == 0 || hertz <= 0) return 0;
    return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hertz));
}

}  // namespace

bool RunsReplacedProgram(pid_t pid, const std::string& program) {
    // The first argument stays readable where the process's other /proc files are closed (an
    // undumpable, set-group-ID agent).
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string started;
    std::getline(cmdline, started, '\0');
    char resolved[4096];
    char wanted[4096];
    if (started.empty() || started[0] != '/' || realpath(started.c_str(), resolved) == nullptr ||
        realpath(program.c_str(), wanted) == nullptr || std::strcmp(resolved, wanted) != 0) {
        return false;
    }
    struct stat file{};
    const long long start = ProcessStartSeconds(pid);
    if (stat(wanted, &file) != 0 || start == 0) return false;
    // The boot time is whole seconds: a margin of two keeps a process started just after the change.
    return static_cast<long long>(file.st_ctime) > start + 2;
}

}  // namespace nobrix::platform
