// The module's entry point: binds the caption revealer and the home bank code, then hands the agent
// the re-insert dialog, the wait cursor, the entry dialogs, the platform choice and the platform probe.
// The Qt application is made only when the first dialog runs.
#include <cstring>
#include <type_traits>

#include "agent/dialogs/agent_start.h"
#include "agent/dialogs/dialog_module.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/qt_probe.h"
#include "agent/dialogs/reinsert_dialog.h"

extern "C" __attribute__((visibility("default"))) const char* nobrix_dialog_module_bind(const char* agentVersion,
                                                                                       nobrix::DialogPort* port,
                                                                                       nobrix::DialogModuleCalls* calls) {
    if (agentVersion == nullptr || port == nullptr || calls == nullptr ||
        std::strcmp(agentVersion, nobrix::kDialogModuleVersion) != 0) {
        return nobrix::kDialogModuleVersion;
    }
    nobrix::BindAgentDialogs();
    port->reinsertConfirmation = &nobrix::RunReinsertDialog;
    port->waitCursor = &nobrix::SetWaitCursor;
    port->entryDialog = &nobrix::RunEntryDialogWindow;
    calls->usePlatform = &nobrix::UseGuiPlatform;
    calls->probePlatform = &nobrix::RunQtPlatformProbe;
    return nobrix::kDialogModuleVersion;
}

static_assert(std::is_same_v<decltype(&nobrix_dialog_module_bind), nobrix::DialogModuleEntry>,
              "the entry point has the type the agent calls it by");
