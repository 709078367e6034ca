// One accepted TLS connection: handshake, one request, one reply, close. ClientConnection runs these
// steps without ever blocking, so that one poll loop can carry many connections at once;
// ServeConnection runs one connection to its end on the calling thread.
#pragma once

#include <cstdint>
#include <memory>

#include <openssl/ssl.h>
#include <poll.h>

#include "agent/server/http_request.h"
#include "platform/clock.h"

namespace nobrix {

// The dispatcher's contract: given the parsed request, return 0 and a reply text allocated with
// new char[] (zero-terminated; the server frames, sends and delete[]s it), or -1 to send nothing.
// size is 65,536 and unused.
using DispatchCallback = std::int32_t (*)(HttpRequest& request, char** reply, std::int32_t size);

// The size passed to the dispatcher.
constexpr std::int32_t kDispatchSize = 65536;

class ClientConnection {
public:
    enum class Step {
        kWait,     // poll fd() for events() until deadline(), then Run again
        kCommand,  // request() is ready for the dispatcher; Answer, then Run again
        kDone,     // finished: destroy the connection
    };

    // Takes the TLS object with its socket, which is made non-blocking. The whole-request limit
    // (handshake and request within 5 s) starts now.
    explicit ClientConnection(SSL* ssl);
    // Wipes the buffers, frees the TLS object and closes the socket (no close-notify).
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int fd() const { return fd_; }
    short events() const { return events_; }
    platform::TimePoint deadline() const { return waitUntil_; }

    // Goes on as far as the socket allows. socketReady: poll reported the socket ready (or this is
    // the first run); false when the run is due to the deadline. One second without anything from the
    // peer ends the connection, and so does the whole-request limit. At kDone the socket is closed.
    Step Run(bool socketReady);

    // The parsed request, valid from kCommand until Answer.
    HttpRequest& request();
    // The dispatcher's result and reply text (delete[]d here); the next Run sends the reply.
    void Answer(std::int32_t result, char* replyText);

private:
    struct Buffers;
    enum class Phase { kHandshake, kReading, kCommand, kWriting, kDone };

    Step Advance(bool socketReady);
    void Close();
    bool Wait(int sslError, bool ready);
    Step Handshake(bool& ready);
    Step Read(bool& ready);
    Step FinishRequest();
    Step Write(bool& ready);
    void StartWriting(const char* text, std::size_t length, const char* logLine);

    SSL* ssl_;
    int fd_;
    Phase phase_ = Phase::kHandshake;
    short events_ = POLLIN;
    platform::TimePoint limit_;      // the whole-request limit, then the reply limit
    platform::TimePoint waitUntil_;  // the end of the current wait
    bool expired_ = false;
    std::unique_ptr<Buffers> buffers_;
};

// Serves the connection on the calling thread, dispatching its command with callback; always frees
// the TLS object and closes its socket before returning.
void ServeConnection(SSL* ssl, DispatchCallback callback);

}  // namespace nobrix
