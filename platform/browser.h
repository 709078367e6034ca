// Whether the browser that owns the card session still runs: its processes by executable name,
// and for Firefox, which leaves processes behind without windows, a visible top-level window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "agent/common/browser_type.h"
#include "platform/process.h"

namespace nobrix::platform {

// Executable names tried for a browser type, in order (1 Chrome, 2 Edge, 3 Opera, 4 Firefox,
// 5 Internet Explorer). Empty for any other type.
std::vector<std::string_view> BrowserExecutableNames(std::int32_t browserType);

// 1 at the first of the type's names found running, else 0. Type 0 (no owner) answers 0 and a
// type outside 0 to 5 answers 1, both at once. One listing of the processes serves all the names;
// for a type other than Firefox the process found running last time is looked at first, and while it
// still runs under one of the type's names and may be signalled it answers 1 without a listing.
std::int32_t IsBrowserRunning(std::int32_t browserType);

// 1 when a process runs whose executable name ends with name + kExecutableSuffix (letter case
// ignored; "edge" thus also finds "msedge") and that this user may signal. Each answer found
// that way pauses 100 ms. For Firefox the first such process decides: it counts only with a
// visible top-level window.
std::int32_t IsProcessRunning(std::string_view name);

// 1 when the process has a visible top-level window without an owner: a managed window of the
// X display (_NET_CLIENT_LIST) with its _NET_WM_PID, not transient for another, and shown or
// minimised. The display is the browser's own: its session's DISPLAY and WAYLAND_DISPLAY are read
// from its environment (where that cannot be read: a Wayland compositor socket of the user's, and
// the agent's DISPLAY), so the answer does not depend on what the agent was started with. Where not
// every window can be seen (no display, no client list from the window manager, or a Wayland session,
// whose native windows are on no X list) a process counts as having one: a window never makes a
// running browser count as ended unless it can be looked for.
std::int32_t HasVisibleTopLevelWindow(pid_t pid);

// What the checks use from the system; tests put their own in place. Each setter returns the
// previous hooks.
struct BrowserCheckHooks {
    bool (*snapshot)(std::vector<ProcessEntry>& processes);
    bool (*canTerminate)(pid_t pid);
    std::int32_t (*hasVisibleWindow)(pid_t pid);
    void (*pause)(int milliseconds);
    // The executable name of one process, as the snapshot names it; empty when it is gone. Without
    // it every check lists all processes.
    std::string (*executableName)(pid_t pid);
};
BrowserCheckHooks SystemBrowserCheckHooks();
BrowserCheckHooks SetBrowserCheckHooks(const BrowserCheckHooks& hooks);

}  // namespace nobrix::platform
