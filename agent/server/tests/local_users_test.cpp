// The kernel's socket table as the agent reads it: the owner of a loopback connection's other end,
// through netlink and through /proc/net/tcp, and the sockets that hold a port.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/diag_log.h"
#include "agent/server/local_users.h"
#include "agent/server/socket_table.h"
#include "agent/server/tests/log_fixture.h"

namespace {

using nobrix::OwnUserPeers;
using nobrix::SocketTable;
using nobrix::TcpSocketEntry;
using Source = SocketTable::Source;

struct NamedSource {
    const char* name;
    Source source;
};
const NamedSource kSources[] = {{"netlink", Source::kKernel}, {"/proc/net/tcp", Source::kProcFiles}};

// A socket of family bound to address (text) and an ephemeral or given port, listening; -1 on failure.
int Listen(int family, const char* address, int port = 0) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &four->sin_addr);
        length = sizeof *four;
    } else {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address, &six->sin6_addr);
        length = sizeof *six;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// The clients a listener on 127.0.0.1 meets: IPv4 sockets, and IPv6 sockets that connect to the
// IPv4-mapped address (dual-stack programs).
struct ClientKind {
    const char* name;
    int family;
};
const ClientKind kClients[] = {{"IPv4 client", AF_INET}, {"dual-stack client", AF_INET6}};

// A loopback connection inside this process: the client's socket, and the listener's accepted one
// with the client's end as accept reports it.
struct Connection {
    int listener = -1;
    int client = -1;
    int accepted = -1;
    sockaddr_in peer{};
    sockaddr_in local{};
    explicit Connection(int clientFamily = AF_INET) {
        listener = Listen(AF_INET, "127.0.0.1");
        client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof local;
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
        if (clientFamily == AF_INET6) {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = local.sin_port;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            connect(client, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
        } else {
            connect(client, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        length = sizeof peer;
        accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    }
    ~Connection() {
        for (const int fd : {listener, client, accepted}) {
            if (fd >= 0) close(fd);
        }
    }
};

std::vector<std::pair<NamedSource, ClientKind>> Combinations() {
    std::vector<std::pair<NamedSource, ClientKind>> all;
    for (const NamedSource& source : kSources) {
        for (const ClientKind& client : kClients) all.emplace_back(source, client);
    }
    return all;
}

TEST(SocketTableTest, FindsTheOtherEndOfALoopbackConnectionWithItsOwner) {
    for (const auto& [source, client] : Combinations()) {
        SCOPED_TRACE(std::string(source.name) + ", " + client.name);
        Connection connection(client.family);
        if (connection.accepted < 0 && client.family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(connection.accepted, 0);
        SocketTable table(source.source);
        TcpSocketEntry entry;
        ASSERT_EQ(table.Find(connection.peer, connection.local, &entry), SocketTable::Lookup::kFound);
        EXPECT_EQ(entry.uid, geteuid());
        EXPECT_NE(entry.inode, 0u);
        EXPECT_EQ(entry.state, TCP_ESTABLISHED);
        EXPECT_EQ(entry.localPort, ntohs(connection.peer.sin_port));
        EXPECT_EQ(entry.remotePort, ntohs(connection.local.sin_port));
        // The listener's own end of the same connection is another socket.
        TcpSocketEntry own;
        ASSERT_EQ(table.Find(connection.local, connection.peer, &own), SocketTable::Lookup::kFound);
        EXPECT_NE(own.inode, entry.inode);
        // No such connection: neither the listener nor anything else stands in for it.
        sockaddr_in nobody = connection.peer;
        nobody.sin_port = htons(static_cast<std::uint16_t>(ntohs(nobody.sin_port) ^ 1));
        EXPECT_EQ(table.Find(nobody, connection.local, &entry), SocketTable::Lookup::kAbsent);
        EXPECT_EQ(table.usesNetlink(), source.source == Source::kKernel);
    }
}

// The agent's own user's programs are served; a connection whose other end no program holds any more
// is refused and logged, without the request or anything else of the connection.
TEST(OwnUserPeersTest, AdmitsItsOwnUserAndRefusesAnOwnerlessPeer) {
    nobrix::testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\n");
    ASSERT_EQ(nobrix::InitLog(), 1);
    for (const auto& [source, client] : Combinations()) {
        SCOPED_TRACE(std::string(source.name) + ", " + client.name);
        for (const bool closed : {false, true}) {
            Connection connection(client.family);
            if (connection.accepted < 0 && client.family == AF_INET6) continue;
            ASSERT_GE(connection.accepted, 0);
            OwnUserPeers peers(connection.listener, source.source);
            if (closed) {
                close(connection.client);
                connection.client = -1;
            }
            EXPECT_EQ(peers.Admits(connection.peer), !closed);
            const std::string log = documents.ReadLog();
            const std::string port = std::to_string(ntohs(connection.peer.sin_port));
            EXPECT_EQ(log.find("refused 127.0.0.1:" + port + ": ") != std::string::npos, closed) << log;
        }
    }
    documents.RemoveLog();
    nobrix::InitLog();
}

// Which sockets stand in the way of a 127.0.0.1 listener on a port: IPv4 on 127.0.0.1 or any address,
// IPv6 on any address; not another loopback address.
TEST(PortHoldersTest, FindsTheSocketsThatHoldAPort) {
    struct {
        const char* label;
        int family;
        const char* address;
        bool holds;
    } const cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", true},
        {"0.0.0.0", AF_INET, "0.0.0.0", true},
        {"[::]", AF_INET6, "::", true},
        {"127.0.0.2", AF_INET, "127.0.0.2", false},
    };
    for (const NamedSource& source : kSources) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(source.name) + ", " + c.label);
            const int held = Listen(c.family, c.address);
            if (held < 0 && c.family == AF_INET6) continue;  // no IPv6 here
            ASSERT_GE(held, 0);
            const int port = PortOf(held);
            SocketTable table(source.source);
            bool readable = false;
            const auto holders = nobrix::FindPortHolders(table, port, &readable);
            EXPECT_TRUE(readable);
            ASSERT_EQ(holders.size(), c.holds ? 1u : 0u);
            if (c.holds) {
                EXPECT_TRUE(holders[0].listening);
                EXPECT_EQ(holders[0].uid, geteuid());
                EXPECT_EQ(nobrix::DescribeUnusablePort(table, port, EADDRINUSE),
                          "port " + std::to_string(port) + " is taken by a program of user " +
                              nobrix::DescribeUser(geteuid()));
            }
            close(held);
        }
    }
    SocketTable table;
    EXPECT_EQ(nobrix::DescribeUnusablePort(table, 57621, EADDRNOTAVAIL),
              std::string("port 57621 cannot be used: ") + std::strerror(EADDRNOTAVAIL));
}

}  // namespace
