// nobrix-bench-dialog-memory: the agent's memory over many dialogs. It starts an X server (Xvfb) and the
// agent in private namespaces, opens the transfer dialog (TransferComm) and cancels it as a page that
// goes away does (its connection closed), a hundred times, and reads the agent's /proc/PID/status and
// smaps_rollup after each. Prints "<name> ours=<v> reference=<v> ratio=<r>":
//   rss-after-100-dialogs   resident memory after the 100th dialog against that after the 2nd (the
//                           later dialogs should add nothing lasting: ratio 1, within 1 MB)
//   anonymous-after-100-dialogs   the same for anonymous memory
//   rss-first-dialog        resident memory after the first dialog against the idle agent's
// and how many shared objects the first dialog mapped on standard error; NOBRIX_BENCH_VERBOSE=1 adds
// each dialog's figures, those objects, and the fonts and other files mapped with their resident memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "platform/tests/x11_window.h"
#include "platform/tests/xvfb.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

extern char** environ;

namespace {

using nobrix::testing::AgentProcess;
using nobrix::testing::TempDir;

constexpr int kDialogs = 100;
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
const std::string kList =
    "%3CAtmNode%20Name%3D%22%E8%BD%89%E5%87%BA%E5%B8%B3%E8%99%9F%20%3A%22%20Type%3D%220%22%20Cipher%3D%220%22%3E"
    "%E8%AB%8B%E9%81%B8%E6%93%87%3B%3B%E6%B4%BB%E6%9C%9F%25%25999%7C%7C0001234567890123%3C%2FAtmNode%3E";

std::string g_documents;

[[noreturn]] void Fail(const std::string& why) {
    if (std::getenv("NOBRIX_BENCH_VERBOSE") != nullptr && !g_documents.empty()) {
        std::fprintf(stderr, "%s\n", nobrix::testing::ReadLogs(g_documents).c_str());
    }
    std::fprintf(stderr, "dialog memory benchmark: %s\n", why.c_str());
    std::exit(1);
}

// Kilobytes of a "Name:   N kB" line of a /proc file.
double Kilobytes(const std::string& path, const char* name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(name, 0) == 0) return std::atof(line.c_str() + std::string(name).size());
    }
    return 0;
}

struct Memory {
    double rss = 0, anonymous = 0;
};

Memory Read(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    return {Kilobytes(folder + "/status", "VmRSS:"), Kilobytes(folder + "/smaps_rollup", "Anonymous:")};
}

// Whether the window manager lists a window of the process.
bool WindowShown(Display* display, pid_t pid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool shown = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !shown; ++i) {
            shown = nobrix::testing::WindowPid(display, windows[i]) == pid;
        }
    }
    if (data != nullptr) XFree(data);
    return shown;
}

