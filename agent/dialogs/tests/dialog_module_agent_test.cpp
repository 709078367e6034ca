// The dialog module as the running agent opens it, without a display: an agent that opens no dialog maps
// nothing of Qt or X11; the first dialog opens the module (and, with no display, ends cancelled); a module
// that is missing or broken ends every dialog as cancelled with one log line while the agent goes on
// serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"

namespace nobrix::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
constexpr const char* kModuleProblem = "the dialog module did not load";

// The body of the agent's reply to a command from the bank page in Chrome.
std::string Send(int port, const std::string& query) {
    const std::string request = "GET /x?" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                                "Chrome/120.0.0.0 Safari/537.36\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
    std::string error;
    const std::string response = TlsExchange(port, request, &error);
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "(no reply: " + error + ")" : response.substr(end + 4);
}

// A transfer entry dialog whose key texts pass the launcher's checks: it reaches the dialog port.
std::string OpenTransferDialog(int port) {
    return Send(port, "a0=o&a1=mth&a2=TransferComm&a3=%3CTitle%3Ex%3C%2FTitle%3E&a4=" + std::string(64, 'A') +
                          "&a5=" + std::string(512, 'B'));
}

std::string Version(int port) { return Send(port, "a0=o&a1=get&a2=GetAPIVersion"); }

// The mapped libraries whose file names contain any of parts.
std::vector<std::string> MappedOf(pid_t pid, std::initializer_list<const char*> parts) {
    std::vector<std::string> found;
    for (const std::string& library : MappedLibraries(pid)) {
        const std::string name = fs::path(library).filename().string();
        for (const char* part : parts) {
            if (name.find(part) != std::string::npos) found.push_back(library);
        }
    }
    return found;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DialogModuleAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningIsolated()) GTEST_SKIP() << "no private namespaces here: the test starts no agent";
        EnableLog(documents_.path());
    }
    TempDir documents_;
};

TEST_F(DialogModuleAgent, QtIsMappedOnlyOnceADialogIsAskedFor) {
    AgentProcess agent(documents_.path(), NOBRIX_AGENT_PATH, kNoDisplay);
    const int port = agent.WaitForListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(Version(port), "1.0.0.7");
    EXPECT_EQ(MappedOf(agent.pid(), {"Qt6", "X11", "xcb", "nobrix-dialogs"}), std::vector<std::string>{})
        << "an agent that opened no dialog";

    // Without a display the dialog ends cancelled at once, the module and Qt loaded but no window made.
    EXPECT_EQ(OpenTransferDialog(port), "5123");
    EXPECT_EQ(MappedOf(agent.pid(), {"libnobrix-dialogs.so"}).size(), 1u);
    EXPECT_FALSE(MappedOf(agent.pid(), {"libQt6Widgets"}).empty());
    EXPECT_EQ(Version(port), "1.0.0.7");
    EXPECT_EQ(Count(ReadLogs(documents_.path()), kModuleProblem), 0u) << ReadLogs(documents_.path());
}

// The agent copied into a folder of its own, with what lies there in place of the module.
struct BrokenModule {
    const char* name;
    const char* moduleFile;  // copied in as the module; nullptr: none, "": a file that is no library
    const char* logged;      // what the log line says
};

TEST_F(DialogModuleAgent, AModuleThatCannotBeUsedEndsDialogsAsCancelled) {
    const BrokenModule cases[] = {
        {"missing", nullptr, "cannot open shared object file"},
        {"not a library", "", "libnobrix-dialogs.so"},
        {"without the entry point", NOBRIX_FAKE_MODULE_WITHOUT_ENTRY, "has no nobrix_dialog_module_bind"},
        {"of another version", NOBRIX_FAKE_MODULE_OTHER_VERSION, "is version 0.0.0.0/0, the agent is "},
    };
    for (const BrokenModule& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder, documents;
        EnableLog(documents.path());
        const std::string program = (folder.path() / "KelvNobrixAgent").string();
        fs::copy_file(NOBRIX_AGENT_PATH, program);
        fs::permissions(program, fs::perms::owner_all);
        const std::string module = (folder.path() / "libnobrix-dialogs.so").string();
        if (c.moduleFile != nullptr && c.moduleFile[0] != '\0') fs::copy_file(c.moduleFile, module);
        if (c.moduleFile != nullptr && c.moduleFile[0] == '\0') std::ofstream(module) << "not a shared object\n";

        AgentProcess agent(documents.path(), program, kNoDisplay);
        const int port = agent.WaitForListening();
        ASSERT_NE(port, 0);
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(OpenTransferDialog(port), "5123");
        EXPECT_EQ(Version(port), "1.0.0.7") << "the agent goes on serving";
        EXPECT_TRUE(IsRunning(agent.pid()));
        const std::string log = ReadLogs(documents.path());
        EXPECT_EQ(Count(log, kModuleProblem), 1u) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(MappedOf(agent.pid(), {"Qt6"}), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace nobrix::testing
