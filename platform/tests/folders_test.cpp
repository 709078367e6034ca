/*
 * Tests where DocumentsFolder, ApplicationDataFolder and ProgramFilesFolder come from, setting the
 * environment per case through ScopedEnvironment. The documents cases write user-dirs.dirs into a
 * temporary folder named by XDG_CONFIG_HOME. The tables show the order: an absolute
 * XDG_DOCUMENTS_DIR first, then the file's last valid entry, then HOME plus Documents. Trailing
 * slashes are dropped each time.
 */
#include "platform/folders.h"

#include <fstream>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

using nobrix::testing::ScopedEnvironment;
using nobrix::testing::TemporaryFolder;

// The effective user's home from the account database; empty when there is no entry.
std::string PasswdHome() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_dir : "";
}

// Each case sets HOME and XDG_CONFIG_HOME (nullptr = unset; "@" = the temporary folder), optionally
// writes user-dirs.dirs into the config folder, and expects a Documents folder ("@" = temp folder).
struct DocumentsCase {
    const char* name;
    const char* home;
    // Goes to XDG_DOCUMENTS_DIR; nullptr unsets it. XDG_CONFIG_HOME itself is always set to the
    // temporary folder in the loop.
    const char* xdgDocuments;
    const char* userDirs;  // nullptr: no file
    const char* expected;
};

// Replaces each "@" with the temporary folder's path.
std::string Expand(const char* text, const std::string& temp) {
    std::string s = text;
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, temp);
    return s;
}

// For example, "user-dirs $HOME form" skips the comment and the desktop line and expands $HOME to
// /home/u, giving /home/u/文件. "root home" gives /Documents, not //Documents. An entry that is
// unquoted, relative or starts with $HOMEX is ignored, and the fallback is used.
TEST(DocumentsFolder, FollowsVariableThenUserDirsThenHome) {
    const DocumentsCase cases[] = {
        {"variable wins", "/home/u", "/data/docs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/data/docs"},
        {"variable trailing slash", "/home/u", "/data/docs//", nullptr, "/data/docs"},
        {"relative variable ignored", "/home/u", "docs", nullptr, "/home/u/Documents"},
        {"empty variable ignored", "/home/u", "", nullptr, "/home/u/Documents"},
        {"user-dirs $HOME form", "/home/u", nullptr,
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文件\"\n", "/home/u/文件"},
        {"user-dirs absolute", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
        {"user-dirs escaped quote", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\"\n", "/home/u/a\"b"},
        {"user-dirs bare $HOME", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/u"},
        {"user-dirs last entry wins", "/home/u", nullptr,
         "XDG_DOCUMENTS_DIR=\"$HOME/one\"\nXDG_DOCUMENTS_DIR=\"$HOME/two\"\n", "/home/u/two"},
        {"user-dirs unquoted ignored", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=$HOME/x\n", "/home/u/Documents"},
        {"user-dirs relative ignored", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"docs\"\n", "/home/u/Documents"},
        {"user-dirs other prefix ignored", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"$HOMEX/d\"\n",
         "/home/u/Documents"},
        {"user-dirs CRLF", "/home/u", nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/d\"\r\n", "/home/u/d"},
        {"root home", "/", nullptr, nullptr, "/Documents"},
        {"home trailing slash", "/home/u/", nullptr, nullptr, "/home/u/Documents"},
    };
    // Each case gets a fresh folder and environment, both undone at the end of the iteration, so
    // no file or variable reaches the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        ScopedEnvironment env;
        env.Set("HOME", c.home);
        env.Set("XDG_DOCUMENTS_DIR", c.xdgDocuments);
        env.Set("XDG_CONFIG_HOME", temp.str());
        // The file is written only when the case has one, and it is closed before DocumentsFolder
        // reads it.
        if (c.userDirs) std::ofstream(temp.path() / "user-dirs.dirs") << c.userDirs;
        std::string path;
        ASSERT_TRUE(DocumentsFolder(path));
        EXPECT_EQ(path, Expand(c.expected, temp.str()));
    }
}

// With XDG_CONFIG_HOME unset, the file is looked for under HOME's .config folder.
TEST(DocumentsFolder, UserDirsFoundUnderDefaultConfigFolder) {
    TemporaryFolder home;
    ScopedEnvironment env;
    env.Set("HOME", home.str());
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("XDG_DOCUMENTS_DIR", nullptr);
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    std::string path;
    ASSERT_TRUE(DocumentsFolder(path));
    EXPECT_EQ(path, home.str() + "/Docs");
}

// With HOME unset, the account's home is used. The test is skipped where that home is not an
// absolute path.
TEST(DocumentsFolder, NoHomeVariableFallsBackToAccountHome) {
    ScopedEnvironment env;
    env.Set("HOME", nullptr);
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("XDG_DOCUMENTS_DIR", nullptr);
    const std::string home = PasswdHome();
    if (home.empty() || home[0] != '/') GTEST_SKIP() << "this account has no home folder";
    std::string path;
    ASSERT_TRUE(DocumentsFolder(path));
    // A home of "/" gives /Documents rather than //Documents.
    EXPECT_EQ(path, (home == "/" ? "" : home) + "/Documents");
}

// Shared by the two tables below; home is nullptr where a table does not use it.
struct FolderCase {
    const char* name;
    const char* variable;  // value of the folder's variable; nullptr = unset
    const char* home;
    const char* expected;
};

// XDG_CONFIG_HOME is used only when it is absolute. When it is unset, empty or relative, HOME's
// .config is used.
TEST(ApplicationDataFolder, VariableElseHomeConfig) {
    const FolderCase cases[] = {
        {"variable", "/tmp/cfg", "/home/u", "/tmp/cfg"},
        {"variable trailing slash", "/tmp/cfg/", "/home/u", "/tmp/cfg"},
        {"unset", nullptr, "/home/u", "/home/u/.config"},
        {"empty", "", "/home/u", "/home/u/.config"},
        {"relative", "cfg", "/home/u", "/home/u/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        env.Set("XDG_CONFIG_HOME", c.variable);
        env.Set("HOME", c.home);
        std::string path;
        ASSERT_TRUE(ApplicationDataFolder(path));
        EXPECT_EQ(path, c.expected);
    }
}

// NOBRIX_PROGRAM_FILES is used only when it is absolute, else /opt. HOME is never set in this
// loop.
TEST(ProgramFilesFolder, VariableElseOpt) {
    const FolderCase cases[] = {
        {"variable", "/tmp/pf", nullptr, "/tmp/pf"},
        {"variable trailing slash", "/tmp/pf/", nullptr, "/tmp/pf"},
        {"unset", nullptr, nullptr, "/opt"},
        {"empty", "", nullptr, "/opt"},
        {"relative", "pf", nullptr, "/opt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        env.Set("NOBRIX_PROGRAM_FILES", c.variable);
        std::string path;
        ASSERT_TRUE(ProgramFilesFolder(path));
        EXPECT_EQ(path, c.expected);
    }
}

}  // namespace
}  // namespace nobrix::platform
