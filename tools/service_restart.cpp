// KelvServiceRestart: ends and restarts the agent, then ends and restarts the tray monitor. It needs
// administrator rights and asks for them through pkexec when started without.
#include <cstdio>
#include <cstdlib>

#include "platform/launch.h"
#include "tools/common/agent_state.h"
#include "tools/common/installation.h"
#include "tools/common/qt_message_sink.h"
#include "tools/tool_support.h"

int main(int argc, char** argv) {
    using namespace nobrix;
    using namespace nobrix::tools;
    const std::vector<std::string> args = Arguments(argc, argv);
    // An instance that pkexec started goes on with what it got, so a refusal never loops.
    if (!platform::IsAdministrator() && std::getenv("PKEXEC_UID") == nullptr) {
        const int elevated = platform::RunElevated(platform::OwnExecutablePath(), args);
        if (elevated != 0 && elevated != platform::kErrorCancelled) {
            std::fprintf(stderr, "KelvServiceRestart: administrator rights are needed and pkexec could not be run.\n");
        }
        return elevated == 0 ? 0 : 1;
    }

    EndProcessesNamed(kAgentProgram);
    Pause(500);
    auto messages = MakeMessageSink();
    if (StartInstalledProgram(kAgentProgram) != kStarted) {
        messages->Show(kBankCaption, "重啟Nobrix安控元件失敗", MessageStyle::kNormal);
        return 1;
    }
    messages->Show(kBankCaption, "重啟Nobrix安控元件成功", MessageStyle::kNormal);
    WriteServiceState('0');
    EndProcessesNamed(kMonitorProgram);
    Pause(500);
    StartInstalledProgram(kMonitorProgram);
    return 0;
}
