/*
 * Finds pcscd's socket, probes whether anything accepts connections on it, and turns a failed
 * library result into a service state. The binding passes each context result to
 * PcscNoteContextResult, which uses that classification to log a refusal once and its end once to
 * the installed notice. The notice and the flag for an already logged refusal are shared by these
 * functions; setting a new notice clears the flag.
 */
#include "agent/card/pcsc_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/common/result_codes.h"

namespace nobrix {
namespace {

PcscNotice& Notice() {
    static PcscNotice notice;
    return notice;
}

// True while the last result noted was a logged refusal, so that repeated refusals give one line.
bool g_refusedNoted = false;

}  // namespace

std::string PcscServiceSocket() {
    // pcsc-lite 2 reads the variable with secure_getenv: a set-group-ID agent (the installed one) uses
    // the usual socket whatever the environment says.
    const char* named = secure_getenv("PCSCLITE_CSOCK_NAME");
    return named != nullptr && named[0] != '\0' ? named : "/run/pcscd/pcscd.comm";
}

bool PcscServiceAccepts(const std::string& socket) {
    sockaddr_un address{};
    // sun_path must also hold the terminator, which the zero-initialised address supplies, so a
    // path of sizeof sun_path bytes or more is refused.
    if (socket.empty() || socket.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int connected = -1;
    // Only an interrupted connect is retried; any other failure ends the probe. The descriptor
    // serves only this probe and is closed at once.
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    close(fd);
    return connected == 0;
}

PcscServiceState ClassifyPcscResult(std::int32_t result, const std::string& socket) {
    if (result == 0 || result == kPcscNoReadersAvailable) return PcscServiceState::kAnswering;
    if (result == kPcscSecurityViolation) return PcscServiceState::kRefused;
    // The socket is probed only for results not decided above. A failure with nothing listening is
    // kNotRunning, whatever its code.
    if (!PcscServiceAccepts(socket)) return PcscServiceState::kNotRunning;
    // The service is there, yet the library found none or lost the connection at once: the refusal.
    if (result == kPcscNoService || result == kPcscCommunicationError) return PcscServiceState::kRefused;
    return PcscServiceState::kFailing;
}

void PcscSetServiceNotice(PcscNotice notice) {
    Notice() = std::move(notice);
    g_refusedNoted = false;
}

void PcscNoteContextResult(std::int32_t result) {
    if (!Notice()) return;
    if (result == 0) {
        if (g_refusedNoted) Notice()("pcscd now accepts this user");
        g_refusedNoted = false;
        return;
    }
    const std::string socket = PcscServiceSocket();
    const bool refused = ClassifyPcscResult(result, socket) == PcscServiceState::kRefused;
    if (refused && !g_refusedNoted) {
        Notice()("pcscd at " + socket + " refused this user (polkit allows the reader only to a user of an "
                 "active local session); readers are reported as no service");
    }
    // A failure of another kind clears the flag, so a later refusal is logged again. For example,
    // results refused, refused, 0 give one refusal line and one acceptance line.
    g_refusedNoted = refused;
}

}  // namespace nobrix
