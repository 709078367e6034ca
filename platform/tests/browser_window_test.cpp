// The visible-window check against a real X server (Xvfb). The test plays the window manager:
// it publishes the client list on the root window itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
// windows could be seen; once its processes have ended it counts as ended everywhere.
TEST_F(XServer, FirefoxWithoutAWindowOnEachKindOfDisplay) {
    const testing::ScopedBrowserCheckHooks hooks(testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses());
    testing::NamedProcess firefox("firefox");
    ASSERT_TRUE(firefox.running());
    PublishClients({MakeWindow(firefox.pid())});  // listed, never shown
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
        std::int32_t whileRunning;
    } cases[] = {
        {"an X11 session: the window rules it out", "x", nullptr, 0},
        {"a Wayland session: native windows are on no X list", "x", "wayland-0", 1},
        {"no display at all", nullptr, nullptr, 1},
        {"a Wayland session without X", nullptr, "wayland-0", 1},
    };
    auto check = [&](bool running) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            testing::ScopedEnvironment session;
            session.Set("DISPLAY", c.display != nullptr ? server_.display().c_str() : nullptr);
            session.Set("WAYLAND_DISPLAY", c.wayland);
            EXPECT_EQ(IsBrowserRunning(4), running ? c.whileRunning : 0);
        }
    };
    check(true);
    firefox.End();
    check(false);
}

}  // namespace
}  // namespace nobrix::platform