template <class Condition>
bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One dialog: the request sent, the dialog shown, the connection closed, the dialog gone and the
// agent answering again.
void OneDialog(Display* display, pid_t agent, int port, const std::string& query) {
    const int fd = nobrix::testing::ConnectLoopback(port, 10);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const std::string request = "GET /x?" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kUserAgent +
                                "\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
    if (fd < 0 || SSL_connect(ssl) != 1 || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        Fail("the dialog's request could not be sent");
    }
    if (!WaitFor([&] { return WindowShown(display, agent); })) Fail("no dialog was shown");
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    if (!WaitFor([&] { return !WindowShown(display, agent); })) Fail("the dialog stayed open");
    std::string error, reply;
    const bool answered = WaitFor([&] {
        reply = nobrix::testing::TlsExchange(port, "GET /x?a0=o&a1=get&a2=AtmEcho HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n\r\n",
                                             &error, {}, 60);
        return reply.find("KELVNobrix") != std::string::npos;
    });
    if (!answered) {
        Fail("the agent did not answer after a dialog (" + error + "): " + reply.substr(0, 300) +
             (nobrix::testing::IsRunning(agent) ? " (it runs)" : " (it ended)"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what the dialog's end frees, freed
}

std::string Format(double kilobytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fMB", kilobytes / 1024.0);
    return text;
}

void Line(const char* name, double ours, double reference) {
    std::printf("%s ours=%s reference=%s ratio=%.3f\n", name, Format(ours).c_str(), Format(reference).c_str(),
                ours / reference);
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (!nobrix::testing::RunningIsolated()) Fail("no private namespaces: " + nobrix::testing::IsolationProblem());
    if (!nobrix::testing::Xvfb::Installed()) Fail("Xvfb is not installed");
    nobrix::testing::Xvfb xvfb({"-screen", "0", "1280x800x24", "-noreset"});
    if (xvfb.display().empty()) Fail("Xvfb did not start");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    Display* display = XOpenDisplay(xvfb.display().c_str());
    if (display == nullptr) Fail("no display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // A window manager, as on a desktop (the dialogs wait for theirs to take them in).
    pid_t openbox = 0;
    char* openboxArgv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&openbox, "/usr/bin/openbox", &quiet, nullptr, openboxArgv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        Fail("openbox could not be started (Debian package openbox)");
    }
    const auto managed = [display] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display, DefaultRootWindow(display),
                                              XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                              XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                           count > 0;
        if (data != nullptr) XFree(data);
        return found;
    };
    if (!WaitFor(managed)) Fail("openbox did not take the display");
    std::string error;
    const nobrix::testing::BankPeer* peer = nobrix::testing::DeploymentBankPeer(&error);
    if (peer == nullptr) Fail("no bank peer: " + error);
    const nobrix::testing::WrappedKey key =
        peer->WrapSessionKey(nobrix::testing::FromHex("0123456789ABCDEFFEDCBA9876543210"));
    const std::string query = "a0=o&a1=mth&a2=TransferComm&a3=" + kList + "&a4=" + key.hashHex + "&a5=" + key.wrappedHex;

    TempDir documents;
    if (std::getenv("NOBRIX_BENCH_VERBOSE") != nullptr) nobrix::testing::EnableLog(documents.path().string());
    g_documents = documents.path().string();
    AgentProcess agent(documents.path().string());
    const int port = agent.WaitForListening();
    if (port == 0) Fail("the agent did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Memory idle = Read(agent.pid());
    const std::vector<std::string> before = nobrix::testing::MappedLibraries(agent.pid());
    std::vector<Memory> after;
    for (int i = 0; i < kDialogs; ++i) {
        OneDialog(display, agent.pid(), port, query);
        after.push_back(Read(agent.pid()));
        if (std::getenv("NOBRIX_BENCH_VERBOSE") != nullptr) {
            std::fprintf(stderr, "dialog %d: rss %.0f kB, anonymous %.0f kB\n", i + 1, after.back().rss,
                         after.back().anonymous);
        }
        if (i == 0) {
            const std::set<std::string> known(before.begin(), before.end());
            int added = 0;
            for (const std::string& library : nobrix::testing::MappedLibraries(agent.pid())) {
                if (known.count(library) == 0) ++added;
                if (known.count(library) == 0 && std::getenv("NOBRIX_BENCH_VERBOSE") != nullptr) {
                    std::fprintf(stderr, "  %s\n", library.c_str());
                }
            }
            std::fprintf(stderr, "the first dialog mapped %d more shared objects\n", added);
            if (std::getenv("NOBRIX_BENCH_VERBOSE") != nullptr) {
                // The fonts and other data files it maps, with the memory each holds resident.
                std::ifstream smaps("/proc/" + std::to_string(agent.pid()) + "/smaps");
                std::string mapping;
                for (std::string line; std::getline(smaps, line);) {
                    if (!line.empty() && line.find('-') < 16 && line.find(" /") != std::string::npos) {
                        mapping = line.substr(line.find(" /") + 1);
                    } else if (line.rfind("Rss:", 0) == 0 && mapping.find(".so") == std::string::npos &&
                               !mapping.empty()) {
                        std::fprintf(stderr, "  %s %s\n", mapping.c_str(), line.c_str() + 4);
                    }
                }
            }
        }
    }
    Line("rss-first-dialog", after[0].rss, idle.rss);
    Line("rss-after-100-dialogs", after.back().rss, after[1].rss);
    Line("anonymous-after-100-dialogs", after.back().anonymous, after[1].anonymous);
    XCloseDisplay(display);
    kill(openbox, SIGTERM);
    waitpid(openbox, nullptr, 0);
    return 0;
}
