#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/qt_probe.h"
#include "platform/session_bus.h"

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPixmapCache>
#include <QPushButton>
#include <QTimer>

#include <X11/Xlib.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/card/dialog_port.h"

namespace nobrix {
namespace {

MessageBoxHook g_hook;
std::string g_platform;

// A message box nobody answers closes itself after this long, so that an unattended desktop does not
// hold the agent (and every page waiting for it) until someone comes back to the screen.
constexpr std::chrono::seconds kMessageBoxLimit{15};
// How often an open dialog looks whether the page that asked for it has gone.
constexpr std::chrono::milliseconds kPageGoneCheck{100};

// Ends every open dialog and message box as cancelled once the running command's page has gone. The
// timer fires only while a dialog's event loop runs.
void WatchForGonePage(QApplication* application) {
    auto* timer = new QTimer(application);
    QObject::connect(timer, &QTimer::timeout, application, [] {
        if (!PageGone()) return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog != nullptr && dialog->isVisible()) dialog->reject();
        }
    });
    timer->start(kPageGoneCheck);
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool X11DisplayAnswers(const std::string& name) {
    if (name.empty()) return false;
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

QString ToQString(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

bool CanOpenDisplay() {
    const std::string platform = Env("QT_QPA_PLATFORM");
    const std::string base = platform.substr(0, platform.find(':'));
    if (base == "offscreen" || base == "minimal" || base == "vnc") return true;
    if (base == "xcb") return X11DisplayAnswers(Env("DISPLAY"));
    if (base == "wayland") return platform::WaylandSocketExists();
    if (!base.empty()) return false;  // a platform we cannot check: rather no dialog than an abort
    return X11DisplayAnswers(Env("DISPLAY")) || platform::WaylandSocketExists();
}

void UseGuiPlatform(const char* platform) {
    if (QApplication::instance() == nullptr && platform != nullptr) g_platform = platform;
}

bool EnsureGuiApplication() {
    if (QApplication::instance() != nullptr) return true;
    if (g_platform.empty() && !CanOpenDisplay()) return false;
    // Qt keeps argc and argv for the life of the application.
    static QtArguments arguments("KelvNobrixAgent", g_platform);
    // Before the application: the name and desktop entry go into the first window's class and app id.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kAgentDesktopFile));
    platform::AvoidSessionBusAutolaunch();
    static QApplication* application = new QApplication(arguments.argc(), arguments.argv());
    application->setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kAgentIcon)));
    static const bool watching = (WatchForGonePage(application), true);
    (void)watching;
    return true;
}

DialogMemoryRelease::~DialogMemoryRelease() {
    if (QCoreApplication::instance() == nullptr) return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPixmapCache::clear();
    malloc_trim(0);
}

void SetWaitCursor(bool waiting) {
    static bool shown = false;
    if (QApplication::instance() == nullptr || waiting == shown) return;
    shown = waiting;
    if (waiting) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void SetMessageBoxHook(MessageBoxHook hook) { g_hook = std::move(hook); }

void ShowMessageBox(std::u16string_view text, std::u16string_view caption) {
    const QString t = ToQString(text);
    const QString c = ToQString(caption);
    if (g_hook) {
        g_hook(t, c);
        return;
    }
    if (PageGone() || !EnsureGuiApplication()) return;
    // Over the dialog it belongs to (which stays above other windows), else above other windows itself.
    QMessageBox box(QMessageBox::NoIcon, c, t, QMessageBox::Ok, QApplication::activeModalWidget());
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
    box.setEscapeButton(QMessageBox::Ok);
    // The agent is never the program in front: the box asks for the front and the keyboard once shown.
    QTimer::singleShot(0, &box, [&box] { BringToFront(&box); });
    QTimer::singleShot(kMessageBoxLimit, &box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
}

ShowMessage DialogMessages() {
    return [](std::u16string_view text, std::u16string_view caption) { ShowMessageBox(text, caption); };
}

}  // namespace nobrix
