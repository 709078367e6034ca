// The server's diagnostic log: off unless a switch file in the user's Documents folder enables it.
// It never holds parameter values, query strings or request bodies.
#pragma once

#include <cstdint>

namespace nobrix {

// Reads the switch file and fixes the log file's name for this process. Returns the switch:
// 1 on; 0, -3 or -6 off (see the switch-file rules).
std::int32_t InitLog();

// Appends one line "<time>, ReceiveLen=<length>,Data=<text>\r\n" when the switch is on.
// length is what the caller reports (the text's own length, or the bytes received for a request).
void WriteLog(const char* text, std::int32_t length);

// Whether WriteLog writes (the switch is on): callers skip formatting lines that would be dropped.
bool LogEnabled();

}  // namespace nobrix
