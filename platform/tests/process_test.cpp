/*
 * Tests the process lookup and termination helpers against real child processes. ProcessFixture
 * copies /bin/sleep under a chosen name into a private temporary folder and spawns it. It then
 * waits until FindProcessesByName reports the new pid, so each test starts with a process that can
 * be found by that name. TearDown kills and reaps the recorded children unless a test has reaped
 * them itself and cleared the list. The parameterised suite covers the name comparison alone,
 * without processes.
 */
#include "platform/process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace nobrix::platform;

namespace {

struct NameCase {
    const char* executable;
    const char* program;
    bool matches;
};

class ExecutableNameMatchesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExecutableNameMatchesTest, ComparesTheWholeNameIgnoringCase) {
    const NameCase& c = GetParam();
    EXPECT_EQ(ExecutableNameMatches(c.executable, c.program), c.matches) << c.executable << " vs " << c.program;
}

// The cases show a case-insensitive but whole-name comparison: any extra or missing character,
// including a ".exe" suffix, gives no match, while two empty names match.
INSTANTIATE_TEST_SUITE_P(
    Names, ExecutableNameMatchesTest,
    ::testing::Values(NameCase{"KelvNobrixAgent", "KelvNobrixAgent", true},
                      NameCase{"KELVNOBRIXAGENT", "KelvNobrixAgent", true},
                      NameCase{"kelvnobrixagent", "KelvNobrixAgent", true},
                      NameCase{"KelvNobrixAgentX", "KelvNobrixAgent", false},
                      NameCase{"XKelvNobrixAgent", "KelvNobrixAgent", false},
                      NameCase{"KelvNobrixAgen", "KelvNobrixAgent", false},
                      NameCase{"KelvNobrixAgent.exe", "KelvNobrixAgent", false},
                      NameCase{"", "KelvNobrixAgent", false},
                      NameCase{"", "", true}));

// Copies a harmless binary under a chosen name into a private folder and runs it.
class ProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nobrix-process-XXXXXX";
        // mkdtemp fills in the XXXXXX with a unique suffix and creates the folder with owner-only
        // access; on failure ASSERT ends the test.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Each child is killed and reaped, so no sleeper outlives the test or stays behind as a
        // zombie.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    pid_t Start(const std::string& name) {
        const fs::path path = dir_ / name;
        // copy_file throws if the name already exists in the folder, so each name can be started
        // only once per test.
        fs::copy_file("/bin/sleep", path);
        const std::string file = path.string();
        char arg0[] = "sleeper";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ), 0);
        children_.push_back(pid);
        // The exe link names the copy only once exec has happened.
        for (int i = 0; i < 500 && !Contains(FindProcessesByName(name), pid); ++i) usleep(10000);
        // Returns after at most 500 polls of 10 ms (five seconds) even if the process was never
        // seen; the test's own checks then fail.
        return pid;
    }
    static bool Contains(const std::vector<pid_t>& pids, pid_t pid) {
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }
    fs::path dir_;
    std::vector<pid_t> children_;
};

// The three copies differ only in letter case or in one trailing character.
TEST_F(ProcessFixture, FindsByWholeExecutableNameOnly) {
    const pid_t exact = Start("NobrixProbe");
    const pid_t capitals = Start("NOBRIXPROBE");
    const pid_t longer = Start("NobrixProbeX");
    // argv[0] ("sleeper") does not decide: the executable's own name does.
    const std::vector<pid_t> found = FindProcessesByName("NobrixProbe");
    EXPECT_TRUE(Contains(found, exact));
    EXPECT_TRUE(Contains(found, capitals));
    EXPECT_FALSE(Contains(found, longer));
    // Every child's argv[0] is "sleeper", yet no executable has that name, so nothing is found.
    EXPECT_TRUE(FindProcessesByName("sleeper").empty());
}

TEST_F(ProcessFixture, FindsAProgramWhoseFileWasReplaced) {
    const pid_t pid = Start("NobrixRebuilt");
    // Deleting the file after start checks that the running process is still found by the name it
    // was started under.
    fs::remove(dir_ / "NobrixRebuilt");
    EXPECT_TRUE(Contains(FindProcessesByName("NobrixRebuilt"), pid));
}

TEST_F(ProcessFixture, SnapshotSeesThisProcess) {
    std::vector<ProcessEntry> processes;
    ASSERT_TRUE(SnapshotProcesses(processes));
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const ProcessEntry& p) { return p.pid == getpid(); });
    ASSERT_NE(self, processes.end());
    // The snapshot entry's name must equal the file name that /proc/self/exe points to.
    EXPECT_EQ(self->executableName, fs::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(ProcessFixture, TerminateThenWaitCountsAZombieAsGone) {
    const pid_t pid = Start("NobrixVictim");
    EXPECT_TRUE(CanTerminateProcess(pid));
    // A 50 ms wait on a living process returns false.
    EXPECT_FALSE(WaitForProcessExit(pid, 50));  // still running
    ASSERT_TRUE(TerminateProcess(pid));
    // The child stays a zombie until reaped below; waiting must not hang on it.
    EXPECT_TRUE(WaitForProcessExit(pid, -1));
    EXPECT_FALSE(Contains(FindProcessesByName("NobrixVictim"), pid));  // a zombie has no executable
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The child is already reaped, so the list is cleared to keep TearDown from signalling a pid
    // that may have been reused.
    children_.clear();
    // Once reaped, the pid can no longer be terminated, and even a zero-timeout wait reports it as
    // exited.
    EXPECT_FALSE(CanTerminateProcess(pid));
    EXPECT_FALSE(TerminateProcess(pid));
    EXPECT_TRUE(WaitForProcessExit(pid, 0));
}

TEST(ProcessArguments, RejectsNonPositivePids) {
    // kill(0) or kill(-1) would signal whole process groups.
    for (pid_t pid : {0, -1}) {
        EXPECT_FALSE(CanTerminateProcess(pid));
        EXPECT_FALSE(TerminateProcess(pid));
        // For these pids even a zero-timeout wait returns false, unlike a reaped pid, which counts
        // as gone.
        EXPECT_FALSE(WaitForProcessExit(pid, 0));
    }
}

}  // namespace
