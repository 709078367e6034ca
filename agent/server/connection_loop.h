// Connections served side by side: one thread polls the listener and every open connection
// (accepting, TLS handshakes, request reads, reply writes, all non-blocking), while the commands run
// strictly one at a time, in the order their requests arrived, on the thread that calls Run. A
// command that opens a modal dialog holds the commands behind it; their connections wait, and are
// answered after. While a request waits for or runs its command, its connection is watched: when the
// page closes it, the command's dialogs end as cancelled (SetPageGone), so that a page that went away
// does not leave a dialog open for nobody that holds everyone else's commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/ssl.h>

#include "agent/server/serve_connection.h"

namespace nobrix {

// Connections held at once (in handshake, being read, waiting for their command, being answered).
// With this many held, no more are accepted: new connections wait in the listen backlog until one
// ends, which the receive and request limits bound to seconds unless commands are queued behind a
// dialog.
constexpr std::size_t kMaxHeldConnections = 32;

class ConnectionLoop {
public:
    // listener: a listening socket (made non-blocking here); context: the server's TLS context.
    ConnectionLoop(int listener, SSL_CTX* context, DispatchCallback callback);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Serves until Stop: starts the connection thread and runs the commands on the calling thread.
    void Run();
    // Ends Run after the command that runs now, if any. Any thread.
    void Stop();

    // For tests: connections held now, and requests waiting for their command.
    std::size_t held() const {
        const std::size_t held = held_;
        const std::size_t ended = ended_;
        return held > ended ? held - ended : 0;
    }
    std::size_t queued() const { return queued_; }

private:
    struct Held;
    void ServeConnections();
    void Wake();

    int listener_;
    SSL_CTX* context_;
    DispatchCallback callback_;
    int wake_ = -1;  // eventfd: answers are ready, or Stop was called

    std::mutex mutex_;
    std::condition_variable commandsChanged_;
    std::deque<ClientConnection*> commands_;  // waiting for the command thread, in arrival order
    struct Answered {
        ClientConnection* connection;
        bool ended;  // finished and closed on the command thread: only to be freed
    };
    std::vector<Answered> answered_;  // answered, for the connection thread to finish
    bool stopping_ = false;
    ClientConnection* running_ = nullptr;   // the connection whose command runs now
    std::vector<ClientConnection*> gone_;  // closed by their peers while their commands waited

    std::vector<std::unique_ptr<Held>> connections_;  // the connection thread's own
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> ended_{0};  // answered connections that ended and are not yet freed
};

}  // namespace nobrix
