#include "agent/dispatch/dispatch_request.h"

#include <cstdio>
#include <optional>

#include "agent/card/keystore.h"
#include "agent/common/text.h"
#include "agent/crypto/protect.h"
#include "agent/dispatch/origin_check.h"
#include "platform/browser.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

bool HeaderNameIs(const HttpField& field, std::string_view name) {
    if (field.name == nullptr || field.nameLength != static_cast<std::int32_t>(name.size())) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (AsciiLower(field.name[i]) != AsciiLower(name[i])) return false;
    }
    return true;
}

// 32 random decimal digits, in case no UUID can be made.
void Digits(char digits[32]) { RandomDigitString(digits); }

}  // namespace

std::int32_t CheckOrigin(const char* origin) {
    LoadOriginList();
    return OriginListAllows(OriginListBuffer(), kOriginListBufferSize, origin);
}

namespace {

// When the page session's owner last sent a request.
std::optional<platform::TimePoint> g_ownerSeen;

}  // namespace

std::int32_t IsOwnerBrowserRunning(std::int32_t browserType) {
    if (browserType >= 0 && browserType <= kBrowserInternetExplorer) return platform::IsBrowserRunning(browserType);
    // A browser of no known type has no process names to look for: it counts as running while its
    // page uses the agent, so that it is neither taken over while in use nor holds the session for
    // good once it has ended.
    return g_ownerSeen && platform::AgentClock().Now() - *g_ownerSeen < kUnknownOwnerSilence ? 1 : 0;
}

const DispatchEnvironment& AgentEnvironment() {
    static const DispatchEnvironment environment{CheckOrigin, IsOwnerBrowserRunning, SystemUuid, Digits};
    return environment;
}

std::int32_t DispatchRequest(HttpRequest& request, char** reply, std::int32_t) {
    DispatchInput input;
    input.parameterCount = request.parameterCount;

    // The lookups own their copies until the dispatcher is done with them.
    FieldValue parameters[kParameterSlots];
    const std::int32_t count = request.parameterCount < kParameterSlots ? request.parameterCount : kParameterSlots;
    for (std::int32_t i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a%d", static_cast<int>(i));
        parameters[i] = FindParameter(request, name);
        input.parameters[i] = parameters[i] ? parameters[i].c_str() : nullptr;
    }

    // The last User-Agent header, its name in any letter case.
    FieldValue userAgent;
    const std::int32_t headers = request.headerCount < kMaxHeaders ? request.headerCount : kMaxHeaders;
    for (std::int32_t i = 0; i < headers; ++i) {
        const HttpField& field = request.headers[i];
        if (HeaderNameIs(field, "User-Agent") && field.value != nullptr && field.valueLength >= 0) {
            userAgent = FieldValue(field.value, field.valueLength);
        }
    }
    if (userAgent) {
        input.userAgent = userAgent.c_str();
        const std::size_t length = static_cast<std::size_t>(userAgent.length());
        const std::size_t tail = length < kUserAgentBytes ? length : kUserAgentBytes;
        std::int32_t type = -1;
        BrowserTypeFromUserAgent(userAgent.c_str() + (length - tail), tail, type);
        input.browserType = type;
    }

    FieldValue origin = FindHeader(request, "Origin");
    input.origin = origin ? origin.c_str() : nullptr;

    const std::int32_t result = Dispatch(input, AgentEnvironment(), PageSession(), reply);
    const CDataProcess& session = PageSession();
    if (session.ownerUserAgent[0] != '\0' && RequesterMatchesOwner(session, input.userAgent)) {
        g_ownerSeen = platform::AgentClock().Now();
    }
    return result;
}

}  // namespace nobrix
