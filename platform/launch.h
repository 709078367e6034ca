// Starting programs: detached as the desktop user ("open"), elevated through pkexec ("runas"), and the
// administrator check.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace nobrix::platform {

// The result of an elevation the user dismissed or refused.
constexpr int kErrorCancelled = 1223;

// Whom a program started by this process runs as. A process running as root on behalf of a desktop
// user (pkexec's PKEXEC_UID, else sudo's SUDO_UID and SUDO_GID) starts programs as that user; any
// other process starts them as itself.
struct LaunchIdentity {
    bool changeUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups;
};

// False when the invoking user is named but cannot be used (not a number, no such account): then
// nothing may be started, rather than start it as root.
bool ResolveLaunchIdentity(LaunchIdentity& identity);

// Starts path without arguments in a session of its own, detached from this process (it is not our
// child, so it leaves no zombie), with standard input and output on /dev/null. Returns 0 when it
// started, else an errno value (also EPERM when the identity cannot be resolved or assumed).
int StartDetached(const std::string& path);

// Runs path with args through pkexec ($NOBRIX_PKEXEC, when absolute, names another program to use) and
// waits for it. Returns 0 when it ran, kErrorCancelled when pkexec reports a dismissed or refused
// authorisation (exit codes 126 and 127), else an errno value.
int RunElevated(const std::string& path, const std::vector<std::string>& args);

// Administrator rights: effective user id 0.
bool IsAdministrator();

// The absolute path of the running executable; empty when it cannot be read.
std::string OwnExecutablePath();

}  // namespace nobrix::platform
