/*
 * Tests the HTTP request parser and its helpers. ParseRequest fills an HttpRequest with pointer
 * and length views into the caller's buffer. ParseQueryParameters, ParseFormDataParameters or
 * ExtractParameters then fill its parameter table from that same buffer, so the buffer must
 * outlive the request. FindParameter and FindHeader return FieldValue copies, while
 * IsCommandRequest, BrowserTypeFromUserAgent, RequestLogText and AnnouncedRequestLength work on
 * raw text. Case tables pin the edge behaviour: cut-off text, tables capped at kMaxHeaders and
 * kMaxParameters, and which parser a target length selects.
 */
#include "agent/server/http_request.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nobrix {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Maps a null pointer to "<null>" so an unset view can be told apart from an empty one in
// comparisons.
std::string Str(const char* p, std::int32_t n) { return p == nullptr ? "<null>" : std::string(p, n); }

// Reads count entries of a name and value table into comparable string pairs, each through Str.
Fields Collect(const HttpField* table, std::int32_t count) {
    Fields out;
    for (std::int32_t i = 0; i < count; ++i) {
        out.emplace_back(Str(table[i].name, table[i].nameLength), Str(table[i].value, table[i].valueLength));
    }
    return out;
}

// The text lives in an exactly-sized heap copy so that AddressSanitizer sees any read past its end.
struct Parsed {
    // The zero sits just past the length given to ParseRequest, so code that stops at a
    // terminating zero stays inside the allocation.
    explicit Parsed(const std::string& text) : bytes(new char[text.size() + 1]) {
        text.copy(bytes.get(), text.size());
        bytes[text.size()] = '\0';
        result = ParseRequest(request, bytes.get(), static_cast<std::int32_t>(text.size()));
    }
    std::unique_ptr<char[]> bytes;
    // Value-initialized so that fields the parser never sets read as null and zero, which Str
    // shows as "<null>".
    HttpRequest request{};
    std::int32_t result;
};

// Builds lines such as "H0: v0\r\n", each a distinct, well-formed header.
std::string ManyHeaders(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return out;
}

std::string ManyQueryParameters(int n) {
    std::string out;
    // Joins pairs such as "a0=0" with '&', with no '&' before the first.
    for (int i = 0; i < n; ++i) out += (i ? "&a" : "a") + std::to_string(i) + "=" + std::to_string(i);
    return out;
}

std::string Part(const std::string& name, const std::string& value, char quote = '"',
                 const std::string& extraHeaders = "") {
    // One multipart part for boundary XyZ: extra part headers go between the Content-Disposition
    // line and the empty line, and the value is closed by CR LF before the next "--XyZ".
    return "--XyZ\r\nContent-Disposition: form-data; name=" + std::string(1, quote) + name +
           std::string(1, quote) + "\r\n" + extraHeaders + "\r\n" + value + "\r\n";
}

// Its boundary matches Part's, and its header block ends with the empty line the form parser looks
// for.
const std::string kPostHead =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:57621\r\nUser-Agent: Mozilla/5.0\r\n"
    "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n";

struct RequestCase {
    const char* label;
    std::string text;
    std::int32_t result;
    std::string method, target, version;
    // Checked apart from version because a two-word request line yields a default version with
    // length 0.
    std::int32_t versionLength;
    Fields headers;
};

