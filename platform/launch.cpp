// Program start-up. A detached start forks a short-lived middle process that takes on the desktop
// user's identity when needed and spawns the program in a new session; the middle process ends at
// once, so the program is re-parented and never becomes our zombie.
#include "platform/launch.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is passed unchanged to posix_spawn when no user change is needed, and EnvironmentFor
// copies from it otherwise, so a started program sees this process's environment as it stands at
// the call.
extern char** environ;

namespace nobrix::platform {
namespace {

constexpr const char* kDefaultPkexec = "/usr/bin/pkexec";

// Accepts only a non-empty run of decimal digits: a sign, a blank or any other character fails.
// The value is checked after each digit against 0x7fffffff, so "2147483647" passes and
// "2147483648" fails. On failure id is left as it was.
bool ParseId(const char* text, unsigned long& id) {
    if (text == nullptr || text[0] == '\0') return false;
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 0x7ffffffful) return false;
    }
    id = value;
    return true;
}

// Looks the uid up with the reentrant getpwuid_r in a fixed 16 KiB buffer. A lookup error, no
// entry, an entry too large for the buffer or an empty account name all give false. Fills name,
// home and gid but not uid, and a home that is not absolute becomes "/".
bool AccountOf(uid_t uid, LaunchIdentity& identity) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    identity.name = entry.pw_name ? entry.pw_name : "";
    identity.home = entry.pw_dir && entry.pw_dir[0] == '/' ? entry.pw_dir : "/";
    identity.gid = entry.pw_gid;
    return !identity.name.empty();
}

// Asks getgrouplist for the account's groups with room for 32 at first. When there are more,
// getgrouplist fails and sets n to the room it needs, and the vector is regrown and the call tried
// again, four times at most. A needed size no larger than the room already given, or above 65536,
// gives false, so a bad count can neither loop nor allocate without bound.
bool GroupsOf(LaunchIdentity& identity) {
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        identity.groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (getgrouplist(identity.name.c_str(), identity.gid, identity.groups.data(), &n) >= 0) {
            // n is now the number of groups actually stored, identity.gid among them.
            identity.groups.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (n <= count || n > 65536) return false;
        count = n;
    }
    return false;
}

