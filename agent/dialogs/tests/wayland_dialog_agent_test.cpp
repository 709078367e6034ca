// The entry dialog on a Wayland desktop: sway on its headless back end, a window standing in for the
// browser holding the focus. The agent's dialog opens natively on Wayland when the session is Wayland
// (and on XWayland when Qt is steered to X11), takes the focus from the browser, and carries its title
// and the agent's application id (X11: window class), as the compositor's own view of its windows
// (swaymsg -t get_tree) shows. Behind a full-screen browser the compositor keeps the focus where it is:
// there the dialog asks for attention, which the compositor shows as the window being urgent (XWayland;
// sway takes no such request from a native window without an activation token), and the session's
// notification service is told which window waits. The same focus, title and application on GNOME Shell's
// headless back end, seen through the shell's own Eval in a session of the test's own, and on KWin's
// virtual back end, seen through KWin scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/common/text.h"
#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "platform/tests/scoped_environment.h"

extern char** environ;

namespace nobrix::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kSwaymsg = "/usr/bin/swaymsg";
constexpr auto kPatience = std::chrono::seconds(60);  // a loaded machine's limit, never a measurement

template <class Condition>
bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// XWayland accepts its socket folder only when it belongs to root or to the user it runs as. The
// machine's /tmp/.X11-unix belongs to nobody inside a desktop user's isolating user namespace, and is
// missing on a fresh system; a folder of this test's own namespace is its own either way.
void OwnX11SocketFolder() {
    if (mkdir("/tmp/.X11-unix", 01777) != 0 && errno != EEXIST) return;
    mount("nobrix-x11", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

// Sway on its headless back end with XWayland, in a folder of its own. Sway refuses to run as root: it
// runs as user 1000 of a user namespace of its own (which is this test's user outside).
class Sway {
public:
    Sway() {
        fs::permissions(runtime_.path(), fs::perms::owner_all);
        const fs::path config = runtime_.path() / "config";
        std::ofstream(config) << "output HEADLESS-1 resolution 1280x800\n"
                                 "xwayland force\n"
                                 "exec sh -c 'echo \"$DISPLAY\" > "
                              << (runtime_.path() / "display").string() << "'\n";
        ScopedEnvironment environment;
        environment.Set("XDG_RUNTIME_DIR", runtime_.str());
        environment.Set("WLR_BACKENDS", "headless");
        environment.Set("WLR_LIBINPUT_NO_DEVICES", "1");
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "QT_QPA_PLATFORM"}) {
            environment.Set(name, nullptr);
        }
        pid_ = Spawn({"unshare", "--user", "--map-user=1000", "--map-group=1000", kSway, "-c", config.string()},
                     (runtime_.path() / "sway.log").string());
        ready_ = pid_ > 0 && WaitFor([this] { return Find(); });
    }
    ~Sway() { End(pid_); }
    bool ready() const { return ready_; }
    const fs::path& runtime() const { return runtime_.path(); }
    const std::string& waylandDisplay() const { return wayland_; }
    const std::string& x11Display() const { return x11_; }
    std::string log() const { return ReadFile((runtime_.path() / "sway.log").string()); }

    // The compositor's tree of outputs, workspaces and windows.
    Json Tree() const { return Json::parse(Message({"-t", "get_tree", "-r"}), nullptr, false); }
    // Runs a sway command ("[pid=42] fullscreen enable").
    void Command(const std::string& command) const { Message({command}); }

    // The window that has the focus, if any.
    static std::optional<Json> Focused(const Json& node) {
        if (node.value("focused", false) && node.contains("pid")) return node;
        for (const char* children : {"nodes", "floating_nodes"}) {
            if (!node.contains(children)) continue;
            for (const Json& child : node[children]) {
                if (auto found = Focused(child)) return found;
            }
        }
        return std::nullopt;
    }
    // The window of process pid, if any.
    static std::optional<Json> WindowOf(const Json& node, pid_t pid) {
        if (node.contains("pid") && node["pid"].is_number() && node["pid"].get<long>() == pid) return node;
        for (const char* children : {"nodes", "floating_nodes"}) {
            if (!node.contains(children)) continue;
            for (const Json& child : node[children]) {
                if (auto found = WindowOf(child, pid)) return found;
            }
        }
        return std::nullopt;
    }

private:
    bool Find() {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(runtime_.path(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland_ = name;
            if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
        }
        std::ifstream display(runtime_.path() / "display");
        std::getline(display, x11_);
        return !wayland_.empty() && !ipc_.empty() && !x11_.empty();
    }
    std::string Message(const std::vector<std::string>& args) const {
        std::string command = std::string("SWAYSOCK='") + ipc_ + "' " + kSwaymsg;
        for (const std::string& a : args) command += " '" + a + "'";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    TempDir runtime_;
    pid_t pid_ = 0;
    bool ready_ = false;
    std::string wayland_, ipc_, x11_;
};

// A command from the bank page in Chrome; the body of the reply.
std::string Send(int port, const std::string& query) {
    const std::string request = "GET /x?" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                                "Chrome/120.0.0.0 Safari/537.36\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
    std::string error;
    const std::string response = TlsExchange(port, request, &error, {}, 120);
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "(no reply: " + error + ")" : response.substr(end + 4);
}

// A transfer dialog whose key texts pass the launcher's checks: it opens and waits for the customer.
std::future<std::string> OpenTransferDialog(int port) {
    return std::async(std::launch::async, [port] {
        // A signal to this test (its many children come and go) would end the client's timed read with
        // EINTR, and the agent would see the page leave: this thread takes none.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        return Send(port, "a0=o&a1=mth&a2=TransferComm&a3=%3CTitle%3Ex%3C%2FTitle%3E&a4=" + std::string(64, 'A') +
                              "&a5=" + std::string(512, 'B'));
    });
}

struct Platform {
    const char* name;
    const char* steered;  // QT_QPA_PLATFORM for the agent and the browser; nullptr: the session's own
    const char* shell;    // what sway says the window is
    bool urgent;          // whether sway shows the window's own request for attention
};
const Platform kPlatforms[] = {
    {"native Wayland", nullptr, "xdg_shell", false},
    {"XWayland", "xcb", "xwayland", true},
};

class WaylandDialogAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningIsolated()) GTEST_SKIP() << "no private namespaces here: the test starts no agent";
        if (access(kSway, X_OK) != 0 || access(kSwaymsg, X_OK) != 0) GTEST_SKIP() << "no sway here";
        OwnX11SocketFolder();
        sway_ = std::make_unique<Sway>();
        ASSERT_TRUE(sway_->ready()) << sway_->log();
    }
    void TearDown() override {
        End(browser_);
        sway_.reset();
    }

    // The stand-in browser on the platform named, holding the focus (full screen when asked).
    void StartBrowser(const char* platform, bool fullScreen) {
        ScopedEnvironment environment;
        SetDesktop(environment, platform);
        std::vector<std::string> args{NOBRIX_STAND_IN_WINDOW, "browser"};
        if (fullScreen) args.emplace_back("--full-screen");
        browser_ = Spawn(args, (sway_->runtime() / "browser.log").string());
        ASSERT_TRUE(WaitFor([this] {
            const auto focused = Sway::Focused(sway_->Tree());
            return focused && (*focused)["pid"].get<long>() == browser_;
        })) << "the browser did not get the focus\n"
             << sway_->Tree().dump(1) << "\n" << ReadFile((sway_->runtime() / "browser.log").string()) << sway_->log();
    }

    // The session's variables as the desktop gives them; QT_QPA_PLATFORM only when Qt is steered.
    void SetDesktop(ScopedEnvironment& environment, const char* platform) const {
        environment.Set("XDG_RUNTIME_DIR", sway_->runtime().string());
        environment.Set("WAYLAND_DISPLAY", sway_->waylandDisplay());
        environment.Set("DISPLAY", sway_->x11Display());
        environment.Set("XDG_SESSION_TYPE", "wayland");
        environment.Set("QT_QPA_PLATFORM", platform);
    }

    // Sway connects to its own XWayland first; where even that is refused (seen with sway 1.10's XWayland
    // in a user namespace of its own), no X11 client can be shown there and the XWayland case says so.
    bool SkipUnusableXWayland(const Platform& p) const {
        if (p.steered == nullptr || sway_->log().find("XCB connect failed") == std::string::npos) return false;
        std::printf("note: skipped %s: sway's XWayland refuses its clients here\n%s", p.name, sway_->log().c_str());
        return true;
    }

    std::unique_ptr<Sway> sway_;
    pid_t browser_ = 0;
};


