// Test helper: browser-check hooks in place for a scope, the previous ones back however the test ends.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/browser.h"

namespace nobrix::testing {

class ScopedBrowserCheckHooks {
public:
    explicit ScopedBrowserCheckHooks(const platform::BrowserCheckHooks& hooks)
        : previous_(platform::SetBrowserCheckHooks(hooks)) {}
    ScopedBrowserCheckHooks(const ScopedBrowserCheckHooks&) = delete;
    ScopedBrowserCheckHooks& operator=(const ScopedBrowserCheckHooks&) = delete;
    ~ScopedBrowserCheckHooks() { platform::SetBrowserCheckHooks(previous_); }

    // The real system's processes and windows without the pauses, the processes limited to the ones
    // this test started (its children): a browser the machine runs meanwhile must not change the answer.
    static platform::BrowserCheckHooks OwnProcessesWithoutPauses() {
        platform::BrowserCheckHooks hooks = platform::SystemBrowserCheckHooks();
        hooks.snapshot = [](std::vector<platform::ProcessEntry>& processes) {
            if (!platform::SnapshotProcesses(processes)) return false;
            const pid_t self = getpid();
            processes.erase(std::remove_if(processes.begin(), processes.end(),
                                           [self](const platform::ProcessEntry& p) { return ParentOf(p.pid) != self; }),
                            processes.end());
            return true;
        };
        hooks.pause = [](int) {};
        return hooks;
    }

private:
    // The parent's id from /proc/PID/stat (the field after the state, which follows the last ')'); 0 when gone.
    static pid_t ParentOf(pid_t pid) {
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) return 0;
        char text[1024];
        const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        text[n] = '\0';
        const std::string stat(text);
        const std::size_t close = stat.rfind(')');
        int parent = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) return 0;
        return parent;
    }

    platform::BrowserCheckHooks previous_;
};

}  // namespace nobrix::testing
