// Reads one raw HTTP request on standard input and prints, as JSON, what the agent takes from it: whether
// it is a command request, and each parameter a0, a1, ... as the dispatcher looks it up (raw), with a3
// onwards also as the UTF-16 code units the commands receive. The page library's tests compare the
// requests they build against this, so the agent's own parser is the judge.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "agent/dispatch/arguments.h"
#include "agent/server/http_request.h"

namespace {

std::string JsonString(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out += escaped;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

}  // namespace

int main() {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    nobrix::HttpRequest request{};
    nobrix::ParseRequest(request, text.c_str(), static_cast<std::int32_t>(text.size()));
    const bool command = nobrix::IsCommandRequest(text.c_str(), text.size());
    if (command) nobrix::ExtractParameters(request);

    std::string out = std::string("{\"command\":") + (command ? "true" : "false") + ",\"parameters\":[";
    const int count = request.parameterCount < nobrix::kParameterSlots ? request.parameterCount : nobrix::kParameterSlots;
    nobrix::CommandArguments arguments;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a%d", i);
        const nobrix::FieldValue value = nobrix::FindParameter(request, name);
        if (i > 0) out += ",";
        if (!value) {
            out += "null";
            continue;
        }
        out += "{\"raw\":" + JsonString(value.c_str());
        if (i >= 3 && arguments.Convert(i, value.c_str()) == 0 && arguments.Present(i)) {
            out += ",\"units\":[";
            const std::u16string_view units = arguments.View(i);
            for (std::size_t k = 0; k < units.size(); ++k) out += (k ? "," : "") + std::to_string(units[k]);
            out += "]";
        }
        out += "}";
    }
    std::cout << out << "]}\n";
    return 0;
}
