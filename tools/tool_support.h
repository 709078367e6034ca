// What the three tools share: their argument rule and pauses.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nobrix::tools {

inline void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The command-line arguments after the program name.
inline std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

// The first argument that is not a switch ("-x" or "/x"); empty when there is none.
inline std::string FirstPlainArgument(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] != '-' && arg[0] != '/') return arg;
    }
    return {};
}

}  // namespace nobrix::tools
