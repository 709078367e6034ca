// The request dispatcher: one parsed request becomes one command and one reply text.
#pragma once

#include <cstdint>

#include "agent/dispatch/command_table.h"
#include "agent/dispatch/page_session.h"

namespace nobrix {

constexpr std::size_t kReplyBufferBytes = 65552;
constexpr std::size_t kReplyLimit = 65536;  // every reply is written within this many bytes
constexpr std::size_t kUserAgentBytes = 255;

// What the dispatcher takes from a request.
struct DispatchInput {
    // The request's parameter count, and a0, a1, ... looked up by name (nullptr: not found).
    std::int32_t parameterCount = 0;
    const char* parameters[kParameterSlots] = {};
    // The User-Agent value (nullptr: no header) and the browser type taken from it (-1: none).
    const char* userAgent = nullptr;
    std::int32_t browserType = -1;
    // The Origin header's value (nullptr: no header).
    const char* origin = nullptr;
};

// Runs the request against the page session. *reply receives a cleared reply buffer allocated
// with new char[] before anything else (nullptr when none could be allocated); the caller
// delete[]s it. Returns 0 to send the reply text, -1 to send nothing (a verb other than "mth",
// "get" and "set", or no memory for a reply).
std::int32_t Dispatch(const DispatchInput& input, const DispatchEnvironment& environment,
                      CDataProcess& session, char** reply);

// The page-session check's two questions.
// The requester matches when no owner is recorded, or when its User-Agent begins, letter case
// ignored, with the owner's.
bool RequesterMatchesOwner(const CDataProcess& session, const char* userAgent);

}  // namespace nobrix
