// KelvNobrixAgent: ends older copies of itself, then serves the bank page's requests until killed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "agent/dispatch/dispatch_request.h"
#include "agent/card/dialog_port.h"
#include "agent/dialogs/agent_start.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/reinsert_dialog.h"
#include "agent/server/local_identity.h"
#include "agent/server/self_test.h"
#include "agent/server/ssl_server.h"
#include "agent/server/start_up.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
    // --self-test, --trust and --untrust report and end; they leave running agents alone.
    if (const int code = nobrix::RunAgentCommand(argc, argv); code >= 0) return code;
    // The machine's own identity from the package, when installed; else the built-in certificate.
    std::string identityProblem;
    if (!nobrix::UseLocalIdentity(nobrix::LocalIdentityFolder(), &identityProblem) && !identityProblem.empty()) {
        std::fprintf(stderr, "KelvNobrixAgent: %s; serving the built-in certificate\n", identityProblem.c_str());
    }
    nobrix::EndOtherCopies(nobrix::kAgentProgramName);
    nobrix::platform::AgentClock().Sleep(std::chrono::milliseconds(100));
    // The page session lives from here to the end of the process.
    nobrix::PageSession();
    // The key tables' constants: without them no protected field works, so the agent does not start.
    if (nobrix::InstallProtection() != 0) return 1;
    // The dialogs' caption revealer and home bank code; the Qt application waits for the first dialog.
    nobrix::BindAgentDialogs();
    // The card layer reaches the Qt dialogs through its dialog port; the GUI is made on first use.
    nobrix::DialogPort dialogs;
    dialogs.reinsertConfirmation = &nobrix::RunReinsertDialog;
    dialogs.waitCursor = &nobrix::SetWaitCursor;
    dialogs.entryDialog = &nobrix::RunEntryDialogWindow;
    nobrix::BindDialogPort(std::move(dialogs));
    // RunServer returns only when the server cannot start; its code is in the log.
    return nobrix::RunServer(&nobrix::DispatchRequest) == nobrix::SERVER_OK ? 0 : 1;
}
