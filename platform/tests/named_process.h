// Test helper: runs a copy of /bin/sleep under a chosen executable name from a private folder,
// so that process checks by name find it; ends it on demand or when the helper goes away. It starts
// with this process's environment, or with exactly the one given.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

namespace nobrix::testing {

class NamedProcess {
public:
    explicit NamedProcess(const std::string& name, const std::vector<std::string>* environment = nullptr) {
        char pattern[] = "/tmp/nobrix-named-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::filesystem::path path = dir_ / name;
        std::filesystem::copy_file("/bin/sleep", path);
        const std::string file = path.string();
        char arg0[] = "sleeper";
        char arg1[] = "120";
        char* argv[] = {arg0, arg1, nullptr};
        std::vector<char*> given;
        if (environment != nullptr) {
            for (const std::string& entry : *environment) given.push_back(const_cast<char*>(entry.c_str()));
            given.push_back(nullptr);
        }
        if (posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environment ? given.data() : environ) != 0) {
            pid_ = 0;
            return;
        }
        // The executable link names the copy only once exec has happened.
        for (int i = 0; i < 500 && !Visible(name); ++i) usleep(10000);
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    ~NamedProcess() {
        End();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Kills the process and reaps it, so that it is gone from /proc.
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    bool Visible(const std::string& name) const {
        for (pid_t pid : platform::FindProcessesByName(name)) {
            if (pid == pid_) return true;
        }
        return false;
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

}  // namespace nobrix::testing
