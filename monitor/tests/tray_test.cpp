// The tray icon and its menu on a real X server (Xvfb) with a notification area from trayer; where
// those are missing, on Qt's offscreen platform, which has no notification area.
#include "monitor/tray.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/tests/scoped_environment.h"
#include "platform/tests/xvfb.h"
#include "tools/tests/tool_fixture.h"

extern char** environ;

// Qt's D-Bus connection keeps a buffer of libdbus until the process ends, and Qt 6.8's desktop services
// (made with the xcb platform) keep the watcher of their D-Bus call and its connections: not our leaks.
// Qt's libraries have no frame pointers, so allocations are unwound in full to reach the frame named.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:QGenericUnixServices::QGenericUnixServices\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace nobrix::monitor {
namespace {

using nobrix::testing::ScopedEnvironment;
using nobrix::testing::TestInstallation;

// A helper program the test starts and ends.
class Helper {
public:
    bool Start(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool ok = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return ok;
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RecordingMessages final : public tools::MessageSink {
public:
    void Show(std::string_view caption, std::string_view text, tools::MessageStyle) override {
        shown.push_back(std::string(caption) + "|" + std::string(text));
    }
    std::vector<std::string> shown;
};

TEST(MonitorTray, MenuHasItsEntriesAndRunsTheCommands) {
    TestInstallation install;
    ScopedEnvironment env;
    env.Set("NOBRIX_PROGRAM_FILES", install.programFiles().string());
    env.Set("XDG_CONFIG_HOME", install.appData().string());
    env.Set("QT_QPA_PLATFORM", nullptr);
    // The notification area is the test's own trayer: no session bus, so neither a desktop's
    // notification host (which Qt would take over trayer) nor an autolaunched bus is involved.
    env.Set("DBUS_SESSION_BUS_ADDRESS", "disabled:");

    const nobrix::testing::Xvfb xvfb({"-screen", "0", "640x480x24"});
    const std::string& display = xvfb.display();
    Helper trayer;
    bool realTray = !display.empty();
    if (realTray) {
        env.Set("DISPLAY", display);
        realTray = trayer.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "64", "--height", "24"});
    }
    if (!realTray) {
        std::fprintf(stderr, "Xvfb or trayer missing: the menu is checked on the offscreen platform\n");
        env.Set("QT_QPA_PLATFORM", "offscreen");
    }

    int argc = 1;
    char name[] = "nobrix_monitor_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (realTray) {
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20))
            << "trayer did not take the notification area";
    }

    RecordingMessages messages;
    MonitorController controller(messages, [](int) {});
    controller.Start();
    MonitorTray tray(controller);
    controller.ShowIcon(tray);
    EXPECT_TRUE(tray.icon().isVisible());
    EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("恆岳銀行晶片金融卡安控元件已關閉"));

    const QList<QAction*> actions = tray.menu().actions();
    ASSERT_EQ(actions.size(), 5);
    const char* expected[] = {"關於", "重啟ATM安控元件", "停止ATM安控元件", "自我檢查", "結束"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(actions[i]->text(), QString::fromUtf8(expected[i])) << i;

    actions[0]->trigger();
    actions[2]->trigger();
    actions[1]->trigger();
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"關於 KelvNobrixMonitor|KelvNobrixMonitor " NOBRIX_VERSION_TEXT
                                                        "\n恆岳銀行晶片金融卡安控元件",
                                                        "恆岳銀行|停止ATM安控元件成功",
                                                        "恆岳銀行|重啟AT安控M元件失敗,請再重新啟動ATM安控元件"}));
    EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("恆岳銀行晶片金融卡安控元件已關閉"));

    actions[4]->trigger();
    EXPECT_FALSE(tray.icon().isVisible());
}

// Xvfb with trayer's notification area, or nothing when either is missing.
class DesktopWithTray {
public:
    explicit DesktopWithTray(ScopedEnvironment& env) {
        env.Set("QT_QPA_PLATFORM", nullptr);
        if (xvfb_.display().empty()) return;
        env.Set("DISPLAY", xvfb_.display());
        env.Set("WAYLAND_DISPLAY", nullptr);
        ready_ = trayer_.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                "64", "--height", "24"});
    }
    bool ready() const { return ready_; }

private:
    const nobrix::testing::Xvfb xvfb_{{"-screen", "0", "640x480x24"}};
    Helper trayer_;
    bool ready_ = false;
};

