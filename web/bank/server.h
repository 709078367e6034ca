// The demonstration bank on HTTP and, when given a certificate, HTTPS (cpp-httplib): the static pages of
// the site folder and the JSON API of DemoBank under /api/.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "web/bank/demo_bank.h"

namespace httplib {
class Server;
}

namespace nobrix::demobank {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int httpPort = 8080;   // -1: no HTTP; 0: any free port
    int httpsPort = -1;    // -1: no HTTPS; 0: any free port
    std::string certificate, key;  // PEM files for HTTPS
    std::string site;      // the static pages
};

class BankServer {
public:
    explicit BankServer(DemoBank& bank);
    ~BankServer();  // stops
    BankServer(const BankServer&) = delete;
    BankServer& operator=(const BankServer&) = delete;

    // Binds the ports and starts serving on threads of its own; false with *error set when it cannot.
    bool Start(const ServerOptions& options, std::string* error);
    void Stop();
    int HttpPort() const { return httpPort_; }
    int HttpsPort() const { return httpsPort_; }

private:
    bool Install(httplib::Server& server, bool https, const ServerOptions& options, std::string* error);

    DemoBank& bank_;
    std::unique_ptr<httplib::Server> http_, https_;
    std::thread httpThread_, httpsThread_;
    int httpPort_ = 0, httpsPort_ = 0;
};

}  // namespace nobrix::demobank
