// The entry dialog commands sent to the running agent over TLS, on an X server of the test's own with a
// window manager (openbox): each command opens a real window that comes to the front and takes the
// keyboard from the program that had it; Escape typed on the keyboard cancels (5123, and the JSON form
// for Internet Explorer); a TimeOut of 2 ends with the countdown's message and 5382, also when nobody
// answers the message; a page that closes its connection ends its dialog; a click into the browser
// leaves the dialog findable (titled, a taskbar entry, above the browser); while a dialog is open the
// agent answers no other request, and answers it once the dialog has closed. The agent maps Qt only once
// the first dialog opens.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

namespace nobrix::testing {
namespace {

constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
constexpr const char* kIe = "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";
constexpr const char* kBankPage = "http://127.0.0.1:8080";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr auto kPatience = std::chrono::seconds(60);  // a loaded machine's limit, never a measurement

std::string UrlEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The test's view of the display: the window manager's client list, the active window, the keyboard.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Screen() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    std::vector<Window> WindowList(const char* property) {
        std::vector<Window> windows;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, property, False), 0, 1024,
                               False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32) {
            const auto* ids = reinterpret_cast<const unsigned long*>(data);
            windows.assign(ids, ids + count);
        }
        if (data != nullptr) XFree(data);
        return windows;
    }
    long Pid(Window window) { return WindowPid(display_, window); }
    // The managed windows of a process.
    std::vector<Window> WindowsOf(pid_t pid) {
        std::vector<Window> mine;
        for (const Window w : WindowList("_NET_CLIENT_LIST")) {
            if (Pid(w) == pid) mine.push_back(w);
        }
        return mine;
    }
    Window Active() {
        const std::vector<Window> active = WindowList("_NET_ACTIVE_WINDOW");
        return active.empty() ? None : active[0];
    }
    // The top-level client window that holds the keyboard focus (the focus may sit on a child of it).
    bool HasKeyboard(Window client) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        while (focus != None && focus != PointerRoot && focus != DefaultRootWindow(display_)) {
            if (focus == client) return true;
            Window root = None, parent = None, *children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(display_, focus, &root, &parent, &children, &n) == 0) break;
            if (children != nullptr) XFree(children);
            focus = parent;
        }
        return false;
    }
    // Asks the window manager to make window the active one, as a task bar does when it is clicked.
    void Activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: the request of the person at the screen
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
    }
    // The atoms of a window's property (as _NET_WM_STATE and _NET_WM_WINDOW_TYPE hold them), by name.
    std::vector<std::string> AtomNames(Window window, const char* property) {
        std::vector<std::string> names;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(display_, static_cast<Atom>(atoms[i]));
                if (name != nullptr) {
                    names.emplace_back(name);
                    XFree(name);
                }
            }
        }
        if (data != nullptr) XFree(data);
        return names;
    }
    // The window's title as the window manager and taskbars read it (_NET_WM_NAME, UTF-8).
    std::string Title(Window window) {
        std::string title;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8) {
            title.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) XFree(data);
        return title;
    }
    bool Transient(Window window) {
        Window owner = None;
        return XGetTransientForHint(display_, window, &owner) != 0;
    }
    // A left click at a point of window, as a person clicks it.
    void Click(Window window, int x, int y) {
        int rootX = 0, rootY = 0;
        Window child = None;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }
    // Whether upper is stacked above lower among the managed windows.
    bool StackedAbove(Window upper, Window lower) {
        const std::vector<Window> order = WindowList("_NET_CLIENT_LIST_STACKING");  // bottom to top
        const auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u > l;
    }
    // A key typed on the keyboard, as a person types it.
    void Type(KeySym key) {
        const KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
    }

private:
    Display* display_;
};