TEST(ParseRequest, RequestLineAndHeaders) {
    const RequestCase cases[] = {
        {"usual GET", "GET /x?a0=1 HTTP/1.1\r\nHost: h\r\nUser-Agent:  UA 1\r\n\r\nbody", 0, "GET",
         "/x?a0=1", "HTTP/1.1", 8, {{"Host", "h"}, {"User-Agent", "UA 1"}}},
        {"request line only", "GET / HTTP/1.1\r\n", 0, "GET", "/", "HTTP/1.1", 8, {}},
        {"two words: version defaults", "GET /x\r\nHost: h\r\n\r\n", 0, "GET", "/x", "", 0, {{"Host", "h"}}},
        {"blanks and tabs between words", "GET \t /x  HTTP/1.1\r\n", 0, "GET", "/x", "HTTP/1.1", 8, {}},
        {"stray byte stays in the method", "\x01POST / HTTP/1.1\r\n", 0, "\x01POST", "/", "HTTP/1.1", 8, {}},
        {"no white space at all", "GET", -1, "<null>", "<null>", "<null>", 0, {}},
        {"CR LF right after the method", "GET\r\nHost: h\r\n\r\n", -1, "<null>", "<null>", "<null>", 0, {}},
        {"line not closed by CR LF", "GET / HTTP/1.1 extra\r\n", -1, "GET", "/", "HTTP/1.1", 8, {}},
        {"bare LF: the word stops before the byte ahead of it", "GET / HTTP/1.1\nHost: h\n\n", -1, "GET",
         "/", "HTTP/1.", 7, {}},
        {"header without a colon", "GET / HTTP/1.1\r\nHost", -1, "GET", "/", "HTTP/1.1", 8, {}},
        {"nothing behind the colon", "GET / HTTP/1.1\r\nA: 1\r\nHost:", -1, "GET", "/", "HTTP/1.1", 8,
         {{"A", "1"}}},
        {"text ends inside a value", "GET / HTTP/1.1\r\nA: 1\r\nUser-Agent: Mozi", 0, "GET", "/",
         "HTTP/1.1", 8, {{"A", "1"}, {"User-Agent", "Mozi"}}},
        {"text ends behind a header line", "GET / HTTP/1.1\r\nA: 1\r\n", 0, "GET", "/", "HTTP/1.1", 8,
         {{"A", "1"}}},
        {"empty text", "", -1, "<null>", "<null>", "<null>", 0, {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p(c.text);
        EXPECT_EQ(p.result, c.result);
        const HttpRequest& r = p.request;
        EXPECT_EQ(Str(r.method, r.methodLength), c.method);
        EXPECT_EQ(Str(r.target, r.targetLength), c.target);
        // A successful two-word request points version at a zero-terminated "HTTP/1.0" with
        // versionLength 0, so it is compared as a C string.
        if (c.versionLength == 0 && c.target != "<null>" && c.result == 0) {
            EXPECT_STREQ(r.version, "HTTP/1.0");
        } else {
            EXPECT_EQ(Str(r.version, r.versionLength), c.version);
        }
        EXPECT_EQ(r.versionLength, c.versionLength);
        EXPECT_EQ(Collect(r.headers, r.headerCount), c.headers);
        if (!c.text.empty()) {
            // last must point at the final byte of the text, for "GET" at data + 2; empty text is
            // skipped because data - 1 has no meaning.
            EXPECT_EQ(r.last, r.data + c.text.size() - 1);
        }
    }
}

// Parsing goes on past the full table, so the result is still 0, but only the first kMaxHeaders
// headers are kept and the late User-Agent is lost.
TEST(ParseRequest, HeadersBeyondTheTableAreParsedOverNotKept) {
    Parsed p("GET / HTTP/1.1\r\n" + ManyHeaders(25) + "User-Agent: late\r\n\r\n");
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.request.headerCount, kMaxHeaders);
    EXPECT_EQ(Str(p.request.headers[19].name, p.request.headers[19].nameLength), "H19");
    EXPECT_TRUE(FindHeader(p.request, "H0"));
    EXPECT_FALSE(FindHeader(p.request, "User-Agent"));
}

struct ParameterCase {
    const char* label;
    std::string text;
    std::int32_t result;  // of the parser the target length selects
    Fields parameters;
};

// Calls one parser directly, bypassing the target-length choice ExtractParameters makes.
void CheckParameters(const ParameterCase& c, bool query) {
    SCOPED_TRACE(c.label);
    Parsed p(c.text);
    const std::int32_t result = query ? ParseQueryParameters(p.request) : ParseFormDataParameters(p.request);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Collect(p.request.parameters, p.request.parameterCount), c.parameters);
}

