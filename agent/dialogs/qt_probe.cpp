#include "agent/dialogs/qt_probe.h"
#include "platform/session_bus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QInputMethod>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace nobrix {
namespace {

// Counts the field's paints.
class PaintWatch : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void RunQtPlatformProbe() {
    static int argc = 1;
    static char name[] = "nobrix-platform-probe";
    static char* argv[] = {name, nullptr};
    platform::AvoidSessionBusAutolaunch();
    // Qt aborts here when the platform cannot start.
    auto* application = new QApplication(argc, argv);
    // An empty focused text field with its cursor, shown and painted: what an entry dialog's amount field
    // does first, and where Qt fails on a compositor without a seat (it asks the missing input device for
    // the text direction of the empty field).
    auto* field = new QLineEdit();
    PaintWatch watch;
    field->installEventFilter(&watch);
    field->resize(200, 40);
    field->show();
    field->activateWindow();
    field->setFocus();
    QElapsedTimer clock;
    clock.start();
    // Until painted once, within a few seconds (a compositor may take its time to show a window).
    while (clock.elapsed() < 5000 && watch.paints < 1) {
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    }
    const qint64 painted = clock.elapsed();
    // What the field's cursor asks whenever the field is empty; focus may be missing here (nothing is in
    // front of the customer yet), so the probe asks it itself.
    (void)QGuiApplication::inputMethod()->inputDirection();
    while (clock.elapsed() < painted + 100) QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::fflush(stderr);
    // Qt's own teardown is not what is probed.
    (void)application;
    _exit(0);
}

std::string ChooseQtPlatformByForkedProbe(std::string* problem) {
    const platform::PlatformProbeStarter fork = [](const std::string& platform, int errorFd) -> pid_t {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        dup2(errorFd, 2);
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        RunQtPlatformProbe();
    };
    return platform::ChooseQtPlatform(fork, problem);
}

QtArguments::QtArguments(const char* program, const std::string& platform) {
    texts_.emplace_back(program);
    if (!platform.empty()) {
        texts_.emplace_back("-platform");
        texts_.push_back(platform);
    }
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    argc_ = static_cast<int>(texts_.size());
}

}  // namespace nobrix