// The environment of a program started as identity: this process's, with the account's own HOME,
// USER, LOGNAME and runtime folder, and without the elevation helpers' variables.
std::vector<std::string> EnvironmentFor(const LaunchIdentity& identity) {
    // Each prefix ends in '=' so only whole names match: "HOMEDIR=x" is kept while "HOME=x" is
    // dropped and replaced below.
    static constexpr std::string_view kDropped[] = {"PKEXEC_UID=", "SUDO_UID=", "SUDO_GID=", "SUDO_USER=",
                                                    "SUDO_COMMAND=", "HOME=", "USER=", "LOGNAME=",
                                                    "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "MAIL="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool drop = false;
        for (std::string_view prefix : kDropped) drop = drop || entry.starts_with(prefix);
        if (!drop) env.emplace_back(entry);
    }
    env.push_back("HOME=" + identity.home);
    env.push_back("USER=" + identity.name);
    env.push_back("LOGNAME=" + identity.name);
    // XDG_RUNTIME_DIR and the session bus are set only when /run/user/UID is a folder owned by the
    // account. Otherwise both stay unset, because the inherited values were dropped above, and the
    // program is not pointed at root's.
    const std::string runtime = "/run/user/" + std::to_string(identity.uid);
    struct stat info {};
    if (stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == identity.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (stat((runtime + "/bus").c_str(), &info) == 0) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return env;
}

// The pointers point into strings, so strings must stay alive and unchanged while the result is
// used. The null at the end closes the list as posix_spawn requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Spawn attributes: a clean signal mask and default dispositions, and optionally a new session.
struct SpawnSetup {
    // Both objects are set up in the constructor and destroyed in the destructor. Copying is
    // deleted so that each is destroyed only once.
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup(bool newSession, bool quietOutput) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // A spawned program inherits the signal mask and ignored signals. This gives it an empty
        // mask and default handling for these signals whatever this process has set.
        for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
        if (quietOutput) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            // A terminal keeps the program's messages; a pipe of whoever started us must not be held open.
            if (!isatty(2)) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Runs in the middle process: only system calls and posix_spawn. Returns 0 or an errno value.
int BecomeAndSpawn(const LaunchIdentity& identity, const char* path, char* const argv[], char* const envp[],
                   SpawnSetup& setup) {
    // Groups and group id must be set while still root, because after setuid the process may no
    // longer change them.
    if (identity.changeUser) {
        if (setgroups(identity.groups.size(), identity.groups.data()) != 0) return errno;
        if (setgid(identity.gid) != 0) return errno;
        if (setuid(identity.uid) != 0) return errno;
        // Root must be gone for good.
        if (setuid(0) == 0 || geteuid() == 0) return EPERM;
        // Falls back to "/" when the home folder cannot be entered, and fails only when neither
        // works.
        if (chdir(identity.home.c_str()) != 0 && chdir("/") != 0) return errno;
    }
    // The program's pid is not kept: the middle process exits right after this, so the program is
    // re-parented away from us.
    pid_t child = 0;
    return posix_spawn(&child, path, &setup.actions, &setup.attr, argv, envp);
}

// Reads exactly size bytes and retries after EINTR. End of file or an error before that gives
// false, which in StartDetached means the middle process ended without reporting.
bool ReadAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Retries waitpid while it is interrupted. Returns 0, or the errno of a real failure.
int WaitForChild(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

// Resets identity first, so changeUser is false on every early return. Only root consults the
// variables, and PKEXEC_UID wins over SUDO_UID. With SUDO_UID=1000 and SUDO_GID=1000 the result is
// uid 1000, with name and home from the account and gid 1000 replacing the account's own. The
// group list is then looked up with that gid.
bool ResolveLaunchIdentity(LaunchIdentity& identity) {
    identity = LaunchIdentity{};
    if (geteuid() != 0) return true;
    unsigned long uid = 0;
    unsigned long gid = 0;
    bool haveGid = false;
    if (const char* pkexecUid = std::getenv("PKEXEC_UID")) {
        if (!ParseId(pkexecUid, uid)) return false;
    } else if (const char* sudoUid = std::getenv("SUDO_UID")) {
        if (!ParseId(sudoUid, uid)) return false;
        if (const char* sudoGid = std::getenv("SUDO_GID")) {
            if (!ParseId(sudoGid, gid)) return false;
            haveGid = true;
        }
    } else {
        return true;  // root by itself: the invoking user is root
    }
    if (uid == 0) return true;
    identity.uid = static_cast<uid_t>(uid);
    if (!AccountOf(identity.uid, identity)) return false;
    if (haveGid) identity.gid = static_cast<gid_t>(gid);
    if (!GroupsOf(identity)) return false;
    identity.changeUser = true;
    return true;
}

int StartDetached(const std::string& path) {
    // posix_spawn does not search PATH, so only an absolute path is accepted.
    if (path.empty() || path.front() != '/') return ENOENT;
    LaunchIdentity identity;
    if (!ResolveLaunchIdentity(identity)) return EPERM;

    // Arguments, environment and spawn attributes are all built before fork, so the middle process
    // needs only system calls and posix_spawn.
    std::vector<std::string> args{path};
    std::vector<char*> argv = Pointers(args);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (identity.changeUser) {
        envStrings = EnvironmentFor(identity);
        envp = Pointers(envStrings);
    }
    SpawnSetup setup(true, true);

    int report[2];
    // The pipe carries the middle process's result back, and O_CLOEXEC keeps both ends out of the
    // spawned program. Each side closes the end it does not use, so the parent sees end of file
    // once the middle process is gone.
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t middle = fork();
    if (middle < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (middle == 0) {
        close(report[0]);
        const int result = BecomeAndSpawn(identity, path.c_str(), argv.data(),
                                          identity.changeUser ? envp.data() : environ, setup);
        (void)!write(report[1], &result, sizeof result);
        // _exit skips exit handlers and stream flushing copied from the parent. The result travels
        // over the pipe, not in the exit status.
        _exit(0);
    }
    close(report[1]);
    int result = 0;
    // A middle process that ends before writing a whole int yields ECHILD.
    if (!ReadAll(report[0], &result, sizeof result)) result = ECHILD;
    close(report[0]);
    int status = 0;
    // Reaps the middle process so it leaves no zombie. Its status is not used.
    WaitForChild(middle, status);
    return result;
}

// pkexec gets path and then args as its arguments. Unlike StartDetached, output is left as it is,
// no session is made, and the call blocks. If pkexec exits 127, the result is kErrorCancelled. An
// exit with 0 or 1 gives 0, and an end by a signal gives EINTR.
int RunElevated(const std::string& path, const std::vector<std::string>& args) {
    std::string pkexec = kDefaultPkexec;
    if (const char* standIn = std::getenv("NOBRIX_PKEXEC"); standIn && standIn[0] == '/') pkexec = standIn;

    std::vector<std::string> strings{pkexec, path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(strings);
    SpawnSetup setup(false, false);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, pkexec.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) return spawned;
    int status = 0;
    if (const int error = WaitForChild(child, status); error != 0) return error;
    if (!WIFEXITED(status)) return EINTR;
    const int code = WEXITSTATUS(status);
    return code == 126 || code == 127 ? kErrorCancelled : 0;
}

bool IsAdministrator() { return geteuid() == 0; }

// readlink adds no terminating zero, so the returned length is used. A result that fills the whole
// buffer may be cut short and gives empty.
std::string OwnExecutablePath() {
    char target[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace nobrix::platform
