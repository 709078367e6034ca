#include "agent/server/connection_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/card/dialog_port.h"
#include "agent/server/diag_log.h"
#include "agent/server/local_users.h"
#include "agent/server/ssl_server.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

using platform::AgentClock;
using platform::TimePoint;
using Step = ClientConnection::Step;

// After an accept that failed for want of descriptors or memory, accepting rests this long.
constexpr std::chrono::milliseconds kAcceptBackOff{10};
// The longest poll when no connection waits for anything.
constexpr std::chrono::hours kIdlePoll{1};

void Log(const char* text) { WriteLog(text, static_cast<std::int32_t>(std::strlen(text))); }

void LogAccept(const sockaddr_in& peer, int client) {
    if (!LogEnabled()) return;
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "accept:%s:addr.sin_port=%d,ntohs(addr.sin_port)=%d, client=%d",
                                dotted, static_cast<int>(peer.sin_port), static_cast<int>(ntohs(peer.sin_port)),
                                client);
    if (n > 0) WriteLog(line, static_cast<std::int32_t>(std::strlen(line)));
}

}  // namespace

struct ConnectionLoop::Held {
    explicit Held(SSL* ssl) : connection(ssl) {}
    ClientConnection connection;
    bool withCommand = false;  // queued for or in its command: not run, not touched here
    int commandFd = -1;        // its socket, noted when it went to its command: watched for the peer's close
    bool peerGone = false;     // that close was seen
};

ConnectionLoop::ConnectionLoop(int listener, SSL_CTX* context, DispatchCallback callback)
    : listener_(listener), context_(context), callback_(callback), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const int flags = fcntl(listener_, F_GETFL);
    if (flags >= 0) fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
    // Accepted sockets take their options from the listener (the time-outs, keep-alive and its
    // timings, no-delay), so they are set once here instead of by six calls for every connection.
    // No-delay: every TLS record goes out in one write; holding a small one back for an ACK (the
    // session ticket, then the reply) only makes the client wait out its delayed ACK.
    SetSocketOptions(listener_);
    const int on = 1;
    setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ConnectionLoop::~ConnectionLoop() {
    connections_.clear();
    if (wake_ >= 0) close(wake_);
}

void ConnectionLoop::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void ConnectionLoop::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    commandsChanged_.notify_all();
    Wake();
}

void ConnectionLoop::Run() {
    if (wake_ < 0 || callback_ == nullptr) return;
    std::thread connections([this] { ServeConnections(); });
    for (;;) {
        ClientConnection* connection = nullptr;
        {
            std::unique_lock lock(mutex_);
            commandsChanged_.wait(lock, [&] { return stopping_ || !commands_.empty(); });
            if (stopping_) break;
            connection = commands_.front();
            commands_.pop_front();
            queued_ = commands_.size();
            running_ = connection;
            SetPageGone(std::find(gone_.begin(), gone_.end(), connection) != gone_.end());
        }
        char* reply = nullptr;
        const std::int32_t result = callback_(connection->request(), &reply, kDispatchSize);
        {
            // Before the reply closes the socket, which the connection thread may still be watching.
            std::lock_guard lock(mutex_);
            running_ = nullptr;
            SetPageGone(false);
            std::erase(gone_, connection);
        }
        connection->Answer(result, reply);
        // The reply nearly always fits the socket's buffer: sent from here (and the connection
        // closed), it does not wait for the connection thread. What is left to send, and the
        // clean-up, go back to that thread. It is woken every time: it watches the socket for the
        // peer's close, and the socket ends (and the client sees the end of its reply) only once no
        // poll holds it any more.
        const Step step = connection->Run(true);
        const bool ended = step == Step::kDone;
        if (ended) ++ended_;
        {
            std::lock_guard lock(mutex_);
            answered_.push_back(Answered{connection, ended});
        }
        Wake();
    }
    connections.join();
}

