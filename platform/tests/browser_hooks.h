// Test helper: browser-check hooks in place for a scope, the previous ones back however the test ends.
#pragma once

#include "platform/browser.h"

namespace nobrix::testing {

class ScopedBrowserCheckHooks {
public:
    explicit ScopedBrowserCheckHooks(const platform::BrowserCheckHooks& hooks)
        : previous_(platform::SetBrowserCheckHooks(hooks)) {}
    ScopedBrowserCheckHooks(const ScopedBrowserCheckHooks&) = delete;
    ScopedBrowserCheckHooks& operator=(const ScopedBrowserCheckHooks&) = delete;
    ~ScopedBrowserCheckHooks() { platform::SetBrowserCheckHooks(previous_); }

    // The real system's processes and windows, without the pauses.
    static platform::BrowserCheckHooks SystemWithoutPauses() {
        platform::BrowserCheckHooks hooks = platform::SystemBrowserCheckHooks();
        hooks.pause = [](int) {};
        return hooks;
    }

private:
    platform::BrowserCheckHooks previous_;
};

}  // namespace nobrix::testing
