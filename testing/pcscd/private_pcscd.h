// A pcscd of the test's own with one vpcd reader entry: it runs in a mount namespace of its own with a
// private folder over /run/pcscd, so the machine's own pcscd is never touched. The agent reaches it
// through PCSCLITE_CSOCK_NAME. vpcd then listens on port and port + 1 for the readers
// "NAME 00 00" and "NAME 00 01".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nobrix::testing {

class PrivatePcscd {
public:
    PrivatePcscd() = default;
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // Why the daemon cannot run here ("" when it can): not root, no unshare, pcscd or vpcd missing.
    static std::string Unavailable();

    // Starts the daemon with a reader of that friendly name on a free pair of ports. False on failure.
    bool Start(const std::string& friendlyName);
    // Stops the daemon and starts it again with the same reader and ports (a restarted service).
    bool Restart();
    void Stop();

    std::uint16_t Port() const { return port_; }
    // The socket for PCSCLITE_CSOCK_NAME.
    std::string Socket() const { return folder_ + "/run/pcscd.comm"; }
    std::string ReaderName(int index) const;  // "NAME 00 00", "NAME 00 01"

    // Waits until the daemon sees a card in the reader (or sees none), asking it through a context
    // of its own; PCSCLITE_CSOCK_NAME must point at Socket(). False on time-out.
    bool WaitForCard(int readerIndex, bool present, int timeoutMs = 30000) const;

private:
    bool Launch();

    std::string name_;
    std::string folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace nobrix::testing
