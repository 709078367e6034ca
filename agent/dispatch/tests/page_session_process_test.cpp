// The card session's owner against a real browser process: a copy of sleep named like Opera
// stands for the owner's browser, started and ended by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/dispatch/dispatcher.h"
#include "agent/dispatch/tests/pcsc_without_service.h"
#include "platform/browser.h"
#include "platform/tests/browser_hooks.h"
#include "platform/tests/named_process.h"
#include "platform/tests/scoped_environment.h"
#include "platform/tests/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nobrix {
namespace {

constexpr const char* kOpera =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 "
    "OPR/106.0.0.0";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

std::int32_t AllowAll(const char*) { return 0; }

class OwnerBrowserProcess : public ::testing::Test {
protected:
    std::string Send(const char* userAgent, std::int32_t type, std::initializer_list<const char*> parameters) {
        static const DispatchEnvironment environment{AllowAll, platform::IsBrowserRunning, SystemUuid, nullptr};
        DispatchInput input;
        int i = 0;
        for (const char* p : parameters) input.parameters[i++] = p;
        input.parameterCount = i;
        input.userAgent = userAgent;
        input.browserType = type;
        char* reply = nullptr;
        EXPECT_EQ(Dispatch(input, environment, session_, &reply), 0);
        std::string text = reply != nullptr ? reply : "";
        delete[] reply;
        return text;
    }

    CDataProcess session_;
    // Only this test's own processes count, and the check's 100 ms pauses are not what is tested here.
    const testing::ScopedBrowserCheckHooks hooks_{testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses()};
    testing::PcscWithoutService pcsc_;  // the connects meet no smart-card service
};

TEST_F(OwnerBrowserProcess, AnotherBrowserWaitsUntilTheOwnersProcessEnds) {
    testing::NamedProcess opera("opera");
    ASSERT_TRUE(opera.running());

    // The entry dialog makes its requester the owner before it runs (and here fails on its short key texts).
    EXPECT_EQ(Send(kOpera, 3, {"o", "mth", "TransferComm", "r", "x", "d"}), "16781314");
    EXPECT_STREQ(session_.ownerUserAgent, kOpera);

    struct Step {
        const char* what;
        const char* userAgent;
        std::int32_t type;
        std::initializer_list<const char*> parameters;
        const char* reply;
    } whileRunning[] = {
        {"another browser's dialog", kFirefox, 4, {"o", "mth", "PayFeeComm", "r", "x", "d"}, "4354"},
        {"another browser's connect", kFirefox, 4, {"o", "mth", "ConnectCard", "Reader 00 00"}, "4354"},
        {"another browser's get", kFirefox, 4, {"o", "get", "GetRespTAC"}, "4354"},
        {"the owner goes on", kOpera, 3, {"o", "mth", "DisconnectCard", ""}, "0"},
    };
    for (const Step& step : whileRunning) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Send(step.userAgent, step.type, step.parameters), step.reply);
    }
    EXPECT_EQ(session_.lastError, 4354);

    // The disconnect cleared the owner; make Opera the owner again, then end its process.
    EXPECT_EQ(Send(kOpera, 3, {"o", "mth", "TransferComm", "r", "x", "d"}), "16781314");
    opera.End();

    // Other commands go on and leave the gone owner recorded; a connect clears it.
    EXPECT_EQ(Send(kFirefox, 4, {"o", "get", "GetRespTAC"}), "");
    EXPECT_STREQ(session_.ownerUserAgent, kOpera);
    EXPECT_EQ(Send(kFirefox, 4, {"o", "mth", "ConnectCard", "Reader 00 00"}), "-2146435043");
    EXPECT_STREQ(session_.ownerUserAgent, "");
    EXPECT_EQ(Send(kFirefox, 4, {"o", "mth", "TransferComm", "r", "x", "d"}), "16781314");
    EXPECT_STREQ(session_.ownerUserAgent, kFirefox);
    EXPECT_EQ(session_.ownerBrowserType, 4);
}

// A native-Wayland Firefox owns the session on a Wayland desktop with XWayland, where no X window of
// it is listed. The agent as the desktop started it and after a restart through KelvServiceRestart
// (pkexec keeps only DISPLAY and XAUTHORITY, so no WAYLAND_DISPLAY) gives the same answer: another
// browser waits while the owner runs.
TEST_F(OwnerBrowserProcess, ANativeWaylandOwnerHoldsTheSessionAfterARestartThroughPkexec) {
    if (!testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    const testing::Xvfb xwayland({"-screen", "0", "320x240x24"});
    ASSERT_FALSE(xwayland.display().empty());
    // The window manager's client list, without any window of the browser.
    Display* display = XOpenDisplay(xwayland.display().c_str());
    ASSERT_NE(display, nullptr);
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW,
                    32, PropModeReplace, nullptr, 0);
    XSync(display, False);

    const std::vector<std::string> session = {"DISPLAY=" + xwayland.display(), "WAYLAND_DISPLAY=wayland-0",
                                              "XDG_SESSION_TYPE=wayland", "MOZ_ENABLE_WAYLAND=1"};
    testing::NamedProcess firefox("firefox", &session);
    ASSERT_TRUE(firefox.running());
    testing::TemporaryFolder runtime;  // the test's own runtime folder: no compositor of the machine's
    struct Agent {
        const char* what;
        const char* wayland;
    } agents[] = {{"as the desktop started it", "wayland-0"}, {"restarted through KelvServiceRestart", nullptr}};
    for (const Agent& agent : agents) {
        SCOPED_TRACE(agent.what);
        testing::ScopedEnvironment environment;
        environment.Set("DISPLAY", xwayland.display());
        environment.Set("WAYLAND_DISPLAY", agent.wayland);
        environment.Set("XDG_RUNTIME_DIR", agent.wayland != nullptr ? runtime.path().string().c_str() : nullptr);
        environment.Set("XDG_SESSION_TYPE", agent.wayland != nullptr ? "wayland" : nullptr);
        EXPECT_EQ(Send(kFirefox, 4, {"o", "mth", "TransferComm", "r", "x", "d"}), "16781314");
        EXPECT_EQ(Send(kOpera, 3, {"o", "mth", "ConnectCard", "Reader 00 00"}), "4354") << "the card session was taken over";
        EXPECT_STREQ(session_.ownerUserAgent, kFirefox);
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace nobrix
