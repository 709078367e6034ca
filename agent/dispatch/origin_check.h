// The origin check: a request passes when the browser's Origin header names one of the bank's
// sites on the allowed-origin list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix {

// The rules over one deciphered list: zero-terminated entries ended by an empty entry, read
// within size bytes. origin is the Origin header's value, or nullptr when the request has none.
// Returns 0 (allowed) or 4355 (refused).
//   - an entry beginning with "*.*", "http://*.*" or "https://*.*" allows every request;
//   - an empty list (also what a damaged list deciphers to) refuses every request;
//   - "http://*.D" / "https://*.D" allows that scheme with a host ending in "." + D;
//   - any other entry, cut at its first "*" and without one trailing "/", allows the same scheme,
//     host and port (a path in the entry is ignored).
// Letter case is ignored throughout.
std::int32_t OriginListAllows(const char* list, std::size_t size, const char* origin);

// Deciphers the allowed-origin list afresh and applies the rules to the request's origin.
std::int32_t CheckOrigin(const char* origin);

}  // namespace nobrix
