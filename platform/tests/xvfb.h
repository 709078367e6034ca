// Test helper: a private X server (Xvfb) on a free display, ended when the helper goes away.
#pragma once

#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nobrix::testing {

class Xvfb {
public:
    static constexpr const char* kPath = "/usr/bin/Xvfb";

    // Starts the server with the extra arguments (a screen size, say) and waits until it accepts
    // clients: it writes its display number on fd 3 then.
    explicit Xvfb(const std::vector<std::string>& extra = {}) {
        if (!Installed()) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> strings{"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
        strings.insert(strings.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, kPath, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    static bool Installed() { return access(kPath, X_OK) == 0; }
    // ":N" once the server runs; empty when it is not installed or did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace nobrix::testing
