// The visible-window check against a real X server (Xvfb). The test plays the window manager:
// it publishes the client list on the root window itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/browser.h"
#include "platform/tests/browser_hooks.h"
#include "platform/tests/named_process.h"
#include "platform/tests/scoped_environment.h"
#include "platform/tests/xvfb.h"

namespace nobrix::platform {
namespace {


class XServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        environment_.Set("DISPLAY", server_.display());
        environment_.Set("WAYLAND_DISPLAY", nullptr);
        // A runtime folder of the test's own: the user's compositor, if any, is not this test's session.
        environment_.Set("XDG_RUNTIME_DIR", runtime_.path().string());
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        root_ = DefaultRootWindow(display_);
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Atom AtomNamed(const char* name) { return XInternAtom(display_, name, False); }

    Window MakeWindow(pid_t pid) {
        const Window window = XCreateSimpleWindow(display_, root_, 0, 0, 50, 50, 0, 0, 0);
        const unsigned long value = static_cast<unsigned long>(pid);
        XChangeProperty(display_, window, AtomNamed("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        return window;
    }
    void PublishClients(const std::vector<Window>& windows) {
        std::vector<unsigned long> values(windows.begin(), windows.end());
        XChangeProperty(display_, root_, AtomNamed("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(display_, False);
    }
    void Map(Window window) {
        XMapWindow(display_, window);
        XSync(display_, False);
    }

    testing::Xvfb server_;
    testing::TemporaryFolder runtime_;
    testing::ScopedEnvironment environment_;
    Display* display_ = nullptr;
    Window root_ = 0;
};

TEST_F(XServer, WindowsOfTheProcess) {
    // No window manager has published a client list yet: nothing to go by.
    EXPECT_EQ(HasVisibleTopLevelWindow(4242), 1);

    const Window shown = MakeWindow(4242);
    const Window hidden = MakeWindow(4343);
    const Window owned = MakeWindow(4444);
    Map(shown);
    Map(owned);
    XSetTransientForHint(display_, owned, shown);
    PublishClients({shown, hidden, owned});

    struct Case {
        const char* what;
        pid_t pid;
        std::int32_t expected;
    } cases[] = {
        {"a shown window", 4242, 1},
        {"an unmapped window", 4343, 0},
        {"only a window owned by another", 4444, 0},
        {"no window at all", 4545, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HasVisibleTopLevelWindow(c.pid), c.expected);
    }

    // A minimised window (ICCCM IconicState) still counts.
    const unsigned long iconic[2] = {IconicState, 0};
    XChangeProperty(display_, hidden, AtomNamed("WM_STATE"), AtomNamed("WM_STATE"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(iconic), 2);
    XSync(display_, False);
    EXPECT_EQ(HasVisibleTopLevelWindow(4343), 1);
}

TEST_F(XServer, FirefoxCountsOnlyWithAWindow) {
    const testing::ScopedBrowserCheckHooks hooks(testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses());
    testing::NamedProcess firefox("firefox");
    ASSERT_TRUE(firefox.running());
    const Window window = MakeWindow(firefox.pid());
    PublishClients({window});
    EXPECT_EQ(IsBrowserRunning(4), 0);
    Map(window);
    EXPECT_EQ(IsBrowserRunning(4), 1);
}

// One rule on every desktop: a running Firefox without a window counts as ended only where its
// windows could be seen; once its processes have ended it counts as ended everywhere. Where its windows
// are is the browser's own session (its DISPLAY and WAYLAND_DISPLAY), whatever the agent was started with.
TEST_F(XServer, FirefoxWithoutAWindowOnEachKindOfDisplay) {
    const testing::ScopedBrowserCheckHooks hooks(testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses());
    struct Case {
        const char* what;
        std::vector<std::string> browser;  // the stand-in Firefox's environment
        std::int32_t whileRunning;
    } cases[] = {
        {"an X11 session: the window rules it out", {"DISPLAY=" + server_.display()}, 0},
        {"a Wayland session: native windows are on no X list",
         {"DISPLAY=" + server_.display(), "WAYLAND_DISPLAY=wayland-0"}, 1},
        {"a Wayland session without X", {"WAYLAND_DISPLAY=wayland-0"}, 1},
        {"no display at all: nowhere to look", {}, 1},
    };
    // The agent as the session started it, after a restart through KelvServiceRestart (pkexec keeps
    // only DISPLAY and XAUTHORITY), and with no display at all.
    struct Agent {
        const char* what;
        const char* display;
        const char* wayland;
    } agents[] = {
        {"started in a Wayland session", "x", "wayland-0"},
        {"restarted through pkexec", "x", nullptr},
        {"without any display", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::NamedProcess firefox("firefox", &c.browser);
        ASSERT_TRUE(firefox.running());
        PublishClients({MakeWindow(firefox.pid())});  // listed, never shown
        for (const Agent& agent : agents) {
            SCOPED_TRACE(agent.what);
            testing::ScopedEnvironment session;
            session.Set("DISPLAY", agent.display != nullptr ? server_.display().c_str() : nullptr);
            session.Set("WAYLAND_DISPLAY", agent.wayland);
            EXPECT_EQ(IsBrowserRunning(4), c.whileRunning);
        }
        firefox.End();
        for (const Agent& agent : agents) {
            SCOPED_TRACE(agent.what);
            testing::ScopedEnvironment session;
            session.Set("DISPLAY", agent.display != nullptr ? server_.display().c_str() : nullptr);
            session.Set("WAYLAND_DISPLAY", agent.wayland);
            EXPECT_EQ(IsBrowserRunning(4), 0);
        }
    }
}

// A browser whose environment cannot be read (another user's, or one gone meanwhile): a Wayland
// compositor socket in the user's runtime folder makes the session a Wayland one, where the X list
// cannot rule the browser out; without one the agent's X display is looked at.
TEST_F(XServer, ABrowserWhoseEnvironmentCannotBeRead) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    std::string ignored;
    ASSERT_FALSE(ReadProcessEnvironment(gone, "DISPLAY", &ignored));
    PublishClients({});
    EXPECT_EQ(HasVisibleTopLevelWindow(gone), 0);
    const std::string socketPath = (runtime_.path() / "wayland-1").string();
    const int compositor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(compositor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(HasVisibleTopLevelWindow(gone), 1) << "a Wayland session's browser was ruled out by the X list";
    close(compositor);
}

}  // namespace
}  // namespace nobrix::platform
