// nobrix-dialog-answerer: answers one of the agent's dialogs in its real window on an X server, as a
// customer at the screen does, for the browser tests.
//
//   nobrix-dialog-answerer [--pid PID] [--timeout SECONDS] [--simulator PID] KIND ACTION...
//
// KIND is transfer, fee, tax or reinsert, or close: Escape on every window of PID until none is left
// (no actions then). The answerer waits for a window of process PID (any process
// when 0) of the size of that dialog, then carries out the actions in order:
//   list=ID:N        opens pick list ID and chooses its item N (0 is the prompt item)
//   keypad=DIGITS    clicks the keypad keys that show these digits; which key shows which digit is
//                    read from the screen, matched against the key painted with each digit here
//   click=ID         clicks control ID
//   type=ID:TEXT     clicks edit field ID, empties it and types TEXT on the keyboard
//   shot=FILE        writes the dialog's picture as PNG
//   pull, insert     takes the card out of the simulator's reader (SIGUSR1) or puts it back (SIGUSR2)
//   wait=MS          waits
//   confirm          clicks the confirm button (presses Enter for reinsert, until the confirm button
//                    takes it) and waits for the window to close; a message box instead is a failure
//   cancel           clicks the cancel button and waits for the window to close
// Control geometry comes from the dialog classes themselves, built here without being shown. Exit
// code 0 when every action was carried out, 1 on a failure (said on standard error), 2 on bad usage.
#include <signal.h>
#include <sys/types.h>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/card/keystore.h"
#include "agent/dialogs/agent_start.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/fee_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/tax_dialog.h"
#include "agent/dialogs/transfer_dialog.h"
#include "platform/session_bus.h"
#include "platform/tests/x11_window.h"

// Xlib last: its macros (None, Bool, Status) would break the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long pid = 0;
    long simulator = 0;
    int timeoutSeconds = 60;
    std::string kind;
    std::vector<std::string> actions;
};

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "nobrix-dialog-answerer: %s\n", message.c_str());
    std::exit(1);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The display as the answerer sees and drives it.
class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) Fail("cannot open the display");
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile is no failure
    }
    ~Screen() { XCloseDisplay(display_); }

    // Mapped top-level windows of a process (any process when pid is 0) with their sizes, found below
    // the root and one level further down (window-manager frames).
    struct Found {
        Window window;
        QRect rect;  // on the root window
    };
    std::vector<Found> WindowsOf(long pid) {
        std::vector<Found> found;
        Walk(DefaultRootWindow(display_), 0, pid, found);
        return found;
    }

    void Click(const QPoint& at) {
        XTestFakeMotionEvent(display_, -1, at.x(), at.y(), CurrentTime);
        XFlush(display_);
        Sleep(60);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XFlush(display_);
        Sleep(40);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
        Sleep(120);
    }
    void Key(KeySym symbol, bool shift = false, int pauseMs = 50) {
        const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) Fail("no key for a character to type");
        if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
        XFlush(display_);
        Sleep(pauseMs);
    }
    void Type(const std::string& text) {
        for (const char c : text) {
            const char name[2] = {static_cast<char>(std::tolower(static_cast<unsigned char>(c))), 0};
            const KeySym symbol = XStringToKeysym(name);
            if (symbol == NoSymbol) Fail(std::string("cannot type ") + c);
            Key(symbol, std::isupper(static_cast<unsigned char>(c)) != 0);
        }
    }

private:
    long Pid(Window window) { return nobrix::testing::WindowPid(display_, window); }
    void Walk(Window parent, int depth, long pid, std::vector<Found>& found) {
        Window root = None, up = None, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display_, parent, &root, &up, &children, &n) == 0) return;
        for (unsigned int i = 0; i < n; ++i) {
            const Window w = children[i];
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, w, &attributes) == 0 || attributes.map_state != IsViewable) continue;
            const long owner = Pid(w);
            if (owner > 0 && (pid == 0 || owner == pid) && !attributes.override_redirect) {
                int x = 0, y = 0;
                Window child = None;
                XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
                found.push_back({w, QRect(x, y, attributes.width, attributes.height)});
            } else if (depth == 0) {
                Walk(w, 1, pid, found);
            }
        }
        if (children != nullptr) XFree(children);
    }

    Display* display_;
};

QImage Grab(const QRect& rect) {
    return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Sum of the colour differences of two pictures of one size.
long long Difference(const QImage& a, const QImage& b) {
    long long sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            sum += std::abs(qRed(p[x]) - qRed(q[x])) + std::abs(qGreen(p[x]) - qGreen(q[x])) +
                   std::abs(qBlue(p[x]) - qBlue(q[x]));
        }
    }
    return sum;
}

