/*
 * Keeps the agent's state digit in profile files. FormatStateValue packs the digit into a
 * time-stamped 10-character value, and StateOfValue reads it back. The Read and Write functions
 * find the monitor's file in the application data folder, or the tools' file in the program files
 * folder.
 */
#include "tools/common/agent_state.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/profile.h"

namespace nobrix::tools {
namespace {

// The seconds since 1970, cut to their low 32 bits.
std::uint32_t Now() { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr))); }

// "KELV" in the application data folder, made when missing; a file in its way is removed first.
bool EnsureFolder(const std::string& folder) {
    // lstat does not follow a link, so a link, even one to a folder, is removed and a real folder
    // with owner-only rights is made in its place.
    struct stat info {};
    if (lstat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        if (unlink(folder.c_str()) != 0) return false;
    }
    return mkdir(folder.c_str(), 0700) == 0;
}

}  // namespace

std::string FormatStateValue(std::uint32_t now, char stateDigit) {
    char digits[16];
    // Example: now 0x12345678 prints as 012345678; digit '1' at index 6 gives 012345178, and the
    // copy of index 3 makes 0123451783.
    std::snprintf(digits, sizeof digits, "%09x", static_cast<unsigned>(now));
    std::string value = digits;  // 9 characters: 32 bits never need more than 8 digits
    value[6] = stateDigit;
    value.push_back(value[3]);
    return value;
}

int StateOfValue(std::string_view value) {
    // A value shorter than 7 characters gives -1, which ReadMonitorState treats as stopped.
    if (value.size() < 7) return -1;
    return value[6] - '0';
}

bool MonitorSettingsFile(std::string& file) {
    std::string appData;
    if (!platform::ApplicationDataFolder(appData)) return false;
    file = appData + "/KELV/info.ini";
    return true;
}

int ReadMonitorState() {
    std::string file;
    if (!MonitorSettingsFile(file)) return kAgentRunning;
    const std::string value = platform::ReadProfileString(file, kStateSection, kStateKey, kDefaultStateValue);
    return StateOfValue(value) == kAgentRunning ? kAgentRunning : kAgentStopped;
}

bool WriteMonitorState(int state) {
    std::string appData;
    if (!platform::ApplicationDataFolder(appData)) return false;
    std::error_code ignored;
    std::filesystem::create_directories(appData, ignored);  // a fresh account may not have it yet
    if (!EnsureFolder(appData + "/KELV")) return false;
    // Any state other than running is written as the stopped digit '1'.
    const char digit = static_cast<char>('0' + (state == kAgentRunning ? kAgentRunning : kAgentStopped));
    return platform::WriteProfileString(appData + "/KELV/info.ini", kStateSection, kStateKey,
                                        FormatStateValue(Now(), digit));
}

bool WriteServiceState(char stateDigit) {
    std::string programFiles;
    if (!platform::ProgramFilesFolder(programFiles)) return false;
    return platform::WriteProfileString(programFiles + "/KELV/Nobrix/nss/info.ini", kStateSection, kStateKey,
                                        FormatStateValue(Now(), stateDigit));
}

}  // namespace nobrix::tools
