#include "tools/tests/tool_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/launch.h"

extern char** environ;

namespace nobrix::testing {
namespace fs = std::filesystem;

namespace {

void OpenToAll(const fs::path& folder) { fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit); }

// Bounded polling: the bound keeps a broken run from hanging, it never decides a result.
template <typename Predicate>
bool Await(Predicate done) {
    // At most 1000 tries 10 ms apart, about ten seconds, before one last check decides.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace

// A missing file reads as an empty string, which Started, Messages and ServiceState treat as
// nothing recorded.
std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// kill with signal 0 only probes, and it still succeeds for a zombie. So the state letter after
// the last ')' in /proc/<pid>/stat is read, searching from the end because the command name inside
// the parentheses may itself contain ')'. A failing kill, for any reason, counts as not alive.
bool ProcessAlive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The program files, KELV and installation folders and the application data folder are opened to
// all, so an unprivileged run can write its state, log and .started files.
TestInstallation::TestInstallation() {
    fs::create_directories(folder());
    fs::create_directories(appData());
    for (const fs::path& p : {root(), programFiles(), programFiles() / "KELV", folder(), appData()}) OpenToAll(p);
}

TestInstallation::~TestInstallation() {
    for (const auto& entry : fs::directory_iterator(folder())) {
        if (entry.path().extension() != ".started") continue;
        for (const auto& [pid, uid] : Started(entry.path().stem().string())) {
            if (ProcessAlive(pid)) kill(pid, SIGKILL);
        }
    }
}

// The target is made readable and executable by everyone, so a tool running as nobody can also
// start it.
void TestInstallation::Install(const std::string& name, bool empty) {
    const fs::path target = folder() / name;
    if (empty) {
        std::ofstream(target).flush();
    } else {
        fs::copy_file(NOBRIX_STAND_IN, target, fs::copy_options::overwrite_existing);
    }
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

void TestInstallation::MakeStateFolder() {
    fs::create_directories(folder() / "nss");
    OpenToAll(folder() / "nss");
}

pid_t TestInstallation::Launch(const std::string& name) {
    const std::size_t before = Started(name).size();
    if (platform::StartDetached((folder() / name).string()) != 0) return -1;
    if (!AwaitStarts(name, before + 1)) return -1;
    return Started(name).back().first;
}

// Reading stops at the first pair that does not parse.
std::vector<std::pair<pid_t, uid_t>> TestInstallation::Started(const std::string& name) const {
    std::vector<std::pair<pid_t, uid_t>> started;
    std::istringstream lines(ReadWholeFile(folder() / (name + ".started")));
    long pid = 0;
    long uid = 0;
    while (lines >> pid >> uid) started.emplace_back(static_cast<pid_t>(pid), static_cast<uid_t>(uid));
    return started;
}

bool TestInstallation::AwaitStarts(const std::string& name, std::size_t count) const {
    return Await([&] { return Started(name).size() >= count; });
}

std::vector<std::string> TestInstallation::Messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(ReadWholeFile(root() / "messages.log"));
    for (std::string line; std::getline(lines, line);) messages.push_back(line);
    return messages;
}

// Takes the text after "\nService=" up to the next newline. For "[Settings]\nService=066a1b0c36\n"
// the key starts at 10, the value at 19 and the newline sits at 29, which gives 10 characters.
// With no later newline, find returns npos and substr takes the rest of the file.
std::string TestInstallation::ServiceState() const {
    const std::string content = ReadWholeFile(folder() / "nss" / "info.ini");
    const std::string key = "\nService=";
    const std::size_t at = content.find(key);
    if (at == std::string::npos) return {};
    return content.substr(at + key.size(), content.find('\n', at + key.size()) - at - key.size());
}

// posix_spawn gets argv[0] as a path with no PATH search, so program must name the file itself.
// The child's environment is built from scratch: these variables, then the sanitizer options if
// set, then extraEnv. Run returns -1 when the spawn or the wait fails or the child ends by a
// signal.
int TestInstallation::Run(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv, bool unprivileged) const {
    std::vector<std::string> argv;
    if (unprivileged && geteuid() == 0) {
        argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + root().string(),
        "NOBRIX_PROGRAM_FILES=" + programFiles().string(),
        "XDG_CONFIG_HOME=" + appData().string(),
        "NOBRIX_MESSAGE_LOG=" + (root() / "messages.log").string(),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argp, envp;
    for (std::string& s : argv) argp.push_back(s.data());
    argp.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argp[0], nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script is named after exitCode, so each code gets one file. With a negative code it runs the
// given command with PKEXEC_UID set to the caller's own uid. Otherwise it appends its arguments as
// one line to <script>.calls and exits with the code.
std::string TestInstallation::PkexecStandIn(int exitCode) const {
    const fs::path script = root() / ("pkexec-" + std::to_string(exitCode));
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    if (exitCode < 0) {
        out << "PKEXEC_UID=$(id -u) exec \"$@\"\n";  // authorised, though without root
    } else {
        out << "echo \"$@\" >> \"$0.calls\"\nexit " << exitCode << "\n";
    }
    out.close();
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script.string();
}

}  // namespace nobrix::testing