// A session bus of the test's own, and what is sent to the notification service on it.
class SessionBus {
public:
    SessionBus() {
        address_ = "unix:path=" + (folder_.path() / "bus").string();
        daemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                        (folder_.path() / "daemon.log").string());
        const std::string monitor = (folder_.path() / "monitor.log").string();
        ready_ = daemon_ > 0 && WaitFor([this] { return fs::exists(folder_.path() / "bus"); });
        if (!ready_) return;
        ScopedEnvironment environment;
        environment.Set("DBUS_SESSION_BUS_ADDRESS", address_);
        monitor_ = Spawn({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"}, monitor);
        ready_ = monitor_ > 0 && WaitFor([monitor] { return ReadFile(monitor).find("NameAcquired") != std::string::npos; });
    }
    ~SessionBus() {
        End(monitor_);
        End(daemon_);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    std::string notifications() const { return ReadFile((folder_.path() / "monitor.log").string()); }

private:
    TempDir folder_;
    std::string address_;
    pid_t daemon_ = 0, monitor_ = 0;
    bool ready_ = false;
};

TEST_F(WaylandDialogAgent, TheDialogTakesTheFocusFromTheBrowserWithItsTitleAndApplication) {
    for (const Platform& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        if (SkipUnusableXWayland(p)) continue;
        StartBrowser(p.steered, false);
        TempDir documents;
        ScopedEnvironment environment;
        SetDesktop(environment, p.steered);
        AgentProcess agent(documents.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);

        std::future<std::string> reply = OpenTransferDialog(port);
        std::optional<Json> dialog;
        ASSERT_TRUE(WaitFor([&] {
            dialog = Sway::Focused(sway_->Tree());
            return dialog && (*dialog)["pid"].get<long>() == agent.pid();
        })) << "the dialog did not get the focus\n" << sway_->Tree().dump(1) << "\n" << sway_->log();
        EXPECT_EQ((*dialog)["name"], "恆岳銀行 - 一般轉帳");
        EXPECT_EQ((*dialog)["shell"], p.shell);
        if (p.steered == nullptr) {
            EXPECT_EQ((*dialog)["app_id"], "kelv-nobrix-agent");
        } else {
            EXPECT_EQ((*dialog)["window_properties"]["class"], "KelvNobrixAgent");
        }

        // Closed by the compositor, as by the window's close button: cancelled.
        sway_->Command("[pid=" + std::to_string(agent.pid()) + "] kill");
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "5123");
        EXPECT_EQ(Send(port, "a0=o&a1=get&a2=GetAPIVersion"), "1.0.0.7");
        End(browser_);
        browser_ = 0;
    }
}

TEST_F(WaylandDialogAgent, BehindAFullScreenBrowserTheDialogAsksForAttention) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-monitor", X_OK) != 0) {
        GTEST_SKIP() << "no dbus-daemon and dbus-monitor here";
    }
    for (const Platform& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        if (SkipUnusableXWayland(p)) continue;
        SessionBus bus;
        ASSERT_TRUE(bus.ready()) << "no session bus of the test's own";
        StartBrowser(p.steered, true);
        TempDir documents;
        ScopedEnvironment environment;
        SetDesktop(environment, p.steered);
        environment.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        AgentProcess agent(documents.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);

        std::future<std::string> reply = OpenTransferDialog(port);
        EXPECT_TRUE(WaitFor([&] {
            const std::string sent = bus.notifications();
            return sent.find("member=Notify") != std::string::npos &&
                   sent.find("恆岳銀行 - 一般轉帳") != std::string::npos;
        })) << "no notification names the waiting dialog\n" << bus.notifications();
        if (p.urgent) {
            EXPECT_TRUE(WaitFor([&] {
                const auto dialog = Sway::WindowOf(sway_->Tree(), agent.pid());
                return dialog && (*dialog).value("urgent", false);
            })) << "the dialog did not ask for attention\n" << sway_->Tree().dump(1);
        }
        const auto dialog = Sway::WindowOf(sway_->Tree(), agent.pid());
        ASSERT_TRUE(dialog.has_value()) << "no dialog\n" << sway_->Tree().dump(1);
        const auto focused = Sway::Focused(sway_->Tree());
        ASSERT_TRUE(focused.has_value());
        EXPECT_EQ((*focused)["pid"].get<long>(), browser_) << "sway keeps the focus with the full-screen window";

        sway_->Command("[pid=" + std::to_string(agent.pid()) + "] kill");
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "5123");
        EXPECT_TRUE(IsRunning(agent.pid())) << "the agent ended: wait status " << agent.WaitForExit(1000);
        End(browser_);
        browser_ = 0;
    }
}

