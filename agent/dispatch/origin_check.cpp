#include "agent/dispatch/origin_check.h"

#include <string_view>

#include "agent/common/text.h"
#include "agent/dispatch/reply_format.h"

namespace nobrix {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

struct OriginParts {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;  // empty when none is given
};

// scheme "://" host [":" port] [path]; a text without "://" has no scheme.
OriginParts Split(std::string_view text) {
    OriginParts parts;
    std::string_view rest = text;
    if (const std::size_t at = text.find("://"); at != std::string_view::npos) {
        parts.scheme = text.substr(0, at);
        rest = text.substr(at + 3);
    }
    const std::size_t hostEnd = rest.find_first_of(":/");
    parts.host = rest.substr(0, hostEnd);
    if (hostEnd != std::string_view::npos && rest[hostEnd] == ':') {
        std::string_view port = rest.substr(hostEnd + 1);
        parts.port = port.substr(0, port.find('/'));
    }
    return parts;
}

bool IsMatchAll(std::string_view entry) {
    return StartsWithIgnoringCase(entry, "*.*") || StartsWithIgnoringCase(entry, "http://*.*") ||
           StartsWithIgnoringCase(entry, "https://*.*");
}

bool EntryAllows(std::string_view entry, const OriginParts& origin) {
    for (std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
        const std::size_t prefixLength = scheme.size() + 5;  // "://*."
        if (entry.size() >= prefixLength && EqualIgnoringCase(entry.substr(0, scheme.size()), scheme) &&
            entry.substr(scheme.size(), 5) == "://*.") {
            std::string_view domain = entry.substr(prefixLength);
            domain = domain.substr(0, domain.find('*'));
            // At least one label before the domain: "a.D", never "D" or ".D".
            return EqualIgnoringCase(origin.scheme, scheme) && origin.host.size() > domain.size() + 1 &&
                   origin.host[origin.host.size() - domain.size() - 1] == '.' &&
                   EndsWithIgnoringCase(origin.host, domain);
        }
    }
    std::string_view literal = entry.substr(0, entry.find('*'));
    if (!literal.empty() && literal.back() == '/') literal.remove_suffix(1);
    const OriginParts allowed = Split(literal);
    return EqualIgnoringCase(allowed.scheme, origin.scheme) && EqualIgnoringCase(allowed.host, origin.host) &&
           EqualIgnoringCase(allowed.port, origin.port);
}

// The entries of the list; an entry that runs into the end of the buffer ends there.
template <class Visit>
bool AnyEntry(const char* list, std::size_t size, Visit visit) {
    std::size_t at = 0;
    while (at < size && list[at] != '\0') {
        std::size_t end = at;
        while (end < size && list[end] != '\0') ++end;
        if (visit(std::string_view(list + at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::int32_t OriginListAllows(const char* list, std::size_t size, const char* origin) {
    // An empty list would let every page in; it is what a damaged or wrongly keyed list deciphers
    // to, so it refuses. A deployment that wants every origin lists "*.*".
    if (list == nullptr || size == 0 || list[0] == '\0') return kCodeOriginRefused;
    if (AnyEntry(list, size, IsMatchAll)) return 0;
    if (origin == nullptr) return kCodeOriginRefused;
    const OriginParts parts = Split(origin);
    const bool allowed = AnyEntry(list, size, [&](std::string_view entry) { return EntryAllows(entry, parts); });
    return allowed ? 0 : kCodeOriginRefused;
}

}  // namespace nobrix