void ConnectionLoop::ServeConnections() {
    std::vector<pollfd> entries;
    std::vector<Held*> polled;
    std::vector<Held*> watched;  // with their commands: only the peer's close is looked for
    std::vector<Answered> answered;
    TimePoint acceptAfter{};
    // Only the agent's own user is served: another user's program is refused before TLS.
    OwnUserPeers peers(listener_);
    // Runs a connection on and files it by where it stands: false when it has ended.
    const auto carryOn = [this](Held& held, Step step) {
        if (step == Step::kCommand) {
            held.withCommand = true;
            held.commandFd = held.connection.fd();
            held.peerGone = false;
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(&held.connection);
                queued_ = commands_.size();
            }
            commandsChanged_.notify_one();
        }
        return step != Step::kDone;
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            answered.swap(answered_);
        }
        std::size_t freedEnded = 0;
        for (const Answered& entry : answered) {
            if (entry.ended) ++freedEnded;
            for (auto& held : connections_) {
                if (held == nullptr || &held->connection != entry.connection) continue;
                held->withCommand = false;
                if (!carryOn(*held, entry.connection->Run(true))) held.reset();
                break;
            }
        }
        answered.clear();
        std::erase(connections_, nullptr);
        held_ = connections_.size();
        ended_ -= freedEnded;

        platform::Clock& clock = AgentClock();
        const TimePoint now = clock.Now();
        const bool room = connections_.size() < kMaxHeldConnections;
        const bool accepting = room && now >= acceptAfter;
        TimePoint deadline = room && !accepting ? acceptAfter : now + kIdlePoll;
        entries.assign({pollfd{wake_, POLLIN, 0}, pollfd{accepting ? listener_ : -1, POLLIN, 0}});
        polled.clear();
        watched.clear();
        for (auto& held : connections_) {
            if (held->withCommand) {
                if (!held->peerGone) watched.push_back(held.get());
                continue;
            }
            entries.push_back(pollfd{held->connection.fd(), held->connection.events(), 0});
            polled.push_back(held.get());
            deadline = std::min(deadline, held->connection.deadline());
        }
        for (Held* held : watched) entries.push_back(pollfd{held->commandFd, POLLRDHUP, 0});
        held_ = connections_.size();
        if (clock.Poll(entries.data(), entries.size(), deadline) < 0) continue;

        if (entries[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
        }
        const TimePoint after = clock.Now();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Held& held = *polled[i];
            const bool ready = entries[i + 2].revents != 0;
            if (!ready && after < held.connection.deadline()) continue;
            if (!carryOn(held, held.connection.Run(ready))) {
                const auto ended = std::find_if(connections_.begin(), connections_.end(),
                                                [&](const std::unique_ptr<Held>& h) { return h.get() == &held; });
                if (ended != connections_.end()) ended->reset();
            }
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if ((entries[i + 2 + polled.size()].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
            Held& held = *watched[i];
            held.peerGone = true;
            std::lock_guard lock(mutex_);
            if (running_ == &held.connection) {
                SetPageGone(true);
                Log("peer closed the connection during its command");
            } else if (std::find(commands_.begin(), commands_.end(), &held.connection) != commands_.end()) {
                gone_.push_back(&held.connection);
            }
        }
        // Ended connections are dropped before accepting, so that their places count as free.
        std::erase(connections_, nullptr);
        if (entries[1].revents != 0) {
            while (connections_.size() < kMaxHeldConnections) {
                sockaddr_in peer{};
                socklen_t peerLength = sizeof peer;
                const int client =
                    accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                LogAccept(peer, client);
                if (client < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // Out of descriptors or memory: rest instead of spinning on it.
                    acceptAfter = clock.Now() + kAcceptBackOff;
                    break;
                }
                if (!peers.Admits(peer)) {
                    close(client);
                    continue;
                }
                SSL* ssl = SSL_new(context_);
                if (ssl == nullptr || SSL_set_fd(ssl, client) != 1) {
                    SSL_free(ssl);
                    close(client);
                    continue;
                }
                auto held = std::make_unique<Held>(ssl);
                if (carryOn(*held, held->connection.Run(true))) connections_.push_back(std::move(held));
            }
        }
        held_ = connections_.size();
    }
}

}  // namespace nobrix
