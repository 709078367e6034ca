/*
 * Decides whether a loopback connection comes from the agent's own user by finding the peer's
 * socket in the kernel's TCP table, which SocketTable reads, and comparing its uid. OwnUserPeers
 * captures the listener's address, the effective uid and the user-namespace overflow facts once at
 * construction; Admits then checks each accepted peer and logs every refusal. The port-holder
 * functions merge the IPv4 and IPv6 tables and keep the sockets on a port that cover 127.0.0.1.
 * They name the owners through the password database. ReportAgentPorts walks the server ports in
 * order and uses a /proc scan to recognise this user's running agent.
 */
#include "agent/server/local_users.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/diag_log.h"
#include "agent/server/ssl_server.h"

namespace nobrix {
namespace {

// Returns the whole content, or empty when the file cannot be opened. sscanf on empty text then
// fails, so callers keep their defaults.
std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inside a user namespace that maps only some users, the kernel names every socket of an unmapped
// user by the overflow uid, so that uid says nothing about who owns a socket.
bool OverflowUidAmbiguous() {
    // Only the identity map "0 0 4294967295" maps every uid. Any other map, or an unreadable file,
    // makes the overflow uid ambiguous.
    unsigned inner = 0, outer = 0, count = 0;
    const std::string map = ReadSmallFile("/proc/self/uid_map");
    const bool wholeIdentity = std::sscanf(map.c_str(), " %u %u %u", &inner, &outer, &count) == 3 && inner == 0 &&
                               outer == 0 && count == 4294967295u;
    return !wholeIdentity;
}

std::uint32_t OverflowUid() {
    // 65534 remains when the file cannot be read or parsed, because sscanf leaves uid untouched.
    unsigned uid = 65534;
    std::sscanf(ReadSmallFile("/proc/sys/kernel/overflowuid").c_str(), "%u", &uid);
    return uid;
}

// why is used as the printf format: its first conversion receives the peer's port and a second, if
// present, the uid. The line is cut at 199 characters.
void LogRefusal(const sockaddr_in& peer, const char* why, std::uint32_t uid = 0) {
    if (!LogEnabled()) return;
    char line[200];
    std::snprintf(line, sizeof line, why, static_cast<int>(ntohs(peer.sin_port)), static_cast<unsigned>(uid));
    WriteLog(line, static_cast<std::int32_t>(std::strlen(line)));
}

// Whether a socket bound to address stands in the way of 127.0.0.1 with the same port.
bool CoversLoopback(const TcpSocketEntry& entry) {
    static const std::uint8_t loopback[4] = {127, 0, 0, 1};
    static const std::uint8_t any[4] = {0, 0, 0, 0};
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const std::uint8_t* address = entry.localAddress.data();
    if (entry.family == AF_INET) return std::memcmp(address, loopback, 4) == 0 || std::memcmp(address, any, 4) == 0;
    // [::] (unless it is IPv6 only, which the table does not show) and the IPv4-mapped forms.
    static const std::uint8_t anySix[16] = {};
    if (std::memcmp(address, anySix, 16) == 0) return true;
    return std::memcmp(address, mapped, 12) == 0 &&
           (std::memcmp(address + 12, loopback, 4) == 0 || std::memcmp(address + 12, any, 4) == 0);
}

// True for an agent process of this user (real user id) whose /proc files are closed to it: its
// name is taken from its command line, which stays readable.
bool SealedOwnAgent(const std::string& folder) {
    // The first number on the Uid line is compared with this process's effective uid.
    std::ifstream status(folder + "/status");
    bool own = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) own = std::strtoul(line.c_str() + 4, nullptr, 10) == geteuid();
    }
    if (!own) return false;
    std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
    std::string argv0;
    // argv[0] ends at the first NUL, and its last path element must equal kAgentProgramName.
    if (!cmdline || !std::getline(cmdline, argv0, '\0')) return false;
    const std::size_t slash = argv0.rfind('/');
    return kAgentProgramName == (slash == std::string::npos ? argv0 : argv0.substr(slash + 1));
}

