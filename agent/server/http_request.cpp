/*
 * Parses a received HTTP request in place, keeping pointers and lengths into the caller's bytes
 * rather than copies. ParseRequest has to run first: it records data and last, and the two
 * parameter parsers use those to bound their walks, so on a cleared request they see an empty
 * text. Headers and parameters go into fixed tables through Record, and FindHeader and
 * FindParameter copy one value into a FieldValue that wipes itself when freed. The other helpers
 * read raw text without a parsed request: command detection, a log text with the query removed,
 * the length a request announces, and the browser named by a User-Agent.
 */
#include "agent/server/http_request.h"

#include <cstring>
#include <new>
#include <string_view>

#include "agent/common/text.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

// Every walk below is by index into [0, n) of the text, so a text that ends anywhere stops it.
struct Text {
    const char* t;
    std::size_t n;

    // Any index at or past n reads as no match, so CrLfAt(n - 1) is false instead of reading one
    // byte too far.
    bool At(std::size_t i, char c) const { return i < n && t[i] == c; }
    bool CrLfAt(std::size_t i) const { return At(i, '\r') && At(i + 1, '\n'); }
    bool FollowedByLf(std::size_t i) const { return At(i + 1, '\n'); }
};

// Plain ASCII white space: blank, tab, CR, LF, vertical tab, form feed.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Does not check bounds: every caller first makes sure that a has at least b.size() bytes.
bool EqualIgnoringCase(const char* a, std::string_view b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// Narrowing to int32 holds because every offset lies inside a text whose length came in as an
// int32.
std::int32_t Len(std::size_t from, std::size_t to) { return static_cast<std::int32_t>(to - from); }

// The received text as recorded by ParseRequest.
Text RequestText(const HttpRequest& request) {
    // An empty or inconsistent record gives n = 0, so every walk over it stops at once.
    if (request.data == nullptr || request.last == nullptr || request.last < request.data) {
        return {request.data, 0};
    }
    // last is the final byte, not one past it: length 10 gives last = data + 9 and n = 10.
    return {request.data, static_cast<std::size_t>(request.last - request.data) + 1};
}

void Record(HttpField* table, std::int32_t& count, std::int32_t capacity, const char* base,
            std::size_t nameFrom, std::size_t nameTo, std::size_t valueFrom, std::size_t valueTo) {
    // Counts stop at capacity, so headerCount and parameterCount never exceed 20.
    if (count >= capacity) return;  // beyond the table: parsed over, not kept
    table[count] = {base + nameFrom, Len(nameFrom, nameTo), base + valueFrom, Len(valueFrom, valueTo)};
    ++count;
}

// Offset of the first occurrence of needle at or after from, or n.
std::size_t Find(const Text& text, std::size_t from, std::string_view needle) {
    if (text.n < needle.size()) return text.n;
    for (std::size_t i = from; i + needle.size() <= text.n; ++i) {
        if (std::memcmp(text.t + i, needle.data(), needle.size()) == 0) return i;
    }
    return text.n;
}

FieldValue FindField(const HttpField* table, std::int32_t count, std::int32_t capacity,
                     const char* name) {
    if (name == nullptr || table == nullptr) return {};
    const std::size_t nameLength = std::strlen(name);
    // Clamping keeps a count that was set from outside within the table.
    if (count > capacity) count = capacity;
    const HttpField* found = nullptr;
    // The scan does not stop at the first match: a repeated name yields its last recorded value.
    for (std::int32_t i = 0; i < count; ++i) {
        const HttpField& field = table[i];
        if (field.name != nullptr && field.nameLength >= 0 &&
            static_cast<std::size_t>(field.nameLength) == nameLength &&
            std::memcmp(field.name, name, nameLength) == 0) {
            found = &field;
        }
    }
    // A matching field with an empty value still gives a FieldValue that tests true, holding just
    // zero bytes.
    if (found == nullptr || found->valueLength < 0 || (found->value == nullptr && found->valueLength > 0)) {
        return {};
    }
    return FieldValue(found->value, found->valueLength);
}

}  // namespace

