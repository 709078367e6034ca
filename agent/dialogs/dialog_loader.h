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
// opens the module.
void BindDialogModule(DialogModuleLog log);

}  // namespace nobrix
