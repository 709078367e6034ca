/*
 * Checks the program-launch helpers by having them start small shell scripts and reading back what
 * those scripts record. StartDetached's tests write a reporter script into a temporary folder and
 * start it. They then poll for the report file, which the script renames into place last, and
 * compare its lines with the expected identity, session and standard input. RunElevated's tests
 * point an environment variable at a script that records its arguments and exits with a chosen
 * code, then check how that code is mapped. ScopedEnvironment restores each changed variable per
 * case, and TemporaryFolder removes each case's files.
 */
#include "platform/launch.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

using nobrix::testing::ScopedEnvironment;
using nobrix::testing::TemporaryFolder;
namespace fs = std::filesystem;

// Writes a shell script with the given body after a #!/bin/sh line and makes it executable by
// everyone; the group and others bits matter when the script runs under another account.
void WriteScript(const fs::path& path, const std::string& body) {
    // The temporary ofstream is destroyed at the end of this statement, so the file is flushed and
    // closed before its permissions change.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Waits for a file a started program writes last; the bound only keeps a broken run from hanging.
std::string AwaitFile(const fs::path& path) {
    // At most 1000 polls of 10 ms, about ten seconds; if the file never appears, the read below
    // yields an empty string and the caller's comparisons fail.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder every account may enter and write, for programs that run as another user.
void OpenToAll(const fs::path& folder) { fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit); }

// The report a started program writes: uid, gid, groups, sid == pid, stdin, HOME, USER, PKEXEC_UID.
constexpr const char* kReporter =
    "out=\"$(dirname \"$0\")/report\"\n"
    "{ id -u; id -g; id -G; [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-session || echo same-session;\n"
    "  readlink /proc/$$/fd/0; echo \"$HOME|$USER|${PKEXEC_UID-unset}|${SUDO_UID-unset}\"; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

// Reads the first five report lines in order: uid, gid, groups, session and standard input. Only
// uid, session and input are checked; gid and groups are read just to step past them.
TEST(StartDetached, StartsInOwnSessionWithQuietInput) {
    TemporaryFolder temp;
    WriteScript(temp.path() / "program", kReporter);
    // A result of 0 means the program started; the next test shows that failures come back as
    // errno values.
    ASSERT_EQ(StartDetached((temp.path() / "program").string()), 0);
    const std::string report = AwaitFile(temp.path() / "report");
    std::istringstream lines(report);
    std::string uid, gid, groups, session, input;
    std::getline(lines, uid);
    std::getline(lines, gid);
    std::getline(lines, groups);
    std::getline(lines, session);
    std::getline(lines, input);
    EXPECT_EQ(uid, std::to_string(geteuid()));
    EXPECT_EQ(session, "own-session");
    // readlink of /proc/$$/fd/0 must resolve to /dev/null, so the started program does not read
    // the test's standard input.
    EXPECT_EQ(input, "/dev/null");
}

TEST(StartDetached, ReportsWhyAProgramCannotStart) {
    TemporaryFolder temp;
    // Created without any execute bit, so starting it is expected to fail with EACCES.
    std::ofstream(temp.path() / "not-executable") << "#!/bin/sh\n";
    fs::create_directory(temp.path() / "folder");
    struct Case {
        const char* name;
        std::string path;
        int expected;
    };
    // A relative name and an empty path are expected to fail with ENOENT like a missing file, and
    // a folder fails with EACCES like a file without execute permission.
    const Case cases[] = {
        {"missing", (temp.path() / "missing").string(), ENOENT},
        {"relative", "program", ENOENT},
        {"empty", "", ENOENT},
        {"not executable", (temp.path() / "not-executable").string(), EACCES},
        {"a folder", (temp.path() / "folder").string(), EACCES},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure inside the loop with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartDetached(c.path), c.expected);
    }
}

