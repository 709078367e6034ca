// The kind of browser a request came from (its User-Agent); the owner of the card session is
// remembered by it. 0 means none or unknown.
#pragma once

#include <cstdint>

namespace nobrix {

inline constexpr std::int32_t kBrowserNone = 0;
inline constexpr std::int32_t kBrowserChrome = 1;
inline constexpr std::int32_t kBrowserEdge = 2;
inline constexpr std::int32_t kBrowserOpera = 3;
inline constexpr std::int32_t kBrowserFirefox = 4;
inline constexpr std::int32_t kBrowserInternetExplorer = 5;  // gets JSON replies

}  // namespace nobrix
