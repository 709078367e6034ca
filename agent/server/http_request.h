// The agent's minimal HTTP request parser. It works in place on the received bytes and keeps
// pointers and lengths into them; it knows only what the bank's page sends: a request line,
// headers, and parameters a0, a1, ... in the query string or as multipart form-data fields.
//
// Whatever arrives, no parser reads or writes outside [data, data + length) or its fixed tables.
// Headers and parameters beyond the 20 table entries are parsed over (so the walk ends where it
// would have ended) but not recorded: the first 20 are kept, and a lookup never sees the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/common/browser_type.h"

namespace nobrix {

inline constexpr int kMaxHeaders = 20;
inline constexpr int kMaxParameters = 20;

// A name and a value inside the request text; neither is zero-terminated.
struct HttpField {
    const char* name;
    std::int32_t nameLength;
    const char* value;
    std::int32_t valueLength;
};

// One parsed request. Value-initialise it ("HttpRequest request{};") to start cleared.
struct HttpRequest {
    const char* data;            // start of the received text
    const char* last;            // its last byte: data + length - 1
    const char* method;
    std::int32_t methodLength;
    const char* target;          // with its query string
    std::int32_t targetLength;
    const char* version;         // "HTTP/1.0" with length 0 when the line has two words
    std::int32_t versionLength;
    std::int32_t headerCount;
    HttpField headers[kMaxHeaders];
    std::int32_t parameterCount;
    HttpField parameters[kMaxParameters];
};

// Request line and headers of text[0, length) into request (which should start cleared).
// 0 on success, -1 when the text is malformed; the fields stay as far as they were filled.
std::int32_t ParseRequest(HttpRequest& request, const char* text, std::int32_t length);

// Parameters from the query string of the target: behind the first "?" that follows the target's
// second byte. A target without one gives none (parameters never come from the headers). 0, or -1 when the list ended at the end of the
// text, a blank or CR LF (the count still includes that last parameter) or was malformed.
std::int32_t ParseQueryParameters(HttpRequest& request);

// Parameters from the multipart form-data fields behind the header block (the boundary is not
// used: every 'form-data; name="..."' counts). 0 when at least one was found, else -1.
std::int32_t ParseFormDataParameters(HttpRequest& request);

// Step of serving a request: a target of 14 or more bytes gives the query parameters, a shorter
// one (such as "/" with or without a query) the form-data fields.
void ExtractParameters(HttpRequest& request);

// A command request begins with "POST" or "GET" (letter case ignored), at its first or second
// byte; anything else is answered as a pre-flight.
bool IsCommandRequest(const char* text, std::size_t length);

// What the diagnostic log may show of a received request: the request line with its query string
// taken out, and the header lines up to the empty line that ends them (none when no empty line
// follows). Never a parameter value or a body byte.
std::string RequestLogText(const char* text, std::size_t length);

// The length that the request in text[0, length) announces for itself: its header block with the
// CR LF CR LF that ends it, plus the body bytes of its last well-formed "Content-Length" header
// (name in any letter case). At most limit, however large the header says; 0 while the header block
// has not ended.
std::size_t AnnouncedRequestLength(const char* text, std::size_t length, std::size_t limit);

// An owned, zero-terminated copy of a header or parameter value: value length + 16 bytes, zero
// filled. Values may carry customer data, so the copy is wiped when it is freed.
class FieldValue {
public:
    FieldValue() noexcept = default;
    FieldValue(const char* value, std::int32_t length);
    FieldValue(FieldValue&& other) noexcept;
    FieldValue& operator=(FieldValue&& other) noexcept;
    FieldValue(const FieldValue&) = delete;
    FieldValue& operator=(const FieldValue&) = delete;
    ~FieldValue();

    explicit operator bool() const noexcept { return bytes_ != nullptr; }
    const char* c_str() const noexcept { return bytes_; }
    char* data() noexcept { return bytes_; }
    std::int32_t length() const noexcept { return length_; }  // without the terminating zero

private:
    void Release() noexcept;

    char* bytes_ = nullptr;
    std::int32_t length_ = 0;
    std::size_t capacity_ = 0;
};

// The value of the last recorded parameter / header whose name equals name exactly (length and
// bytes, letter case counting); an empty FieldValue when there is none.
FieldValue FindParameter(const HttpRequest& request, const char* name);
FieldValue FindHeader(const HttpRequest& request, const char* name);

// The right-most browser token of a User-Agent text decides. 0 with type written, or -1 with
// type unchanged when the text names no known browser.
std::int32_t BrowserTypeFromUserAgent(const char* text, std::int32_t& type);
// The same over text[0, length), which need not be zero-terminated.
std::int32_t BrowserTypeFromUserAgent(const char* text, std::size_t length, std::int32_t& type);

}  // namespace nobrix