const QString kRunningTip = QStringLiteral("恆岳銀行晶片金融卡安控元件");
const QString kStoppedTip = QStringLiteral("恆岳銀行晶片金融卡安控元件已關閉");

// The icon follows the agent while the monitor runs: killed, it shows stopped within 5 seconds;
// started by anything else, running again.
TEST(MonitorTray, IconFollowsTheAgentWithinSeconds) {
    TestInstallation install;
    ScopedEnvironment env;
    env.Set("NOBRIX_PROGRAM_FILES", install.programFiles().string());
    env.Set("XDG_CONFIG_HOME", install.appData().string());
    DesktopWithTray desktop(env);
    if (!desktop.ready()) GTEST_SKIP() << "Xvfb or trayer missing";
    int argc = 1;
    char name[] = "nobrix_monitor_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20));

    install.Install("KelvNobrixAgent");
    pid_t agent = install.Launch("KelvNobrixAgent");
    ASSERT_GT(agent, 0);
    RecordingMessages messages;
    MonitorController controller(messages, [](int) {});
    controller.Start();
    MonitorTray tray(controller);
    controller.ShowIcon(tray);
    tray.StartWatching();
    ASSERT_EQ(tray.icon().toolTip(), kRunningTip);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        kill(agent, SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitFor([&] { return tray.icon().toolTip() == kStoppedTip; }, 5))
            << "the icon still shows a running agent 5 s after it was killed";
        std::fprintf(stderr, "stopped shown %lld ms after the kill\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - killed).count()));
        EXPECT_TRUE(tray.icon().isVisible());
        EXPECT_EQ(controller.state(), 1);

        agent = install.Launch("KelvNobrixAgent");
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(WaitFor([&] { return tray.icon().toolTip() == kRunningTip; }, 5));
        EXPECT_EQ(controller.state(), 0);
    }
    EXPECT_TRUE(messages.shown.empty());
}

// Without a notification area the monitor shows a window with the state and the commands, once at
// start and again when the agent stops; its buttons run the menu's commands. The picture is kept.
TEST(MonitorTray, WithoutNotificationAreaAWindowStandsIn) {
    TestInstallation install;
    ScopedEnvironment env;
    env.Set("NOBRIX_PROGRAM_FILES", install.programFiles().string());
    env.Set("XDG_CONFIG_HOME", install.appData().string());
    env.Set("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "nobrix_monitor_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    install.Install("KelvNobrixAgent");
    const pid_t agent = install.Launch("KelvNobrixAgent");
    ASSERT_GT(agent, 0);
    RecordingMessages messages;
    MonitorController controller(messages, [](int) {});
    controller.Start();
    MonitorTray tray(controller, true);
    controller.ShowIcon(tray);
    tray.StartWatching(100);
    StatusWindow* window = tray.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->state().text(), QStringLiteral("ATM安控元件執行中"));
    EXPECT_EQ(window->windowTitle(), kRunningTip);
    const QString pictures = QStringLiteral(NOBRIX_MONITOR_PICTURES);
    QDir().mkpath(pictures);
    EXPECT_TRUE(window->grab().save(pictures + "/monitor-no-tray-running.png"));

    // Closed by the customer, it comes back when the agent dies.
    window->findChild<QPushButton*>("close")->click();
    EXPECT_FALSE(window->isVisible());
    kill(agent, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return window->isVisible(); }, 5));
    EXPECT_EQ(window->state().text(), QStringLiteral("ATM安控元件已停止"));
    EXPECT_EQ(window->windowTitle(), kStoppedTip);
    EXPECT_TRUE(window->grab().save(pictures + "/monitor-no-tray-stopped.png"));

    // The buttons are the menu's commands: without the agent's program the restart fails; the stop
    // succeeds.
    std::filesystem::remove(install.folder() / "KelvNobrixAgent");
    window->findChild<QPushButton*>("restart")->click();
    window->findChild<QPushButton*>("stop")->click();
    window->findChild<QPushButton*>("about")->click();
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"恆岳銀行|重啟AT安控M元件失敗,請再重新啟動ATM安控元件",
                                                        "恆岳銀行|停止ATM安控元件成功",
                                                        "關於 KelvNobrixMonitor|KelvNobrixMonitor " NOBRIX_VERSION_TEXT
                                                        "\n恆岳銀行晶片金融卡安控元件"}));
    EXPECT_EQ(window->state().text(), QStringLiteral("ATM安控元件已停止"));
}

}  // namespace
}  // namespace nobrix::monitor
