// The demonstration bank's API: one call in (method, path, body, the visitor's cookie), one JSON answer
// out. The HTTP server in front of it (server.h) only moves bytes; everything the bank decides is here,
// under one lock, so calls from several connections at once see one consistent state.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace nobrix::testing {
class BankPeer;
}

namespace nobrix::demobank {

struct BankOptions {
    std::string bankDir;  // the bank's side of the deployment
    std::string agent = "https://127.0.0.1:57621";
    bool test = false;  // answer /api/test/...
    std::size_t maxVisitors = 1000;
    int idleSeconds = 30 * 60;
};

struct Answer {
    int status = 200;
    nlohmann::json body;
};

class VisitorStore;

class DemoBank {
public:
    // nullptr with *error set when the bank's keys or home bank code do not load.
    static std::unique_ptr<DemoBank> Create(const BankOptions& options, std::string* error);
    ~DemoBank();
    DemoBank(const DemoBank&) = delete;
    DemoBank& operator=(const DemoBank&) = delete;

    // path is the request path ("/api/session/start"); contentType the request's header. visitor is the
    // cookie's value on entry (empty when none) and the value to set on return (a new visitor's).
    Answer Handle(const std::string& method, const std::string& path, const std::string& contentType,
                  const std::string& body, std::string& visitor);

private:
    DemoBank(const BankOptions& options, std::unique_ptr<testing::BankPeer> peer, std::string homeBank);
    struct State;

    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace nobrix::demobank
