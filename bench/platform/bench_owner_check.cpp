// nobrix-bench-owner-check: the cost of one owner check (is the page session's browser still
// running?) on a desktop-like process table: 300 processes in a private PID namespace, half of
// them another user's (as the system's are to a desktop user's agent), and a Chromium of the
// user's among them. The check runs as that user, without its 100 ms pause. Prints
//   owner-check-chromium    the check as the agent makes it (the browser found last time looked at
//                           first) against a listing of every process per check (ratio = ours / that)
//   owner-check-firefox     Firefox's check, which lists every process (its first one decides),
//                           against the previous listing code (a stream per file, see below)
//   process-listing         the listing alone against the previous listing code
// as "<name> ours=<t> reference=<t> ratio=<r>": the thread's CPU time (user and kernel) per call,
// the fastest of seven interleaved batches. Needs root (it runs processes as two users).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/tests/isolation.h"
#include "platform/browser.h"
#include "platform/process.h"

namespace {

using nobrix::platform::BrowserCheckHooks;
using nobrix::platform::ProcessEntry;

constexpr uid_t kUser = 65534;  // the desktop user the agent runs as
constexpr int kProcesses = 300;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "owner check benchmark: %s\n", why.c_str());
    std::exit(1);
}

// The listing as it was before: a stream and a few strings per process.
std::string PreviousExecutableName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        std::string path(target, static_cast<std::size_t>(n));
        return path.substr(path.rfind('/') + 1);
    }
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string argv0;
    if (cmdline && std::getline(cmdline, argv0, '\0')) return argv0.substr(argv0.rfind('/') + 1);
    return {};
}

bool PreviousSnapshot(std::vector<ProcessEntry>& processes) {
    processes.clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string name = PreviousExecutableName(pid);
        if (!name.empty()) processes.push_back(ProcessEntry{pid, std::move(name)});
    }
    closedir(proc);
    return true;
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One side of a comparison: made ready before each batch (its hooks set, and called once), then timed.
struct Side {
    std::function<void()> prepare;
    std::function<void()> call;
};

double Batch(const Side& side, int calls) {
    side.prepare();
    side.call();
    const double start = ThreadSeconds();
    for (int i = 0; i < calls; ++i) side.call();
    return (ThreadSeconds() - start) / calls;
}

void Compare(const char* name, const Side& ours, const Side& reference, int calls) {
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 7; ++round) {
        best[0] = std::min(best[0], Batch(ours, calls));
        best[1] = std::min(best[1], Batch(reference, calls));
    }
    std::printf("%s ours=%.1fus reference=%.1fus ratio=%.3f\n", name, best[0] * 1e6, best[1] * 1e6, best[0] / best[1]);
    std::fflush(stdout);
}

pid_t StartAs(uid_t uid, const std::string& program) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void NoPause(int) {}

}  // namespace

int main() {
    if (geteuid() != 0) Fail("needs root (it runs processes as two users)");
    if (!nobrix::testing::RunningIsolated()) Fail("no private namespaces: " + nobrix::testing::IsolationProblem());
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("nobrix-owner-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::vector<pid_t> children;
    for (const char* name : {"chromium", "firefox-esr"}) {
        std::filesystem::copy_file("/bin/sleep", folder / name, std::filesystem::copy_options::overwrite_existing);
    }
    // The system's processes (root's), the user's session, then the user's browsers.
    for (int i = 0; i < kProcesses - 2; ++i) children.push_back(StartAs(i < kProcesses / 2 ? 0 : kUser, "/bin/sleep"));
    children.push_back(StartAs(kUser, (folder / "chromium").string()));
    children.push_back(StartAs(kUser, (folder / "firefox-esr").string()));
    usleep(300000);  // every child has made its exec

    const pid_t measurer = fork();
    if (measurer == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) {
            _exit(1);
        }
        std::vector<ProcessEntry> processes;
        nobrix::platform::SnapshotProcesses(processes);
        const long seen = std::count_if(processes.begin(), processes.end(),
                                        [](const ProcessEntry& p) { return p.executableName == "sleep"; });
        if (seen < kProcesses - 2) {
            std::fprintf(stderr, "owner check benchmark: only %ld of the processes listed\n", seen);
            _exit(1);
        }
        BrowserCheckHooks agent = nobrix::platform::SystemBrowserCheckHooks();
        agent.pause = NoPause;
        BrowserCheckHooks listingEachTime = agent;
        listingEachTime.executableName = nullptr;
        BrowserCheckHooks previousListing = agent;
        previousListing.snapshot = PreviousSnapshot;
        int wrong = 0;
        const auto with = [](const BrowserCheckHooks& hooks) {
            return [hooks] { nobrix::platform::SetBrowserCheckHooks(hooks); };
        };
        const auto check = [&wrong](std::int32_t type) {
            return [&wrong, type] {
                if (nobrix::platform::IsBrowserRunning(type) != 1) ++wrong;
            };
        };
        const auto list = [&processes](bool (*snapshot)(std::vector<ProcessEntry>&)) {
            return [&processes, snapshot] { snapshot(processes); };
        };
        Compare("owner-check-chromium", {with(agent), check(1)}, {with(listingEachTime), check(1)}, 20);
        Compare("owner-check-firefox", {with(agent), check(4)}, {with(previousListing), check(4)}, 20);
        Compare("process-listing", {[] {}, list(nobrix::platform::SnapshotProcesses)}, {[] {}, list(PreviousSnapshot)},
                20);
        _exit(wrong == 0 ? 0 : 2);
    }
    int status = 0;
    waitpid(measurer, &status, 0);
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);
    std::filesystem::remove_all(folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a check gave a wrong answer or the measurer failed");
    return 0;
}
