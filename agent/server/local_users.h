// Which local user is on the other side: the agent serves only programs of its own user (any other
// user of the machine could otherwise read the card and try PINs through it), and says who holds the
// ports it could not take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "agent/server/socket_table.h"

namespace nobrix {

// Admits the connections accepted on one listening socket whose other end is a socket of the agent's
// own user, as the kernel's socket table tells. A connection whose owner cannot be told is refused.
class OwnUserPeers {
public:
    explicit OwnUserPeers(int listener, SocketTable::Source source = SocketTable::Source::kKernel);
    // For the connection accepted from peer: true to serve it. A refusal is written into the log.
    bool Admits(const sockaddr_in& peer);

private:
    SocketTable table_;
    sockaddr_in local_{};
    bool localKnown_ = false;
    std::uint32_t ownUid_;
    bool overflowAmbiguous_;  // another namespace's users all look like the overflow user here
    std::uint32_t overflowUid_;
};

// A user as people know it: "alice (uid 1000)", or "uid 1000" when the system has no name for it.
std::string DescribeUser(std::uint32_t uid);

// A socket that holds a port in the way of the agent's 127.0.0.1 listener.
struct PortHolder {
    std::uint32_t uid;
    bool listening;
    std::uint64_t inode;
};

// The sockets holding 127.0.0.1:port (listening ones first); readable false when the kernel's
// socket table could not be read at all.
std::vector<PortHolder> FindPortHolders(SocketTable& table, int port, bool* readable);

// "a program of user alice (uid 1000)", "programs of users ...", or "another program (the kernel does
// not say whose)" when none is known (a socket bound but not listening hides from older kernels' tables).
std::string DescribePortHolders(const std::vector<PortHolder>& holders);

// Why the listener could not have port (bindError: the errno of bind or listen):
// "port 57621 is taken by a program of user alice (uid 1000)" or "port 57621 cannot be used: <reason>".
std::string DescribeUnusablePort(SocketTable& table, int port, int bindError);

// The self-test's lines on the agent's ports (in English, else in Traditional Chinese): who holds each
// of them, and where this user's agent listens or would listen. False when a port ahead of it is held
// by another program (a page tries the ports in order and waits on that one), or when no port is left.
// *agentPort and *agentPid, when given, receive where this user's agent listens (0 when nowhere).
bool ReportAgentPorts(std::string& out, bool english = true, int* agentPort = nullptr, int* agentPid = nullptr);

}  // namespace nobrix
