#include "agent/server/tests/isolation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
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
using Command = std::vector<const char*>;
// A user namespace of the run's own works for any user; root, whom the kernel refuses one inside a chroot,
// needs none and makes the other namespaces directly.
const Command kAsUser = {"unshare", "--user", "--map-root-user", "--fork", "--pid", "--mount-proc", "--net"};
const Command kAsRoot = {"unshare", "--fork", "--pid", "--mount-proc", "--net"};

// The ways to try, in order.
std::vector<Command> Ways() {
#ifdef NOBRIX_ISOLATE_WITH_HOST_USERS
    // Such a program runs programs as other users of the machine, whom a user namespace of root's own
    // would not map: as root, only the namespaces without one will do.
    if (geteuid() == 0) return {kAsRoot};
#endif
    // Root tries its own namespaces first: mapped into a user namespace, root could no longer read files
    // of users outside it, such as the deployment of a checkout a desktop user owns (sudo scripts/test).
    if (geteuid() == 0) return {kAsRoot, kAsUser};
    return {kAsUser};
}

std::string& Problem() {
    static std::string problem;
    return problem;
}

std::string Text(const Command& command) {
    std::string text;
    for (const char* a : command) text += (text.empty() ? "" : " ") + std::string(a);
    return text;
}

// Runs COMMAND true; empty when it works, else what went wrong (unshare's own message).
std::string Try(const Command& command) {
    std::vector<char*> argv;
    for (const char* a : command) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>("true"));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    close(out[0]);
    if (spawned != 0) return "unshare cannot be started: " + std::string(std::strerror(spawned));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return "\"" + Text(command) + "\" failed" + (said.empty() ? "" : ": " + said);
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
        if (std::strcmp(marker, "1") != 0) {
            Problem() = std::string(kMarker) + " is set to \"" + marker + "\"";
            return false;
        }
        BringLoopbackUp();
        return true;
    }
    const std::vector<Command> ways = Ways();
    const Command* way = nullptr;
    std::string problems;
    for (const Command& candidate : ways) {
        const std::string problem = Try(candidate);
        if (problem.empty()) {
            way = &candidate;
            break;
        }
        problems += (problems.empty() ? "" : "; ") + problem;
    }
    if (way == nullptr) {
        Problem() = problems;
        return false;
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        Problem() = "cannot read /proc/self/exe";
        return false;
    }
    self[n] = 0;
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<char*> argv;
    for (const char* a : *way) argv.push_back(const_cast<char*>(a));
    argv.push_back(self);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    setenv(kMarker, "1", 1);
    execvp("unshare", argv.data());
    Problem() = "unshare cannot be started: " + std::string(std::strerror(errno));
    unsetenv(kMarker);
    return false;
}

const bool isolated = Isolate();

}  // namespace

bool RunningIsolated() { return isolated; }

const std::string& IsolationProblem() { return Problem(); }

bool MachineRoot() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295UL;
}

}  // namespace nobrix::testing
