// The installation folder and the programs in it: finding, starting and ending them.
#pragma once

#include <string>
#include <string_view>

namespace nobrix::tools {

constexpr std::string_view kAgentProgram = "KelvNobrixAgent";
constexpr std::string_view kMonitorProgram = "KelvNobrixMonitor";
constexpr std::string_view kTerminateProgram = "KelvTerminateService";

// How long an ended process may take to disappear before the caller goes on without waiting for it.
constexpr int kExitWaitMs = 5000;

// Results of starting an installed program.
constexpr int kStarted = 0;
constexpr int kNoProgramFilesFolder = 100;
constexpr int kProgramMissing = 105;
constexpr int kProgramEmpty = 106;
constexpr int kLaunchFailed = 107;

// The installation folder: program files folder + "/KELV/Nobrix". False when it cannot be determined.
bool InstallationFolder(std::string& folder);

// Finds program in the installation folder: kStarted (0) with its path when it is a non-empty file,
// else kNoProgramFilesFolder, kProgramMissing or kProgramEmpty.
int LocateInstalledProgram(std::string_view program, std::string& path);

// Locates program and starts it detached (as the desktop user), without arguments: kStarted, a
// locating failure, or kLaunchFailed.
int StartInstalledProgram(std::string_view program);

// Ends every process whose executable is program, directly (no shell), and waits until each is gone.
// Processes that cannot be signalled are left alone. Returns how many were ended.
int EndProcessesNamed(std::string_view program);

}  // namespace nobrix::tools
