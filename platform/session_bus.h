// Before a Qt application starts: no D-Bus session bus is autolaunched for it.
//
// Qt's D-Bus library takes the session bus from DBUS_SESSION_BUS_ADDRESS, else from the runtime folder's
// "bus" socket; with neither it autolaunches one (dbus-launch, found through the X display), which holds
// up the first window and leaves a bus daemon behind that no other program of the desktop uses. Header
// only, for every Qt program here and the dialog module alike.
#pragma once

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace nobrix::platform {

// With no session bus to be found, names an address that connects to nothing ("disabled:"), so that
// Qt goes on without a bus at once. A set address (even an empty one) and the runtime folder's bus
// socket of this user, which the library would take, are left as they are. Call it while no other
// thread reads the environment.
inline void AvoidSessionBusAutolaunch() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        struct stat info {};
        const std::string socket = std::string(runtime) + "/bus";
        if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == getuid()) return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
}

}  // namespace nobrix::platform
