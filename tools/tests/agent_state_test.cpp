/*
 * Tests of the state value that the tools and the monitor keep in info.ini: how it is formatted,
 * how the state is read back from it, and where the file is written. FormatStateValue and
 * StateOfValue are checked as pure functions. The fixture points XDG_CONFIG_HOME at a temporary
 * folder, so ReadMonitorState and WriteMonitorState use KELV/info.ini under it. The last test
 * points NOBRIX_PROGRAM_FILES at a temporary folder for WriteServiceState.
 */
#include "tools/common/agent_state.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/tests/scoped_environment.h"

namespace nobrix::tools {
namespace {

using nobrix::testing::ScopedEnvironment;
using nobrix::testing::TemporaryFolder;
namespace fs = std::filesystem;

// Every value is exactly ten characters, with the state digit at index 6 and index 9 repeating
// index 3. In the last case, "0000121450" has '1' at index 6 and '0' at both index 3 and index 9.
TEST(StateValue, TenCharactersStateSeventhFourthRepeated) {
    struct Case {
        std::uint32_t now;
        char digit;
        const char* expected;
    };
    const Case cases[] = {
        {0x66a1b2c3u, '0', "066a1b0c3a"},  // 9 digits with the leading zero
        {0x66a1b2c3u, '1', "066a1b1c3a"},
        {0xffffffffu, '1', "0fffff1fff"},  // the largest time still gives 9 digits
        {0x0u, '2', "0000002000"},
        {0x12345u, '1', "000012145"
                        "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string value = FormatStateValue(c.now, c.digit);
        EXPECT_EQ(value, c.expected);
        ASSERT_EQ(value.size(), 10u);
        EXPECT_EQ(value[6], c.digit);
        EXPECT_EQ(value[9], value[3]);
    }
}

// StateOfValue reads the character at index 6 of any value with at least seven characters, so the
// eleven-character "01234507890" still gives 0. Six characters or fewer give -1.
TEST(StateValue, SeventhCharacterIsTheState) {
    struct Case {
        const char* value;
        int state;
    };
    const Case cases[] = {
        {"066a1b0c36", 0}, {"066a1b1c36", 1}, {"066a1b5c36", 5}, {"01234507890", 0}, {"012345", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(StateOfValue(c.value), c.state);
    }
}

// SetUp sets XDG_CONFIG_HOME before each test, so the state file lands in this fixture's temporary
// folder. Store makes the parent folders before it writes the raw content.
class MonitorStateFile : public ::testing::Test {
protected:
    void SetUp() override { env_.Set("XDG_CONFIG_HOME", temp_.str()); }
    fs::path File() const { return temp_.path() / "KELV" / "info.ini"; }
    void Store(const std::string& content) {
        fs::create_directories(File().parent_path());
        std::ofstream(File(), std::ios::binary) << content;
    }
    TemporaryFolder temp_;
    ScopedEnvironment env_;
};

// Only a Service value with '0' at index 6 reads as running. A missing file, an empty file or a
// file without the Service key also read as running, while an empty or short value reads as
// stopped. KELV is removed before each case, so no file carries over from the previous case.
TEST_F(MonitorStateFile, ReadsRunningOnlyForADigitZero) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        int state;
    };
    const Case cases[] = {
        {"no file", nullptr, kAgentRunning},
        {"empty file", "", kAgentRunning},
        {"running", "[Settings]\nService=066a1b0c36\n", kAgentRunning},
        {"stopped", "[Settings]\nService=066a1b1c36\n", kAgentStopped},
        {"seventh is 5", "[Settings]\nService=066a1b5c36\n", kAgentStopped},
        {"too short", "[Settings]\nService=066a\n", kAgentStopped},
        {"empty value", "[Settings]\nService=\n", kAgentStopped},
        {"other key only", "[Settings]\nOther=066a1b1c36\n", kAgentRunning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp_.path() / "KELV");
        if (c.content) Store(c.content);
        EXPECT_EQ(ReadMonitorState(), c.state);
    }
}

// Both states are written in turn into the same file, so the second write must replace the first.
// The raw value is read through ReadProfileString to check its ten-character layout.
TEST_F(MonitorStateFile, WriteMakesTheFolderAndReadsBack) {
    for (int state : {kAgentStopped, kAgentRunning}) {
        ASSERT_TRUE(WriteMonitorState(state));
        EXPECT_EQ(ReadMonitorState(), state);
        const std::string value = platform::ReadProfileString(File().string(), "Settings", "Service", "");
        ASSERT_EQ(value.size(), 10u);
        EXPECT_EQ(value[6], '0' + state);
        EXPECT_EQ(value[9], value[3]);
    }
}

// A regular file named KELV stands where the folder belongs; the write must still succeed and
// leave KELV as a directory.
TEST_F(MonitorStateFile, FileInThePlaceOfTheFolderIsReplaced) {
    std::ofstream(temp_.path() / "KELV") << "in the way";
    ASSERT_TRUE(WriteMonitorState(kAgentStopped));
    EXPECT_TRUE(fs::is_directory(temp_.path() / "KELV"));
    EXPECT_EQ(ReadMonitorState(), kAgentStopped);
}

// XDG_CONFIG_HOME names a folder that does not exist yet, so the write must create the whole chain
// down to info.ini.
TEST_F(MonitorStateFile, MissingApplicationDataFolderIsMade) {
    env_.Set("XDG_CONFIG_HOME", (temp_.path() / "fresh" / "config").string());
    ASSERT_TRUE(WriteMonitorState(kAgentStopped));
    EXPECT_TRUE(fs::exists(temp_.path() / "fresh" / "config" / "KELV" / "info.ini"));
}

// WriteServiceState returns false and creates nothing until KELV/Nobrix/nss exists under
// NOBRIX_PROGRAM_FILES. Once that folder is made, it writes nss/info.ini with the given digit at
// index 6.
TEST(ServiceStateFile, WrittenOnlyWhereTheNssFolderExists) {
    TemporaryFolder temp;
    ScopedEnvironment env;
    env.Set("NOBRIX_PROGRAM_FILES", temp.str());
    const fs::path nss = temp.path() / "KELV" / "Nobrix" / "nss";
    EXPECT_FALSE(WriteServiceState('1'));
    EXPECT_FALSE(fs::exists(nss));

    fs::create_directories(nss);
    ASSERT_TRUE(WriteServiceState('1'));
    const std::string value = platform::ReadProfileString((nss / "info.ini").string(), "Settings", "Service", "");
    ASSERT_EQ(value.size(), 10u);
    EXPECT_EQ(value[6], '1');
    EXPECT_EQ(value[9], value[3]);
}

}  // namespace
}  // namespace nobrix::tools