// A dialog of the kind asked for, built here unseen: its controls' places and its keys' looks.
std::unique_ptr<nobrix::CEntryDialog> ModelDialog(const std::string& kind) {
    static const std::u16string digest(64, u'A'), key(512, u'B');
    static const char16_t description[] = u"<Title>x</Title>";
    nobrix::SetMessageBoxHook([](const QString&, const QString&) {});
    if (kind == "transfer") {
        return std::make_unique<nobrix::CTransferProc>(
            nobrix::EntryRequest{nobrix::EntryDialogKind::kTransfer, description, digest, key}, nullptr);
    }
    if (kind == "fee") {
        return std::make_unique<nobrix::CPayFeeProc>(
            nobrix::EntryRequest{nobrix::EntryDialogKind::kFeePayment, description, digest, key}, nullptr);
    }
    if (kind == "tax") {
        return std::make_unique<nobrix::CPaymentProc>(
            nobrix::EntryRequest{nobrix::EntryDialogKind::kTaxPayment, description, digest, key}, nullptr);
    }
    return nullptr;
}

class Answerer {
public:
    Answerer(const Options& options) : options_(options), deadline_(Clock::now() + std::chrono::seconds(options.timeoutSeconds)) {
        model_ = ModelDialog(options.kind);
        if (options.kind != "reinsert" && options.kind != "close" && model_ == nullptr) {
            Fail("unknown dialog kind " + options.kind);
        }
    }

    void Run() {
        if (options_.kind == "close") return CloseAll();
        FindDialog();
        for (const std::string& action : options_.actions) Do(action);
    }

private:
    bool TimeLeft() const { return Clock::now() < deadline_; }

    // Waits for the dialog's window, then until its keys are painted.
    void FindDialog() {
        while (TimeLeft()) {
            for (const Screen::Found& f : screen_.WindowsOf(options_.pid)) {
                if (model_ == nullptr || f.rect.size() == model_->size()) {
                    dialog_ = f;
                    break;
                }
            }
            if (dialog_.window != None) break;
            Sleep(100);
        }
        if (dialog_.window == None) Fail("no " + options_.kind + " dialog came up");
        std::printf("%s dialog at %d,%d (%dx%d)\n", options_.kind.c_str(), dialog_.rect.x(), dialog_.rect.y(),
                    dialog_.rect.width(), dialog_.rect.height());
        if (model_ == nullptr) {
            Sleep(500);
            return;
        }
        // Painted once the first key shows its face colour.
        const QPoint face = Place(nobrix::CEntryDialog::kFirstDigitKey).topLeft() + QPoint(6, 6);
        while (TimeLeft() && Grab(QRect(face, QSize(1, 1))).pixelColor(0, 0) != QColor(185, 244, 185)) Sleep(100);
        Sleep(300);
    }

    // Escape on every window of the process until none is left (after a failed answer, so that the
    // agent serves the next request).
    void CloseAll() {
        while (TimeLeft()) {
            if (screen_.WindowsOf(options_.pid).empty()) return;
            screen_.Key(XK_Escape);
            Sleep(300);
        }
        Fail("windows of the process stayed open");
    }

    // A control's rectangle on the screen.
    QRect Place(int id) const {
        auto* control = model_ != nullptr ? model_->findChild<QWidget*>(QString::number(id)) : nullptr;
        if (control == nullptr) Fail("the " + options_.kind + " dialog has no control " + std::to_string(id));
        return control->geometry().translated(dialog_.rect.topLeft());
    }

    // Which digit each of the ten keys shows: each key's picture on the screen against the model's key
    // painted with each digit in the clear.
    void ReadKeypad() {
        if (!layout_.empty()) return;
        nobrix::CxShadeButton* sample = model_->digitKey(0);
        std::vector<QImage> digits;
        for (int d = 0; d < 10; ++d) {
            sample->setCaption(QString::number(d), false, 0);
            digits.push_back(sample->grab().toImage().convertToFormat(QImage::Format_RGB32));
        }
        sample->setCaption(QString(), false, 0);
        layout_.assign(10, -1);
        std::vector<bool> taken(10, false);
        for (int key = 0; key < 10; ++key) {
            const QImage seen = Grab(Place(nobrix::CEntryDialog::kFirstDigitKey + key));
            std::vector<std::pair<long long, int>> ranked;
            for (int d = 0; d < 10; ++d) {
                if (seen.size() != digits[static_cast<std::size_t>(d)].size()) Fail("a key's size differs from the model's");
                ranked.emplace_back(Difference(seen, digits[static_cast<std::size_t>(d)]), d);
            }
            std::sort(ranked.begin(), ranked.end());
            // A clear match: far closer than the next digit's picture, and no digit on two keys.
            const int digit = ranked[0].second;
            if (taken[static_cast<std::size_t>(digit)] || ranked[0].first * 4 > ranked[1].first) {
                seen.save(QStringLiteral("unreadable-key.png"));
                Fail("cannot tell the digit on key " + std::to_string(key) + " (difference " +
                     std::to_string(ranked[0].first) + " against " + std::to_string(ranked[1].first) +
                     "; its picture: unreadable-key.png)");
            }
            taken[static_cast<std::size_t>(digit)] = true;
            layout_[static_cast<std::size_t>(key)] = digit;
        }
        std::printf("keypad read from the screen\n");
    }

