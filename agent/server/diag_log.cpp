#include "agent/server/diag_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/text.h"
#include "platform/folders.h"

namespace nobrix {
namespace {

constexpr std::size_t kMaxFolderBytes = 512;
constexpr std::size_t kSwitchReadBytes = 30;
constexpr std::size_t kLineBytes = 6500;
constexpr std::size_t kMaxDataBytes = 6400;

// Set once per process by InitLog; only the server's thread reads and writes them.
std::int32_t g_logSwitch = 0;
std::string g_logPath;

// Offset of the first occurrence of word in bytes[from, n), letter case ignored; n when none.
std::size_t FindIgnoringCase(const char* bytes, std::size_t n, std::size_t from, const char* word) {
    const std::size_t w = std::strlen(word);
    for (std::size_t i = from; i + w <= n; ++i) {
        std::size_t k = 0;
        while (k < w && AsciiLower(bytes[i + k]) == AsciiLower(word[k])) ++k;
        if (k == w) return i;
    }
    return n;
}

// Opens path only when it is a regular file (or, with O_CREAT, none yet): a FIFO, a device or a
// socket there is never waited on (O_NONBLOCK) and never used. -1 when the file cannot be used.
int OpenRegularFile(const std::string& path, int flags) {
    const int file = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (file < 0) return -1;
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        return -1;
    }
    return file;
}

bool LocalTime(std::tm& out) {
    const std::time_t now = std::time(nullptr);
    return localtime_r(&now, &out) != nullptr;
}

std::int32_t ReadSwitchFile(const std::string& folder) {
    const std::string path = folder + "/QoxInfo.ini";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || info.st_size == 0) return -3;

    const int file = OpenRegularFile(path, O_RDONLY);
    if (file < 0) return 0;
    char bytes[kSwitchReadBytes + 2] = {};
    const ssize_t read = ::read(file, bytes, kSwitchReadBytes);
    close(file);
    if (read <= 13) return 0;
    const std::size_t n = static_cast<std::size_t>(read);

    const std::size_t debug = FindIgnoringCase(bytes, n, 0, "\"Debug\"");
    if (debug == n) return -6;
    return FindIgnoringCase(bytes, n, debug, "\"Yes\"") < n ? 1 : 0;
}

}  // namespace

std::int32_t InitLog() {
    g_logSwitch = 0;
    g_logPath.clear();

    std::string folder;
    if (!platform::DocumentsFolder(folder)) return g_logSwitch = -3;
    if (folder.size() > kMaxFolderBytes) folder.resize(kMaxFolderBytes);

    std::tm now{};
    char month[16] = {};
    if (LocalTime(now)) std::strftime(month, sizeof month, "%Y%m", &now);
    g_logPath = folder + "/Qox" + month + "s.log";

    return g_logSwitch = ReadSwitchFile(folder);
}

bool LogEnabled() { return g_logSwitch == 1; }

void WriteLog(const char* text, std::int32_t length) {
    if (g_logSwitch != 1) return;

    char stamp[64] = {};
    std::tm now{};
    if (LocalTime(now)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &now);

    char line[kLineBytes];
    const int head = std::snprintf(line, sizeof line, "%s, ReceiveLen=%d,Data=", stamp, static_cast<int>(length));
    if (head < 0) return;
    std::size_t used = static_cast<std::size_t>(head);
    const std::size_t data = text == nullptr ? 0 : strnlen(text, kMaxDataBytes);
    if (data > 0) std::memcpy(line + used, text, data);
    used += data;
    line[used++] = '\r';
    line[used++] = '\n';

    // One write per line: lines from the server's threads never interleave.
    const int file = OpenRegularFile(g_logPath, O_WRONLY | O_APPEND | O_CREAT);
    if (file < 0) return;
    [[maybe_unused]] const ssize_t written = write(file, line, used);
    close(file);
}

}  // namespace nobrix
