/*
 * Finds and lists this machine's TCP sockets for SocketTable. It asks the kernel through a
 * NETLINK_SOCK_DIAG socket, and parses /proc/net/tcp and tcp6 instead when that socket cannot be
 * opened, fails its first listener dump, or a request fails or times out. The netlink socket is
 * opened and probed once, on first use, and kept until destruction. Each request takes a fresh
 * number from sequence_, and Receive skips messages carrying another number. Find accepts only the
 * exact connection, never a listener on the port.
 */
#include "agent/server/socket_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/common/text.h"

namespace nobrix {
namespace {

// A dump's parts and an error answer come at once; the wait only guards against a kernel that never
// answers.
constexpr int kDumpWaitMs = 1000;
// An exact look-up is answered while the request is sent; this only covers a preempted reply.
constexpr int kLookupWaitMs = 50;

// Header and body sit together so that one sendto carries the whole request, and nlmsg_len is
// simply the size of this struct.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// With dump set, the kernel returns every socket whose state bit is set in states (~0u for all
// states); without it, the request is an exact look-up whose id fields the caller fills in. Both
// cookies are INET_DIAG_NOCOOKIE, so the kernel matches on addresses and ports alone.
DiagRequest MakeRequest(int family, std::uint32_t states, bool dump, std::uint32_t sequence) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The zeroed sockaddr_nl, with only its family set, addresses the kernel. Only EINTR is retried; a
// short send or any other error returns false, which sends callers to the files.
bool Send(int netlink, const DiagRequest& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n = sendto(netlink, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                                 sizeof kernel);
        if (n == static_cast<ssize_t>(sizeof request)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// idiag_src and idiag_dst are four 32-bit words in network order, so copying all 16 bytes leaves
// an IPv4 address in the first four. Ports are turned into host order.
TcpSocketEntry FromDiag(const inet_diag_msg& message) {
    TcpSocketEntry entry;
    entry.family = message.idiag_family;
    std::memcpy(entry.localAddress.data(), message.id.idiag_src, entry.localAddress.size());
    std::memcpy(entry.remoteAddress.data(), message.id.idiag_dst, entry.remoteAddress.size());
    entry.localPort = ntohs(message.id.idiag_sport);
    entry.remotePort = ntohs(message.id.idiag_dport);
    entry.state = message.idiag_state;
    entry.uid = message.idiag_uid;
    entry.inode = message.idiag_inode;
    return entry;
}

// kMore keeps a dump going; kDone ends it with success, and take can also return it to stop early;
// kAbsent is the kernel's ENOENT; kFailed covers every other error and a timeout.
enum class Answer { kMore, kDone, kAbsent, kFailed };

// Reads the kernel's messages for one request, handing each socket to take; waitMs bounds each wait.
template <typename Take>
Answer Receive(int netlink, std::uint32_t sequence, int waitMs, Take take) {
    // Aligned for nlmsghdr, so the headers read out of the buffer are properly aligned.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        // Each wait for more data is bounded by waitMs and a timeout fails the request, but a dump
        // whose parts keep arriving may take longer than waitMs in total.
        ssize_t n = recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{netlink, POLLIN, 0};
            const int ready = poll(&entry, 1, waitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Answer::kFailed;
            continue;
        }
        // A zero-length read or any error other than EINTR and EAGAIN ends the request as failed.
        if (n <= 0) return Answer::kFailed;
        std::size_t left = static_cast<std::size_t>(n);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence) continue;  // the late answer to an earlier request
            if (header->nlmsg_type == NLMSG_DONE) {
                int error = 0;
                // NLMSG_DONE may carry an int error code, and a nonzero one means the dump did not
                // finish.
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(header), sizeof error);
                return error == 0 ? Answer::kDone : Answer::kFailed;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof error)) return Answer::kFailed;
                std::memcpy(&error, NLMSG_DATA(header), sizeof error);
                // ENOENT is how an exact look-up reports that no socket matches.
                return error.error == -ENOENT ? Answer::kAbsent : Answer::kFailed;
            }
            // Messages of other types, or too short to hold an inet_diag_msg, are skipped rather
            // than misread.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            inet_diag_msg message;
            std::memcpy(&message, NLMSG_DATA(header), sizeof message);
            if (take(FromDiag(message)) == Answer::kDone) return Answer::kDone;
        }
    }
}

