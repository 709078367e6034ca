// A throw-away Documents folder for the diagnostic log: XDG_DOCUMENTS_DIR points at a fresh
// temporary folder for the life of the fixture.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace nobrix::testing {

class TemporaryDocuments {
public:
    TemporaryDocuments() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nobrix-docs-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
        setenv("XDG_DOCUMENTS_DIR", folder_.c_str(), 1);
    }
    ~TemporaryDocuments() {
        unsetenv("XDG_DOCUMENTS_DIR");
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& folder() const { return folder_; }

    void WriteSwitchFile(const std::string& content) const {
        std::ofstream(folder_ + "/QoxInfo.ini", std::ios::binary) << content;
    }

    // The log file this month: Qox<YYYYMM>s.log.
    std::string LogPath() const {
        char month[16] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(month, sizeof month, "%Y%m", &local);
        return folder_ + "/Qox" + month + "s.log";
    }

    void RemoveLog() const { std::remove(LogPath().c_str()); }

    std::string ReadLog() const {
        std::ifstream in(LogPath(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string folder_;
};

}  // namespace nobrix::testing
