// The installed agent is set-group-ID to the group that alone may read this machine's TLS key (the
// package makes it). The agent reads the key with that group first thing, then gives the group up for
// good, before it serves anything, shows a dialog or loads a library chosen by the environment.
#pragma once

#include <string>

namespace nobrix {

// Makes the real, effective, saved and file-system group all the real group of the user who started
// the agent, so that the program's group can never be taken back. Nothing to do (true) when the
// process holds no such group. False, with why in *problem, when the kernel refuses or any of the
// groups is still different afterwards; the caller must then end.
bool DropProgramGroup(std::string* problem);

}  // namespace nobrix
