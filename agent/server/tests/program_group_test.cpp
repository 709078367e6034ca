// Giving up the set-group-ID program's group: afterwards every group of the process is the real one,
// and the program's group cannot be taken back. A child process plays the started program: as root it
// takes an unprivileged user and a different effective and saved group, as the kernel gives them to a
// set-group-ID program, then calls the function under test.
#include "agent/server/program_group.h"

#include <string>

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr gid_t kUserGroup = 65534;
constexpr gid_t kProgramGroup = 4242;
constexpr uid_t kUser = 65534;

// Runs in the child; the exit code names the first check that failed (0: all held).
int DropInChild(bool programGroup) {
    if (setgroups(0, nullptr) != 0) return 10;
    const gid_t lent = programGroup ? kProgramGroup : kUserGroup;
    if (setresgid(kUserGroup, lent, lent) != 0 || setresuid(kUser, kUser, kUser) != 0) return 11;
    std::string problem = "stale";
    if (!nobrix::DropProgramGroup(&problem) || !problem.empty()) return 2;
    gid_t real = 0, effective = 0, saved = 0;
    if (getresgid(&real, &effective, &saved) != 0 || real != kUserGroup || effective != kUserGroup ||
        saved != kUserGroup) {
        return 3;
    }
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != kUserGroup) return 4;
    // Gone for good: neither the effective nor the file-system group can be set to it again.
    if (setegid(kProgramGroup) == 0 || setresgid(kProgramGroup, kProgramGroup, kProgramGroup) == 0) return 6;
    setfsgid(kProgramGroup);
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != kUserGroup) return 7;
    return 0;
}

TEST(ProgramGroupTest, DroppedForGoodOrNothingToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a child process a set-group-ID program's groups";
    for (const bool programGroup : {true, false}) {
        SCOPED_TRACE(programGroup ? "program group held" : "no program group");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(DropInChild(programGroup));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
