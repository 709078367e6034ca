/*
 * Checks OriginListAllows, which returns 0 to allow and 4355 to refuse a page origin against a
 * zero-separated list buffer. The rules cases cover match-all entries, literal entries compared by
 * scheme, host and port with case ignored, and "*." wildcard entries needing at least one label
 * before the domain. Absent, empty and "null" origins are covered too. The last test shows the
 * size bounds an entry that has no terminator.
 */
#include "agent/dispatch/origin_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nobrix {
namespace {

// A list buffer as the key store leaves it: entries, an empty entry, zeros behind.
std::string List(const std::vector<std::string>& entries) {
    // Each entry is followed by a zero, then an extra zero ends the list. Zeros pad the buffer to
    // 2048 bytes.
    std::string buffer;
    for (const std::string& entry : entries) buffer += entry + '\0';
    buffer += '\0';
    buffer.resize(2048, '\0');
    return buffer;
}

constexpr std::int32_t kAllowed = 0;
constexpr std::int32_t kRefused = 4355;

// A literal entry's trailing slash, or a path after its port, is ignored, but its port must match
// exactly. An origin port with no listed port refuses.
TEST(OriginListAllows, Rules) {
    const std::vector<std::string> bank = {"https://atm.bank.com.tw/", "http://127.0.0.1:8080",
                                           "https://*.ebank.com.tw", "HTTP://Localhost:8080/atm/*"};
    struct Case {
        const char* what;
        std::vector<std::string> list;
        const char* origin;  // nullptr: no Origin header
        std::int32_t expected;
    } cases[] = {
        {"match-all *.*", {"*.*"}, "https://evil.example", kAllowed},
        {"match-all without an Origin header", {"https://*.*"}, nullptr, kAllowed},
        {"match-all later in the list", {"https://atm.bank.com.tw", "HTTP://*.*"}, "http://x.y", kAllowed},
        {"literal with its trailing slash", bank, "https://atm.bank.com.tw", kAllowed},
        {"literal, case ignored", bank, "HTTPS://ATM.Bank.com.TW", kAllowed},
        {"literal, a longer host", bank, "https://atm.bank.com.tw.evil.net", kRefused},
        {"literal, a host that only begins like it", bank, "https://atm.bank.com.twx", kRefused},
        {"literal, other scheme", bank, "http://atm.bank.com.tw", kRefused},
        {"literal, a port the entry lacks", bank, "https://atm.bank.com.tw:8443", kRefused},
        {"literal with port", bank, "http://127.0.0.1:8080", kAllowed},
        {"literal, another port", bank, "http://127.0.0.1:8081", kRefused},
        {"literal, no port where one is listed", bank, "http://127.0.0.1", kRefused},
        {"literal, path and star in the entry ignored", bank, "http://localhost:8080", kAllowed},
        {"wildcard, a sub-domain", bank, "https://www.ebank.com.tw", kAllowed},
        {"wildcard, deeper sub-domain", bank, "https://a.b.EBANK.com.tw", kAllowed},
        {"wildcard, the bare domain", bank, "https://ebank.com.tw", kRefused},
        {"wildcard, a host that merely contains it", bank, "https://myebank.com.tw", kRefused},
        {"wildcard, a host that continues behind it", bank, "https://www.ebank.com.tw.evil.net", kRefused},
        {"wildcard, other scheme", bank, "http://www.ebank.com.tw", kRefused},
        {"wildcard with a port in the origin", {"https://*.ebank.com.tw"}, "https://www.ebank.com.tw:443", kAllowed},
        {"no Origin header", bank, nullptr, kRefused},
        {"an empty Origin header", bank, "", kRefused},
        {"the sandboxed origin", bank, "null", kRefused},
        {"an empty list refuses", {}, "https://atm.bank.com.tw", kRefused},
    };
    // Each case gets a fresh buffer and passes its full size, padding included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = List(c.list);
        EXPECT_EQ(OriginListAllows(list.data(), list.size(), c.origin), c.expected);
    }
}

TEST(OriginListAllows, EntryRunningToTheEndOfTheBufferStaysInside) {
    // No terminator anywhere: the last entry ends at the buffer's end.
    const std::string full = "http://127.0.0.1:8080";
    std::vector<char> buffer(full.begin(), full.end());
    EXPECT_EQ(OriginListAllows(buffer.data(), buffer.size(), "http://127.0.0.1:8080"), kAllowed);
    EXPECT_EQ(OriginListAllows(buffer.data(), buffer.size() - 1, "http://127.0.0.1:8080"), kRefused);
}

}  // namespace
}  // namespace nobrix
