#include "agent/server/start_up.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "agent/card/keystore.h"
#include "agent/server/diag_log.h"
#include "agent/server/ssl_server.h"

namespace nobrix {

void EndOtherCopies(std::string_view name) {
    // Every copy of this program opens the same file; flock works on any open descriptor, whoever
    // owns the file, and the kernel releases it if the holder is ended.
    const int lock = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    KillOtherInstances(name);
    if (lock >= 0) close(lock);
}

std::int32_t InstallProtection() {
    const std::int32_t installed = InstallProtectionConstants();
    if (installed == 0) return 0;
    InitLog();
    char line[64];
    std::snprintf(line, sizeof line, "InstallProtectionConstants, ret=%d", static_cast<int>(installed));
    WriteLog(line, static_cast<std::int32_t>(std::strlen(line)));
    return SERVER_ERR_PROTECTION;
}

}  // namespace nobrix
