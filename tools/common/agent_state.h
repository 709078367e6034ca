// The agent state as the monitor and the tools record it: a 10-character value in a profile file whose
// 7th character is the state digit and whose 10th repeats the 4th.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nobrix::tools {

constexpr int kAgentRunning = 0;
constexpr int kAgentStopped = 1;

constexpr std::string_view kStateSection = "Settings";
constexpr std::string_view kStateKey = "Service";
// What a missing or empty settings file counts as: state 0.
constexpr std::string_view kDefaultStateValue = "01234507890";

// The time (low 32 bits of the seconds since 1970) as at least 9 lower-case hex digits, the 7th replaced
// by stateDigit, and a 10th character copying the 4th.
std::string FormatStateValue(std::uint32_t now, char stateDigit);

// The 7th character minus '0'; a value too short to have one is not a state (it counts as stopped).
int StateOfValue(std::string_view value);

// The monitor's settings file: application data folder + "/KELV/info.ini". False when the folder is unknown.
bool MonitorSettingsFile(std::string& file);

// The monitor's view of the agent: 0 running, 1 stopped (any stored state other than 0 counts as stopped).
// A missing or empty file, or an unknown application data folder, gives 0.
int ReadMonitorState();

// Writes the state with the current time, creating "KELV" in the application data folder (a file of
// that name is removed first). False when nothing was written.
bool WriteMonitorState(int state);

// The tools' state file: program files folder + "/KELV/Nobrix/nss/info.ini"; written only when "nss"
// exists. False when nothing was written.
bool WriteServiceState(char stateDigit);

}  // namespace nobrix::tools
