/*
 * Builds the agent's identification text: a fixed prefix followed by the 32 hexadecimal digits of
 * a random UUID or, failing that, 32 characters from a digit source.
 */
#include "agent/dispatch/identification.h"

#include <cstring>

#include <uuid/uuid.h>

namespace nobrix {

bool SystemUuid(char text[37]) {
    uuid_t uuid;
    // uuid_generate_random reports no failure, so this always answers true.
    uuid_generate_random(uuid);
    uuid_unparse(uuid, text);
    return true;
}

void MakeIdentification(UuidSource uuids, DigitSource digits, char out[kIdentificationBytes]) {
    static constexpr char kPrefix[] = "KELVNobrix4970367318;;";
    std::memset(out, 0, kIdentificationBytes);
    std::memcpy(out, kPrefix, sizeof kPrefix - 1);
    char* tail = out + sizeof kPrefix - 1;

    char text[37] = {};
    // A null source, a false answer or a text shorter than 36 characters falls back to the digit
    // source. With neither source, only the prefix is written. The memset supplies the terminator,
    // since 22 + 32 = 54 < 64.
    if (uuids != nullptr && uuids(text) && std::strlen(text) >= 36) {
        // The 32 hexadecimal digits without the four hyphens.
        static constexpr int kGroups[][2] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};
        for (const auto& group : kGroups) {
            std::memcpy(tail, text + group[0], static_cast<std::size_t>(group[1]));
            tail += group[1];
        }
    } else if (digits != nullptr) {
        digits(tail);
        tail += 32;
    }
    // Only what follows the prefix is upper-cased; the prefix is kept as written.
    for (char* c = out + sizeof kPrefix - 1; c < tail; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
}

}  // namespace nobrix