TEST(ParseQueryParameters, Cases) {
    const std::string tail = " HTTP/1.1\r\nUser-Agent: u\r\n\r\n";
    // The return code and the parameters found are independent: most queries fill the table yet
    // return -1. In this table 0 comes only from CR LF right after a trailing '&' or from text
    // ending two bytes into the target. The search for '?' starts at the target's third byte, so
    // "/?" is not seen. Values run to '&', a blank, CR LF or the target's end, and are kept
    // undecoded.
    const ParameterCase cases[] = {
        {"one-letter path; last value ends at the blank", "GET /x?a0=o&a1=set&a2=x" + tail, -1,
         {{"a0", "o"}, {"a1", "set"}, {"a2", "x"}}},
        {"value ends at the end of the target (no version)", "GET /x?a0=o&a1=get\r\n\r\n", -1,
         {{"a0", "o"}, {"a1", "get"}}},
        {"CR LF behind the last '&' ends the list", "GET /x?a0=1&\r\n\r\n", 0, {{"a0", "1"}}},
        {"no text behind the last '&'", "GET /x?a0=1&", -1, {{"a0", "1"}}},
        {"empty values", "GET /x?a0=&a1=2&a2=" + tail, -1, {{"a0", ""}, {"a1", "2"}, {"a2", ""}}},
        {"no URL decoding", "GET /x?a3=%E4%B8%AD+b" + tail, -1, {{"a3", "%E4%B8%AD+b"}}},
        {"'?' right behind '/' is not seen", "GET /?a0=1&a1=2" + tail, -1, {}},
        {"name running into CR LF", "GET /x?a0=1&a1\r\n\r\n", -1, {{"a0", "1"}}},
        {"name running to the end", "GET /x?a0", -1, {}},
        {"no '?' anywhere", "GET /abcdefghijklmnop" + tail, -1, {}},
        {"a '?' in a header is not a query", "GET /abcdefghijklmnop HTTP/1.1\r\nReferer: http://b/?a0=r\r\n\r\n",
         -1, {}},
        {"text ends two bytes into the target", "GET /x", 0, {}},
        {"value may hold '=' and '?'", "GET /x?a0=b=c?d&a1=e" + tail, -1, {{"a0", "b=c?d"}, {"a1", "e"}}},
    };
    for (const ParameterCase& c : cases) CheckParameters(c, true);
}

// The 25 pairs are all parsed, but the table stops at kMaxParameters, so "a19" is still found and
// "a20" is not.
TEST(ParseQueryParameters, MoreThanTwentyAreParsedOverNotKept) {
    Parsed p("GET /x?" + ManyQueryParameters(25) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ParseQueryParameters(p.request), -1);
    EXPECT_EQ(p.request.parameterCount, kMaxParameters);
    EXPECT_STREQ(FindParameter(p.request, "a19").c_str(), "19");
    EXPECT_FALSE(FindParameter(p.request, "a20"));
}

// A value-initialized request and one whose parse failed both have no target, and both must give
// -1.
TEST(ParseQueryParameters, NeedsATarget) {
    HttpRequest cleared{};
    EXPECT_EQ(ParseQueryParameters(cleared), -1);
    Parsed noTarget("GET");
    EXPECT_EQ(ParseQueryParameters(noTarget.request), -1);
}

