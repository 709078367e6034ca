// KelvNobrixAgent: ends older copies of itself, then serves the bank page's requests until killed.
#include <chrono>
#include <cstdint>
#include <thread>

#include "agent/server/ssl_server.h"

namespace {

// Answers every command with an empty reply until the command dispatcher is linked in.
std::int32_t EmptyReply(nobrix::HttpRequest&, char** reply, std::int32_t) {
    *reply = new char[1]{};
    return 0;
}

}  // namespace

int main() {
    nobrix::KillOtherInstances(nobrix::kAgentProgramName);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // RunServer returns only when the server cannot start; its code is in the log.
    return nobrix::RunServer(&EmptyReply) == nobrix::SERVER_OK ? 0 : 1;
}
