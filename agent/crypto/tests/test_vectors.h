// Readers for the published test-vector files under testdata/vectors.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nobrix::testing {

// NOBRIX_SOURCE_DIR comes from the build; name is appended as given, so it may also name a
// subdirectory.
inline std::string VectorPath(const std::string& name) {
    return std::string(NOBRIX_SOURCE_DIR) + "/testdata/vectors/" + name;
}

// Binary mode keeps "\r\n" line ends, which ReadCavpFile strips itself; a file that cannot be
// opened throws instead of yielding empty text.
inline std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Two hex digits per byte, e.g. "0aFF" gives {0x0A, 0xFF}; an empty string gives no bytes.
inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex);
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

// Upper-case digits with the high nibble first: byte 0x5C gives "5C"; a count of 0 gives an empty
// string.
inline std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// One record of a NIST CAVP .rsp file: its section ("[ENCRYPT]" -> "ENCRYPT") and its fields.
struct CavpRecord {
    std::string section;
    std::map<std::string, std::string> fields;
    // A missing key gives an empty string without inserting it, so lookups work on const records.
    std::string operator[](const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

// Splits a .rsp file into records; a blank line ends a record, "#" lines are comments.
inline std::vector<CavpRecord> ReadCavpFile(const std::string& name) {
    std::istringstream text(ReadTextFile(VectorPath(name)));
    std::vector<CavpRecord> records;
    std::string section;
    CavpRecord current;
    // Only a record with fields is kept, so repeated blank lines or a header after a blank line
    // add no empty records; the next record starts in the current section.
    auto flush = [&] {
        if (!current.fields.empty()) records.push_back(current);
        current = CavpRecord{section, {}};
    };
    std::string line;
    while (std::getline(text, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '[') {
            flush();
            // "[ENCRYPT]" has ']' at 8, so substr(1, 7) gives "ENCRYPT".
            section = line.substr(1, line.find(']') - 1);
            current.section = section;
            continue;
        }
        const auto eq = line.find(" = ");
        // Lines without " = " are ignored.
        if (eq == std::string::npos) continue;
        current.fields[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // Keeps the last record when the file does not end with a blank line.
    flush();
    return records;
}

}  // namespace nobrix::testing
