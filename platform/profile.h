// Profile strings: small INI files of "[section]" headers and "key=value" lines, as a plain INI reader
// reads them. Section and key names compare with letter case ignored.
#pragma once

#include <string>
#include <string_view>

namespace nobrix::platform {

// The value of key in section (surrounding blanks removed); defaultValue when the file, the section or
// the key is missing, or the file cannot be read.
std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue);

// Sets key in section to value and keeps every other line. Creates the file but never its folder: when
// the folder is missing nothing is written. False when nothing was written, also for a section, key or
// value that the file could not hold (line breaks, "]" in a section, "=" in a key, surrounding blanks).
bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace nobrix::platform
