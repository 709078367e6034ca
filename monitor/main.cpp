// KelvNobrixMonitor: the notification-area icon that shows whether the agent runs and restarts or
// stops it.
#include <cstdio>

#include <QApplication>
#include <QSystemTrayIcon>

#include "agent/dialogs/qt_probe.h"
#include "monitor/monitor_controller.h"
#include "monitor/tray.h"
#include "platform/session_bus.h"
#include "tools/common/qt_message_sink.h"
#include "tools/tool_support.h"

int main(int argc, char** argv) {
    using namespace nobrix;
    // Qt aborts the program on a platform that cannot start: a probe child tries it first.
    if (!tools::GuiAvailable()) {
        // Without a desktop there is nothing to show; the state is still brought up to date.
        auto messages = tools::MakeMessageSink();
        monitor::MonitorController controller(*messages, tools::Pause);
        controller.Start();
        std::fprintf(stderr, "KelvNobrixMonitor: no window can be shown on this desktop; "
                             "the agent is recorded as %s, no icon is shown.\n",
                     controller.state() == 0 ? "running" : "stopped");
        return 1;
    }
    QtArguments arguments(argc > 0 ? argv[0] : "KelvNobrixMonitor", tools::GuiPlatform());
    platform::AvoidSessionBusAutolaunch();
    QApplication application(arguments.argc(), arguments.argv());
    // Message boxes and the about box close without ending the monitor: only "結束" ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    auto messages = tools::MakeMessageSink();
    monitor::MonitorController controller(*messages, tools::Pause);
    controller.Start();
    const bool notificationArea = QSystemTrayIcon::isSystemTrayAvailable();
    monitor::MonitorTray tray(controller, !notificationArea);
    if (!notificationArea) {
        std::fprintf(stderr, "KelvNobrixMonitor: this desktop has no notification area, so a window shows the "
                             "agent's state instead; the agent is recorded as %s.\n",
                     controller.state() == 0 ? "running" : "stopped");
    }
    controller.ShowIcon(tray);
    tray.StartWatching();
    return QApplication::exec();
}