// As root on behalf of a desktop user, programs start as that user, never as root.
TEST(StartDetached, RootStartsProgramsAsTheInvokingUser) {
    // Starting a program as another account needs root, so the test is skipped otherwise; the
    // target account in every case is the system account nobody.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyId = std::to_string(nobody->pw_uid);
    struct Case {
        const char* name;
        const char* pkexecUid;
        const char* sudoUid;
        const char* sudoGid;
        int expectedResult;
        std::string expectedUid;  // empty: nothing may run
        std::string expectedGid;
    };
    // Each row sets PKEXEC_UID, SUDO_UID and SUDO_GID, where null unsets the variable. The rows
    // show that pkexec wins over sudo, that SUDO_GID replaces the account's primary group, and
    // that a missing SUDO_GID falls back to the passwd group. An unparsable, negative or unknown
    // uid gives EPERM with nothing started, and no invoking user or uid 0 runs the program as
    // root.
    const Case cases[] = {
        {"pkexec", nobodyId.c_str(), nullptr, nullptr, 0, nobodyId, std::to_string(nobody->pw_gid)},
        {"pkexec wins over sudo", nobodyId.c_str(), "0", "0", 0, nobodyId, std::to_string(nobody->pw_gid)},
        {"sudo with group", nullptr, nobodyId.c_str(), "12345", 0, nobodyId, "12345"},
        {"sudo without group", nullptr, nobodyId.c_str(), nullptr, 0, nobodyId, std::to_string(nobody->pw_gid)},
        {"invoked by root", "0", nullptr, nullptr, 0, "0", "0"},
        {"no invoking user", nullptr, nullptr, nullptr, 0, "0", "0"},
        {"garbage uid", "12x", nullptr, nullptr, EPERM, "", ""},
        {"negative uid", "-1", nullptr, nullptr, EPERM, "", ""},
        {"unknown account", "3999999", nullptr, nullptr, EPERM, "", ""},
        {"garbage sudo gid", nullptr, nobodyId.c_str(), "g", EPERM, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        // The program writes its report into this folder while running as nobody, so every account
        // must be able to write here.
        OpenToAll(temp.path());
        WriteScript(temp.path() / "program", kReporter);
        // Created inside the loop, so each case's variables are restored before the next case sets
        // its own.
        ScopedEnvironment env;
        env.Set("PKEXEC_UID", c.pkexecUid);
        env.Set("SUDO_UID", c.sudoUid);
        env.Set("SUDO_GID", c.sudoGid);
        ASSERT_EQ(StartDetached((temp.path() / "program").string()), c.expectedResult);
        // For refused cases, a 200 ms pause gives any wrongly started program time to write a
        // report; the report's absence is then checked.
        if (c.expectedUid.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(fs::exists(temp.path() / "report"));
            continue;
        }
        std::istringstream lines(AwaitFile(temp.path() / "report"));
        std::string uid, gid, groups, session, input, names;
        std::getline(lines, uid);
        std::getline(lines, gid);
        std::getline(lines, groups);
        std::getline(lines, session);
        std::getline(lines, input);
        // The sixth line holds HOME, USER, PKEXEC_UID and SUDO_UID separated by '|'.
        std::getline(lines, names);
        EXPECT_EQ(uid, c.expectedUid);
        EXPECT_EQ(gid, c.expectedGid);
        if (c.expectedUid != "0") {
            // Padding the list with spaces makes " 0 " match group 0 only as a whole entry: it is
            // found in " 100 0 " but not in " 10 ".
            EXPECT_EQ((" " + groups + " ").find(" 0 "), std::string::npos) << "root's group kept: " << groups;
            // The program must see the target account's home and name, with PKEXEC_UID and
            // SUDO_UID removed from its environment.
            EXPECT_EQ(names, std::string(nobody->pw_dir) + "|nobody|unset|unset");
        }
    }
}

TEST(RunElevated, MapsPkexecExitCodes) {
    TemporaryFolder temp;
    struct Case {
        const char* name;
        int exitCode;
        int expected;
    };
    const Case cases[] = {
        {"ran", 0, 0},
        {"program failed", 1, 0},
        {"dismissed", 126, kErrorCancelled},
        {"not authorised", 127, kErrorCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path standIn = temp.path() / ("pkexec-" + std::to_string(c.exitCode));
        // The script writes each argument on its own line to a file beside itself, then exits with
        // the case's code; "two words" must arrive as a single line.
        WriteScript(standIn, "printf '%s\\n' \"$@\" > \"$0.args\"\nexit " + std::to_string(c.exitCode) + "\n");
        ScopedEnvironment env;
        env.Set("NOBRIX_PKEXEC", standIn.string());
        // Exit codes 0 and 1 both map to 0 because the program itself ran; 126 and 127 map to
        // kErrorCancelled.
        EXPECT_EQ(RunElevated("/opt/KELV/Nobrix/KelvTerminateService", {"61", "two words"}), c.expected);
        std::ifstream args(standIn.string() + ".args");
        std::ostringstream text;
        text << args.rdbuf();
        EXPECT_EQ(text.str(), "/opt/KELV/Nobrix/KelvTerminateService\n61\ntwo words\n");
    }
}

TEST(RunElevated, MissingPkexecIsAnOrdinaryFailure) {
    TemporaryFolder temp;
    ScopedEnvironment env;
    // When the configured pkexec path does not exist, RunElevated reports ENOENT rather than
    // kErrorCancelled.
    env.Set("NOBRIX_PKEXEC", (temp.path() / "missing").string());
    const int result = RunElevated("/bin/true", {});
    EXPECT_EQ(result, ENOENT);
}

TEST(OwnExecutablePath, IsThisTestProgram) {
    const std::string path = OwnExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Only the file name is compared, so the check holds wherever the binary is built.
    EXPECT_EQ(fs::path(path).filename(), "nobrix_platform_tests");
}

}  // namespace
}  // namespace nobrix::platform
