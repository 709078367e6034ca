// The server's callback: a request as the server parsed it, dispatched with the agent's own
// origin list (the development deployment lists http://127.0.0.1:8080).
#include "agent/dispatch/dispatch_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"

namespace nobrix {
namespace {

// The Internet Explorer 11 user-agent string. A request that carries it, with the marker inside
// the part that is read, expects a JSON reply instead of a bare code.
constexpr const char* kIe = "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";

// Parses text as the server does and dispatches it; "(no reply)" when the callback declines.
std::string Serve(const std::string& text) {
    // Value-initialised, so every field that ParseRequest leaves untouched starts as zero.
    HttpRequest request{};
    // The length excludes the terminator, so the parser sees exactly the request text.
    ParseRequest(request, text.c_str(), static_cast<std::int32_t>(text.size()));
    // Called after ParseRequest, in the same order as the server's callback, so the a0, a1, …
    // parameters come from the parsed request.
    ExtractParameters(request);
    char* reply = nullptr;
    // On success the reply is a buffer that the caller owns from here on. It is released with
    // delete[] below.
    const std::int32_t status = DispatchRequest(request, &reply, 65536);
    // A nonzero status and a null reply both collapse to "(no reply)". A declined request
    // therefore differs from an empty reply "", which the URL-decoding case expects.
    std::string answer = status == 0 && reply != nullptr ? reply : "(no reply)";
    // delete[] of nullptr does nothing, so the declined path needs no check.
    delete[] reply;
    return answer;
}

std::string Get(const std::string& query, const std::string& headers) {
    return Serve("GET /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

TEST(DispatchRequest, HeadersAndParametersOfTheRequest) {
    // The IE string is followed by a blank and 300 'x', so the Trident marker falls outside the
    // last 255 characters. That case then expects the plain "4097", not JSON.
    const std::string longIe = std::string(kIe) + " " + std::string(300, 'x');
    struct Case {
        const char* what;
        std::string query;
        std::string headers;
        const char* reply;
    } cases[] = {
        {"the bank's page", "a0=o&a1=mth&a2=GetReaderNumber",
         "User-Agent: c\r\nOrigin: http://127.0.0.1:8080\r\n", "0"},
        {"another page", "a0=http://127.0.0.1:8080&a1=mth&a2=GetSW12",
         "User-Agent: c\r\nOrigin: https://atm.example.net\r\n", "4355"},
        {"no Origin header", "a0=o&a1=mth&a2=GetSW12", "User-Agent: c\r\n", "4355"},
        {"the Origin header's name is taken as written", "a0=o&a1=mth&a2=GetSW12",
         "User-Agent: c\r\norigin: http://127.0.0.1:8080\r\n", "4355"},
        {"Internet Explorer gets JSON", "a0=o&a1=mth&a2=TransferProc&a3=r",
         std::string("User-Agent: ") + kIe + "\r\nOrigin: http://127.0.0.1:8080\r\n", "{ \"rtnCode\":4097 }"},
        {"the User-Agent header's name in any case", "a0=o&a1=mth&a2=TransferProc&a3=r",
         std::string("user-agent: ") + kIe + "\r\nOrigin: http://127.0.0.1:8080\r\n", "{ \"rtnCode\":4097 }"},
        {"only the last 255 characters name the browser", "a0=o&a1=mth&a2=TransferProc&a3=r",
         "User-Agent: " + longIe + "\r\nOrigin: http://127.0.0.1:8080\r\n", "4097"},
        {"a3 missing between a2 and a4", "a0=o&a1=mth&a2=PureConnect&a4=r",
         "User-Agent: c\r\nOrigin: http://127.0.0.1:8080\r\n", "4099"},
        {"parameters URL-decoded for the command", "a0=o&a1=get&a2=GetReaderName&a3=%2B16",
         "User-Agent: c\r\nOrigin: http://127.0.0.1:8080\r\n", ""},
        {"a verb that is none", "a0=o&a1=put&a2=GetSW12", "User-Agent: c\r\n", "(no reply)"},
    };
    // The replies are compared as strings, so "" (an empty reply) and "(no reply)" (a declined
    // request) are different expectations.
    for (const Case& c : cases) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Get(c.query, c.headers), c.reply);
    }
}

// GNOME Web names none of the browsers the agent can look for by process.
TEST(DispatchRequest, AnOwnerOfNoKnownBrowserHoldsTheSessionWhileItsPageIsInUse) {
    // A WebKit user agent that contains no "Chrome" token. It is the owner whose browser cannot be
    // found by process, hence the owner type -1 below.
    constexpr const char* kWeb =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
    constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36";
    // A manual clock makes the silence window move only by Advance. It is detached again at the
    // end of the test.
    platform::ManualClock clock;
    platform::UseClock(&clock);
    // PageSession returns the shared session by reference. The test edits its owner fields
    // directly and restores them at the end, so that later tests see an empty owner.
    CDataProcess& session = PageSession();
    // Copies at most size-1 characters, so the buffer's last byte is never written.
    std::strncpy(session.ownerUserAgent, kWeb, sizeof session.ownerUserAgent - 1);
    session.ownerBrowserType = -1;
    const std::string fromWeb = std::string("User-Agent: ") + kWeb + "\r\nOrigin: http://127.0.0.1:8080\r\n";
    const std::string fromChrome = std::string("User-Agent: ") + kChrome + "\r\nOrigin: http://127.0.0.1:8080\r\n";
    // A session command sent from Chrome. While the owner holds the session it is answered "4354".
    const std::string sessionCommand = "a0=o&a1=mth&a2=VerifyPINSnd&a3=r&a4=1";

    // Each request from the owner's page marks the owner as active at the current clock time.
    Get("a0=o&a1=mth&a2=GetSW12", fromWeb);  // the owner's page at work
    // One second short of the silence window, so the owner still counts as running.
    clock.Advance(kUnknownOwnerSilence - std::chrono::seconds(1));
    EXPECT_EQ(IsOwnerBrowserRunning(-1), 1);
    EXPECT_EQ(Get(sessionCommand, fromChrome), "4354") << "no other browser takes over an owner in use";
    Get("a0=o&a1=mth&a2=GetSW12", fromWeb);
    // Total time since the first request is now almost twice the window. The lock still holds only
    // because the request on the line above restarted the count.
    clock.Advance(kUnknownOwnerSilence - std::chrono::seconds(1));
    EXPECT_EQ(Get(sessionCommand, fromChrome), "4354") << "each request of the owner's page counts";
    // Now one second past the window since the owner's last request.
    clock.Advance(std::chrono::seconds(2));
    // With the owner silent longer than kUnknownOwnerSilence, an owner of type -1 reports not
    // running.
    EXPECT_EQ(IsOwnerBrowserRunning(-1), 0);
    EXPECT_NE(Get(sessionCommand, fromChrome), "4354") << "a silent owner no longer locks others out";

    // Restores the shared session and the real clock for the tests that follow.
    std::memset(session.ownerUserAgent, 0, sizeof session.ownerUserAgent);
    session.ownerBrowserType = 0;
    platform::UseClock(nullptr);
}

// The parameters travel as parts of a multipart body with the boundary "b" instead of in the query
// string, and the request goes to "/" with no query.
TEST(DispatchRequest, FormDataParameters) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"a0\"\r\n\r\no\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"a1\"\r\n\r\nget\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"a2\"\r\n\r\nGetAPIVersion\r\n--b--\r\n";
    // Content-Length is computed from the body, so the parser reads exactly the whole multipart
    // body.
    const std::string text = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: c\r\n"
                             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    // The GetAPIVersion reply that the dispatcher gives for a get request.
    EXPECT_EQ(Serve(text), "1.0.0.7");
}

}  // namespace
}  // namespace nobrix
