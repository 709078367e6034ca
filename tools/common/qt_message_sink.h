// Message boxes for the programs: Qt's QMessageBox, or the recording sink when a test asks for it.
#pragma once

#include <memory>

#include "tools/common/message_sink.h"

namespace nobrix::tools {

// True when a Qt GUI can be started (a display, or a platform chosen through QT_QPA_PLATFORM).
bool GuiAvailable();

// RecordingSinkFromEnvironment() when it gives one, else a sink that shows QMessageBox (creating the
// QApplication when none exists yet) or, without a display, writes the message to standard error.
std::unique_ptr<MessageSink> MakeMessageSink();

}  // namespace nobrix::tools
