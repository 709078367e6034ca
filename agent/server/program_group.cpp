/*
 * Sets every group ID of the process to its real group with setresgid, then reads all four back,
 * the file-system group included, and reports failure unless each one equals the real group.
 */
#include "agent/server/program_group.h"

#include <cerrno>
#include <cstring>

#include <sys/fsuid.h>
#include <unistd.h>

namespace nobrix {

bool DropProgramGroup(std::string* problem) {
    problem->clear();
    const gid_t real = getgid();
    if (setresgid(real, real, real) != 0) {
        *problem = std::string("cannot give up the program's group: ") + std::strerror(errno);
        return false;
    }
    gid_t nowReal = 0, nowEffective = 0, nowSaved = 0;
    // setfsgid returns the previous file-system group; asking for an impossible one changes nothing.
    const gid_t fileSystem = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    // The read-back does not rely on setresgid's success alone: any of the four groups differing
    // from the real one counts as failure.
    if (getresgid(&nowReal, &nowEffective, &nowSaved) != 0 || nowReal != real || nowEffective != real ||
        nowSaved != real || fileSystem != real) {
        *problem = "the program's group is still held after giving it up";
        return false;
    }
    return true;
}

}  // namespace nobrix
