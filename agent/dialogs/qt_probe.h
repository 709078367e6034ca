// The probe child's side of choosing a Qt platform (platform/gui_platform.h): starts Qt on the platform
// QT_QPA_PLATFORM names and shows and paints a focused text field, as a dialog does; a platform that
// cannot do that aborts or crashes here, in the child.
#pragma once

#include <string>
#include <vector>

#include "platform/gui_platform.h"

namespace nobrix {

// Runs the probe in this process and ends it: exit status 0 when the window was painted, or when the
// platform started and the window was still waiting for the compositor at the end of the probe's time.
[[noreturn]] void RunQtPlatformProbe();

// For a program without threads yet (the monitor, the tools): the probe child is a fork of this process
// that runs RunQtPlatformProbe(). The platform chosen, or "" with the problem in one line.
std::string ChooseQtPlatformByForkedProbe(std::string* problem);

// A program's arguments for QApplication with "-platform NAME" added; lives as long as the application.
class QtArguments {
public:
    QtArguments(const char* program, const std::string& platform);
    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    int argc_ = 0;
};

}  // namespace nobrix