TEST(ParseFormDataParameters, Cases) {
    // A field starts at "form-data; name=" followed by either quote, matched in any letter case,
    // and only after the request's header block has ended. Its value is the first line after the
    // part's empty line. The result is -1 when no such field follows the header block or that
    // block never ends. Text cut inside a value or before the empty line still gives 0, with the
    // value so far or an empty one. The 17-byte field start with nothing after it yields no field.
    const ParameterCase cases[] = {
        {"three fields", kPostHead + Part("a0", "o") + Part("a1", "mth") + Part("a2", "GetReaders") + "--XyZ--\r\n",
         0, {{"a0", "o"}, {"a1", "mth"}, {"a2", "GetReaders"}}},
        {"single quotes, letter case ignored, part headers skipped",
         kPostHead + "--XyZ\r\nContent-Disposition: Form-Data; NAME='a0'\r\nContent-Type: text/plain\r\n\r\nv\r\n"
             "--XyZ--\r\n",
         0, {{"a0", "v"}}},
        {"empty value; the next field is still found",
         kPostHead + Part("a0", "") + Part("a1", "x") + "--XyZ--\r\n", 0, {{"a0", ""}, {"a1", "x"}}},
        {"only the first line of a value", kPostHead + Part("a0", "one\r\ntwo") + "--XyZ--\r\n", 0, {{"a0", "one"}}},
        {"URL-encoded body", "POST / HTTP/1.1\r\nUser-Agent: u\r\nContent-Type: application/x-www-form-urlencoded"
                             "\r\n\r\na0=o&a1=mth&a2=GetReaders",
         -1, {}},
        {"no header block end", "POST / HTTP/1.1\r\nUser-Agent: u\r\n" + Part("a0", "o"), -1, {}},
        {"field names in the headers do not count",
         "POST / HTTP/1.1\r\nX: form-data; name=\"a0\"\r\n\r\n" + std::string(40, '-'), -1, {}},
        {"text ends inside a name", kPostHead + "--XyZ\r\nContent-Disposition: form-data; name=\"a0", -1, {}},
        {"text ends inside a value", kPostHead + Part("a0", "o") + "--XyZ\r\nContent-Disposition: form-data; "
                                                                  "name=\"a1\"\r\n\r\nmt",
         0, {{"a0", "o"}, {"a1", "mt"}}},
        {"text ends before the empty line", kPostHead + "--XyZ\r\nContent-Disposition: form-data; name=\"a0\"\r\nX: 1",
         0, {{"a0", ""}}},
        {"field start as the last 17 bytes", kPostHead + "form-data; name=\"", -1, {}},
    };
    for (const ParameterCase& c : cases) CheckParameters(c, false);
}

// As with the query, all 25 parts are parsed with result 0, but only kMaxParameters are kept.
TEST(ParseFormDataParameters, MoreThanTwentyAreParsedOverNotKept) {
    std::string text = kPostHead;
    for (int i = 0; i < 25; ++i) text += Part("a" + std::to_string(i), std::to_string(i));
    Parsed p(text + "--XyZ--\r\n");
    EXPECT_EQ(ParseFormDataParameters(p.request), 0);
    EXPECT_EQ(p.request.parameterCount, kMaxParameters);
    EXPECT_FALSE(FindParameter(p.request, "a20"));
}

// The target's length picks the parser.
TEST(ExtractParameters, TargetLengthChoosesQueryOrForm) {
    const std::string body = "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + Part("a0", "form") +
                             "--XyZ--\r\n";
    // By these cases a 14-byte target goes to the query parser and a 13-byte one to the form
    // parser, whatever the method; "/?a0=query" (10 bytes) therefore reads the multipart body.
    const ParameterCase cases[] = {
        {"GET with a 14-byte target", "GET /x?a0=o&a1=set HTTP/1.1\r\nUser-Agent: u\r\n\r\n", 0,
         {{"a0", "o"}, {"a1", "set"}}},
        {"13-byte target goes to the (absent) form", "GET /x?a0=o&a1=se HTTP/1.1\r\nUser-Agent: u\r\n\r\n", 0, {}},
        {"POST to / with a short query takes the form", "POST /?a0=query HTTP/1.1\r\n" + body, 0, {{"a0", "form"}}},
        {"POST with a long query takes the query", "POST /x?a0=query123 HTTP/1.1\r\n" + body, 0,
         {{"a0", "query123"}}},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p(c.text);
        // Only the table is checked; the return code is not compared.
        ExtractParameters(p.request);
        EXPECT_EQ(Collect(p.request.parameters, p.request.parameterCount), c.parameters);
    }
}

