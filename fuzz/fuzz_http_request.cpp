// The request parser over arbitrary bytes: request line and headers, both parameter parsers, the
// lookups, the browser type, the request's log text and the length it announces. The input sits in an
// exactly-sized buffer plus its terminating zero, as the server holds it, so any read past the text is
// an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "agent/server/http_request.h"
#include "fuzz/fault_injection.h"

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size > 700000) return 0;
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const auto length = static_cast<std::int32_t>(size);

    for (int parser = 0; parser < 2; ++parser) {
        nobrix::HttpRequest request{};
        nobrix::ParseRequest(request, text.get(), length);
        if (parser == 0) {
            nobrix::ParseQueryParameters(request);
        } else {
            nobrix::ParseFormDataParameters(request);
        }
        for (const char* name : {"a0", "a1", "a2", "a3", "a19", ""}) {
            nobrix::FieldValue value = nobrix::FindParameter(request, name);
            if (value && std::strlen(value.c_str()) > static_cast<std::size_t>(value.length())) __builtin_trap();
        }
        nobrix::FieldValue agent = nobrix::FindHeader(request, "User-Agent");
        std::int32_t type = 0;
        if (agent) nobrix::BrowserTypeFromUserAgent(agent.c_str(), type);
        nobrix::FindHeader(request, "Origin");
        nobrix::IsCommandRequest(text.get(), size);
        const std::string logged = nobrix::RequestLogText(text.get(), size);
        if (logged.size() > size) __builtin_trap();
        // The reader's limit, and one the text itself may pass.
        for (const std::size_t limit : {std::size_t{655360}, size / 2}) {
            if (nobrix::AnnouncedRequestLength(text.get(), size, limit) > limit) __builtin_trap();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
