// The dispatcher's environment for the fuzz targets, fixed so that an input always runs the same way: only
// browser type 1 runs, and the UUID and the random digits are constants.
#pragma once

#include <cstdint>
#include <cstring>

namespace nobrix::fuzz {

inline std::int32_t OnlyFirstBrowserRuns(std::int32_t type) { return type == 1 ? 1 : 0; }
inline bool FixedUuid(char text[37]) {
    std::memcpy(text, "00112233-4455-6677-8899-aabbccddeeff", 37);
    return true;
}
inline void FixedDigits(char digits[32]) { std::memset(digits, '7', 32); }

}  // namespace nobrix::fuzz
