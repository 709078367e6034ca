// A stand-in for the agent and the monitor: copied into a test installation under their names, it
// records "pid uid" in <its path>.started and then waits to be ended.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

int main() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const std::string log = std::string(self) + ".started";
    const std::string line = std::to_string(getpid()) + " " + std::to_string(getuid()) + "\n";
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    for (;;) pause();
}
