// KelvMonitorRestart: ends and restarts the tray monitor, with administrator rights that it asks for
// through pkexec when started without.
#include <cstdlib>

#include "platform/launch.h"
#include "platform/process.h"
#include "tools/common/installation.h"
#include "tools/common/qt_message_sink.h"
#include "tools/tool_support.h"

namespace {

using namespace nobrix;

enum class Rights { kGoOn, kEnd };

// Administrator rights: present, or obtained by running this program again through pkexec (then this
// instance ends). A declined elevation is reported; any other failure lets this instance go on
// without the rights. An instance that pkexec started goes on with what it got, so it never loops.
Rights MakeSureOfAdministratorRights(const std::vector<std::string>& args, tools::MessageSink& messages) {
    if (platform::IsAdministrator() || std::getenv("PKEXEC_UID") != nullptr) return Rights::kGoOn;
    const int elevated = platform::RunElevated(platform::OwnExecutablePath(), args);
    if (elevated == 0) return Rights::kEnd;
    if (elevated == platform::kErrorCancelled) {
        messages.Show("訊息", "本安裝程式必須有 administrator 權限，請按[確定] 結束", tools::MessageStyle::kTopmost);
        return Rights::kEnd;
    }
    return Rights::kGoOn;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nobrix::tools;
    const std::vector<std::string> args = Arguments(argc, argv);
    auto messages = MakeMessageSink();
    for (const pid_t pid : platform::FindProcessesByName(kMonitorProgram)) {
        if (MakeSureOfAdministratorRights(args, *messages) == Rights::kEnd) return 0;
        if (platform::CanTerminateProcess(pid) && platform::TerminateProcess(pid)) {
            platform::WaitForProcessExit(pid, kExitWaitMs);
        }
        Pause(2000);
    }
    if (MakeSureOfAdministratorRights(args, *messages) == Rights::kEnd) return 0;
    if (StartInstalledProgram(kMonitorProgram) == kStarted) {
        messages->Show(kBankCaption, "重啟安控元件管理成功", MessageStyle::kNormal);
        return 0;
    }
    messages->Show(kBankCaption, "重啟安控元件管理失敗", MessageStyle::kNormal);
    return 1;
}