// Waits (polling the display) until condition holds or the patience runs out.
template <class Condition>
bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A request sent over TLS whose connection the test closes itself, as a page that goes away does.
class OpenRequest {
public:
    OpenRequest(int port, const std::string& request) {
        fd_ = ConnectLoopback(port, 10);
        if (fd_ < 0) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        const std::string ca = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank/ca.pem";
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        sent_ = SSL_connect(ssl_) == 1 &&
                SSL_write(ssl_, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
    }
    ~OpenRequest() { Close(); }
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;

    bool sent() const { return sent_; }
    // Closes the socket without a TLS close-notify, as a browser drops a call it gave up.
    void Close() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        fd_ = -1;
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool sent_ = false;
};

class EntryDialogAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Xvfb::Installed() || access(kOpenbox, X_OK) != 0) return;
        xvfb_ = new Xvfb({"-screen", "0", "1280x800x24", "-noreset"});
        if (xvfb_->display().empty()) return;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile is no failure
        screen_ = new Screen(xvfb_->display());
        if (!screen_->open()) return;
        // The window manager, and a window of another program that has the keyboard (the browser).
        char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
        if (posix_spawn(&openbox_, kOpenbox, nullptr, nullptr, argv, environ) != 0) openbox_ = 0;
        if (!WaitFor([] { return !screen_->WindowList("_NET_SUPPORTING_WM_CHECK").empty(); })) return;
        Display* d = screen_->display();
        browser_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 900, 700, 0, 0, 0xFFFFFF);
        XStoreName(d, browser_, "browser");
        XMapWindow(d, browser_);
        XSync(d, False);
        documents_ = new TempDir();
        agent_ = new AgentProcess(documents_->path());
        port_ = agent_->WaitForListening();
        std::string error;
        const BankPeer* peer = DeploymentBankPeer(&error);
        if (peer != nullptr) wrapped_ = peer->WrapSessionKey(FromHex("0123456789ABCDEFFEDCBA9876543210"));
    }
    static void TearDownTestSuite() {
        delete agent_;
        delete documents_;
        if (openbox_ > 0) {
            kill(openbox_, SIGTERM);
            waitpid(openbox_, nullptr, 0);
        }
        delete screen_;
        delete xvfb_;
        agent_ = nullptr;
        documents_ = nullptr;
        screen_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_ == nullptr || screen_ == nullptr || !screen_->open()) GTEST_SKIP() << "no Xvfb or openbox here";
        ASSERT_NE(openbox_, 0);
        ASSERT_NE(port_, 0) << "the agent did not start";
        ASSERT_FALSE(wrapped_.hashHex.empty());
        // No window of an earlier case is left (its reply may come before the window manager drops it),
        // and the browser is in front with the keyboard before every dialog.
        ASSERT_TRUE(WaitFor([] { return screen_->WindowsOf(agent_->pid()).empty(); }));
        screen_->Activate(browser_);
        ASSERT_TRUE(WaitFor([] { return screen_->Active() == browser_ && screen_->HasKeyboard(browser_); }));
    }

    static std::string Send(const std::string& query, const char* userAgent = kChrome) {
        std::string request = "GET /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent +
                              "\r\nOrigin: " + kBankPage + "\r\n\r\n";
        std::string error;
        const std::string response = TlsExchange(port_, request, &error, {}, 120);
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? "(no reply: " + error + ")" : response.substr(end + 4);
    }
    static std::future<std::string> SendAsync(const std::string& command, const std::string& description,
                                              const char* userAgent = kChrome) {
        const std::string query = "a0=o&a1=mth&a2=" + command + "&a3=" + UrlEncode(description) + "&a4=" +
                                  wrapped_.hashHex + "&a5=" + wrapped_.wrappedHex;
        return std::async(std::launch::async, [query, userAgent] { return Send(query, userAgent); });
    }

    // Waits for a new window of the agent to be shown, active and holding the keyboard.
    static Window WaitForAgentWindow(const std::set<Window>& known) {
        Window found = None;
        WaitFor([&] {
            for (const Window w : screen_->WindowsOf(agent_->pid())) {
                if (known.count(w) == 0 && screen_->Active() == w && screen_->HasKeyboard(w)) found = w;
            }
            return found != None;
        });
        return found;
    }

    static inline Xvfb* xvfb_ = nullptr;
    static inline Screen* screen_ = nullptr;
    static inline pid_t openbox_ = 0;
    static inline Window browser_ = None;
    static inline TempDir* documents_ = nullptr;
    static inline AgentProcess* agent_ = nullptr;
    static inline int port_ = 0;
    static inline WrappedKey wrapped_;
};

