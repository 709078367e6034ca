#include "platform/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tests/browser_hooks.h"
#include "platform/tests/named_process.h"
#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

// A process table the test writes, with the windows and signal rights it chooses.
struct FakeSystem {
    struct Process {
        pid_t pid;
        std::string name;
        bool signalable;
        bool window;
    };
    static inline std::vector<Process> processes;
    static inline int pauses = 0;
    static inline int snapshots = 0;

    static bool Snapshot(std::vector<ProcessEntry>& out) {
        ++snapshots;
        out.clear();
        for (const Process& p : processes) out.push_back({p.pid, p.name});
        return true;
    }
    static const Process* Find(pid_t pid) {
        for (const Process& p : processes) {
            if (p.pid == pid) return &p;
        }
        return nullptr;
    }
    static bool CanTerminate(pid_t pid) { return Find(pid) != nullptr && Find(pid)->signalable; }
    static std::int32_t Window(pid_t pid) { return Find(pid) != nullptr && Find(pid)->window ? 1 : 0; }
    static void Pause(int milliseconds) { pauses += milliseconds; }
};

class BrowserCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSystem::processes.clear();
        FakeSystem::pauses = 0;
        FakeSystem::snapshots = 0;
        previous_ = SetBrowserCheckHooks(
            {FakeSystem::Snapshot, FakeSystem::CanTerminate, FakeSystem::Window, FakeSystem::Pause});
    }
    void TearDown() override { SetBrowserCheckHooks(previous_); }
    BrowserCheckHooks previous_{};
};

TEST_F(BrowserCheckTest, BrowserTypesAndProcessNames) {
    using P = FakeSystem::Process;
    struct Case {
        const char* what;
        std::vector<P> processes;
        std::int32_t type;
        std::int32_t expected;
        int pauses;
    } cases[] = {
        {"no owner answers at once", {{10, "chrome", true, true}}, 0, 0, 0},
        {"an unknown type answers at once", {}, -1, 1, 0},
        {"a type beyond 5 answers at once", {}, 6, 1, 0},
        {"nothing running", {{10, "bash", true, true}}, 1, 0, 0},
        {"Chrome", {{10, "bash", true, true}, {11, "chrome", true, false}}, 1, 1, 100},
        {"Chromium, upper case", {{11, "CHROMIUM", true, false}}, 1, 1, 100},
        {"only a helper of Chrome", {{11, "chrome_crashpad_handler", true, true}}, 1, 0, 0},
        {"Chrome is not Edge", {{11, "chrome", true, true}}, 2, 0, 0},
        {"Edge", {{12, "msedge", true, false}}, 2, 1, 100},
        {"Opera", {{13, "opera", true, false}}, 3, 1, 100},
        {"another user's browser does not count", {{13, "opera", false, true}}, 3, 0, 0},
        {"the next one that may be signalled", {{13, "opera", false, true}, {14, "opera", true, false}}, 3, 1, 100},
        {"Firefox with a window", {{15, "firefox", true, true}}, 4, 1, 100},
        {"Firefox ESR with a window", {{15, "firefox-esr", true, true}}, 4, 1, 100},
        // The first Firefox process decides, and costs the pause too.
        {"Firefox whose first process has no window",
         {{15, "firefox", true, false}, {16, "firefox", true, true}}, 4, 0, 100},
        {"Firefox without a window, Firefox ESR with one",
         {{15, "firefox", true, false}, {16, "firefox-esr", true, true}}, 4, 1, 200},
        {"Internet Explorer never runs here", {{17, "chrome", true, true}}, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem::processes = c.processes;
        FakeSystem::pauses = 0;
        EXPECT_EQ(IsBrowserRunning(c.type), c.expected);
        EXPECT_EQ(FakeSystem::pauses, c.pauses);
    }
}

TEST_F(BrowserCheckTest, NoSnapshotMeansNotRunning) {
    SetBrowserCheckHooks({[](std::vector<ProcessEntry>&) { return false; }, FakeSystem::CanTerminate,
                          FakeSystem::Window, FakeSystem::Pause});
    EXPECT_EQ(IsProcessRunning("chrome"), 0);
}

TEST(BrowserCheck, RealProcessNamedLikeABrowser) {
    // Only the test's own processes are looked at: a browser the machine runs meanwhile changes nothing.
    const testing::ScopedBrowserCheckHooks hooks(testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses());
    testing::NamedProcess edge("msedge");
    ASSERT_TRUE(edge.running());
    EXPECT_EQ(IsBrowserRunning(2), 1);
    EXPECT_EQ(IsProcessRunning("MSEDGE"), 1);
    edge.End();
    EXPECT_EQ(IsBrowserRunning(2), 0);
}

TEST(BrowserCheck, WithoutADisplayEveryProcessHasAWindow) {
    testing::ScopedEnvironment environment;
    environment.Set("DISPLAY", nullptr);
    EXPECT_EQ(HasVisibleTopLevelWindow(getpid()), 1);
}

}  // namespace
}  // namespace nobrix::platform
