// The dialog module as the running agent opens it, without a display: an agent that opens no dialog maps
// nothing of Qt or X11; the first dialog opens the module (and, with no display, ends cancelled); a module
// that is missing or broken ends every dialog as cancelled with one log line while the agent goes on
// serving. Desktops on which Qt cannot start (no display, Qt steered to Wayland without its plugin, a
// compositor without a seat) end each dialog as cancelled with one log line, and the agent goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "platform/tests/scoped_environment.h"

extern char** environ;

namespace nobrix::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
constexpr const char* kModuleProblem = "the dialog module did not load";

// The body of the agent's reply to a command from the bank page in Chrome.
std::string Send(int port, const std::string& query) {
    const std::string request = "GET /x?" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                                "Chrome/120.0.0.0 Safari/537.36\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
    std::string error;
    const std::string response = TlsExchange(port, request, &error);
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "(no reply: " + error + ")" : response.substr(end + 4);
}

// A transfer entry dialog whose key texts pass the launcher's checks: it reaches the dialog port.
std::string OpenTransferDialog(int port) {
    return Send(port, "a0=o&a1=mth&a2=TransferComm&a3=%3CTitle%3Ex%3C%2FTitle%3E&a4=" + std::string(64, 'A') +
                          "&a5=" + std::string(512, 'B'));
}

std::string Version(int port) { return Send(port, "a0=o&a1=get&a2=GetAPIVersion"); }

