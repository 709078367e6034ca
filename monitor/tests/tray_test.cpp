// The tray icon and its menu on a real X server (Xvfb) with a notification area from trayer; where
// those are missing, on Qt's offscreen platform, which has no notification area.
#include "monitor/tray.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <QAction>
#include <QApplication>
#include <gtest/gtest.h>
#include <fcntl.h>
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

}  // namespace
}  // namespace nobrix::monitor
