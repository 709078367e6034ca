// The smart-card service (pcscd) behind the PC/SC library: where the library looks for it, and what
// a failed call means. pcscd asks polkit about every client (pcsc-lite 2.x always); one it refuses (a
// user without an active local session) is accepted on the socket and then closed before any answer.
// The library (1.9.9 and later) reports that as SCARD_W_SECURITY_VIOLATION; older ones, and a refusal
// that closes the socket before the library's first write, look like a missing service
// (SCARD_E_NO_SERVICE or SCARD_F_COMM_ERROR), which only a look at the socket tells apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/common/result_codes.h"

namespace nobrix {

// PCSCLITE_CSOCK_NAME when set and the program is not set-group-ID (as pcsc-lite 2 reads it), else
// pcsc-lite's "/run/pcscd/pcscd.comm".
std::string PcscServiceSocket();

enum class PcscServiceState {
    kNotRunning,  // nothing accepts connections on the socket
    kRefused,     // pcscd accepts the connection but refuses this user (polkit)
    kAnswering,   // pcscd answers this user's calls
    kFailing,     // pcscd accepts this user but a call failed for another reason
};

// Whether a program accepts connections on the socket now.
bool PcscServiceAccepts(const std::string& socket);

// The service's state after a library call that gave result (0 and no-readers are answers).
PcscServiceState ClassifyPcscResult(std::int32_t result, const std::string& socket);

// The page's commands reach the library through the binding; where its context cannot be made, the
// binding tells this notice once per change of state (the service refuses this user, or no longer
// does) with one line for the log. None is set by default (tests, fuzz targets).
using PcscNotice = std::function<void(const std::string& line)>;
void PcscSetServiceNotice(PcscNotice notice);
// Called by the binding with each result of making its context.
void PcscNoteContextResult(std::int32_t result);

}  // namespace nobrix