    void WaitClosed(const char* what) {
        while (TimeLeft()) {
            bool open = false;
            std::vector<Screen::Found> windows = screen_.WindowsOf(options_.pid);
            for (const Screen::Found& f : windows) open = open || f.window == dialog_.window;
            if (!open) return;
            // Another window of the agent over the dialog: a message box.
            for (const Screen::Found& f : windows) {
                if (f.window != dialog_.window) {
                    Sleep(300);
                    const QString shot = QStringLiteral("message-box.png");
                    Grab(f.rect).save(shot);
                    Fail(std::string("a message box came up instead of the dialog closing after ") + what +
                         " (its picture: message-box.png)");
                }
            }
            if (options_.kind == "reinsert" && std::strcmp(what, "confirm") == 0) screen_.Key(XK_Return);
            Sleep(300);
        }
        Fail(std::string("the dialog stayed open after ") + what);
    }

    void Do(const std::string& action) {
        const std::size_t equals = action.find('=');
        const std::string verb = action.substr(0, equals);
        const std::string argument = equals == std::string::npos ? "" : action.substr(equals + 1);
        const std::size_t colon = argument.find(':');
        const int id = std::atoi(argument.substr(0, colon).c_str());
        const std::string rest = colon == std::string::npos ? "" : argument.substr(colon + 1);
        if (!TimeLeft()) Fail("out of time before " + action);
        if (verb == "list") {
            screen_.Click(Place(id).center());
            Sleep(300);
            screen_.Key(XK_Home);
            for (int i = std::atoi(rest.c_str()); i > 0; --i) screen_.Key(XK_Down);
            screen_.Key(XK_Return);
            Sleep(200);
        } else if (verb == "keypad") {
            ReadKeypad();
            for (const char c : argument) {
                if (c < '0' || c > '9') Fail("not a digit in keypad=" + argument);
                int key = 0;
                while (layout_[static_cast<std::size_t>(key)] != c - '0') ++key;
                screen_.Click(Place(nobrix::CEntryDialog::kFirstDigitKey + key).center());
            }
        } else if (verb == "click") {
            screen_.Click(Place(id).center());
        } else if (verb == "type") {
            // Whatever the field holds goes first.
            screen_.Click(Place(id).center());
            screen_.Key(XK_End);
            for (int i = 0; i < 16; ++i) screen_.Key(XK_BackSpace, false, 10);
            screen_.Type(rest);
        } else if (verb == "shot") {
            Sleep(200);
            if (!Grab(dialog_.rect).save(QString::fromStdString(argument))) Fail("cannot write " + argument);
        } else if (verb == "pull" || verb == "insert") {
            if (options_.simulator <= 0 || kill(static_cast<pid_t>(options_.simulator), verb == "pull" ? SIGUSR1 : SIGUSR2) != 0) {
                Fail("cannot reach the card simulator");
            }
            Sleep(400);
        } else if (verb == "wait") {
            Sleep(std::atoi(argument.c_str()));
        } else if (verb == "confirm") {
            if (model_ != nullptr) screen_.Click(Place(nobrix::CEntryDialog::kConfirm).center());
            WaitClosed("confirm");
        } else if (verb == "cancel") {
            if (model_ != nullptr) {
                screen_.Click(Place(nobrix::CEntryDialog::kCancel).center());
            } else {
                screen_.Key(XK_Escape);
            }
            WaitClosed("cancel");
        } else {
            Fail("unknown action " + action);
        }
        std::printf("done: %s\n", verb.c_str());
        std::fflush(stdout);
    }

    Options options_;
    Clock::time_point deadline_;
    Screen screen_;
    std::unique_ptr<nobrix::CEntryDialog> model_;
    Screen::Found dialog_{None, QRect()};
    std::vector<int> layout_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--pid") == 0) {
            options.pid = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--timeout") == 0) {
            options.timeoutSeconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--simulator") == 0) {
            options.simulator = std::atol(argv[i + 1]);
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: %s [--pid PID] [--timeout SECONDS] [--simulator PID] KIND ACTION...\n", argv[0]);
        return 2;
    }
    options.kind = argv[i++];
    for (; i < argc; ++i) options.actions.emplace_back(argv[i]);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    nobrix::platform::AvoidSessionBusAutolaunch();
    QApplication application(argc, argv);
    if (nobrix::InstallProtectionConstants() != 0) Fail("the key tables' constants did not install");
    nobrix::BindAgentDialogs();
    Answerer answerer(options);
    answerer.Run();
    return 0;
}
