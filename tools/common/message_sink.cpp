/*
 * RecordingSinkFromEnvironment takes the file from NOBRIX_MESSAGE_LOG, and Show appends each
 * message to it as one tab-separated line.
 */
#include "tools/common/message_sink.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace nobrix::tools {

void RecordingMessageSink::Show(std::string_view caption, std::string_view text, MessageStyle style) {
    std::string line(caption);
    line += '\t';
    line += text;
    line += style == MessageStyle::kTopmost ? "\ttopmost\n" : "\tnormal\n";
    // O_APPEND puts each write at the end, O_NOFOLLOW refuses a link as the file, and a newly
    // created file is for its owner only.
    const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        // An interrupted write is retried; any other failure, or a zero-length write, ends the
        // line where it stands.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::unique_ptr<MessageSink> RecordingSinkFromEnvironment() {
    const char* file = std::getenv("NOBRIX_MESSAGE_LOG");
    if (file == nullptr || file[0] != '/') return nullptr;
    const bool actsForAnotherUser =
        geteuid() == 0 && (getuid() != 0 || std::getenv("PKEXEC_UID") || std::getenv("SUDO_UID"));
    if (actsForAnotherUser) return nullptr;
    return std::make_unique<RecordingMessageSink>(file);
}

}  // namespace nobrix::tools
