// Message boxes behind a small interface: the programs show them with Qt, tests read what was shown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nobrix::tools {

// The bank's caption on the programs' message boxes.
constexpr std::string_view kBankCaption = "恆岳銀行";

enum class MessageStyle { kNormal, kTopmost };

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Shows one message with an OK button ("確定") and returns when it is closed.
    virtual void Show(std::string_view caption, std::string_view text, MessageStyle style) = 0;
};

// Appends one line per message to a file: caption TAB text TAB "normal" or "topmost".
class RecordingMessageSink final : public MessageSink {
public:
    explicit RecordingMessageSink(std::string file) : file_(std::move(file)) {}
    void Show(std::string_view caption, std::string_view text, MessageStyle style) override;

private:
    std::string file_;
};

// The recording sink when $NOBRIX_MESSAGE_LOG names an absolute file (never for a root process acting
// for another user, so that it cannot be made to write where that user may not); else nullptr.
std::unique_ptr<MessageSink> RecordingSinkFromEnvironment();

}  // namespace nobrix::tools
