// The browser type the dispatcher derives from real User-Agent texts of current browsers.
#include <gtest/gtest.h>

#include "agent/server/http_request.h"

namespace nobrix {
namespace {

// Each case passes a User-Agent text to BrowserTypeFromUserAgent and checks both its return value
// and the type it writes back. Of all the cases, only Safari and curl are expected to leave the
// type untouched.
TEST(BrowserTypeFromUserAgent, CurrentBrowsers) {
    struct Case {
        const char* browser;
        const char* userAgent;
        std::int32_t type;  // -1: none found, the type stays as it was
    } cases[] = {
        {"Chrome on Windows",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36",
         1},
        {"Chromium on Linux",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
         1},
        {"headless Chromium",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.224 "
         "Safari/537.36",
         1},
        {"Edge",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36 Edg/120.0.0.0",
         2},
        {"Edge, the older engine",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 "
         "Safari/537.36 Edge/18.19045",
         2},
        {"Opera",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36 OPR/106.0.0.0",
         3},
        {"Firefox on Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0", 4},
        {"Firefox ESR on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0", 4},
        {"Internet Explorer 11", "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko", 5},
        {"Internet Explorer 10", "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2; Trident/6.0)", 5},
        {"Safari", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                   "Version/17.2 Safari/605.1.15", -1},
        {"curl", "curl/7.88.1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.browser);
        // 77 is a value no case expects, so a -1 case proves the call did not write the type.
        std::int32_t type = 77;
        const std::int32_t result = BrowserTypeFromUserAgent(c.userAgent, type);
        // A recognised browser returns 0. A text with no recognised browser returns -1, the same
        // marker the table uses, so the table column doubles as the expected result.
        EXPECT_EQ(result, c.type == -1 ? -1 : 0);
        EXPECT_EQ(type, c.type == -1 ? 77 : c.type);
    }
}

}  // namespace
}  // namespace nobrix
