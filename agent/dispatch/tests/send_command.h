// One command through the dispatcher as the page sends it: from Chrome, at an origin the environment
// allows, with the arguments a3 onwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/dispatch/dispatcher.h"

namespace nobrix::testing {

namespace send_command_detail {
inline std::int32_t AnyOrigin(const char*) { return 0; }
inline std::int32_t NoBrowserRuns(std::int32_t) { return 0; }
inline bool NoUuid(char[37]) { return false; }
inline void ZeroDigits(char digits[32]) { std::memset(digits, '0', 32); }
}  // namespace send_command_detail

// Every origin allowed, no owner's browser running.
inline const DispatchEnvironment kAnyOriginEnvironment{
    send_command_detail::AnyOrigin, send_command_detail::NoBrowserRuns, send_command_detail::NoUuid,
    send_command_detail::ZeroDigits, nullptr};

// a3 onwards; nullopt counts as a parameter that is not found (a gap in the names).
using CommandArgs = std::vector<std::optional<std::string>>;

inline std::string SendCommand(CDataProcess& session, const char* verb, const char* name,
                               const CommandArgs& args = {},
                               const DispatchEnvironment& environment = kAnyOriginEnvironment) {
    static constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36";
    static constexpr const char* kOrigin = "http://127.0.0.1:8080";
    std::vector<std::string> values = {kOrigin, verb, name};
    for (const auto& arg : args) values.push_back(arg.value_or(""));
    DispatchInput input;
    input.parameterCount = static_cast<std::int32_t>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool sent = i < 3 || args[i - 3].has_value();
        input.parameters[i] = sent ? values[i].c_str() : nullptr;
    }
    input.userAgent = kChrome;
    input.browserType = 1;
    input.origin = kOrigin;
    char* reply = nullptr;
    Dispatch(input, environment, session, &reply);
    std::string text = reply != nullptr ? reply : "";
    delete[] reply;
    return text;
}

}  // namespace nobrix::testing
