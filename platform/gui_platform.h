// Which Qt platform a program's windows can use on this desktop, found out in a child process: a platform
// that cannot start (a missing plugin, a display that does not answer, a compositor Qt cannot work with)
// makes Qt abort or crash, and that must end the child, never the program that asked. No Qt here.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace nobrix::platform {

// Whether WAYLAND_DISPLAY names a socket that exists (a name without a slash lies in XDG_RUNTIME_DIR).
// Inline: the dialog module, which has no platform library of its own, asks the same.
inline bool WaylandSocketExists() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || display[0] == '\0') return false;
    std::string name = display;
    if (name.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] == '\0') return false;
        name = std::string(runtime) + "/" + name;
    }
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The platforms to try, best first: what QT_QPA_PLATFORM names (it may list several, separated by ';'),
// then the session's own: Wayland when WAYLAND_DISPLAY names a socket that exists, then X11 (also
// XWayland's on a Wayland session) when DISPLAY is set. Empty when nothing names a display.
std::vector<std::string> QtPlatformCandidates();

// Starts one probe child for platform with its standard error on errorFd; the child's pid, or -1. The
// child exits 0 when the platform started and showed a window; anything else is a failure.
using PlatformProbeStarter = std::function<pid_t(const std::string& platform, int errorFd)>;

struct PlatformProbeOutcome {
    bool started = false;
    std::string problem;  // one line: how the child ended and the last thing it said
};

// Runs one probe and waits for it; a child that has not ended within limit is killed and fails.
PlatformProbeOutcome ProbeQtPlatform(const PlatformProbeStarter& start, const std::string& platform,
                                     std::chrono::milliseconds limit);

// The first of QtPlatformCandidates() whose probe passes, or "" with what went wrong (one line: each
// platform tried and its problem, or that no display is named) in problem.
std::string ChooseQtPlatform(const PlatformProbeStarter& start, std::string* problem);

// A starter that runs program with args, QT_QPA_PLATFORM set to the platform, the rest of the
// environment this process's, standard input and output on /dev/null and no other descriptor inherited.
PlatformProbeStarter ProgramPlatformProbe(std::string program, std::vector<std::string> args);

// How long a probe may take before it counts as hanging: a loaded machine starts Qt in well under this.
inline constexpr std::chrono::milliseconds kPlatformProbeLimit{20000};

}  // namespace nobrix::platform
