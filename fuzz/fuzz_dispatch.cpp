// The dispatcher over arbitrary parameters: the input's lines are the browser type, the Origin
// header and the parameters a0, a1, ... The page session persists across inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dispatch/dispatcher.h"
#include "agent/dispatch/origin_check.h"
#include "fuzz/fault_injection.h"
#include "fuzz/fixed_environment.h"

namespace {

// Allowed origins separated by NUL bytes. The literal adds one more NUL, and sizeof counts it, so
// the list ends with two.
const char kList[] = "https://atm.bank.example/\0https://*.bank.example\0http://127.0.0.1:8080\0";

std::int32_t CheckOrigin(const char* origin) { return nobrix::OriginListAllows(kList, sizeof kList, origin); }

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    static nobrix::CDataProcess session;
    static const nobrix::DispatchEnvironment environment{CheckOrigin, nobrix::fuzz::OnlyFirstBrowserRuns,
                                                         nobrix::fuzz::FixedUuid, nobrix::fuzz::FixedDigits};

    // Starting with one empty line means a leading '\n' gives an empty browser line. The padding
    // below guarantees that lines[1] exists.
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    while (lines.size() < 2) lines.emplace_back();

    nobrix::DispatchInput input;
    // An empty first line gives -1; otherwise the first byte mod 7, minus 1. For example, '1' (49)
    // gives -1 and 'A' (65) gives 1.
    input.browserType = lines[0].empty() ? -1 : static_cast<std::int32_t>(lines[0][0] % 7) - 1;
    input.userAgent = lines[0].c_str();
    // A line of just "-" passes nullptr, so the dispatcher also sees missing values.
    input.origin = lines[1] == "-" ? nullptr : lines[1].c_str();
    // The count includes every line after the second, but only the first kParameterSlots of them
    // are stored.
    input.parameterCount = static_cast<std::int32_t>(lines.size() - 2);
    for (std::size_t i = 2; i < lines.size() && i - 2 < nobrix::kParameterSlots; ++i) {
        input.parameters[i - 2] = lines[i] == "-" ? nullptr : lines[i].c_str();
    }
    char* reply = nullptr;
    nobrix::Dispatch(input, environment, session, &reply);
    // The dispatcher may leave reply null, and delete[] on null does nothing.
    delete[] reply;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
