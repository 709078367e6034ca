// Profile strings in INI files. A write replaces the file in one step (a temporary file renamed over
// it), so a reader never sees half a file.
#include "platform/profile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nobrix::platform {
namespace {

// Profile files are a few lines; anything larger is not one of ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Strips blanks and tabs at both ends and a carriage return at the end, so files with CRLF line
// ends read like LF ones.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Section and key names match regardless of letter case: section "General" finds "[general]".
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Reads up to one byte more than kMaxFileSize. If that byte arrives, the file is too large and
// fails: exactly 1 MiB passes, one byte more does not. A missing file gives false, and lines found
// are appended to lines.
bool ReadLines(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string content;
    content.resize(kMaxFileSize + 1);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Reaching end of file sets failbit, not badbit, so a file shorter than the buffer still
    // passes.
    if (in.bad()) return false;
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxFileSize) return false;
    content.resize(got);
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return true;
}

// "[name]" gives name; false for any other line.
bool SectionHeader(std::string_view line, std::string_view& name) {
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    name = Trim(line.substr(1, line.size() - 2));
    return true;
}

// "key=value" gives key and value; false for comments, headers and lines without "=".
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view trimmed = Trim(line);
    // A line starting with '[' is never a key line, even when it is not a valid header.
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#' || trimmed.front() == '[') return false;
    // Splits at the first '=', so a value may hold '=': "a = b=c" gives key "a" and value "b=c".
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) return false;
    key = Trim(trimmed.substr(0, equals));
    value = Trim(trimmed.substr(equals + 1));
    return true;
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses what would not read back as written. A line break or NUL would split the line, and ']'
// would end the header early. An '=' in the key would move the split, and a leading ';', '#' or
// '[' makes a comment or header. Blanks at either end would be trimmed on reading.
bool Storable(std::string_view section, std::string_view key, std::string_view value) {
    if (section.empty() || key.empty()) return false;
    if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value)) return false;
    if (section.find(']') != std::string_view::npos || Trim(section) != section) return false;
    if (key.find('=') != std::string_view::npos || Trim(key) != key) return false;
    if (key.front() == ';' || key.front() == '#' || key.front() == '[') return false;
    return Trim(value) == value;
}

bool WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplaceFile(const std::string& file, const std::string& text) {
    std::string temp = file + ".XXXXXX";
    // The temporary file lies beside the target, so the rename stays on one file system. Its mode
    // is set to 0644 explicitly.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = fchmod(fd, 0644) == 0 && WriteWhole(fd, text);
    const bool closed = close(fd) == 0;
    // A failed write, close or rename removes the temporary file. The original stays untouched
    // until the rename succeeds.
    if (!written || !closed || std::rename(temp.c_str(), file.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Takes the first matching key in file order across every section with the name. A missing,
// unreadable or oversized file gives defaultValue.
std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue) {
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) return std::string(defaultValue);
    bool inSection = false;
    for (const std::string& line : lines) {
        std::string_view name, lineKey, value;
        if (SectionHeader(line, name)) {
            inSection = SameName(name, section);
        } else if (inSection && KeyLine(line, lineKey, value) && SameName(lineKey, key)) {
            return std::string(value);
        }
    }
    return std::string(defaultValue);
}

bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value) {
    if (!Storable(section, key, value)) return false;
    std::vector<std::string> lines;
    // A missing file starts empty. One that exists but cannot be read fails, so it is never
    // overwritten with only the new line.
    if (access(file.c_str(), F_OK) == 0 && !ReadLines(file, lines)) return false;

    const std::string newLine = std::string(key) + "=" + std::string(value);
    bool inSection = false;
    bool sectionFound = false;
    std::size_t insertAt = lines.size();  // after the last key line of the section
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size() && !replaced; ++i) {
        std::string_view name, lineKey, lineValue;
        if (SectionHeader(lines[i], name)) {
            // Only the first section with the name is searched. Without the key, the new line goes
            // after its last key line: in "[s]", "a=1", "", "[t]", key b goes right after "a=1".
            if (inSection) break;  // the section ended without the key
            inSection = SameName(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
        } else if (inSection && KeyLine(lines[i], lineKey, lineValue)) {
            if (SameName(lineKey, key)) {
                lines[i] = newLine;
                replaced = true;
            } else {
                insertAt = i + 1;
            }
        }
    }
    if (!replaced) {
        if (sectionFound) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
        } else {
            // A section that does not exist yet is added at the end of the file.
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(newLine);
        }
    }
    std::string text;
    // Every line ends with "\n", and lines keep any carriage return they were read with.
    for (const std::string& line : lines) text += line + "\n";
    return ReplaceFile(file, text);
}

}  // namespace nobrix::platform