std::int32_t ParseRequest(HttpRequest& request, const char* text, std::int32_t length) {
    if (text == nullptr || length < 0) return -1;
    request.data = text;
    // For length 0, last stays null and RequestText later reports n = 0.
    request.last = length > 0 ? text + length - 1 : nullptr;
    const Text in{text, static_cast<std::size_t>(length)};

    // Method: up to the first white space, which must not end the text or begin CR LF.
    std::size_t p = 0;
    while (p < in.n && !IsSpace(in.t[p])) ++p;
    // "GET" with no white space, or "GET\r\n", is rejected here.
    if (p >= in.n || in.CrLfAt(p)) return -1;
    request.method = text;
    request.methodLength = Len(0, p);

    // Blanks: white space other than CR, and not a character followed by LF.
    auto skipBlanks = [&in](std::size_t i) {
        while (i < in.n && IsSpace(in.t[i]) && in.t[i] != '\r' && !in.FollowedByLf(i)) ++i;
        return i;
    };
    // A word ends at white space (CR included), at a character followed by LF, or at the end.
    auto wordEnd = [&in](std::size_t i) {
        while (i < in.n && !IsSpace(in.t[i]) && !in.FollowedByLf(i)) ++i;
        return i;
    };

    p = skipBlanks(p);
    const std::size_t targetEnd = wordEnd(p);
    request.target = text + p;
    request.targetLength = Len(p, targetEnd);

    std::size_t lineEnd = targetEnd;
    // A request line with only two words ends its target at the end or at CR LF, and version falls
    // back to "HTTP/1.0" with length 0.
    if (targetEnd >= in.n || in.CrLfAt(targetEnd)) {
        request.version = "HTTP/1.0";
        request.versionLength = 0;
    } else {
        p = skipBlanks(targetEnd);
        lineEnd = wordEnd(p);
        request.version = text + p;
        request.versionLength = Len(p, lineEnd);
    }
    // Only CR LF ends the request line; a bare LF there makes it malformed.
    if (!in.CrLfAt(lineEnd)) return -1;

    std::size_t h = lineEnd + 2;
    while (h < in.n) {
        // The search for the colon does not stop at a line end, so a line without one takes the
        // colon of a later line.
        std::size_t colon = h;
        while (colon < in.n && in.t[colon] != ':') ++colon;
        if (colon + 1 >= in.n) return -1;  // no ":" or nothing behind it

        std::size_t v = colon + 1;
        while (v < in.n && IsSpace(in.t[v])) ++v;  // CR and LF included here
        std::size_t e = v;
        while (e < in.n && in.t[e] != '\r' && !in.FollowedByLf(e)) ++e;
        Record(request.headers, request.headerCount, kMaxHeaders, text, h, colon, v, e);

        // For "Host: x\r\n\r\n", e stops at the CR after x, h lands on the empty line's CR LF, and
        // parsing ends with 0.
        h = e + 2;
        if (in.CrLfAt(h)) return 0;  // the empty line ends the header block
    }
    // A text that ends before the empty line still counts as parsed.
    return 0;
}

std::int32_t ParseQueryParameters(HttpRequest& request) {
    const Text in = RequestText(request);
    if (request.target == nullptr || request.targetLength <= 0 || in.n == 0) return -1;
    // A target pointer from outside this text would make the offsets below meaningless.
    if (request.target < in.t || request.target > in.t + in.n) return -1;
    const std::size_t targetFrom = static_cast<std::size_t>(request.target - in.t);
    const std::size_t targetEnd = targetFrom + static_cast<std::size_t>(request.targetLength);

    // The search for "?" starts at the target's third character and stays inside the target.
    std::size_t p = targetFrom + 2;
    if (p >= in.n) return 0;
    while (p < targetEnd && p < in.n && in.t[p] != '?') ++p;
    // No "?" inside the target: -1, and no parameters are recorded.
    if (p >= targetEnd || p >= in.n) return -1;
    ++p;

    for (;;) {
        const std::size_t nameFrom = p;
        while (p < in.n && in.t[p] != '=' && !in.CrLfAt(p)) ++p;
        // A name without "=" ends the walk; the parameters recorded before it stay.
        if (!in.At(p, '=')) return -1;
        const std::size_t nameTo = p;

        const std::size_t valueFrom = ++p;
        while (p < in.n && p != targetEnd && in.t[p] != '&' && in.t[p] != ' ' && !in.CrLfAt(p)) ++p;
        Record(request.parameters, request.parameterCount, kMaxParameters, in.t, nameFrom, nameTo,
               valueFrom, p);

        // Only "&" continues. A value that ends at the target's end or at a blank still gives -1
        // after being recorded, while "&" directly before CR LF gives 0.
        if (p >= in.n || p == targetEnd || in.t[p] != '&') return -1;
        ++p;
        if (in.CrLfAt(p)) return 0;
    }
}

