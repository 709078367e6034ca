// The user's folders: XDG variables first, then the user's own settings, then the home folder.
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace nobrix::platform {
namespace {

// A variable counts only when it is set to an absolute path; relative ones are ignored as the
// desktop's base-directory rules ask.
bool AbsoluteFromEnvironment(const char* name, std::string& path) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return false;
    path = value;
    return true;
}

void StripTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// folder + "/" + name, without doubling the slash of the root folder.
std::string Join(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

bool HomeFolder(std::string& home) {
    if (AbsoluteFromEnvironment("HOME", home)) {
        StripTrailingSlashes(home);
        return true;
    }
    const passwd* entry = getpwuid(geteuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return false;
    home = entry->pw_dir;
    StripTrailingSlashes(home);
    return true;
}

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" or XDG_DOCUMENTS_DIR="/abs/path".
// Anything else (other keys, comments, a value of another shape) gives false.
bool ParseDocumentsLine(std::string_view line, const std::string& home, std::string& path) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kKey)) return false;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return false;
    line = line.substr(1, line.size() - 2);

    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;  // shell-style escape: keep the next character
        value.push_back(line[i]);
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        std::string_view rest = std::string_view(value).substr(kHome.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        value = rest.empty() ? home : Join(home, rest);
    } else if (value.empty() || value.front() != '/') {
        return false;
    }
    StripTrailingSlashes(value);
    path = value;
    return true;
}

bool DocumentsFromUserDirs(const std::string& home, std::string& path) {
    std::string config;
    if (!ApplicationDataFolder(config)) return false;
    std::ifstream file(Join(config, "user-dirs.dirs"));
    if (!file) return false;
    bool found = false;
    std::string line;
    while (std::getline(file, line)) {
        if (ParseDocumentsLine(line, home, path)) found = true;  // the last entry wins, as in the shell
    }
    return found;
}

}  // namespace

bool DocumentsFolder(std::string& path) {
    if (AbsoluteFromEnvironment("XDG_DOCUMENTS_DIR", path)) {
        StripTrailingSlashes(path);
        return true;
    }
    std::string home;
    if (!HomeFolder(home)) return false;
    if (DocumentsFromUserDirs(home, path)) return true;
    path = Join(home, "Documents");
    return true;
}

bool ApplicationDataFolder(std::string& path) {
    if (AbsoluteFromEnvironment("XDG_CONFIG_HOME", path)) {
        StripTrailingSlashes(path);
        return true;
    }
    std::string home;
    if (!HomeFolder(home)) return false;
    path = Join(home, ".config");
    return true;
}

bool ProgramFilesFolder(std::string& path) {
    if (AbsoluteFromEnvironment("NOBRIX_PROGRAM_FILES", path)) {
        StripTrailingSlashes(path);
        return true;
    }
    path = "/opt";
    return true;
}

}  // namespace nobrix::platform