// entries may be null when only the dump's success matters, as in the probe. The result is true
// only when NLMSG_DONE arrives with a zero error.
bool Dump(int netlink, int family, std::uint32_t states, std::uint32_t sequence, std::vector<TcpSocketEntry>* entries) {
    if (!Send(netlink, MakeRequest(family, states, true, sequence))) return false;
    return Receive(netlink, sequence, kDumpWaitMs, [&](const TcpSocketEntry& entry) {
               if (entries != nullptr) entries->push_back(entry);
               return Answer::kMore;
           }) == Answer::kDone;
}

// Appends to text. It returns true only on reaching end of file; a read error after some chunks
// leaves text partly filled.
bool ReadWholeFile(const char* path, std::string* text) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        text->append(chunk, static_cast<std::size_t>(n));
    }
}

// words is 1 for IPv4 and 4 for IPv6, each word being 8 hex digits; the caller has already checked
// the length. For example, "0100007F" gives the word 0x0100007F, which a little-endian machine
// stores as bytes 7F 00 00 01, the network-order 127.0.0.1.
bool ParseHexAddress(const char* hex, std::size_t words, std::array<std::uint8_t, 16>* address) {
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            const char c = hex[i * 8 + j];
            const int digit = HexDigitValue(c);
            if (digit < 0) return false;
            word = word << 4 | static_cast<std::uint32_t>(digit);
        }
        // The kernel prints each 32-bit word of the address as this machine holds it in memory.
        std::memcpy(address->data() + i * 4, &word, 4);
    }
    return true;
}

// Whether a socket's end is the IPv4 end: in its own form, or IPv4-mapped in an IPv6 socket (a
// dual-stack client that connected to 127.0.0.1).
bool SameEnd(int family, const std::array<std::uint8_t, 16>& address, std::uint16_t port, const sockaddr_in& end) {
    // Ten zero bytes followed by two 0xFF bytes form the ::ffff:0:0/96 prefix of IPv4-mapped
    // addresses.
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (port != ntohs(end.sin_port)) return false;
    if (family == AF_INET) return std::memcmp(address.data(), &end.sin_addr, 4) == 0;
    return family == AF_INET6 && std::memcmp(address.data(), mapped, sizeof mapped) == 0 &&
           std::memcmp(address.data() + sizeof mapped, &end.sin_addr, 4) == 0;
}

// Leaves out listeners, because the kernel may answer an exact look-up with the listener on that
// port.
bool IsConnection(const TcpSocketEntry& entry, const sockaddr_in& local, const sockaddr_in& remote) {
    return entry.state != TCP_LISTEN && SameEnd(entry.family, entry.localAddress, entry.localPort, local) &&
           SameEnd(entry.family, entry.remoteAddress, entry.remotePort, remote);
}

}  // namespace

// The scanf format skips the slot number, the queues, the timer, the retransmit count and the
// timeout. It keeps both addresses with their ports, the state, the uid and the inode. Any line
// without all seven fields, such as the heading line, is skipped.
std::vector<TcpSocketEntry> ParseProcNetTcp(std::string_view text, int family) {
    std::vector<TcpSocketEntry> entries;
    const std::size_t words = family == AF_INET6 ? 4 : 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string line(text.substr(0, end));
        // A last line without a newline is consumed whole.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        char local[40] = {}, remote[40] = {};
        unsigned localPort = 0, remotePort = 0, state = 0, uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u %*d %llu",
                        local, &localPort, remote, &remotePort, &state, &uid, &inode) != 7) {
            continue;
        }
        TcpSocketEntry entry;
        entry.family = family;
        // Checking the length first keeps ParseHexAddress within the string. Ports are read with
        // %x into unsigned, so values above 0xFFFF are rejected here.
        if (std::strlen(local) != words * 8 || std::strlen(remote) != words * 8 ||
            !ParseHexAddress(local, words, &entry.localAddress) || !ParseHexAddress(remote, words, &entry.remoteAddress) ||
            localPort > 0xFFFF || remotePort > 0xFFFF) {
            continue;
        }
        entry.localPort = static_cast<std::uint16_t>(localPort);
        entry.remotePort = static_cast<std::uint16_t>(remotePort);
        entry.state = static_cast<int>(state);
        entry.uid = uid;
        entry.inode = inode;
        entries.push_back(entry);
    }
    return entries;
}

