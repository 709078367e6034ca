/*
 * Runs a pcscd of the test's own. Start takes this process's random folder under /tmp and a free
 * even port with its odd neighbour, and writes a reader.conf for the vpcd driver. Launch then
 * spawns unshare -m sh, which mounts a tmpfs over /run, binds the folder's run directory onto
 * /run/pcscd and execs pcscd with that config. Launch waits until the socket exists and the port
 * is taken. Stop ends the child and waits for the port to come free, which Restart relies on.
 * WaitForCard loads libpcsclite at run time and polls the reader's state.
 */
#include "testing/pcscd/private_pcscd.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace nobrix::testing {
namespace {

constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Looks only in these four folders, in this order, not in PATH; an empty string when none holds an
// executable of that name.
std::string FindProgram(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (Executable(path.c_str())) return path;
    }
    return "";
}

// A port counts as free when a TCP socket can bind it on every address. FreePortPair wants true
// here, while Launch and Stop read false as vpcd listening; a socket that cannot be made also
// gives false.
bool PortFree(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
}

// One folder per process, kept for every daemon the process starts: pcsc-lite's client remembers the
// socket path it first used. The name is random, not the process id: tests that run in a PID namespace
// of their own all have the same small ids, and would otherwise share (and delete) one another's folder.
std::string ProcessFolder() {
    // Made once per process, on the first call; mkdtemp fills in the X's and creates the folder
    // for its owner only. When it fails, every call returns the empty string and Start gives up.
    static const std::string folder = [] {
        char name[] = "/tmp/nobrix-pcscd-XXXXXX";
        return mkdtemp(name) != nullptr ? std::string(name) : std::string();
    }();
    return folder;
}

std::uint16_t FreePortPair() {
    // Seeded from the process id and the clock, so that processes with equal ids in separate PID
    // namespaces still try different ports.
    std::mt19937 random(static_cast<unsigned>(getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        // An even port from 20000 to 39998, checked together with the next one because vpcd
        // listens on both: random() % 10000 = 4321 gives 28642 and 28643. After 200 pairs with one
        // side taken, it returns 0.
        const auto port = static_cast<std::uint16_t>(20000 + 2 * (random() % 10000));
        if (PortFree(port) && PortFree(static_cast<std::uint16_t>(port + 1))) return port;
    }
    return 0;
}

}  // namespace

// The folder is shared with every daemon this process starts, but Start recreates its parts, so a
// later daemon in the same process still works.
PrivatePcscd::~PrivatePcscd() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivatePcscd::Unavailable() {
    if (geteuid() != 0) return "needs root for a mount namespace";
    if (FindProgram("unshare").empty()) return "unshare is missing";
    if (FindProgram("pcscd").empty()) return "pcscd is missing";
    if (access(kVpcdDriver, R_OK) != 0) return "vpcd is missing";
    return "";
}

std::string PrivatePcscd::ReaderName(int index) const {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, " 00 %02d", index);
    return name_ + suffix;
}

bool PrivatePcscd::Start(const std::string& friendlyName) {
    name_ = friendlyName;
    folder_ = ProcessFolder();
    if (folder_.empty()) return false;
    std::error_code ignored;
    // Clears what an earlier daemon of this process left in the shared folder before the run and
    // conf folders are made again.
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_ + "/run");
    std::filesystem::create_directories(folder_ + "/conf");
    port_ = FreePortPair();
    if (port_ == 0) return false;
    char hex[16];
    // The port in hex (28642 gives 0x6FE2) goes after /dev/null: in DEVICENAME and into CHANNELID.
    std::snprintf(hex, sizeof hex, "0x%X", port_);
    std::ofstream conf(folder_ + "/conf/reader.conf");
    conf << "FRIENDLYNAME \"" << name_ << "\"\nDEVICENAME /dev/null:" << hex << "\nLIBPATH " << kVpcdDriver
         << "\nCHANNELID " << hex << "\n";
    conf.close();
    return Launch();
}

bool PrivatePcscd::Launch() {
    std::error_code ignored;
    // A socket left by an earlier daemon would make the readiness test below succeed at once.
    std::filesystem::remove(Socket(), ignored);
    // The tmpfs over /run hides the system bus, so a pcscd that asks polkit about its clients (pcsc-lite
    // 2, where its --help lists the option) is told not to: it would refuse every client.
    const std::string script =
        "mount -t tmpfs nobrix-run /run && mkdir -p /run/pcscd && mount --bind '" + folder_ +
        "/run' /run/pcscd && exec pcscd -f $(pcscd --help 2>&1 | grep -q -e --disable-polkit && echo --disable-polkit)"
        " -c '" + folder_ + "/conf' >'" + folder_ + "/pcscd.log' 2>&1";
    const std::string unshare = FindProgram("unshare");
    // unshare -m gives the shell a mount namespace of its own, so the tmpfs and the bind mount
    // leave the machine's /run alone. The script's exec turns the shell into pcscd, and -f keeps
    // it in the foreground instead of detaching.
    const char* argv[] = {unshare.c_str(), "-m", "sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, unshare.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        pid_ = -1;
        return false;
    }
    // Ready when the socket exists and vpcd listens on its port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat info{};
        if (stat(Socket().c_str(), &info) == 0 && !PortFree(port_)) return true;
        int status = 0;
        // The child ended before it was ready, for example after a failed mount; it is reaped
        // here, so Stop has nothing to signal.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

bool PrivatePcscd::Restart() {
    Stop();
    return Launch();
}

void PrivatePcscd::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while the child runs; after 5 seconds, SIGTERM is followed by SIGKILL and
    // a blocking wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // vpcd's ports are free again once the daemon is gone.
    const auto portDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Without this wait, a Restart could find the old daemon still holding the port and take the
    // new one as ready.
    while (port_ != 0 && !PortFree(port_) && std::chrono::steady_clock::now() < portDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PrivatePcscd::WaitForCard(int readerIndex, bool present, int timeoutMs) const {
    // pcsc-lite's reader state record on this platform.
    struct ReaderState {
        const char* reader;
        void* user;
        unsigned long currentState;
        unsigned long eventState;
        unsigned long atrLength;
        unsigned char atr[33];
    };
    constexpr unsigned long kStatePresent = 0x20;
    // Loaded at run time with RTLD_LOCAL, so the test needs no link against pcsc-lite and the
    // library's symbols stay out of the global lookup.
    void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    using Establish = long (*)(unsigned long, const void*, const void*, long*);
    using Release = long (*)(long);
    using GetStatusChange = long (*)(long, unsigned long, ReaderState*, unsigned long);
    auto establish = reinterpret_cast<Establish>(dlsym(library, "SCardEstablishContext"));
    auto release = reinterpret_cast<Release>(dlsym(library, "SCardReleaseContext"));
    auto change = reinterpret_cast<GetStatusChange>(dlsym(library, "SCardGetStatusChange"));
    bool reached = false;
    long context = 0;
    if (establish != nullptr && release != nullptr && change != nullptr && establish(0, nullptr, nullptr, &context) == 0) {
        const std::string name = ReaderName(readerIndex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            ReaderState state{};
            state.reader = name.c_str();
            // A zero timeout with current state 0 returns the reader's state at once. reached
            // holds when presence matches the wish, e.g. present false and bit 0x20 clear. A
            // failed call is retried after 50 ms until the deadline.
            if (change(context, 0, &state, 1) == 0) reached = ((state.eventState & kStatePresent) != 0) == present;
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        release(context);
    }
    dlclose(library);
    return reached;
}

}  // namespace nobrix::testing
