// Message boxes for the programs: Qt's QMessageBox, or the recording sink when a test asks for it.
#pragma once

#include <memory>
#include <string>

#include "tools/common/message_sink.h"

namespace nobrix::tools {

// True when a Qt GUI can be started here: a probe child (a fork of this process, asked once, before
// any thread runs) started Qt on one of the platforms the desktop offers. Otherwise the problem is on
// standard error in one line, and making a QApplication would abort the program.
bool GuiAvailable();

// The platform the probe chose, for QApplication's "-platform"; empty when none starts.
const std::string& GuiPlatform();

// RecordingSinkFromEnvironment() when it gives one, else a sink that shows QMessageBox (creating the
// QApplication when none exists yet) or, without a display, writes the message to standard error.
std::unique_ptr<MessageSink> MakeMessageSink();

}  // namespace nobrix::tools
