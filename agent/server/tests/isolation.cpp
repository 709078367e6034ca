#include "agent/server/tests/isolation.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nobrix::testing {
namespace {

const char kMarker[] = "NOBRIX_TEST_ISOLATED";
const char* const kUnshare[] = {"unshare", "--user", "--map-root-user", "--fork", "--pid", "--mount-proc", "--net"};
#ifdef NOBRIX_ISOLATE_WITH_HOST_USERS
// Root needs no user namespace for the others, and without one the tests can run programs as other
// users of the machine (a user namespace of root's own maps only root).
const char* const kUnshareAsRoot[] = {"unshare", "--fork", "--pid", "--mount-proc", "--net"};
#endif

std::vector<char*> UnshareCommand() {
    std::vector<char*> argv;
#ifdef NOBRIX_ISOLATE_WITH_HOST_USERS
    if (geteuid() == 0) {
        for (const char* a : kUnshareAsRoot) argv.push_back(const_cast<char*>(a));
        return argv;
    }
#endif
    for (const char* a : kUnshare) argv.push_back(const_cast<char*>(a));
    return argv;
}

bool UnshareWorks() {
    std::vector<char*> argv = UnshareCommand();
    argv.push_back(const_cast<char*>("true"));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
}

bool Isolate() {
    if (const char* marker = std::getenv(kMarker)) {
        if (std::strcmp(marker, "1") != 0) return false;  // unshare was not usable
        BringLoopbackUp();
        return true;
    }
    if (!UnshareWorks()) {
        setenv(kMarker, "0", 1);
        return false;
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<char*> argv = UnshareCommand();
    argv.push_back(self);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    setenv(kMarker, "1", 1);
    execvp("unshare", argv.data());
    setenv(kMarker, "0", 1);
    return false;
}

const bool isolated = Isolate();

}  // namespace

bool RunningIsolated() { return isolated; }

}  // namespace nobrix::testing