constexpr const char* kGnomeShell = "/usr/bin/gnome-shell";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";

// GNOME Shell on its headless back end with one virtual monitor and XWayland, with a session bus (also
// standing in for the system bus) and settings of its own. Its Eval answers only in unsafe mode, which a
// shell extension of this session turns on.
class GnomeShell {
public:
    GnomeShell() {
        const fs::path& root = folder_.path();
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        const fs::path extension = root / "data/gnome-shell/extensions/nobrix-test@nobrix.test";
        fs::create_directories(extension);
        std::ofstream(extension / "metadata.json")
            << R"({"uuid": "nobrix-test@nobrix.test", "name": "test session", "description": "Eval for the test",)"
               R"( "shell-version": ["43", "44", "45", "46", "47", "48"]})";
        std::ofstream(extension / "extension.js")
            << "function init() {}\nfunction enable() { global.context.unsafe_mode = true; }\nfunction disable() {}\n";
        fs::create_directories(root / "config/glib-2.0/settings");
        std::ofstream(root / "config/glib-2.0/settings/keyfile")
            << "[org/gnome/shell]\nenabled-extensions=['nobrix-test@nobrix.test']\n";

        bus_ = "unix:path=" + (root / "bus").string();
        daemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_},
                        (root / "daemon.log").string());
        if (daemon_ <= 0 || !WaitFor([&] { return fs::exists(root / "bus"); })) return;
        ScopedEnvironment environment;
        environment.Set("XDG_RUNTIME_DIR", runtime().string());
        environment.Set("XDG_DATA_HOME", (root / "data").string());
        environment.Set("XDG_CONFIG_HOME", (root / "config").string());
        environment.Set("GSETTINGS_BACKEND", "keyfile");
        environment.Set("DBUS_SESSION_BUS_ADDRESS", bus_);
        environment.Set("DBUS_SYSTEM_BUS_ADDRESS", bus_);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) {
            environment.Set(name, nullptr);
        }
        shell_ = Spawn({kGnomeShell, "--headless", "--wayland", "--virtual-monitor", "1280x800"},
                       (root / "shell.log").string());
        started_ = shell_ > 0 && WaitFor([this] { return Eval("global.context.unsafe_mode") == "true"; });
        if (!started_) return;
        wayland_ = Variable("WAYLAND_DISPLAY");
        x11_ = Variable("DISPLAY");
        xauthority_ = Variable("XAUTHORITY");
        // The session starts in the overview, which holds the keyboard (and may open only after the start-up
        // animation): the desktop as the customer has it is without.
        desktop_ = WaitFor([this] {
            Eval("Main.overview.hide()");
            return Eval("Main.overview.visible") == "false";
        });
    }
    // Ended, never killed: the shell removes its X display's socket and lock in the shared /tmp.
    ~GnomeShell() {
        End(shell_);
        End(daemon_);
    }
    // Whether the shell answers Eval; whether it shows the desktop with its displays known.
    bool started() const { return started_; }
    bool ready() const { return started_ && desktop_ && !wayland_.empty() && !x11_.empty(); }
    fs::path runtime() const { return folder_.path() / "run"; }
    const std::string& bus() const { return bus_; }
    const std::string& waylandDisplay() const { return wayland_; }
    const std::string& x11Display() const { return x11_; }
    const std::string& xauthority() const { return xauthority_; }
    std::string log() const { return ReadFile((folder_.path() / "shell.log").string()); }

    // The JSON of what the shell's script evaluates to; empty when Eval refused or failed.
    std::string Eval(const std::string& script) const {
        // dbus-send passes its argument as it is; the reply's string stands alone on its line.
        std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus_ + "' " + kDbusSend +
                              " --session --dest=org.gnome.Shell --print-reply=literal /org/gnome/Shell "
                              "org.gnome.Shell.Eval 'string:" + script + "' 2>/dev/null";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
            pclose(pipe);
        }
        const std::size_t ok = out.find("boolean true\n");
        if (ok == std::string::npos) return {};
        std::string value = out.substr(ok + 13);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        return value;
    }

    // The window with the keyboard focus: { pid, title, wmClass, x11 }, or null.
    Json Focused() const {
        return Json::parse(Eval("(() => { const w = global.display.focus_window; return w ? { pid: w.get_pid(), "
                                "title: w.get_title(), wmClass: w.get_wm_class(), x11: w.get_client_type() === 1 }"
                                " : null; })()"),
                           nullptr, false);
    }
    // Closes the window of process pid, as its close button does.
    void Close(pid_t pid) const {
        Eval("global.get_window_actors().map((a) => a.meta_window).filter((w) => w.get_pid() === " +
             std::to_string(pid) + ").forEach((w) => w.delete(global.get_current_time()))");
    }

