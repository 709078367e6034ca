// The notification-area icon of the monitor and its menu.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "monitor/monitor_controller.h"

namespace nobrix::monitor {

// Our own images: a chip card, green when the agent runs, grey and crossed out when it is stopped.
QIcon AgentIcon(bool agentRunning);

class MonitorTray final : public TrayView {
public:
    explicit MonitorTray(MonitorController& controller);
    MonitorTray(const MonitorTray&) = delete;
    MonitorTray& operator=(const MonitorTray&) = delete;

    void ShowIcon(bool agentRunning, std::string_view tip) override;
    void RemoveIcon() override;

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& icon() { return icon_; }

private:
    MonitorController& controller_;
    QMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace nobrix::monitor