std::int32_t ParseFormDataParameters(HttpRequest& request) {
    static constexpr std::string_view kFieldStart = "form-data; name=";  // and a quote: 17 bytes
    const Text in = RequestText(request);
    const std::size_t headerEnd = Find(in, 0, "\r\n\r\n");
    if (headerEnd >= in.n || in.n < kFieldStart.size() + 1) return -1;
    // searchEnd leaves the 17 bytes that are read at p (the prefix and the quote), so both reads
    // stay inside the text.
    const std::size_t searchEnd = in.n - (kFieldStart.size() + 1);

    std::int32_t found = 0;
    std::size_t p = headerEnd + 4;
    // Boundary lines and part headers are stepped over one byte at a time until a prefix matches.
    while (p < searchEnd) {
        const char quote = in.t[p + kFieldStart.size()];
        if (!EqualIgnoringCase(in.t + p, kFieldStart) || (quote != '"' && quote != '\'')) {
            ++p;
            continue;
        }
        const std::size_t nameFrom = p + kFieldStart.size() + 1;
        std::size_t nameTo = nameFrom;
        while (nameTo < in.n && in.t[nameTo] != '"' && in.t[nameTo] != '\'') ++nameTo;
        if (nameTo >= in.n) break;  // the text ends inside the name

        // The value is the first line of the part's body, behind the empty line.
        const std::size_t emptyLine = Find(in, nameTo, "\r\n\r\n");
        // Without a following empty line, the value is empty and sits at the text's end.
        const std::size_t valueFrom = emptyLine < in.n ? emptyLine + 4 : in.n;
        std::size_t valueTo = valueFrom;
        while (valueTo < in.n && !in.CrLfAt(valueTo)) ++valueTo;
        Record(request.parameters, request.parameterCount, kMaxParameters, in.t, nameFrom, nameTo,
               valueFrom, valueTo);
        ++found;
        // The scan resumes behind the value, so the value's own bytes are never taken for a field
        // start.
        p = valueTo;
    }
    return found > 0 ? 0 : -1;
}

void ExtractParameters(HttpRequest& request) {
    if (request.targetLength >= 14) {
        ParseQueryParameters(request);
    } else {
        ParseFormDataParameters(request);
    }
}

bool IsCommandRequest(const char* text, std::size_t length) {
    if (text == nullptr) return false;
    // One leading byte is allowed, so "\nPOST" and " GET" both count.
    for (std::size_t from = 0; from < 2; ++from) {
        for (std::string_view method : {std::string_view("POST"), std::string_view("GET")}) {
            if (length >= from + method.size() && EqualIgnoringCase(text + from, method)) return true;
        }
    }
    return false;
}

std::string RequestLogText(const char* text, std::size_t length) {
    if (text == nullptr) return {};
    const Text in{text, length};
    std::size_t lineEnd = 0;
    while (lineEnd < in.n && in.t[lineEnd] != '\r' && in.t[lineEnd] != '\n') ++lineEnd;

    std::string out;
    out.reserve(length);  // one allocation: the caller wipes the text after logging it
    std::size_t p = 0;
    while (p < lineEnd && in.t[p] != '?') out.push_back(in.t[p++]);
    while (p < lineEnd && in.t[p] != ' ' && in.t[p] != '\t') ++p;  // the query string
    out.append(in.t + p, lineEnd - p);

    const std::size_t emptyLine = Find(in, lineEnd, "\r\n\r\n");
    // This appends the request line's CR LF and every header line up to the CR LF of the last
    // header, but not the empty line.
    if (emptyLine < in.n) out.append(in.t + lineEnd, emptyLine + 2 - lineEnd);
    return out;
}

