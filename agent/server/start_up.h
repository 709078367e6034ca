// The agent's start-up steps before the server runs: ending the other copies of the agent one copy
// at a time, and installing the key tables' constants.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/common/result_codes.h"

namespace nobrix {

// Ends every other copy of the agent while holding an exclusive lock on this program's own file, so
// that copies started at the same moment take turns: the last to take the lock ends all the others
// and exactly one copy survives any start pattern. The lock is released before returning. Without
// a lock (the program file cannot be opened) the copies are ended all the same.
void EndOtherCopies(std::string_view name);

// Installs the key tables' constants. On failure writes "InstallProtectionConstants, ret=<code>" into
// the diagnostic log and returns SERVER_ERR_PROTECTION; 0 otherwise.
std::int32_t InstallProtection();

}  // namespace nobrix
