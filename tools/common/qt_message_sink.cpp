/*
 * Shows the tools' messages with Qt. MakeMessageSink prefers the recording sink. Otherwise its
 * sink creates a QApplication at the first message, on the platform that GuiPlatform chose once,
 * or writes the message to stderr when no window can be shown.
 */
#include "tools/common/qt_message_sink.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "agent/dialogs/qt_probe.h"
#include "platform/session_bus.h"

namespace nobrix::tools {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class QtMessageSink final : public MessageSink {
public:
    void Show(std::string_view caption, std::string_view text, MessageStyle style) override {
        // An application made elsewhere is used as it is.
        if (QApplication::instance() == nullptr) {
            if (!GuiAvailable()) {
                std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                             static_cast<int>(text.size()), text.data());
                return;
            }
            // The tools have no window of their own: the first message creates the application, which
            // lives as long as this sink.
            arguments_ = std::make_unique<QtArguments>("nobrix", GuiPlatform());
            platform::AvoidSessionBusAutolaunch();
            // QApplication keeps argc and argv, so arguments_ is declared first and is therefore
            // destroyed after the application.
            application_ = std::make_unique<QApplication>(arguments_->argc(), arguments_->argv());
        }
        QMessageBox box(QMessageBox::NoIcon, FromUtf8(caption), FromUtf8(text), QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
        // Escape, or closing the box, counts as the OK button.
        box.setEscapeButton(QMessageBox::Ok);
        // Topmost only adds the stay-on-top hint; exec makes the box modal either way.
        if (style == MessageStyle::kTopmost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.exec();
    }

private:
    std::unique_ptr<QtArguments> arguments_;
    std::unique_ptr<QApplication> application_;
};

}  // namespace

const std::string& GuiPlatform() {
    // Probed once per process; an empty name, reported once on stderr, means no window can be
    // shown.
    static const std::string platform = [] {
        std::string problem;
        std::string chosen = ChooseQtPlatformByForkedProbe(&problem);
        if (chosen.empty()) std::fprintf(stderr, "no window can be shown here: %s\n", problem.c_str());
        return chosen;
    }();
    return platform;
}

bool GuiAvailable() { return !GuiPlatform().empty(); }

std::unique_ptr<MessageSink> MakeMessageSink() {
    if (auto recording = RecordingSinkFromEnvironment()) return recording;
    return std::make_unique<QtMessageSink>();
}

}  // namespace nobrix::tools
