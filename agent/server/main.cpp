// KelvNobrixAgent: ends older copies of itself, then serves the bank page's requests until killed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/card/pcsc_service.h"
#include "agent/dialogs/dialog_loader.h"
#include "agent/dispatch/dispatch_request.h"
#include "agent/server/diag_log.h"
#include "agent/server/local_identity.h"
#include "agent/server/program_group.h"
#include "agent/server/self_test.h"
#include "agent/server/ssl_server.h"
#include "agent/server/start_up.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
    // First of all: the installed agent is set-group-ID to the group that alone may read this machine's
    // TLS key. The server reads its identity with that group, then the group is given up for good, before
    // anything else runs (the commands below, the server, the dialogs, libraries found through the
    // environment). The process stays undumpable, as the kernel made it, so the key read here cannot be
    // taken from its memory by the user's other programs.
    const std::string identityFolder = nobrix::LocalIdentityFolder();
    nobrix::LocalIdentityText identity;
    std::string identityProblem;
    const bool identityRead = argc < 2 && nobrix::ReadLocalIdentity(identityFolder, &identity, &identityProblem);
    std::string groupProblem;
    if (!nobrix::DropProgramGroup(&groupProblem)) {
        std::fprintf(stderr, "KelvNobrixAgent: %s\n", groupProblem.c_str());
        return 1;
    }
    // The dialog platform's probe child (the agent runs itself so before its first dialog): it tries Qt
    // and ends, touching nothing else.
    if (argc == 2 && std::string(argv[1]) == nobrix::kDialogProbeOption) return nobrix::RunDialogProbe();
    // --self-test, --trust and --untrust report and end; they leave running agents alone.
    if (const int code = nobrix::RunAgentCommand(argc, argv); code >= 0) return code;
    // The machine's own identity from the package, when installed; else the built-in certificate.
    if (identityRead) nobrix::InstallLocalIdentity(&identity, identityFolder, &identityProblem);
    if (!identityProblem.empty()) {
        std::fprintf(stderr, "KelvNobrixAgent: %s; serving the built-in certificate\n", identityProblem.c_str());
    }
    nobrix::EndOtherCopies(nobrix::kAgentProgramName);
    nobrix::platform::AgentClock().Sleep(std::chrono::milliseconds(100));
    // The page session lives from here to the end of the process.
    nobrix::PageSession();
    // The key tables' constants: without them no protected field works, so the agent does not start.
    if (nobrix::InstallProtection() != 0) return 1;
    // The card layer reaches the dialogs through its dialog port: the dialog module, with Qt and X11, is
    // opened on the first dialog and the Qt application made then. A module that cannot be used is
    // reported once and its dialogs end as cancelled.
    nobrix::BindDialogModule([](const std::string& line) {
        std::fprintf(stderr, "KelvNobrixAgent: %s\n", line.c_str());
        nobrix::WriteLog(line.c_str(), static_cast<std::int32_t>(line.size()));
    });
    // A smart-card service that refuses this user (pcsc-lite's polkit check) is told apart from a missing
    // one in the log; the page's result codes stay those of a missing service.
    nobrix::PcscSetServiceNotice([](const std::string& line) {
        std::fprintf(stderr, "KelvNobrixAgent: %s\n", line.c_str());
        nobrix::WriteLog(line.c_str(), static_cast<std::int32_t>(line.size()));
    });
    // RunServer returns only when the server cannot start; its code is in the log.
    return nobrix::RunServer(&nobrix::DispatchRequest) == nobrix::SERVER_OK ? 0 : 1;
}