private:
    std::string Variable(const char* name) const {
        const Json value = Json::parse(Eval(std::string("GLib.getenv(\"") + name + "\")"), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    TempDir folder_;
    std::string bus_, wayland_, x11_, xauthority_;
    pid_t daemon_ = 0, shell_ = 0;
    bool started_ = false, desktop_ = false;
};

long PidOf(const Json& window) {
    return window.is_object() && window.contains("pid") && window["pid"].is_number() ? window["pid"].get<long>() : 0;
}

class GnomeDialogAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningIsolated()) GTEST_SKIP() << "no private namespaces here: the test starts no agent";
        OwnX11SocketFolder();
        if (access(kGnomeShell, X_OK) != 0 || access(kDbusSend, X_OK) != 0 ||
            access("/usr/bin/dbus-daemon", X_OK) != 0) {
            GTEST_SKIP() << "no gnome-shell, dbus-daemon and dbus-send here";
        }
        shell_ = std::make_unique<GnomeShell>();
        if (!shell_->started()) GTEST_SKIP() << "GNOME Shell did not start on its headless back end here:\n" << shell_->log();
        ASSERT_TRUE(shell_->ready()) << "GNOME Shell started without its desktop (overview "
                                     << shell_->Eval("Main.overview.visible") << ", displays '" << shell_->waylandDisplay()
                                     << "' '" << shell_->x11Display() << "')\n" << shell_->log();
    }
    void TearDown() override {
        End(browser_);
        shell_.reset();
    }

    void SetDesktop(ScopedEnvironment& environment, const char* platform) const {
        environment.Set("XDG_RUNTIME_DIR", shell_->runtime().string());
        environment.Set("WAYLAND_DISPLAY", shell_->waylandDisplay());
        environment.Set("DISPLAY", shell_->x11Display());
        environment.Set("XAUTHORITY", shell_->xauthority().empty() ? nullptr : shell_->xauthority().c_str());
        environment.Set("XDG_SESSION_TYPE", "wayland");
        environment.Set("XDG_CURRENT_DESKTOP", "GNOME");
        environment.Set("DBUS_SESSION_BUS_ADDRESS", shell_->bus());
        environment.Set("QT_QPA_PLATFORM", platform);
    }

    std::unique_ptr<GnomeShell> shell_;
    pid_t browser_ = 0;
};

