// The tray monitor's logic without any widget: the start-up reconcile of the stored state with the
// running agent, the watch that keeps the icon true while the monitor runs, and the restart, stop and
// about commands. The tray itself is a TrayView.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/common/message_sink.h"

namespace nobrix::monitor {

constexpr std::string_view kTitleRunning = "恆岳銀行晶片金融卡安控元件";
constexpr std::string_view kTitleStopped = "恆岳銀行晶片金融卡安控元件已關閉";
constexpr std::string_view kTitleOutdated = "恆岳銀行晶片金融卡安控元件(舊版,請重啟ATM安控元件)";

constexpr std::string_view kMenuAbout = "關於";
constexpr std::string_view kMenuRestart = "重啟ATM安控元件";
constexpr std::string_view kMenuStop = "停止ATM安控元件";
constexpr std::string_view kMenuSelfTest = "自我檢查";
constexpr std::string_view kMenuExit = "結束";

constexpr std::string_view kRestartFailed = "重啟AT安控M元件失敗,請再重新啟動ATM安控元件";
constexpr std::string_view kRestartSucceeded = "重啟ATM安控元件成功";
constexpr std::string_view kStopFailed = "停止ATM安控元件失敗,請再重新停止ATM安控元件";
constexpr std::string_view kStopSucceeded = "停止ATM安控元件成功";

constexpr std::string_view kAboutCaption = "關於 KelvNobrixMonitor";

constexpr std::string_view kSelfTestCaption = "ATM安控元件自我檢查";
constexpr std::string_view kSelfTestUnavailable = "找不到ATM安控元件,無法自我檢查";

constexpr std::string_view kAgentOutdated =
    "ATM安控元件已更新,執行中的仍是舊版。請從選單選「重啟ATM安控元件」以使用新版本。";
constexpr std::string_view kAgentEnded = "ATM安控元件已停止執行,網路ATM無法使用晶片卡。請從選單選「重啟ATM安控元件」。";

// The notification icon: shown as running or stopped with its tip, or removed.
class TrayView {
public:
    virtual ~TrayView() = default;
    virtual void ShowIcon(bool agentRunning, std::string_view tip) = 0;
    virtual void RemoveIcon() = 0;
    // Tells the customer something the icon alone would not (the agent ended without being stopped).
    virtual void Notify(std::string_view caption, std::string_view text) = 0;
};

class MonitorController {
public:
    using Sleep = std::function<void(int milliseconds)>;

    MonitorController(tools::MessageSink& messages, Sleep sleep);

    // Reads the stored state, looks for a running agent and reconciles the two (writing the state
    // where they disagree); afterwards state() and title() tell what the icon shows.
    void Start();

    int state() const { return state_; }
    std::string_view title() const { return state_ == 1 ? kTitleStopped : outdated_ ? kTitleOutdated : kTitleRunning; }
    // The running agent runs a program that an update has replaced since it started.
    bool outdated() const { return outdated_; }

    // Shows the icon for the current state.
    void ShowIcon(TrayView& view) const;

    // Looks whether this user's agent runs and, where that differs from the state shown, records the
    // new state and shows it (the agent died, or something else started it); an agent that ended is
    // also told as a notification, and so is one that an update left running the old program (its tip
    // then says so until it is restarted). True when it changed.
    bool Watch(TrayView& view);

    void About();
    void Restart(TrayView& view);
    void Stop(TrayView& view);
    // Runs the installed agent with --self-test and shows its report: whether each browser trusts the
    // agent and admits the bank's pages, and whether the smart-card service answers.
    void SelfTest();

    // Ends every running agent; when one cannot be ended, KelvTerminateService is run elevated.
    // False when that too fails.
    bool StopAgent();
    // 0 started, 100 no program files folder, 105 missing, 106 empty, 107 launch failed.
    int StartAgent();

private:
    tools::MessageSink& messages_;
    Sleep sleep_;
    int state_ = 0;
    bool outdated_ = false;
};

}  // namespace nobrix::monitor
