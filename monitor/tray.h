// The notification-area icon of the monitor and its menu; on a desktop without a notification area, a
// small window with the same state and commands in its place.
#pragma once

#include <memory>

#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "monitor/monitor_controller.h"

namespace nobrix::monitor {

// Our own images: a chip card, green when the agent runs, grey and crossed out when it is stopped.
QIcon AgentIcon(bool agentRunning);

constexpr std::string_view kNoTrayHint = "此桌面沒有通知區域,請在此視窗重啟或停止ATM安控元件。";
constexpr std::string_view kStateRunning = "ATM安控元件執行中";
constexpr std::string_view kStateStopped = "ATM安控元件已停止";
constexpr std::string_view kButtonClose = "關閉視窗";

// How often the monitor looks whether the agent still runs (a scan of /proc for this user's agent).
constexpr int kWatchIntervalMs = 1000;

// The window shown where no notification area exists: the agent's state with its icon, and buttons
// for the menu's commands. Closing it hides it; it comes back when the agent stops.
class StatusWindow final : public QWidget {
public:
    StatusWindow();
    void ShowState(bool agentRunning, std::string_view tip);
    QLabel& state() { return state_; }

private:
    QLabel picture_;
    QLabel state_;
};

class MonitorTray final : public TrayView {
public:
    // withWindow: the desktop has no notification area, so the status window stands in for the icon.
    explicit MonitorTray(MonitorController& controller, bool withWindow = false);
    MonitorTray(const MonitorTray&) = delete;
    MonitorTray& operator=(const MonitorTray&) = delete;

    void ShowIcon(bool agentRunning, std::string_view tip) override;
    void RemoveIcon() override;
    // A balloon from the icon (the desktop's notifications where it has them); the window, where it
    // stands in for the icon, shows itself again instead.
    void Notify(std::string_view caption, std::string_view text) override;

    // Starts watching the agent: the icon (and the window) follow it within one interval.
    void StartWatching(int intervalMs = kWatchIntervalMs);

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& icon() { return icon_; }
    StatusWindow* window() { return window_.get(); }

private:
    MonitorController& controller_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    QTimer watch_;
    std::unique_ptr<StatusWindow> window_;
    bool shownRunning_ = false;
    bool shownOnce_ = false;
};

}  // namespace nobrix::monitor
