// The kernel's table of this machine's TCP sockets (in this network namespace): which user owns the
// socket at the other end of a loopback connection, and which sockets hold a port. Read through
// NETLINK_SOCK_DIAG, one request a look-up; /proc/net/tcp and tcp6 when the kernel offers no such
// netlink interface.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <netinet/in.h>

namespace nobrix {

struct TcpSocketEntry {
    int family = 0;                                // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> localAddress{};   // network byte order; IPv4 in the first 4 bytes
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t localPort = 0;                   // host byte order
    std::uint16_t remotePort = 0;
    int state = 0;                                 // the kernel's TCP state (1 established, 10 listening, ...)
    std::uint32_t uid = 0;                         // as this process's user namespace names it
    std::uint64_t inode = 0;                       // 0: no open file holds the socket any more
};

// Parses the text of /proc/net/tcp (family AF_INET) or /proc/net/tcp6 (AF_INET6); lines that do not
// read as a socket are left out.
std::vector<TcpSocketEntry> ParseProcNetTcp(std::string_view text, int family);

class SocketTable {
public:
    enum class Source { kKernel, kProcFiles };  // kKernel falls back to the files when it must
    explicit SocketTable(Source source = Source::kKernel);
    ~SocketTable();
    SocketTable(const SocketTable&) = delete;
    SocketTable& operator=(const SocketTable&) = delete;

    enum class Lookup { kFound, kAbsent, kUnreadable };
    // The TCP socket whose own end is local and whose other end is remote (IPv4, or IPv4-mapped in an
    // IPv6 socket).
    Lookup Find(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketEntry* entry);
    // Every TCP socket of the family; false when the table cannot be read.
    bool List(int family, std::vector<TcpSocketEntry>* entries);

    // Whether look-ups go through netlink (for tests).
    bool usesNetlink() { return Netlink() >= 0; }

private:
    int Netlink();
    Lookup FindInFiles(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketEntry* entry);

    Source source_;
    int netlink_ = -1;
    bool netlinkTried_ = false;
    std::uint32_t sequence_ = 0;
};

}  // namespace nobrix