const std::string kList = "<AtmNode Name=\"轉出帳號 :\" Type=\"0\" Cipher=\"0\">請選擇;;活期%%999||0001234567890123</AtmNode>";

// Qt comes with the first dialog: the agent maps none of it before (the module, opened then, brings it).
// First in the file, so that the suite's agent has opened no dialog yet when all run in one process.
TEST_F(EntryDialogAgent, TheFirstDialogBringsQt) {
    const auto qtMapped = [] {
        for (const std::string& library : MappedLibraries(agent_->pid())) {
            if (library.find("libQt6") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_FALSE(qtMapped()) << "Qt mapped before any dialog";
    std::future<std::string> reply = SendAsync("TransferComm", kList);
    const Window dialog = WaitForAgentWindow({});
    ASSERT_NE(dialog, None) << "no dialog came to the front with the keyboard";
    EXPECT_TRUE(qtMapped());
    screen_->Type(XK_Escape);
    ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reply.get(), "5123");
}

TEST_F(EntryDialogAgent, EscapeOnTheKeyboardCancels) {
    for (const char* command : {"TransferComm", "PaymentComm"}) {
        SCOPED_TRACE(command);
        std::future<std::string> reply = SendAsync(command, "<Title>x</Title>" + kList, kIe);
        const Window dialog = WaitForAgentWindow({});
        ASSERT_NE(dialog, None) << "no dialog came to the front with the keyboard";
        screen_->Type(XK_Escape);
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "{ \"rtnCode\":5123 }");
        EXPECT_TRUE(WaitFor([] { return screen_->WindowsOf(agent_->pid()).empty(); }));
    }
}

// The countdown's message box either answered with Enter or left alone (nobody at the screen): the
// box closes itself then, and the command still ends with 5382.
TEST_F(EntryDialogAgent, TimeOutEndsWithItsMessage) {
    const struct {
        const char* command;
        bool someoneThere;
    } cases[] = {{"PayFeeComm", true}, {"TransferComm", false}, {"PaymentComm", false}};
    for (const auto& [command, someoneThere] : cases) {
        SCOPED_TRACE(std::string(command) + (someoneThere ? ", Enter typed" : ", nobody at the screen"));
        std::future<std::string> reply = SendAsync(command, "<TimeOut>2</TimeOut>" + kList);
        // After two seconds the countdown's message box comes up in front of the dialog. The two seconds
        // run from the dialog's start, so on a loaded machine the message box may already be up when the
        // test first looks: it waits for both windows, not for the dialog alone first.
        ASSERT_TRUE(WaitFor([] {
            const std::vector<Window> windows = screen_->WindowsOf(agent_->pid());
            const Window active = screen_->Active();
            return windows.size() == 2 && windows.back() == active && screen_->HasKeyboard(active);
        })) << "no message box came to the front of the dialog";
        const auto shown = std::chrono::steady_clock::now();
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        if (someoneThere) screen_->Type(XK_Return);
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready) << "the message box waits for someone";
        EXPECT_EQ(reply.get(), "5382");
        if (!someoneThere) {
            std::printf("the unanswered message box closed itself after %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - shown)
                                                   .count()));
        }
        EXPECT_TRUE(WaitFor([] { return screen_->WindowsOf(agent_->pid()).empty(); }));
    }
}

