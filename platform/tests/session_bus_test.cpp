/*
 * Tests that AvoidSessionBusAutolaunch changes DBUS_SESSION_BUS_ADDRESS only when no session bus
 * can be found. Three temporary folders serve as XDG_RUNTIME_DIR values: one with a listening Unix
 * socket named bus, one with a plain file of that name and one empty. Each case sets both
 * variables, calls the function and checks the address afterwards, and ScopedEnvironment restores
 * both variables per case.
 */
#include "platform/session_bus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::platform {
namespace {

// A listening socket at path, as a session bus daemon leaves it.
class BusSocket {
public:
    // If socket, bind or listen fails, the socket stays unbound and bound() returns false.
    explicit BusSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is cut to fit sun_path, leaving room for the terminating zero that the zeroed
        // address already supplies.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
    }
    BusSocket(const BusSocket&) = delete;
    BusSocket& operator=(const BusSocket&) = delete;
    ~BusSocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(SessionBus, AutolaunchIsAvoidedOnlyWhenNoBusCanBeFound) {
    const testing::TemporaryFolder withBus, withFile, empty;
    const BusSocket bus(withBus.str() + "/bus");
    // A real listening socket is needed to tell the bus apart from the plain file in the other
    // folder.
    ASSERT_TRUE(bus.bound());
    std::ofstream(withFile.str() + "/bus") << "not a socket";

    // The cases show that an address already set, even an empty one, is never replaced. Without an
    // address, a bus socket in the runtime folder leaves the variable unset, and every other case
    // sets it to "disabled:".
    struct Case {
        const char* what;
        const char* address;  // before; nullptr: unset
        std::string runtime;  // XDG_RUNTIME_DIR; empty: unset
        const char* after;    // nullptr: still unset
    } cases[] = {
        {"an address is kept", "unix:path=/run/user/1000/bus", withBus.str(), "unix:path=/run/user/1000/bus"},
        {"an empty address is kept (no autolaunch either)", "", "", ""},
        {"the runtime folder's bus is left for the library to find", nullptr, withBus.str(), nullptr},
        {"no runtime folder", nullptr, "", "disabled:"},
        {"a runtime folder without a bus", nullptr, empty.str(), "disabled:"},
        {"a file that is no socket", nullptr, withFile.str(), "disabled:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedEnvironment environment;
        environment.Set("DBUS_SESSION_BUS_ADDRESS", c.address);
        // An empty runtime string in the table means the variable is unset, not set to an empty
        // value.
        environment.Set("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        AvoidSessionBusAutolaunch();
        const char* after = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.after == nullptr) {
            EXPECT_EQ(after, nullptr);
        } else {
            ASSERT_NE(after, nullptr);
            EXPECT_STREQ(after, c.after);
        }
    }
}

}  // namespace
}  // namespace nobrix::platform