SocketTable::SocketTable(Source source) : source_(source) {}

SocketTable::~SocketTable() {
    if (netlink_ >= 0) close(netlink_);
}

// The result is cached after the first call, including a failure, so a kernel without the
// interface is probed once. kProcFiles never opens netlink.
int SocketTable::Netlink() {
    if (netlinkTried_) return netlink_;
    netlinkTried_ = true;
    if (source_ != Source::kKernel) return -1;
    netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // A kernel without TCP's socket diagnostics answers every request "no such entry"; a dump of the
    // listeners tells it apart from a missing socket once.
    if (netlink_ >= 0 && !Dump(netlink_, AF_INET, 1u << TCP_LISTEN, ++sequence_, nullptr)) {
        close(netlink_);
        netlink_ = -1;
    }
    return netlink_;
}

SocketTable::Lookup SocketTable::Find(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketEntry* entry) {
    const int netlink = Netlink();
    if (netlink < 0) return FindInFiles(local, remote, entry);
    // An exact look-up across all states; only the first word of each address is set, copied in
    // network order just as sockaddr_in holds it.
    DiagRequest request = MakeRequest(AF_INET, ~0u, false, ++sequence_);
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    if (!Send(netlink, request)) return FindInFiles(local, remote, entry);
    bool found = false;
    // take returns kDone after the first socket, so only the kernel's first answer is checked.
    const Answer answer = Receive(netlink, sequence_, kLookupWaitMs, [&](const TcpSocketEntry& candidate) {
        // The kernel's look-up falls back to a listener on the port; only the very connection counts.
        found = IsConnection(candidate, local, remote);
        if (found) *entry = candidate;
        return Answer::kDone;
    });
    // kDone without a match means the kernel answered with a different socket, such as the
    // listener. Failures and timeouts fall through to the files.
    if (answer == Answer::kDone) return found ? Lookup::kFound : Lookup::kAbsent;
    if (answer == Answer::kAbsent) return Lookup::kAbsent;
    return FindInFiles(local, remote, entry);
}

// Reads tcp, then tcp6. kUnreadable only when neither file can be read; kAbsent when at least one
// was read and nothing matched.
SocketTable::Lookup SocketTable::FindInFiles(const sockaddr_in& local, const sockaddr_in& remote,
                                             TcpSocketEntry* entry) {
    // A dual-stack client's socket is listed with the IPv6 ones.
    bool readable = false;
    for (const auto& [path, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
        std::string text;
        if (!ReadWholeFile(path, &text)) continue;
        readable = true;
        for (const TcpSocketEntry& candidate : ParseProcNetTcp(text, family)) {
            if (IsConnection(candidate, local, remote)) {
                *entry = candidate;
                return Lookup::kFound;
            }
        }
    }
    return readable ? Lookup::kAbsent : Lookup::kUnreadable;
}

bool SocketTable::List(int family, std::vector<TcpSocketEntry>* entries) {
    entries->clear();
    const int netlink = Netlink();
    if (netlink >= 0 && Dump(netlink, family, ~0u, ++sequence_, entries)) return true;
    // Drops whatever a failed dump had already added, so it is not mixed with the file's entries.
    entries->clear();
    std::string text;
    if (!ReadWholeFile(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", &text)) return false;
    *entries = ParseProcNetTcp(text, family);
    return true;
}

}  // namespace nobrix
