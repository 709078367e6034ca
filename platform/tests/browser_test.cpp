/*
 * Tests IsBrowserRunning, IsProcessRunning and HasVisibleTopLevelWindow by swapping the
 * browser-check hooks through SetBrowserCheckHooks. FakeSystem writes a scripted /proc folder,
 * answers signal rights and windows from its own table, and counts listings and paused
 * milliseconds, so each case checks both the answer and what it cost. The fixture puts the fake
 * hooks in place in SetUp and puts the earlier ones back in TearDown. The last two tests run
 * against the real system instead.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/browser_hooks.h"
#include "platform/tests/named_process.h"
#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

// A scripted /proc: a folder of its own with a PID folder for each process (its exe link, else only
// its cmdline as for another user's process), and the windows and signal rights the test chooses.
struct FakeSystem {
    // One scripted process: its id, how it can be named, whether the agent may signal it, and
    // whether it has a window.
    struct Process {
        pid_t pid;
        std::string exe;  // the exe link's target; empty: no readable link, cmdline names it
        bool signalable;
        bool window;
        // Becomes the first cmdline entry; left empty, cmdline starts with a NUL, as a kernel
        // thread's does.
        std::string argv0 = {};
    };
    // The hooks are plain static functions with no captures, so all the fake's state lives in
    // these statics and is shared by every test.
    static inline std::filesystem::path root;
    static inline std::vector<Process> processes;
    // The sum of every pause the code asked for; nobody sleeps.
    static inline int pauses = 0;
    static inline int snapshots = 0;

    // Removes the whole tree first, so no PID folder from an earlier case survives. The exe link
    // is made only when a target is given, while cmdline (argv0, NUL, "--flag", NUL) is always
    // written.
    static void Write(const std::vector<Process>& table) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "self");  // not a process
        processes = table;
        for (const Process& p : table) {
            const std::filesystem::path folder = root / std::to_string(p.pid);
            std::filesystem::create_directories(folder);
            if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, folder / "exe");
            std::ofstream(folder / "cmdline", std::ios::binary) << p.argv0 << '\0' << "--flag" << '\0';
        }
    }
    // Counts each full listing, so a test can tell a listing from a lookup of one known process.
    static bool Snapshot(std::vector<ProcessEntry>& out) {
        ++snapshots;
        return SnapshotProcessesUnder(root.c_str(), out);
    }
    // Names a process from the fake tree, not from the real /proc.
    static std::string Name(pid_t pid) { return ProcessExecutableName(pid, root.c_str()); }
    // Linear search that returns the first entry with this id, or nullptr for an unknown one.
    static const Process* Find(pid_t pid) {
        for (const Process& p : processes) {
            if (p.pid == pid) return &p;
        }
        return nullptr;
    }
    // An id missing from the table may not be signalled.
    static bool CanTerminate(pid_t pid) { return Find(pid) != nullptr && Find(pid)->signalable; }
    static std::int32_t Window(pid_t pid) { return Find(pid) != nullptr && Find(pid)->window ? 1 : 0; }
    // Only adds up the time, so a case's pause total is exact and costs nothing.
    static void Pause(int milliseconds) { pauses += milliseconds; }
};

class BrowserCheckTest : public ::testing::Test {
protected:
    // The order of the hooks matches BrowserCheckHooks' members: snapshot, terminate check,
    // window, pause, name. The earlier hooks are kept so that TearDown can put them back.
    void SetUp() override {
        FakeSystem::root = folder_.path() / "proc";
        FakeSystem::Write({});
        FakeSystem::pauses = 0;
        FakeSystem::snapshots = 0;
        previous_ = SetBrowserCheckHooks({FakeSystem::Snapshot, FakeSystem::CanTerminate, FakeSystem::Window,
                                          FakeSystem::Pause, FakeSystem::Name});
    }
    void TearDown() override { SetBrowserCheckHooks(previous_); }
    testing::TemporaryFolder folder_;
    BrowserCheckHooks previous_{};
};

// Each case runs on its own table. For example, "Chrome" lists bash (10) and Chrome (11): bash is
// passed over, Chrome may be signalled, and the answer is 1 after one 100 ms pause. Types below 0
// or above 5 answer 1, and type 0 answers 0, all without a listing or a pause. Firefox with and
// without ESR checks both processes, so it pauses twice (200).
TEST_F(BrowserCheckTest, BrowserTypesAndProcessNames) {
    using P = FakeSystem::Process;
    struct Case {
        const char* what;
        std::vector<P> processes;
        std::int32_t type;
        std::int32_t expected;
        int pauses;
    } cases[] = {
        {"no owner answers at once", {{10, "/usr/bin/chrome", true, true}}, 0, 0, 0},
        {"an unknown type answers at once", {}, -1, 1, 0},
        {"a type beyond 5 answers at once", {}, 6, 1, 0},
        {"nothing running", {{10, "/usr/bin/bash", true, true}}, 1, 0, 0},
        {"Chrome", {{10, "/usr/bin/bash", true, true}, {11, "/opt/google/chrome/chrome", true, false}}, 1, 1, 100},
        {"Chromium, upper case", {{11, "/usr/lib/chromium/CHROMIUM", true, false}}, 1, 1, 100},
        {"Chromium rebuilt while it runs", {{11, "/usr/lib/chromium/chromium (deleted)", true, false}}, 1, 1, 100},
        {"named by its cmdline", {{11, "", true, false, "/usr/lib/chromium/chromium"}}, 1, 1, 100},
        {"a kernel thread has no name", {{11, "", true, false, ""}}, 1, 0, 0},
        {"only a helper of Chrome", {{11, "/opt/google/chrome/chrome_crashpad_handler", true, true}}, 1, 0, 0},
        {"Chrome is not Edge", {{11, "/usr/bin/chrome", true, true}}, 2, 0, 0},
        {"Edge", {{12, "/opt/microsoft/msedge/msedge", true, false}}, 2, 1, 100},
        {"Opera", {{13, "/usr/lib/x86_64-linux-gnu/opera/opera", true, false}}, 3, 1, 100},
        {"another user's browser does not count", {{13, "", false, true, "/usr/bin/opera"}}, 3, 0, 0},
        {"the next one that may be signalled",
         {{13, "", false, true, "opera"}, {14, "/usr/bin/opera", true, false}}, 3, 1, 100},
        {"Firefox with a window", {{15, "/usr/lib/firefox/firefox", true, true}}, 4, 1, 100},
        {"Firefox ESR with a window", {{15, "/usr/lib/firefox-esr/firefox-esr", true, true}}, 4, 1, 100},
        // The first Firefox process (the lowest id, as /proc lists them) decides, and costs the pause too.
        {"Firefox whose first process has no window",
         {{16, "/usr/lib/firefox/firefox", true, true}, {150, "/usr/lib/firefox/firefox", true, false},
          {9, "/usr/lib/firefox/firefox", true, false}},
         4, 0, 100},
        {"Firefox without a window, Firefox ESR with one",
         {{15, "/usr/lib/firefox/firefox", true, false}, {16, "/usr/lib/firefox-esr/firefox-esr", true, true}}, 4, 1,
         200},
        {"Internet Explorer never runs here", {{17, "/usr/bin/chrome", true, true}}, 5, 0, 0},
    };
    // Pauses are reset for each case, but any state that IsBrowserRunning keeps carries over from
    // the case before, so the cases must hold in this order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem::Write(c.processes);
        FakeSystem::pauses = 0;
        EXPECT_EQ(IsBrowserRunning(c.type), c.expected);
        EXPECT_EQ(FakeSystem::pauses, c.pauses);
    }
}

// Checks one after another as the processes change: the browser found last time is looked at on its
// own, and every answer is the one a full listing gives.
TEST_F(BrowserCheckTest, TheBrowserFoundLastTimeAnswersWithoutAListing) {
    using P = FakeSystem::Process;
    // Three processes reused below. The two Chromium processes differ only in id, so the cache
    // cannot tell them apart by name.
    const P chromium{20, "/usr/lib/chromium/chromium", true, false};
    const P secondChromium{30, "/usr/lib/chromium/chromium", true, false};
    const P firefox{40, "/usr/lib/firefox-esr/firefox-esr", true, true};
    struct Step {
        const char* what;
        std::vector<P> processes;
        std::int32_t type;
        std::int32_t expected;
        // How many full listings this step alone should take.
        int snapshots;
    } steps[] = {
        {"found by a listing", {chromium, secondChromium}, 1, 1, 1},
        {"still running: no listing", {chromium, secondChromium}, 1, 1, 0},
        {"gone, another one runs", {secondChromium}, 1, 1, 1},
        {"that one again", {secondChromium}, 1, 1, 0},
        {"its id taken by another program", {{30, "/usr/bin/bash", true, true}}, 1, 0, 1},
        {"back, then another user's", {secondChromium}, 1, 1, 1},
        {"now another user's", {{30, "", false, false, "/usr/lib/chromium/chromium"}}, 1, 0, 1},
        {"a type of its own: Edge is not Chromium", {secondChromium}, 2, 0, 1},
        {"Chromium as Chrome's second name", {secondChromium}, 1, 1, 1},
        {"Firefox lists every time", {firefox}, 4, 1, 1},
        {"Firefox again", {firefox}, 4, 1, 1},
        {"Firefox's window gone", {{40, "/usr/lib/firefox-esr/firefox-esr", true, false}}, 4, 0, 1},
    };
    // The steps depend on each other: each sees what the step before it found. For example, step
    // three removes pid 20, one listing finds pid 30, and step four then answers from pid 30 with
    // no listing.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        FakeSystem::Write(step.processes);
        FakeSystem::pauses = 0;
        FakeSystem::snapshots = 0;
        EXPECT_EQ(IsBrowserRunning(step.type), step.expected);
        EXPECT_EQ(FakeSystem::snapshots, step.snapshots);
        // Every found browser costs one 100 ms pause, and Firefox always costs one. So "Firefox's
        // window gone" expects 0 and still 100.
        EXPECT_EQ(FakeSystem::pauses, step.expected == 1 || step.type == 4 ? 100 : 0);
    }
}

TEST_F(BrowserCheckTest, NoSnapshotMeansNotRunning) {
    // A snapshot hook that always fails.
    SetBrowserCheckHooks({[](std::vector<ProcessEntry>&) { return false; }, FakeSystem::CanTerminate,
                          FakeSystem::Window, FakeSystem::Pause, FakeSystem::Name});
    EXPECT_EQ(IsProcessRunning("chrome"), 0);
    // Points the fake tree at a folder that does not exist, so even a lookup of one process
    // through Name finds nothing.
    FakeSystem::root = folder_.path() / "absent";
    EXPECT_EQ(IsBrowserRunning(1), 0);
}

TEST(BrowserCheck, RealProcessNamedLikeABrowser) {
    // Only the test's own processes are looked at: a browser the machine runs meanwhile changes nothing.
    const testing::ScopedBrowserCheckHooks hooks(testing::ScopedBrowserCheckHooks::OwnProcessesWithoutPauses());
    // A process that this test starts under the name msedge; the hooks count only the test's own
    // children.
    testing::NamedProcess edge("msedge");
    ASSERT_TRUE(edge.running());
    EXPECT_EQ(IsBrowserRunning(2), 1);
    // The name is matched with letter case ignored.
    EXPECT_EQ(IsProcessRunning("MSEDGE"), 1);
    edge.End();
    EXPECT_EQ(IsBrowserRunning(2), 0);
}

TEST(BrowserCheck, WithoutADisplayEveryProcessHasAWindow) {
    // DISPLAY is put back when the environment object goes out of scope.
    testing::ScopedEnvironment environment;
    environment.Set("DISPLAY", nullptr);
    // With no display to ask, the check does not rule the process out.
    EXPECT_EQ(HasVisibleTopLevelWindow(getpid()), 1);
}

}  // namespace
}  // namespace nobrix::platform