TEST_F(GnomeDialogAgent, TheDialogTakesTheFocusFromTheBrowserWithItsTitleAndApplication) {
    for (const Platform& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        {
            ScopedEnvironment environment;
            SetDesktop(environment, p.steered);
            browser_ = Spawn({NOBRIX_STAND_IN_WINDOW, "browser"}, (shell_->runtime() / "browser.log").string());
        }
        ASSERT_TRUE(WaitFor([this] { return PidOf(shell_->Focused()) == browser_; }))
            << "the browser did not get the focus: " << shell_->Focused().dump() << "\n"
            << ReadFile((shell_->runtime() / "browser.log").string()) << shell_->log();

        TempDir documents;
        ScopedEnvironment environment;
        SetDesktop(environment, p.steered);
        AgentProcess agent(documents.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);

        std::future<std::string> reply = OpenTransferDialog(port);
        Json dialog;
        ASSERT_TRUE(WaitFor([&] {
            dialog = shell_->Focused();
            return PidOf(dialog) == agent.pid();
        })) << "the dialog did not get the focus: " << dialog.dump() << "\n" << shell_->log();
        EXPECT_EQ(dialog["title"], "恆岳銀行 - 一般轉帳");
        EXPECT_EQ(dialog["x11"], p.steered != nullptr);
        EXPECT_EQ(dialog["wmClass"], p.steered == nullptr ? "kelv-nobrix-agent" : "KelvNobrixAgent");

        // Closed by the shell, as by the window's close button: cancelled.
        shell_->Close(agent.pid());
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "5123");
        EXPECT_EQ(Send(port, "a0=o&a1=get&a2=GetAPIVersion"), "1.0.0.7");
        End(browser_);
        browser_ = 0;
    }
}