// A page that goes away while its dialog is open (reloaded, closed, or its call given up) closes its
// connection: the dialog ends as cancelled at once instead of waiting out its countdown with nobody
// there, and the agent answers the next page.
TEST_F(EntryDialogAgent, APageThatGoesAwayEndsItsDialog) {
    for (const char* command : {"TransferComm", "PaymentComm"}) {
        SCOPED_TRACE(command);
        const std::string query = "a0=o&a1=mth&a2=" + std::string(command) + "&a3=" + UrlEncode(kList) + "&a4=" +
                                  wrapped_.hashHex + "&a5=" + wrapped_.wrappedHex;
        OpenRequest page(port_, "GET /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kChrome +
                                    "\r\nOrigin: " + kBankPage + "\r\n\r\n");
        ASSERT_TRUE(page.sent());
        ASSERT_NE(WaitForAgentWindow({}), None) << "no dialog came to the front with the keyboard";
        const auto closed = std::chrono::steady_clock::now();
        page.Close();
        ASSERT_TRUE(WaitFor([] { return screen_->WindowsOf(agent_->pid()).empty(); })) << "the dialog stayed open";
        std::printf("the dialog closed %lld ms after its page's connection\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - closed)
                                               .count()));
        EXPECT_EQ(Send("a0=o&a1=get&a2=GetAPIVersion"), "1.0.0.7");
    }
}

// The customer clicks into the browser after the dialog opened: the dialog is still to be found, under
// its own title naming the bank and the step, as a taskbar entry of its own, and above the browser.
TEST_F(EntryDialogAgent, AfterAClickIntoTheBrowserTheDialogIsStillFindable) {
    const struct {
        const char* command;
        const char* title;
    } cases[] = {
        {"TransferComm", "恆岳銀行 - 一般轉帳"},
        {"PayFeeComm", "恆岳銀行 - 一般繳費"},
        {"PaymentComm", "恆岳銀行 - 線上繳稅"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::future<std::string> reply = SendAsync(c.command, kList);
        const Window dialog = WaitForAgentWindow({});
        ASSERT_NE(dialog, None) << "no dialog came to the front with the keyboard";
        screen_->Click(browser_, 10, 10);
        ASSERT_TRUE(WaitFor([] { return screen_->Active() == browser_ && screen_->HasKeyboard(browser_); }))
            << "the click did not give the browser the keyboard";

        EXPECT_EQ(screen_->Title(dialog), c.title);
        const std::vector<Window> clients = screen_->WindowList("_NET_CLIENT_LIST");
        EXPECT_NE(std::find(clients.begin(), clients.end(), dialog), clients.end());
        const std::vector<std::string> state = screen_->AtomNames(dialog, "_NET_WM_STATE");
        EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
        EXPECT_EQ(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
        EXPECT_FALSE(screen_->Transient(dialog)) << "taskbars leave transient windows out";
        EXPECT_EQ(screen_->AtomNames(dialog, "_NET_WM_WINDOW_TYPE"),
                  std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NORMAL"});
        EXPECT_TRUE(WaitFor([&] { return screen_->StackedAbove(dialog, browser_); })) << "the browser covers the dialog";

        // The customer turns back to it through the taskbar and cancels.
        screen_->Activate(dialog);
        ASSERT_TRUE(WaitFor([&] { return screen_->Active() == dialog && screen_->HasKeyboard(dialog); }));
        screen_->Type(XK_Escape);
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(reply.get(), "5123");
        EXPECT_TRUE(WaitFor([] { return screen_->WindowsOf(agent_->pid()).empty(); }));
    }
}

TEST_F(EntryDialogAgent, NoOtherRequestIsServedWhileADialogIsOpen) {
    std::future<std::string> reply = SendAsync("TransferComm", kList);
    const Window dialog = WaitForAgentWindow({});
    ASSERT_NE(dialog, None);
    std::future<std::string> version =
        std::async(std::launch::async, [] { return Send("a0=o&a1=get&a2=GetAPIVersion"); });
    EXPECT_EQ(version.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "served beside the dialog";
    screen_->Type(XK_Escape);
    ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reply.get(), "5123");
    ASSERT_EQ(version.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(version.get(), "1.0.0.7");
}

}  // namespace
}  // namespace nobrix::testing
