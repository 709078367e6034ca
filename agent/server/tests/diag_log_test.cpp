/*
 * Tests the diagnostic log. InitLog reads a switch file from a temporary documents folder, and its
 * result decides whether later WriteLog calls write anything. WriteLog appends lines ending in CR
 * LF, each with a timestamp, the length the caller reports and a capped copy of the data. Each
 * test builds its own testing::TemporaryDocuments and writes the switch file before calling
 * InitLog, and calls InitLog before any WriteLog. The last test puts a FIFO or a folder at the log
 * path and checks that a write still returns.
 */
#include "agent/server/diag_log.h"

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/server/tests/log_fixture.h"

namespace nobrix {
namespace {

// The cases pin InitLog's codes: 1 turns logging on, 0 means the switch was read but not set, and
// -6 and -3 come from an unusable or missing file. Per the table, 1 needs a quoted Debug followed
// by a quoted Yes, in any letter case, inside the first 30 bytes of a file longer than 13 bytes.
TEST(InitLog, SwitchFileRules) {
    struct {
        const char* label;
        bool present;
        std::string content;
        std::int32_t result;
    } const cases[] = {
        {"usual line", true, "\"Debug\"=\"Yes\"\r\n", 1},
        {"exactly 13 bytes", true, "\"Debug\"=\"Yes\"", 0},
        {"13 bytes and a line break", true, "\"Debug\"=\"Yes\"\n", 1},
        {"small letters", true, "\"debug\"=\"yes\"\n", 1},
        {"anything between the words", true, "\"DEBUG\" : on \"YES\"", 1},
        {"Yes before Debug only", true, "\"Yes\"=\"Debug\"\n", 0},
        {"Yes beyond the first 30 bytes", true, "\"Debug\"=                  \"Yes\"\n", 0},
        {"both words beyond the first 30 bytes", true, std::string(30, ' ') + "\"Debug\"=\"Yes\"\n", -6},
        {"No instead of Yes", true, "\"Debug\"=\"No\"\r\n", 0},
        {"words without quotes", true, "Debug=Yes, really\n", -6},
        {"no Debug", true, "\"Trace\"=\"Yes\"\r\n", -6},
        {"empty file", true, "", -3},
        {"no file", false, "", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh folder per case keeps an earlier case's switch file and log from leaking into
        // the next.
        testing::TemporaryDocuments documents;
        if (c.present) documents.WriteSwitchFile(c.content);
        EXPECT_EQ(InitLog(), c.result);
        WriteLog("probe", 5);
        // The probe line reaches the log only when InitLog returned 1, so every other code must
        // leave logging off.
        EXPECT_EQ(documents.ReadLog().empty(), c.result != 1);
    }
}

TEST(WriteLog, LineFormatAndDataCap) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);

    // The reported length, 33, is the text's own length here.
    WriteLog("OpenListener, portnum=57621,ret=0", 33);
    WriteLog("request", 10000);  // the length field is what the caller reports
    const std::string longText(7000, 'h');
    WriteLog(longText.c_str(), 7000);
    // A null pointer with length zero still produces a line, with an empty Data part.
    WriteLog(nullptr, 0);

    // Lines as written, each checked apart (the long one by its length).
    std::vector<std::string> lines;
    const std::string log = documents.ReadLog();
    // Splits on CR LF; any text after the last CR LF is dropped, so every line the log writes must
    // end in CR LF.
    for (std::size_t from = 0, end; (end = log.find("\r\n", from)) != std::string::npos; from = end + 2) {
        lines.push_back(log.substr(from, end - from));
    }
    ASSERT_EQ(lines.size(), 4u) << log.substr(0, 300);
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} , ReceiveLen=)");
    // The 7000-byte text is logged as only 6400 bytes, while ReceiveLen still shows 7000;
    // "request" with a reported 10000 keeps just its 7 bytes.
    const std::pair<std::string, std::string> expected[] = {
        {"33", "OpenListener, portnum=57621,ret=0"},
        {"10000", "request"},
        {"7000", std::string(6400, 'h')},
        {"0", ""},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string tail = expected[i].first + ",Data=" + expected[i].second;
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
        // Whatever precedes the tail must be a date, a time and " , ReceiveLen=", nothing more.
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, lines[i].size() - tail.size()), stamp)) << lines[i];
    }
}

// InitLog must not truncate an existing log; the new line is appended after the earlier content.
TEST(WriteLog, AppendsToWhatIsThere) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    {
        // The temporary stream is flushed and closed at the end of its statement, before InitLog
        // runs.
        std::ofstream(documents.LogPath(), std::ios::binary) << "earlier\r\n";
    }
    ASSERT_EQ(InitLog(), 1);
    WriteLog("later", 5);
    const std::string log = documents.ReadLog();
    EXPECT_EQ(log.rfind("earlier\r\n", 0), 0u);
    EXPECT_NE(log.find(",Data=later\r\n"), std::string::npos);
}

// Whatever sits at the log's path, writing a line returns at once; only a regular file is written.
TEST(WriteLog, SkipsALogPathThatIsNoRegularFile) {
    struct {
        const char* label;
        bool fifo;
        bool reader;  // a reader holds the FIFO open
    } const cases[] = {
        {"a FIFO nobody reads", true, false},
        {"a FIFO with a reader", true, true},
        {"a folder", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TemporaryDocuments documents;
        documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
        const std::string path = documents.LogPath();
        // On Linux, opening a FIFO for writing with no reader blocks, which is why the write runs
        // on another thread.
        ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        // With O_NONBLOCK, opening the read end returns at once even though no writer exists yet.
        const int reader = c.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ASSERT_EQ(InitLog(), 1);
        // Running the write asynchronously lets the test notice a blocked write after 20 seconds
        // instead of hanging.
        auto writing = std::async(std::launch::async, [] { WriteLog("probe", 5); });
        int release = -1;
        if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the log write blocked";
            // Opening the read end lets a writer that is stuck in open go on, so get can return.
            release = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked writer go
        }
        writing.get();
        if (release >= 0) close(release);
        if (reader >= 0) {
            char byte;
            // A non-blocking read of an empty FIFO returns 0 or -1, never a byte.
            EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written into the FIFO
            close(reader);
        }
    }
}

}  // namespace
}  // namespace nobrix