constexpr const char* kKwin = "/usr/bin/kwin_wayland";

// KWin on its virtual back end with XWayland, with a session bus of its own. KWin, like sway, runs as user
// 1000 of a user namespace; its bus and every call to it do too, so the bus sees one user. Its view of the
// windows comes from KWin scripts loaded over that bus, which print to KWin's log.
class Kwin {
public:
    Kwin() {
        const fs::path& root = folder_.path();
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        bus_ = "unix:path=" + (root / "bus").string();
        daemon_ = Spawn({"unshare", "--user", "--map-user=1000", "--map-group=1000", "dbus-daemon", "--session",
                         "--nofork", "--nopidfile", "--address=" + bus_},
                        (root / "daemon.log").string());
        if (daemon_ <= 0 || !WaitFor([&] { return fs::exists(root / "bus"); })) return;
        ScopedEnvironment environment;
        environment.Set("XDG_RUNTIME_DIR", runtime().string());
        environment.Set("DBUS_SESSION_BUS_ADDRESS", bus_);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) {
            environment.Set(name, nullptr);
        }
        // The program started once the displays are there writes down the X display KWin gave it.
        kwin_ = Spawn({"unshare", "--user", "--map-user=1000", "--map-group=1000", kKwin, "--virtual", "--xwayland",
                       "--socket", "wayland-nobrix", "--width", "1280", "--height", "800",
                       "sh -c 'echo \"$DISPLAY $XAUTHORITY\" > " + (root / "display").string() + "'"},
                      (root / "kwin.log").string());
        // (XAUTHORITY may be empty: KWin's XWayland then takes every local client.)
        started_ = kwin_ > 0 && WaitFor([&] {
            std::ifstream display(root / "display");
            return static_cast<bool>(display >> x11_);
        });
        std::ifstream display(root / "display");
        display >> x11_ >> xauthority_;
    }
    ~Kwin() {
        End(kwin_);
        End(daemon_);
    }
    bool started() const { return started_; }
    fs::path runtime() const { return folder_.path() / "run"; }
    std::string waylandDisplay() const { return "wayland-nobrix"; }
    const std::string& x11Display() const { return x11_; }
    const std::string& xauthority() const { return xauthority_; }
    std::string log() const { return ReadFile((folder_.path() / "kwin.log").string()); }

    // The window with the keyboard focus: { pid, title, wmClass }, or null.
    Json Focused() const {
        return Run("const w = workspace.activeClient; "
                   "out(w ? { pid: w.pid, title: w.caption, wmClass: w.resourceClass } : null);");
    }
    // Closes the windows of process pid, as their close buttons do.
    void Close(pid_t pid) const {
        Run("workspace.clientList().filter((w) => w.pid === " + std::to_string(pid) +
            ").forEach((w) => w.closeWindow()); out(true);");
    }