// FindParameter matches names exactly and case-sensitively, and a repeated name returns its last
// value ("a1" gives "second"). "a" and "a100" match no prefix of "a1" or "a10", and an empty name
// matches nothing. FindHeader follows the same rules, so "USER-AGENT" finds neither header.
TEST(FindParameter, LastExactMatchWinsAndTheCopyIsPadded) {
    Parsed p("GET /x?a1=first&A1=upper&a10=ten&a1=second&a2= HTTP/1.1\r\nUser-Agent: u\r\nuser-agent: l\r\n\r\n");
    ParseQueryParameters(p.request);
    struct {
        const char* name;
        bool present;
        const char* value;
    } const cases[] = {
        {"a1", true, "second"}, {"A1", true, "upper"}, {"a10", true, "ten"}, {"a2", true, ""},
        {"a", false, ""},       {"a100", false, ""},   {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FieldValue v = FindParameter(p.request, c.name);
        ASSERT_EQ(static_cast<bool>(v), c.present);
        if (!c.present) continue;
        EXPECT_STREQ(v.c_str(), c.value);
        EXPECT_EQ(v.length(), static_cast<std::int32_t>(std::string(c.value).size()));
        // The copy is followed by at least 16 zero bytes beyond its length.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(v.c_str()[v.length() + i], '\0');
    }
    EXPECT_STREQ(FindHeader(p.request, "User-Agent").c_str(), "u");
    EXPECT_STREQ(FindHeader(p.request, "user-agent").c_str(), "l");
    EXPECT_FALSE(FindHeader(p.request, "USER-AGENT"));
}

// A moved-from FieldValue tests false, both after move construction and after move assignment.
TEST(FieldValue, MovesOwnership) {
    const char text[] = "secret";
    FieldValue a(text, 6);
    FieldValue b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_STREQ(b.c_str(), "secret");
    a = std::move(b);
    EXPECT_STREQ(a.c_str(), "secret");
    EXPECT_FALSE(b);
}

TEST(IsCommandRequest, MethodAtFirstOrSecondByte) {
    struct {
        const char* text;
        bool command;
    } const cases[] = {
        {"GET / HTTP/1.1", true}, {"post / HTTP/1.1", true}, {"\nPOST /", true}, {"xGeT", true},
        {"OPTIONS / HTTP/1.1", false}, {"xxGET", false}, {"GE", false}, {"", false}, {"HEAD /", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsCommandRequest(c.text, std::string(c.text).size()), c.command);
    }
}

// The right-most browser token decides: "Edg/" or "Edge/" after the Chrome and Safari tokens gives
// Edge, and "OPR/" or "Opera/" gives Opera. "Trident/" or "MSIE" gives Internet Explorer, and
// "HeadlessChrome/" or lower-case "chrome/" still gives Chrome. Safari alone, curl, a cut token or
// empty text give -1.
TEST(BrowserTypeFromUserAgent, RightMostTokenDecides) {
    struct {
        const char* userAgent;
        std::int32_t result, type;
    } const cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
         0, kBrowserChrome},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36 Edg/120.0.2210.91",
         0, kBrowserEdge},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 "
         "Safari/537.36 Edge/18.19045",
         0, kBrowserEdge},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36 OPR/106.0.0.0",
         0, kBrowserOpera},
        {"Opera/9.80 (Windows NT 6.1) Presto/2.12.388 Version/12.18", 0, kBrowserOpera},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", 0, kBrowserFirefox},
        {"Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko", 0, kBrowserInternetExplorer},
        {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", 0, kBrowserInternetExplorer},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.224 "
         "Safari/537.36",
         0, kBrowserChrome},
        {"mozilla/5.0 chrome/1", 0, kBrowserChrome},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
         "Safari/605.1.15",
         -1, 99},
        {"curl/8.4.0", -1, 99},
        {"ends in a cut token: Chrom", -1, 99},
        {"", -1, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userAgent);
        // Preset to 99 so each -1 case can show that type is left untouched.
        std::int32_t type = 99;
        EXPECT_EQ(BrowserTypeFromUserAgent(c.userAgent, type), c.result);
        EXPECT_EQ(type, c.type);
    }
}

}  // namespace
}  // namespace nobrix

