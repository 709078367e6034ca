#include "tools/common/qt_message_sink.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace nobrix::tools {
namespace {

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class QtMessageSink final : public MessageSink {
public:
    void Show(std::string_view caption, std::string_view text, MessageStyle style) override {
        if (QApplication::instance() == nullptr) {
            if (!GuiAvailable()) {
                std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                             static_cast<int>(text.size()), text.data());
                return;
            }
            // The tools have no window of their own: the first message creates the application, which
            // lives as long as this sink.
            application_ = std::make_unique<QApplication>(argc_, argv_);
        }
        QMessageBox box(QMessageBox::NoIcon, FromUtf8(caption), FromUtf8(text), QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
        box.setEscapeButton(QMessageBox::Ok);
        if (style == MessageStyle::kTopmost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.exec();
    }

private:
    int argc_ = 1;
    char name_[8] = "nobrix";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

bool NonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool GuiAvailable() {
    return NonEmptyVariable("DISPLAY") || NonEmptyVariable("WAYLAND_DISPLAY") || NonEmptyVariable("QT_QPA_PLATFORM");
}

std::unique_ptr<MessageSink> MakeMessageSink() {
    if (auto recording = RecordingSinkFromEnvironment()) return recording;
    return std::make_unique<QtMessageSink>();
}

}  // namespace nobrix::tools