private:
    // Runs a KWin script whose out(value) prints the value as JSON; the value, or null.
    Json Run(const std::string& body) const {
        const std::string name = "nobrix" + std::to_string(++scripts_);
        const std::string marker = "NOBRIX-" + name + " ";
        const fs::path script = folder_.path() / (name + ".js");
        std::ofstream(script) << "function out(v) { print(\"" << marker << "\" + JSON.stringify(v)); }\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const std::string call = "DBUS_SESSION_BUS_ADDRESS='" + bus_ +
                                 "' unshare --user --map-user=1000 --map-group=1000 dbus-send --session "
                                 "--dest=org.kde.KWin --print-reply=literal /Scripting org.kde.kwin.Scripting.";
        Shell(call + "loadScript string:" + script.string() + " string:" + name);
        Shell(call + "start");
        Json value;
        WaitFor([&] {
            const std::string all = log();
            const std::size_t at = all.find(marker);
            if (at == std::string::npos) return false;
            const std::size_t end = all.find('\n', at);
            value = Json::parse(all.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
            return true;
        });
        Shell(call + "unloadScript string:" + name);
        return value;
    }
    static void Shell(const std::string& command) {
        if (FILE* pipe = popen((command + " >/dev/null 2>&1").c_str(), "r")) pclose(pipe);
    }

    TempDir folder_;
    std::string bus_, x11_, xauthority_;
    pid_t daemon_ = 0, kwin_ = 0;
    bool started_ = false;
    mutable int scripts_ = 0;
};

std::string Lower(std::string text) {
    for (char& c : text) c = AsciiLower(c);
    return text;
}

TEST(KwinDialogAgent, TheDialogTakesTheFocusFromTheBrowserWithItsTitleAndApplication) {
    if (!RunningIsolated()) GTEST_SKIP() << "no private namespaces here: the test starts no agent";
    OwnX11SocketFolder();
    if (access(kKwin, X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0 || access(kDbusSend, X_OK) != 0) {
        GTEST_SKIP() << "no kwin_wayland, dbus-daemon and dbus-send here";
    }
    Kwin kwin;
    if (!kwin.started()) GTEST_SKIP() << "KWin did not start on its virtual back end here:\n" << kwin.log();
    const auto setDesktop = [&](ScopedEnvironment& environment, const char* platform) {
        environment.Set("XDG_RUNTIME_DIR", kwin.runtime().string());
        environment.Set("WAYLAND_DISPLAY", kwin.waylandDisplay());
        environment.Set("DISPLAY", kwin.x11Display());
        environment.Set("XAUTHORITY", kwin.xauthority().empty() ? nullptr : kwin.xauthority().c_str());
        environment.Set("XDG_SESSION_TYPE", "wayland");
        environment.Set("XDG_CURRENT_DESKTOP", "KDE");
        environment.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        environment.Set("QT_QPA_PLATFORM", platform);
    };
    for (const Platform& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        pid_t browser = 0;
        {
            ScopedEnvironment environment;
            setDesktop(environment, p.steered);
            browser = Spawn({NOBRIX_STAND_IN_WINDOW, "browser"}, (kwin.runtime() / "browser.log").string());
        }
        ASSERT_TRUE(WaitFor([&] { return PidOf(kwin.Focused()) == browser; }))
            << "the browser did not get the focus: " << kwin.Focused().dump() << "\n"
            << ReadFile((kwin.runtime() / "browser.log").string()) << kwin.log();

        TempDir documents;
        ScopedEnvironment environment;
        setDesktop(environment, p.steered);
        AgentProcess agent(documents.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);

        std::future<std::string> reply = OpenTransferDialog(port);
        Json dialog;
        ASSERT_TRUE(WaitFor([&] {
            dialog = kwin.Focused();
            return PidOf(dialog) == agent.pid();
        })) << "the dialog did not get the focus: " << dialog.dump() << "\n" << kwin.log();
        EXPECT_EQ(dialog["title"], "恆岳銀行 - 一般轉帳");
        // KWin gives an X11 window's class in lower case.
        EXPECT_EQ(Lower(dialog.value("wmClass", "")), p.steered == nullptr ? "kelv-nobrix-agent" : "kelvnobrixagent");

        kwin.Close(agent.pid());
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "5123");
        EXPECT_EQ(Send(port, "a0=o&a1=get&a2=GetAPIVersion"), "1.0.0.7");
        End(browser);
    }
}

}  // namespace
}  // namespace nobrix::testing
