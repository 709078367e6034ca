// Processes by executable name, through /proc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace nobrix::platform {

// Executables carry no suffix here; a rule that compares "name.exe" compares name + this.
constexpr std::string_view kExecutableSuffix = "";

struct ProcessEntry {
    pid_t pid;
    std::string executableName;  // base name of /proc/PID/exe, else of argv[0]
};

// All processes that can be seen, by process id. False when /proc cannot be read.
bool SnapshotProcesses(std::vector<ProcessEntry>& processes);

// The same from another folder laid out as /proc (tests script one).
bool SnapshotProcessesUnder(const char* procRoot, std::vector<ProcessEntry>& processes);

// The executable name of one process as the snapshot names it; empty when it is gone.
std::string ProcessExecutableName(pid_t pid, const char* procRoot = "/proc");

// The whole executable name equals programName + kExecutableSuffix, letter case ignored.
bool ExecutableNameMatches(std::string_view executableName, std::string_view programName);

// Processes whose executable name matches programName (see ExecutableNameMatches).
std::vector<pid_t> FindProcessesByName(std::string_view programName);

// "Open with terminate right": the caller may signal the process.
bool CanTerminateProcess(pid_t pid);

// The value of one variable in the process's environment as it started (/proc/PID/environ, which
// only its own user and root may read): false when that cannot be read; an absent variable gives true
// and an empty value.
bool ReadProcessEnvironment(pid_t pid, std::string_view name, std::string* value);

// Ends the process (SIGKILL). False when it cannot be signalled.
bool TerminateProcess(pid_t pid);

// Waits until the process is gone (a zombie counts as gone). timeoutMs < 0 waits without limit.
// True when it is gone.
bool WaitForProcessExit(pid_t pid, int timeoutMs);

// True when process pid was started as program (its first argument, an absolute path, resolved) and the
// file there was replaced or changed since it started (an upgrade while it ran): it runs the old program.
bool RunsReplacedProgram(pid_t pid, const std::string& program);

}  // namespace nobrix::platform