// The mapped libraries whose file names contain any of parts.
std::vector<std::string> MappedOf(pid_t pid, std::initializer_list<const char*> parts) {
    std::vector<std::string> found;
    for (const std::string& library : MappedLibraries(pid)) {
        const std::string name = fs::path(library).filename().string();
        for (const char* part : parts) {
            if (name.find(part) != std::string::npos) found.push_back(library);
        }
    }
    return found;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DialogModuleAgent : public ::testing::Test {
protected:
    void SetUp() override {
        EnableLog(documents_.path());
    }
    TempDir documents_;
};

TEST_F(DialogModuleAgent, QtIsMappedOnlyOnceADialogIsAskedFor) {
    AgentProcess agent(documents_.path(), NOBRIX_AGENT_PATH, kNoDisplay);
    const int port = agent.WaitForListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(Version(port), "1.0.0.7");
    EXPECT_EQ(MappedOf(agent.pid(), {"Qt6", "X11", "xcb", "nobrix-dialogs"}), std::vector<std::string>{})
        << "an agent that opened no dialog";

    // Without a display the dialog ends cancelled at once, the module and Qt loaded but no window made.
    EXPECT_EQ(OpenTransferDialog(port), "5123");
    EXPECT_EQ(MappedOf(agent.pid(), {"libnobrix-dialogs.so"}).size(), 1u);
    EXPECT_FALSE(MappedOf(agent.pid(), {"libQt6Widgets"}).empty());
    EXPECT_EQ(Version(port), "1.0.0.7");
    EXPECT_EQ(Count(ReadLogs(documents_.path()), kModuleProblem), 0u) << ReadLogs(documents_.path());
}

// The agent copied into a folder of its own, with what lies there in place of the module.
struct BrokenModule {
    const char* name;
    const char* moduleFile;  // copied in as the module; nullptr: none, "": a file that is no library
    const char* logged;      // what the log line says
};

TEST_F(DialogModuleAgent, AModuleThatCannotBeUsedEndsDialogsAsCancelled) {
    const BrokenModule cases[] = {
        {"missing", nullptr, "cannot open shared object file"},
        {"not a library", "", "libnobrix-dialogs.so"},
        {"without the entry point", NOBRIX_FAKE_MODULE_WITHOUT_ENTRY, "has no nobrix_dialog_module_bind"},
        {"of another version", NOBRIX_FAKE_MODULE_OTHER_VERSION, "is version 0.0.0.0/0, the agent is "},
    };
    for (const BrokenModule& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder, documents;
        EnableLog(documents.path());
        const std::string program = (folder.path() / "KelvNobrixAgent").string();
        fs::copy_file(NOBRIX_AGENT_PATH, program);
        fs::permissions(program, fs::perms::owner_all);
        const std::string module = (folder.path() / "libnobrix-dialogs.so").string();
        if (c.moduleFile != nullptr && c.moduleFile[0] != '\0') fs::copy_file(c.moduleFile, module);
        if (c.moduleFile != nullptr && c.moduleFile[0] == '\0') std::ofstream(module) << "not a shared object\n";

        AgentProcess agent(documents.path(), program, kNoDisplay);
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(Version(port), "1.0.0.7") << "the agent goes on serving";
        EXPECT_TRUE(IsRunning(agent.pid()));
        const std::string log = ReadLogs(documents.path());
        EXPECT_EQ(Count(log, kModuleProblem), 1u) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(MappedOf(agent.pid(), {"Qt6"}), std::vector<std::string>{});
    }
}

// ---- Desktops on which Qt cannot start ---------------------------------------------------------------

constexpr const char* kCannotShow = "a dialog cannot be shown on this desktop and ends as cancelled";
constexpr const char* kWeston = "/usr/bin/weston";

// The Wayland platform plugins of Qt hidden behind /dev/null in this test's own mount namespace, as on a
// machine without qt6-wayland.
class HiddenWaylandPlugin {
public:
    HiddenWaylandPlugin() {
        const fs::path folder = fs::path(NOBRIX_QT_PLUGIN_DIR) / "platforms";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.find("wayland") == std::string::npos) continue;
            if (mount("/dev/null", entry.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
                ok_ = false;
                continue;
            }
            hidden_.push_back(entry.path().string());
        }
    }
    ~HiddenWaylandPlugin() {
        for (const std::string& path : hidden_) umount2(path.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::string> hidden_;
    bool ok_ = true;
};

// A Unix socket that listens and never answers: what WAYLAND_DISPLAY names for a compositor Qt never
// gets to talk to here.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentSocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Weston on its headless back end: a compositor with no seat at all (no keyboard, no pointer).
class HeadlessWeston {
public:
    HeadlessWeston(const fs::path& runtime, const std::string& socketName) {
        const std::string socketArg = "--socket=" + socketName;
        const std::string log = "--log=" + (runtime / "weston.log").string();
        char* argv[] = {const_cast<char*>("weston"), const_cast<char*>("--backend=headless-backend.so"),
                        const_cast<char*>(socketArg.c_str()), const_cast<char*>("--idle-time=0"),
                        const_cast<char*>(log.c_str()), nullptr};
        if (posix_spawn(&pid_, kWeston, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        struct stat st {};
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (stat((runtime / socketName).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HeadlessWeston() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = 0;
    bool ready_ = false;
};

// True when Qt starts on the Wayland compositor that the environment names, as the agent's own probe
// child finds (newer Qt needs no seat there, and the dialog would simply show).
bool QtStartsOnWayland() {
    ScopedEnvironment wayland;
    wayland.Set("QT_QPA_PLATFORM", "wayland");
    char* argv[] = {const_cast<char*>(NOBRIX_AGENT_PATH), const_cast<char*>("--dialog-platform-probe"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, NOBRIX_AGENT_PATH, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(DialogModuleAgent, DesktopsOnWhichQtCannotStartEndDialogsAsCancelled) {
    enum class Desktop { kNone, kWaylandWithoutPlugin, kWestonWithoutSeat };
    struct Case {
        const char* name;
        Desktop desktop;
        const char* logged;  // what the log line says beside kCannotShow
    };
    const Case cases[] = {
        {"no display at all", Desktop::kNone, "no display (DISPLAY and WAYLAND_DISPLAY are unset)"},
        {"QT_QPA_PLATFORM=wayland without Qt's Wayland plugin", Desktop::kWaylandWithoutPlugin,
         "platform wayland: the probe ended by signal 6"},
        // Qt crashes there; under AddressSanitizer the probe reports the crash and exits instead.
        {"a compositor without a seat", Desktop::kWestonWithoutSeat, "platform wayland: the probe "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir documents, runtime;
        fs::permissions(runtime.path(), fs::perms::owner_all);
        EnableLog(documents.path());
        ScopedEnvironment environment;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_SOCKET"}) {
            environment.Set(name, nullptr);
        }
        environment.Set("XDG_RUNTIME_DIR", runtime.path().c_str());
        std::unique_ptr<HiddenWaylandPlugin> hidden;
        std::unique_ptr<SilentSocket> socket;
        std::unique_ptr<HeadlessWeston> weston;
        if (c.desktop == Desktop::kWaylandWithoutPlugin) {
            hidden = std::make_unique<HiddenWaylandPlugin>();
            if (!hidden->ok()) {
                std::printf("note: skipped %s: the plugin cannot be hidden here\n", c.name);
                continue;
            }
            socket = std::make_unique<SilentSocket>(runtime.path() / "wayland-9");
            ASSERT_TRUE(socket->ok());
            environment.Set("QT_QPA_PLATFORM", "wayland");
            environment.Set("WAYLAND_DISPLAY", "wayland-9");
        }
        if (c.desktop == Desktop::kWestonWithoutSeat) {
            if (access(kWeston, X_OK) != 0) {
                std::printf("note: skipped %s: no weston here\n", c.name);
                continue;
            }
            weston = std::make_unique<HeadlessWeston>(runtime.path(), "wayland-7");
            ASSERT_TRUE(weston->ready()) << "weston did not start";
            environment.Set("WAYLAND_DISPLAY", "wayland-7");
            if (QtStartsOnWayland()) {
                std::printf("note: skipped %s: this Qt starts there\n", c.name);
                continue;
            }
        }

        AgentProcess agent(documents.path());
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(Version(port), "1.0.0.7") << "the agent goes on serving";
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(Version(port), "1.0.0.7");
        EXPECT_TRUE(IsRunning(agent.pid()));
        const std::string log = ReadLogs(documents.path());
        EXPECT_EQ(Count(log, kCannotShow), 2u) << "one line for each dialog\n" << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Count(log, kModuleProblem), 0u) << log;
    }
}

}  // namespace
}  // namespace nobrix::testing