namespace nobrix {
namespace {

// The log text keeps the request line with its query string cut off, plus the header lines with
// their CR LF, and drops the empty line and the body. Without an empty line only the request line
// is kept, without its CR LF, as in "GET /x HTTP/1.1".
TEST(RequestLogText, KeepsNoQueryStringAndNoBody) {
    struct {
        const char* label;
        std::string text, logged;
    } const cases[] = {
        {"GET with a query", "GET /x?a0=o&a1=set&a2=s3cr3t HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n"},
        {"POST with a body and a query", "POST /?a0=q HTTP/1.1\r\nUser-Agent: u\r\n\r\n--b\r\nbody\r\n",
         "POST / HTTP/1.1\r\nUser-Agent: u\r\n"},
        {"two words", "GET /x?a0=s3cr3t\r\nUser-Agent: u\r\n\r\n", "GET /x\r\nUser-Agent: u\r\n"},
        {"no empty line: the request line only", "GET /x?a0=s3cr3t HTTP/1.1\r\nUser-Agent: u\r\nA: b",
         "GET /x HTTP/1.1"},
        {"no headers", "GET / HTTP/1.1\r\n\r\nrest", "GET / HTTP/1.1\r\n"},
        {"cut inside the query", "GET /x?a0=s3c", "GET /x"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RequestLogText(c.text.data(), c.text.size()), c.logged);
    }
}

// The announced length is the header block through CR LF CR LF plus the last well-formed
// Content-Length, capped at the limit; 0 when the block never ends. head is 26 bytes, so
// headLength is 28, and "Content-Length: 120\r\n" (21 bytes) gives 28 + 21 + 120 = 169. The
// malformed lines "12x", "-5" and an empty value still count toward the 77 header bytes, but only
// the 4 is taken.
TEST(AnnouncedRequestLength, HeaderBlockAndContentLengthWithinTheLimit) {
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
    const std::size_t headLength = head.size() + 2;  // with the empty line
    struct {
        const char* label;
        std::string text;
        std::size_t limit;
        std::size_t announced;
    } const cases[] = {
        {"header block not ended", head + "Content-Length: 5\r\n", 1000, 0},
        {"header block ended by LF alone does not count", "GET / HTTP/1.1\nHost: h\n\n", 1000, 0},
        {"no Content-Length: the header block", head + "\r\nbody", 1000, headLength},
        {"no headers at all", "GET / HTTP/1.1\r\n\r\n", 1000, 18},
        {"Content-Length counts the body", head + "Content-Length: 120\r\n\r\n", 1000, headLength + 21 + 120},
        {"any letter case, blanks around the number", head + "content-LENGTH:\t 7 \r\n\r\n", 1000,
         headLength + 21 + 7},
        {"the last well-formed one counts", head + "Content-Length: 9\r\nContent-Length: 3\r\n\r\n", 1000,
         headLength + 38 + 3},
        {"malformed values are passed over", head + "Content-Length: 4\r\nContent-Length: 12x\r\n"
         "Content-Length: -5\r\nContent-Length:\r\n\r\n", 1000, headLength + 77 + 4},
        {"only a header name counts", head + "X-Content-Length: 5\r\n\r\nContent-Length: 9\r\n", 1000,
         headLength + 21},
        {"a huge value stops at the limit", head + "Content-Length: 99999999999999999999999999\r\n\r\n",
         655360, 655360},
        {"a body past the limit stops at it", head + "Content-Length: 700\r\n\r\n", 100, 100},
        {"a header block past the limit stops at it", head + "\r\n", 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An exactly-sized copy without a terminating zero, so that AddressSanitizer sees any read past it.
        std::unique_ptr<char[]> bytes(new char[c.text.size()]);
        c.text.copy(bytes.get(), c.text.size());
        // The length is passed as a size_t with no terminating zero, so the function must bound
        // every read by it.
        EXPECT_EQ(AnnouncedRequestLength(bytes.get(), c.text.size(), c.limit), c.announced);
    }
}

}  // namespace
}  // namespace nobrix
