#include "agent/dialogs/dialog_loader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <dlfcn.h>

#include "agent/card/dialog_port.h"
#include "agent/dialogs/dialog_module.h"
#include "platform/gui_platform.h"

namespace nobrix {
namespace {

struct LoadedModule {
    DialogPort port;
    DialogModuleCalls calls;
    bool usable = false;
};

DialogModuleLog& Log() {
    static DialogModuleLog log;
    return log;
}

// Set once the module is bound, so that the wait cursor can ask without opening it.
std::atomic<bool> g_usable{false};

// Opens the module next to the agent's own executable (never through the library path or the current
// folder) and takes its dialogs; the problem in words on failure.
LoadedModule Open(std::string& problem) {
    std::error_code error;
    // A running agent whose file was replaced reads "<path> (deleted)" here: its folder is still right.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) {
        problem = "the agent's own folder is unknown (/proc/self/exe: " + error.message() + ")";
        return {};
    }
    const std::string path = (self.parent_path() / kDialogModuleFile).string();
    // Qt stays loaded for the life of the process once it is in; the module is never closed after its
    // entry point ran.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        problem = reason != nullptr ? reason : path + ": cannot be loaded";
        return {};
    }
    const auto entry = reinterpret_cast<DialogModuleEntry>(dlsym(module, kDialogModuleEntry));
    if (entry == nullptr) {
        problem = path + " has no " + kDialogModuleEntry;
        dlclose(module);
        return {};
    }
    LoadedModule loaded;
    const char* version = entry(kDialogModuleVersion, &loaded.port, &loaded.calls);
    if (version == nullptr || std::strcmp(version, kDialogModuleVersion) != 0) {
        problem = path + " is version " + (version != nullptr ? version : "(none)") + ", the agent is " +
                  kDialogModuleVersion;
        return {};
    }
    if (!loaded.port.reinsertConfirmation || !loaded.port.entryDialog || loaded.calls.usePlatform == nullptr ||
        loaded.calls.probePlatform == nullptr) {
        problem = path + " bound no dialogs";
        return {};
    }
    loaded.usable = true;
    return loaded;
}

// The module, opened on the first call; the problem is logged that once.
const LoadedModule& Module() {
    static const LoadedModule module = [] {
        std::string problem;
        LoadedModule loaded = Open(problem);
        if (!loaded.usable && Log()) Log()("the dialog module did not load, dialogs end as cancelled: " + problem);
        g_usable.store(loaded.usable, std::memory_order_release);
        return loaded;
    }();
    return module;
}

// Set once a probe child has shown that a platform starts here and the module was told to use it:
// from then on the module's GUI is made (or exists) on that platform. Dialogs run one at a time, on the
// request thread.
std::atomic<bool> g_platformChosen{false};

// True when the module may make its GUI: the first time, and after every failure, a probe child (this
// program again, run with kDialogProbeOption) tries each platform the desktop offers, so that a
// platform Qt cannot start (a missing plugin, a display that does not answer, a compositor Qt fails on)
// ends the child instead of the agent. A dialog that cannot be shown is logged in one line.
bool PlatformReady(const LoadedModule& module) {
    if (g_platformChosen.load(std::memory_order_acquire)) return true;
    // This very program, also when its file was replaced meanwhile.
    std::string problem;
    const std::string platform =
        platform::ChooseQtPlatform(platform::ProgramPlatformProbe("/proc/self/exe", {kDialogProbeOption}), &problem);
    if (platform.empty()) {
        if (Log()) Log()("a dialog cannot be shown on this desktop and ends as cancelled: " + problem);
        return false;
    }
    if (!problem.empty() && Log()) Log()("dialogs use Qt platform " + platform + " (" + problem + ")");
    module.calls.usePlatform(platform.c_str());
    g_platformChosen.store(true, std::memory_order_release);
    return true;
}

std::int32_t ReinsertThroughModule(const ReinsertRequest& request) {
    const LoadedModule& module = Module();
    if (!module.usable || !PlatformReady(module)) return kReinsertCancelled;
    return module.port.reinsertConfirmation(request);
}

std::int32_t EntryThroughModule(const EntryRequest& request, EntryOutput& output) {
    const LoadedModule& module = Module();
    if (!module.usable || !PlatformReady(module)) return kCodeCancelled;
    return module.port.entryDialog(request, output);
}

// The wait cursor exists only where a dialog has made the GUI, so it never opens the module.
void WaitCursorThroughModule(bool waiting) {
    if (!g_usable.load(std::memory_order_acquire) || !g_platformChosen.load(std::memory_order_acquire)) return;
    const LoadedModule& module = Module();
    if (module.port.waitCursor) module.port.waitCursor(waiting);
}

}  // namespace

int RunDialogProbe() {
    std::string problem;
    const LoadedModule module = Open(problem);
    if (!module.usable) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    module.calls.probePlatform();
    return 1;  // the probe ends the process itself
}

void BindDialogModule(DialogModuleLog log) {
    Log() = std::move(log);
    BindDialogPort({.reinsertConfirmation = &ReinsertThroughModule,
                    .waitCursor = &WaitCursorThroughModule,
                    .entryDialog = &EntryThroughModule});
}

}  // namespace nobrix