std::size_t AnnouncedRequestLength(const char* text, std::size_t length, std::size_t limit) {
    if (text == nullptr) return 0;
    const Text in{text, length};
    const std::size_t emptyLine = Find(in, 0, "\r\n\r\n");
    if (emptyLine >= in.n) return 0;
    const std::size_t headerEnd = emptyLine + 4;

    constexpr std::string_view kName = "Content-Length:";
    std::size_t body = 0;
    // Header lines start behind the request line's CR LF; the empty line's CR LF ends every line.
    for (std::size_t line = Find(in, 0, "\r\n") + 2; line < emptyLine;) {
        const std::size_t lineEnd = Find(in, line, "\r\n");
        // lineEnd never passes emptyLine, because that CR LF is found first, so the length test
        // cannot wrap.
        if (lineEnd - line >= kName.size() && EqualIgnoringCase(in.t + line, kName)) {
            std::size_t p = line + kName.size();
            while (p < lineEnd && (in.t[p] == ' ' || in.t[p] == '\t')) ++p;
            const std::size_t digits = p;
            std::size_t value = 0;
            for (; p < lineEnd && in.t[p] >= '0' && in.t[p] <= '9'; ++p) {
                const auto digit = static_cast<std::size_t>(in.t[p] - '0');
                // The value saturates at limit instead of overflowing. With limit 100, value 9 and
                // digit 9, (100 - 9) / 10 = 9 is not exceeded, giving 99; value 10 and digit 1
                // gives (100 - 1) / 10 = 9 < 10, so limit.
                value = (limit < digit || value > (limit - digit) / 10) ? limit : value * 10 + digit;
            }
            const bool hasDigits = p > digits;
            while (p < lineEnd && (in.t[p] == ' ' || in.t[p] == '\t')) ++p;
            // Any byte other than blanks after the digits discards the header, and a later
            // well-formed one replaces an earlier value.
            if (hasDigits && p == lineEnd) body = value;
        }
        line = lineEnd + 2;
    }
    // Written so that headerEnd + body is never added when it could pass limit.
    return (headerEnd >= limit || body > limit - headerEnd) ? limit : headerEnd + body;
}

FieldValue::FieldValue(const char* value, std::int32_t length) {
    if (length < 0 || (value == nullptr && length > 0)) return;
    // The extra zero-filled bytes guarantee a terminating zero after the copied value.
    capacity_ = static_cast<std::size_t>(length) + 16;
    bytes_ = new (std::nothrow) char[capacity_]();
    // An allocation failure leaves an empty FieldValue that tests false, not an exception.
    if (bytes_ == nullptr) {
        capacity_ = 0;
        return;
    }
    if (length > 0) std::memcpy(bytes_, value, static_cast<std::size_t>(length));
    length_ = length;
}

FieldValue::FieldValue(FieldValue&& other) noexcept
    : bytes_(other.bytes_), length_(other.length_), capacity_(other.capacity_) {
    // The source is left empty, so its destructor neither wipes nor frees the moved buffer.
    other.bytes_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
}

FieldValue& FieldValue::operator=(FieldValue&& other) noexcept {
    if (this != &other) {
        // The buffer held before is wiped and freed before it is replaced.
        Release();
        bytes_ = other.bytes_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        other.bytes_ = nullptr;
        other.length_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

FieldValue::~FieldValue() { Release(); }

void FieldValue::Release() noexcept {
    if (bytes_ != nullptr) {
        // The wipe covers the whole capacity, including the zero padding.
        SecureWipe(bytes_, capacity_);
        delete[] bytes_;
    }
    bytes_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

FieldValue FindParameter(const HttpRequest& request, const char* name) {
    return FindField(request.parameters, request.parameterCount, kMaxParameters, name);
}

FieldValue FindHeader(const HttpRequest& request, const char* name) {
    return FindField(request.headers, request.headerCount, kMaxHeaders, name);
}

std::int32_t BrowserTypeFromUserAgent(const char* text, std::int32_t& type) {
    if (text == nullptr) return -1;
    return BrowserTypeFromUserAgent(text, std::strlen(text), type);
}

std::int32_t BrowserTypeFromUserAgent(const char* text, std::size_t length, std::int32_t& type) {
    struct Token {
        std::string_view word;
        std::int32_t type;
    };
    // At one position the first match in this order wins.
    static constexpr Token kTokens[] = {
        {"Firefox", kBrowserFirefox}, {"OPR", kBrowserOpera},    {"Opera", kBrowserOpera},
        {"Edge", kBrowserEdge},       {"Edg", kBrowserEdge},     {"Chrome", kBrowserChrome},
        {"Trident", kBrowserInternetExplorer}, {"MSIE", kBrowserInternetExplorer},
    };
    if (text == nullptr) return -1;
    // Walking backwards makes the right-most token win. In "Chrome/.. Safari/.. Edg/..", "Edg" is
    // met before "Chrome", so the result is Edge.
    for (std::size_t i = length; i-- > 0;) {
        // Most positions start no token: their first letter says so at once.
        switch (text[i] | 0x20) {
            case 'f': case 'o': case 'e': case 'c': case 't': case 'm': break;
            default: continue;
        }
        for (const Token& token : kTokens) {
            // Checking length - i first keeps the comparison inside text[0, length).
            if (length - i >= token.word.size() && EqualIgnoringCase(text + i, token.word)) {
                type = token.type;
                return 0;
            }
        }
    }
    return -1;
}

}  // namespace nobrix
