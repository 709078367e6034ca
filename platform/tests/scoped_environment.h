// Test helpers: environment variables restored on scope exit, and a temporary folder removed with its content.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

namespace nobrix::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // Puts back each remembered name's value from before the first Set, or unsets it if it did not
    // exist then.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // Sets name to value; a null value unsets it.
    void Set(const std::string& name, const char* value) {
        // The old value is remembered before the change, so the saved value is the one from before
        // this object touched the name.
        Remember(name);
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }

private:
    void Remember(const std::string& name) {
        // Only the first Set of a name records its old value; later Sets keep that record, so the
        // destructor undoes all of them at once.
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nobrix-test-XXXXXX").string();
        // mkdtemp writes the unique name into the string's own buffer, hence the writable pattern;
        // if it fails, the whole test program aborts.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        // The error_code overload keeps a removal failure from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace nobrix::testing
