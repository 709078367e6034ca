// The dispatcher as the server's callback, bound to the agent's page session, origin list,
// browser check and UUID generator.
#pragma once

#include <chrono>
#include <cstdint>

#include "agent/dispatch/dispatcher.h"
#include "agent/server/http_request.h"

namespace nobrix {

// Takes a0, a1, ... (looked up by name, for as many names as the request has parameters), the
// User-Agent header (name compared ignoring case, at most 255 bytes, browser type from its last
// 255 characters) and the Origin header, and dispatches them against PageSession(). size is not
// used. 0 with a reply text, or -1 to send nothing.
std::int32_t DispatchRequest(HttpRequest& request, char** reply, std::int32_t size);

// Whether the page session's owner still runs. Known browsers are looked for by their processes
// (platform/browser.h). A browser of no known type (GNOME Web, for one) cannot be looked for: it
// counts as running until its page has sent no request for kUnknownOwnerSilence.
constexpr std::chrono::minutes kUnknownOwnerSilence{10};
std::int32_t IsOwnerBrowserRunning(std::int32_t browserType);

// The checks and generators the agent dispatches with.
const DispatchEnvironment& AgentEnvironment();

// Deciphers the built-in allowed-origin list afresh and applies its rules to origin.
std::int32_t CheckOrigin(const char* origin);

}  // namespace nobrix
