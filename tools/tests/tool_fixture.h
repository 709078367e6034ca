// A test installation for the tools and the monitor: a program files folder with KELV/Nobrix, an
// application data folder, a message log, stand-in programs, and running the real programs.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::testing {

class TestInstallation {
public:
    TestInstallation();
    // Ends the stand-ins still running, also where the tests run without a namespace of their own.
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    std::filesystem::path programFiles() const { return root_.path() / "programs"; }
    std::filesystem::path folder() const { return programFiles() / "KELV" / "Nobrix"; }
    std::filesystem::path appData() const { return root_.path() / "config"; }
    std::filesystem::path root() const { return root_.path(); }

    // Copies the stand-in program into the installation under name; empty = a zero-byte file.
    void Install(const std::string& name, bool empty = false);
    void MakeStateFolder();
    // Starts the installed stand-in detached and waits until it runs; its pid.
    pid_t Launch(const std::string& name);
    // Pids (and uids) the stand-in installed as name recorded, in start order.
    std::vector<std::pair<pid_t, uid_t>> Started(const std::string& name) const;
    // Waits (bounded) until the stand-in has been started count times in all.
    bool AwaitStarts(const std::string& name, std::size_t count) const;

    // Message log lines: caption TAB text TAB style.
    std::vector<std::string> Messages() const;
    std::string ServiceState() const;  // value in nss/info.ini, "" when none

    // Runs program with args and waits; the environment names this installation, the message log and
    // extra variables ("NAME=value"). Unprivileged runs it as "nobody" when we are root. Exit status.
    int Run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnv = {}, bool unprivileged = false) const;

    // A pkexec stand-in script that exits with exitCode, or with -1 one that runs its arguments.
    std::string PkexecStandIn(int exitCode) const;

private:
    TemporaryFolder root_;
};

bool ProcessAlive(pid_t pid);
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace nobrix::testing
