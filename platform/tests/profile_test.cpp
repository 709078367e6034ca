/*
 * Tests reading and writing single keys in INI-style profile files. Each table case writes its
 * starting content into a fresh temporary folder and calls WriteProfileString or
 * ReadProfileString. It then compares either the whole file, byte for byte, or the returned value
 * with the expected one. Written values are read back with ReadProfileString and, when python3 is
 * available, with Python's configparser, to show the file stays readable by a plain INI parser.
 * Refused writes and a missing folder must leave no file behind.
 */
#include "platform/profile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

using nobrix::testing::TemporaryFolder;

std::string Slurp(const std::filesystem::path& path) {
    // Binary mode keeps CR bytes and every other byte exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Python's configparser as an independent reader: prints the value or "<missing>".
std::string ReadWithConfigParser(const std::string& file, const std::string& section, const std::string& key) {
    // The script is single-quoted on a shell command line, with file, section and key as separate
    // quoted arguments; 2>&1 merges Python's errors into the result, so a failure shows up in the
    // comparison.
    const std::string command = "python3 -c 'import configparser,sys\n"
                                "p=configparser.RawConfigParser()\n"
                                "p.read(sys.argv[1],encoding=\"utf-8\")\n"
                                "print(p.get(sys.argv[2],sys.argv[3],fallback=\"<missing>\"),end=\"\")' '" +
                                file + "' '" + section + "' '" + key + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST(WriteProfileString, EditsOnlyTheKeyAndKeepsTheRest) {
    // The expected files show the edit rules. Section and key lookup ignores case, but the
    // rewritten key takes the caller's spelling. A new key goes after the section's last key and
    // before the blank line, and a missing section is appended at the end. Other lines and
    // comments stay as they were, while the spaces around '=' on the edited line are dropped. A
    // missing final newline is added before the new line.
    const WriteCase cases[] = {
        {"new file", nullptr, "Settings", "Service", "66a1b10c6a", "[Settings]\nService=66a1b10c6a\n"},
        {"replace value", "[Settings]\nService=old\n", "Settings", "Service", "new", "[Settings]\nService=new\n"},
        {"key case ignored", "[settings]\nSERVICE=old\n", "Settings", "Service", "new", "[settings]\nService=new\n"},
        {"add key after section's keys", "[Settings]\nA=1\n\n[Other]\nB=2\n", "Settings", "Service", "x",
         "[Settings]\nA=1\nService=x\n\n[Other]\nB=2\n"},
        {"same key in other section untouched", "[Other]\nService=keep\n", "Settings", "Service", "x",
         "[Other]\nService=keep\n[Settings]\nService=x\n"},
        {"comments and spacing kept", "; note\n[Settings]\n  # c\nService = old\n", "Settings", "Service", "v",
         "; note\n[Settings]\n  # c\nService=v\n"},
        {"empty file", "", "Settings", "Service", "v", "[Settings]\nService=v\n"},
        {"empty value", "[Settings]\nService=v\n", "Settings", "Service", "", "[Settings]\nService=\n"},
        {"file without final newline", "[Settings]\nA=1", "Settings", "B", "2", "[Settings]\nA=1\nB=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        const std::string file = (temp.path() / "info.ini").string();
        // With before null no file exists, so WriteProfileString must create it.
        if (c.before) std::ofstream(file, std::ios::binary) << c.before;
        ASSERT_TRUE(WriteProfileString(file, c.section, c.key, c.value));
        EXPECT_EQ(Slurp(file), c.after);
        // Every written value, including the empty one, must read back unchanged.
        EXPECT_EQ(ReadProfileString(file, c.section, c.key, "<default>"), c.value);
    }
}

TEST(WriteProfileString, RefusesWhatTheFileCannotHold) {
    struct Case {
        const char* name;
        std::string section, key, value;
    };
    // Each value would break the line structure (newline, CR, NUL), read back differently (']' in
    // a section, '=' in a key, a leading ';', or leading blanks that reading trims), or name
    // nothing (an empty key or section).
    const Case cases[] = {
        {"newline in value", "Settings", "Service", "a\nb"},
        {"carriage return in value", "Settings", "Service", "a\rb"},
        {"nul in value", "Settings", "Service", std::string("a\0b", 3)},
        {"bracket in section", "Set]tings", "Service", "v"},
        {"equals in key", "Settings", "Ser=vice", "v"},
        {"key looks like a comment", "Settings", ";Service", "v"},
        {"empty key", "Settings", "", "v"},
        {"empty section", "", "Service", "v"},
        {"blank-padded value", "Settings", "Service", " v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        const std::string file = (temp.path() / "info.ini").string();
        EXPECT_FALSE(WriteProfileString(file, c.section, c.key, c.value));
        // A refused write must not create the file.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST(WriteProfileString, WritesNothingWhenTheFolderIsMissing) {
    TemporaryFolder temp;
    const auto file = temp.path() / "nss" / "info.ini";
    EXPECT_FALSE(WriteProfileString(file.string(), "Settings", "Service", "v"));
    // The missing folder is not created on the way.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "nss"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 0);  // no temporary left
}

TEST(ReadProfileString, FindsTheKeyOfItsSectionOnly) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* expected;
    };
    // The cases show that reading trims blanks around section names, keys and values, accepts CRLF
    // and ignores case. A key counts only after its own section header, ';' lines are skipped, and
    // the first of two duplicate keys wins. A line without '=' gives the default, while an empty
    // value comes back as empty.
    const Case cases[] = {
        {"no file", nullptr, "<default>"},
        {"empty file", "", "<default>"},
        {"plain", "[Settings]\nService=0123450789\n", "0123450789"},
        {"blanks and CRLF", "[ Settings ]\r\n  Service =  abc  \r\n", "abc"},
        {"case ignored", "[SETTINGS]\nservice=abc\n", "abc"},
        {"other section only", "[Other]\nService=abc\n", "<default>"},
        {"key before any section", "Service=abc\n[Settings]\n", "<default>"},
        {"commented out", "[Settings]\n;Service=abc\n", "<default>"},
        {"first of duplicates", "[Settings]\nService=one\nService=two\n", "one"},
        {"empty value", "[Settings]\nService=\n", ""},
        {"line without equals", "[Settings]\nService\n", "<default>"},
        {"binary junk", "\x01\xff[\x00]=\n", "<default>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        const std::string file = (temp.path() / "info.ini").string();
        if (c.content) std::ofstream(file, std::ios::binary) << c.content;
        EXPECT_EQ(ReadProfileString(file, "Settings", "Service", "<default>"), c.expected);
    }
}

TEST(ReadProfileString, OversizedFileGivesTheDefault) {
    TemporaryFolder temp;
    const std::string file = (temp.path() / "info.ini").string();
    // 2 << 20 is 2,097,152 ';' bytes after a valid entry. The default still comes back although
    // the key sits at the start, so the size check takes precedence over parsing.
    std::ofstream(file, std::ios::binary) << "[Settings]\nService=abc\n" << std::string(2 << 20, ';');
    EXPECT_EQ(ReadProfileString(file, "Settings", "Service", "<default>"), "<default>");
}

TEST(WriteProfileString, PlainIniReaderReadsItBack) {
    // std::system returns nonzero when python3 or its configparser module cannot be run, and the
    // test is then skipped.
    if (std::system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    TemporaryFolder temp;
    const std::string file = (temp.path() / "info.ini").string();
    std::ofstream(file, std::ios::binary) << "; written by hand\n[Other]\nkey=1\n";
    ASSERT_TRUE(WriteProfileString(file, "Settings", "Service", "66a1b10c6a"));
    // The second write must replace the first value, because configparser raises an error on a
    // duplicate key and that error text would be printed instead.
    ASSERT_TRUE(WriteProfileString(file, "Settings", "Service", "66a1b11c6a"));
    // A UTF-8 value added to a section that already has a key shows that non-ASCII bytes pass
    // through unchanged.
    ASSERT_TRUE(WriteProfileString(file, "Other", "name", "恆岳銀行"));
    EXPECT_EQ(ReadWithConfigParser(file, "Settings", "Service"), "66a1b11c6a");
    EXPECT_EQ(ReadWithConfigParser(file, "Other", "key"), "1");
    EXPECT_EQ(ReadWithConfigParser(file, "Other", "name"), "恆岳銀行");
}

}  // namespace
}  // namespace nobrix::platform
