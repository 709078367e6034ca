// The demonstration bank on HTTP and, when given a certificate, HTTPS: the static pages of the site
// folder and the JSON API of DemoBank under /api/. A small HTTP/1.1 server of its own, so that every
// limit is the bank's: a thread per connection, a deadline for each request's header block and body, a
// bounded header block and body, at most kMaxConnections at once, one write per reply, TCP_NODELAY.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/bank/demo_bank.h"

namespace nobrix::demobank {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int httpPort = 8080;   // -1: no HTTP; 0: any free port
    int httpsPort = -1;    // -1: no HTTPS; 0: any free port
    std::string certificate, key;  // PEM files for HTTPS
    std::string site;      // the static pages
    int requestSeconds = 10;  // a request's header block and body must arrive within this from its first byte
    int idleSeconds = 5;      // a kept-alive connection waits this long for its next request
};

class BankServer {
public:
    static constexpr std::size_t kMaxConnections = 1024;

    explicit BankServer(DemoBank& bank);
    ~BankServer();  // stops
    BankServer(const BankServer&) = delete;
    BankServer& operator=(const BankServer&) = delete;

    // Binds the ports (a port another socket holds is refused, never shared) and starts serving on threads
    // of its own; false with *error set when it cannot.
    bool Start(const ServerOptions& options, std::string* error);
    // Ends serving: closes the listeners and every connection, and waits for their threads. Safe at any
    // moment after Start, including before the serving threads have run at all.
    void Stop();
    int HttpPort() const { return httpPort_; }
    int HttpsPort() const { return httpsPort_; }

private:
    struct Worker;
    void Accept();
    void Serve(int fd, bool https);
    void Reap(bool all);

    DemoBank& bank_;
    ServerOptions options_;
    int httpListener_ = -1, httpsListener_ = -1;
    int wake_[2] = {-1, -1};  // readable once Stop was called: every wait of every thread watches it
    void* tls_ = nullptr;     // SSL_CTX
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex workersMutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    int httpPort_ = 0, httpsPort_ = 0;
};

}  // namespace nobrix::demobank
