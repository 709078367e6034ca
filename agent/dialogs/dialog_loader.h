// The agent's side of the dialog module: a dialog port that opens the module the first time a dialog is
// needed and then runs the module's dialogs. No Qt here, and nothing of Qt or X11 is mapped until then.
#pragma once

#include <functional>
#include <string>

namespace nobrix {

// Where a problem with the module is reported: one line, without a line break.
using DialogModuleLog = std::function<void(const std::string& line)>;

// Binds the card layer's dialog port to the module in the agent's own folder, opened on first use. When
// the module cannot be used (missing, not loadable, without its entry point, of another version) the
// problem is logged once and every dialog ends as cancelled, as without a display; the wait cursor never
// opens the module. Before the first dialog is shown (and again after a dialog that could not be shown)
// the agent runs itself as a probe child that tries the Qt platforms the desktop offers; with none that
// starts, the dialog is logged in one line and ends as cancelled.
void BindDialogModule(DialogModuleLog log);

// The probe child: the agent run with kDialogProbeOption opens the module and starts Qt on the platform
// QT_QPA_PLATFORM names; the exit status is 0 only when that showed a window. Called from main, after
// the program group was given up and before anything else.
inline constexpr char kDialogProbeOption[] = "--dialog-platform-probe";
int RunDialogProbe();

}  // namespace nobrix