// The process of this user whose descriptors hold the socket, if it is an agent: its pid, else 0.
int OwnAgentHolding(std::uint64_t inode) {
    // A socket descriptor's link reads socket:[inode]; for example, inode 48213 gives
    // socket:[48213].
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    int agent = 0;
    // The installed agent is set-group-ID, hence undumpable: its descriptors are closed even to its own
    // user. Such an agent of this user counts when it is the only one (the socket is this user's).
    int sealed = 0, sealedCount = 0;
    while (dirent* process = readdir(processes)) {
        const int pid = std::atoi(process->d_name);
        // Non-numeric entries such as self give 0 and are skipped. Once an agent is found, the
        // remaining entries are passed over.
        if (pid <= 0 || agent != 0) continue;
        const std::string folder = std::string("/proc/") + process->d_name;
        DIR* descriptors = opendir((folder + "/fd").c_str());  // another user's stays closed
        if (descriptors == nullptr) {
            // EACCES marks a process whose descriptors are closed to this user. Any other failure,
            // such as a process that has already ended, is simply skipped.
            if (errno == EACCES && SealedOwnAgent(folder)) {
                sealed = pid;
                ++sealedCount;
            }
            continue;
        }
        bool holds = false;
        while (dirent* descriptor = readdir(descriptors)) {
            char target[64];
            const std::string path = folder + "/fd/" + descriptor->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            // readlink does not terminate target, so only its n bytes are compared, and they must
            // equal the whole link.
            if (n > 0 && link.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) holds = true;
            if (holds) break;
        }
        closedir(descriptors);
        if (!holds) continue;
        char executable[4096];
        const ssize_t n = readlink((folder + "/exe").c_str(), executable, sizeof executable - 1);
        if (n <= 0) continue;
        executable[n] = 0;
        // An agent whose program was replaced since it started (an upgrade) is still this user's agent.
        static constexpr char kDeleted[] = " (deleted)";
        constexpr std::size_t kDeletedLength = sizeof kDeleted - 1;
        // The kernel appends " (deleted)" to the exe link once the file is unlinked. Stripping it
        // lets the base name still match.
        if (static_cast<std::size_t>(n) > kDeletedLength &&
            std::strcmp(executable + n - kDeletedLength, kDeleted) == 0) {
            executable[n - kDeletedLength] = 0;
        }
        const char* name = std::strrchr(executable, '/');
        if (kAgentProgramName == (name != nullptr ? name + 1 : executable)) agent = pid;
    }
    closedir(processes);
    // A process whose descriptors were readable takes precedence. A sealed agent is used only when
    // exactly one exists; with two, the socket cannot be tied to either.
    if (agent == 0 && sealedCount == 1) agent = sealed;
    return agent;
}

}  // namespace

OwnUserPeers::OwnUserPeers(int listener, SocketTable::Source source)
    : table_(source), ownUid_(geteuid()), overflowAmbiguous_(OverflowUidAmbiguous()), overflowUid_(OverflowUid()) {
    // localKnown_ stays false when getsockname fails or the listener is not IPv4, and Admits then
    // refuses every connection.
    socklen_t length = sizeof local_;
    localKnown_ = getsockname(listener, reinterpret_cast<sockaddr*>(&local_), &length) == 0 &&
                  local_.sin_family == AF_INET;
}

bool OwnUserPeers::Admits(const sockaddr_in& peer) {
    if (!localKnown_) {
        LogRefusal(peer, "refused 127.0.0.1:%d: the listening socket's own address is unknown");
        return false;
    }
    TcpSocketEntry entry;
    // Find is given both ends of the connection. Every outcome other than kFound refuses with its
    // own log line.
    switch (table_.Find(peer, local_, &entry)) {
    case SocketTable::Lookup::kFound:
        break;
    case SocketTable::Lookup::kAbsent:
        LogRefusal(peer, "refused 127.0.0.1:%d: its socket is not in the kernel's socket table");
        return false;
    case SocketTable::Lookup::kUnreadable:
        LogRefusal(peer, "refused 127.0.0.1:%d: the kernel's socket table cannot be read");
        return false;
    }
    // With no holding process, the uid cannot be tied to a live program, so the connection is
    // refused.
    if (entry.inode == 0) {
        LogRefusal(peer, "refused 127.0.0.1:%d: no program holds its socket any more");
        return false;
    }
    // This runs before the uid comparison. Where the overflow uid is ambiguous, a socket showing
    // it is refused even if this agent itself runs as that uid.
    if (overflowAmbiguous_ && entry.uid == overflowUid_) {
        LogRefusal(peer, "refused 127.0.0.1:%d: its socket belongs to a user outside this user namespace (uid %u)",
                   entry.uid);
        return false;
    }
    if (entry.uid != ownUid_) {
        LogRefusal(peer, "refused 127.0.0.1:%d: its socket belongs to another user (uid %u)", entry.uid);
        return false;
    }
    return true;
}

std::string DescribeUser(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r uses a 4096-byte buffer. A missing entry, an error such as ERANGE, or an empty
    // name falls back to the bare "uid N".
    const std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != 0) {
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

std::vector<PortHolder> FindPortHolders(SocketTable& table, int port, bool* readable) {
    std::vector<PortHolder> holders;
    *readable = false;
    std::vector<TcpSocketEntry> entries;
    // The table counts as readable when either family can be listed, and the entries of both are
    // merged.
    for (const int family : {AF_INET, AF_INET6}) {
        std::vector<TcpSocketEntry> some;
        if (!table.List(family, &some)) continue;
        *readable = true;
        entries.insert(entries.end(), some.begin(), some.end());
    }
    // Listeners first: they are what a page that calls the port meets.
    std::stable_partition(entries.begin(), entries.end(), [](const TcpSocketEntry& e) { return e.state == TCP_LISTEN; });
    for (const TcpSocketEntry& entry : entries) {
        // A connection in TIME_WAIT names no user and does not keep the agent's listener out.
        if (entry.localPort != port || entry.state == TCP_TIME_WAIT || !CoversLoopback(entry)) continue;
        holders.push_back(PortHolder{entry.uid, entry.state == TCP_LISTEN, entry.inode});
    }
    return holders;
}

std::string DescribePortHolders(const std::vector<PortHolder>& holders) {
    std::vector<std::uint32_t> uids;
    for (const PortHolder& holder : holders) {
        // Distinct uids are kept in first-seen order, so listeners' owners are named first.
        if (std::find(uids.begin(), uids.end(), holder.uid) == uids.end()) uids.push_back(holder.uid);
    }
    if (uids.empty()) return "another program (the kernel does not say whose)";
    std::string text = uids.size() == 1 ? "a program of user " : "programs of users ";
    for (std::size_t i = 0; i < uids.size(); ++i) text += (i > 0 ? ", " : "") + DescribeUser(uids[i]);
    return text;
}

std::string DescribeUnusablePort(SocketTable& table, int port, int bindError) {
    std::string text = "port " + std::to_string(port);
    // Only EADDRINUSE leads to a table lookup. readable is not consulted, so an unreadable table
    // gives the wording for unknown holders.
    if (bindError != EADDRINUSE) return text + " cannot be used: " + std::strerror(bindError);
    bool readable = false;
    return text + " is taken by " + DescribePortHolders(FindPortHolders(table, port, &readable));
}

namespace {

// DescribePortHolders in Traditional Chinese.
std::string DescribePortHoldersInChinese(const std::vector<PortHolder>& holders) {
    std::vector<std::uint32_t> uids;
    for (const PortHolder& holder : holders) {
        if (std::find(uids.begin(), uids.end(), holder.uid) == uids.end()) uids.push_back(holder.uid);
    }
    if (uids.empty()) return "另一個程式(系統未說明屬於哪位使用者)";
    std::string text = "使用者 ";
    for (std::size_t i = 0; i < uids.size(); ++i) text += (i > 0 ? "、" : "") + DescribeUser(uids[i]);
    return text + " 的程式";
}

}  // namespace

bool ReportAgentPorts(std::string& out, bool english, int* agentPort, int* agentPid) {
    if (agentPort != nullptr) *agentPort = 0;
    if (agentPid != nullptr) *agentPid = 0;
    SocketTable table;
    const std::uint32_t own = geteuid();
    bool clear = true;
    // Ports are tried in kServerPorts order. The first free port, or the first where this user's
    // agent listens, ends the report.
    for (int i = 0; i < kServerPortCount; ++i) {
        const int port = std::atoi(kServerPorts[i]);
        const std::string name = english ? "port " + std::to_string(port) + ": " : "連接埠 " + std::to_string(port) + ":";
        bool readable = false;
        const std::vector<PortHolder> holders = FindPortHolders(table, port, &readable);
        if (!readable) {
            // An unreadable table ends the report at once with this single line.
            out += english ? "ports: the kernel's socket table cannot be read\n" : "連接埠:無法讀取系統的連線表\n";
            return false;
        }
        if (holders.empty()) {
            out += name + (english ? "free, the agent will listen here\n" : "空著,安控元件會在此接聽\n");
            // clear is false if an earlier port was held by another program. For example, if the
            // first port is held by uid 1001 and the second is free, two lines are written and the
            // result is false.
            return clear;
        }
        for (const PortHolder& holder : holders) {
            // Only a listening socket of this user with a known inode can be the agent's.
            // OwnAgentHolding then identifies the process behind it.
            if (!holder.listening || holder.uid != own || holder.inode == 0) continue;
            if (const int pid = OwnAgentHolding(holder.inode); pid > 0) {
                out += name + (english ? "this user's agent listens here (pid " : "本使用者的安控元件在此接聽 (pid ") +
                       std::to_string(pid) + ")\n";
                if (agentPort != nullptr) *agentPort = port;
                if (agentPid != nullptr) *agentPid = pid;
                return clear;
            }
        }
        out += name + (english ? "taken by " + DescribePortHolders(holders) : "被" + DescribePortHoldersInChinese(holders) + "占用") + "\n";
        clear = false;
    }
    // Reached only when every port is held and none by this user's agent.
    out += english ? "ports: none is free, the agent cannot start\n" : "連接埠:全部被占用,安控元件無法啟動\n";
    return false;
}

}  // namespace nobrix
