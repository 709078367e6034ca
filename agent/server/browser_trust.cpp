#include "agent/server/browser_trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern char** environ;

namespace nobrix {
namespace {

constexpr std::size_t kLargestOutput = 1 << 20;
const char kNicknamePrefix[] = "Nobrix Local CA";

bool IsFolder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> SubFolders(const std::string& path) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return names;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && IsFolder(path + "/" + name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The PEM text without line breaks and blanks, for comparing one certificate with another.
std::string Squeezed(const std::string& pem) {
    std::string out;
    for (char c : pem) {
        if (c != '\n' && c != '\r' && c != ' ') out += c;
    }
    return out;
}

std::string Sql(const std::string& folder) { return "sql:" + folder; }

// Every nickname of ours in a database: lines of `certutil -L` that start with the prefix, the
// nickname ending where the run of blanks before the trust flags starts.
std::vector<std::string> OurNicknames(const std::string& folder) {
    std::string listing;
    std::vector<std::string> names;
    if (RunAndCapture({"certutil", "-L", "-d", Sql(folder)}, &listing) != 0) return names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kNicknamePrefix, 0) != 0) continue;
        const std::size_t gap = line.find("  ");
        names.push_back(line.substr(0, gap));
    }
    return names;
}

bool CertutilPresent() {
    std::string ignored;
    return RunAndCapture({"certutil", "-H"}, &ignored) >= 0;
}

}  // namespace

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

std::string DataHomeFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') return data;
    return HomeFolder() + "/.local/share";
}

int RunAndCapture(const std::vector<std::string>& argv, std::string* output) {
    output->clear();
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return -1;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output->size() < kLargestOutput) output->append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program that cannot be executed ends with 127 from the spawned child.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return WEXITSTATUS(status);
}

std::vector<NssDatabase> FindNssDatabases(const std::string& home, const std::string& dataHome) {
    std::vector<NssDatabase> found;
    auto add = [&found](const std::string& folder, const std::string& owner, bool create) {
        if (std::none_of(found.begin(), found.end(), [&](const NssDatabase& d) { return d.folder == folder; }) &&
            (create || IsFile(folder + "/cert9.db"))) {
            found.push_back(NssDatabase{folder, owner, create});
        }
    };
    // Chromium and Chrome read ~/.pki/nssdb; it is made here when the browser has not made it yet.
    add(home + "/.pki/nssdb", "Chromium / Chrome", true);
    add(dataHome + "/pki/nssdb", "Chromium / Chrome", false);
    add(home + "/snap/chromium/current/.pki/nssdb", "Chromium (snap)", false);
    add(home + "/.var/app/org.chromium.Chromium/.pki/nssdb", "Chromium (flatpak)", false);
    add(home + "/.var/app/com.google.Chrome/.pki/nssdb", "Chrome (flatpak)", false);
    const std::pair<std::string, std::string> firefoxes[] = {
        {home + "/.mozilla/firefox", "Firefox"},
        {home + "/snap/firefox/common/.mozilla/firefox", "Firefox (snap)"},
        {home + "/.var/app/org.mozilla.firefox/.mozilla/firefox", "Firefox (flatpak)"},
    };
    for (const auto& [base, owner] : firefoxes) {
        for (const std::string& profile : SubFolders(base)) add(base + "/" + profile, owner + " profile " + profile, false);
    }
    return found;
}

std::string CaNickname(const std::string& caPem) {
    std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())), BIO_free);
    std::unique_ptr<X509, void (*)(X509*)> ca(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                              X509_free);
    ERR_clear_error();
    if (!ca) return "";
    char name[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, name, sizeof name) <= 0) return "";
    // A nickname with characters certutil's listing would not show plainly is not used.
    const std::string text = name;
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
    return plain ? text : "";
}

NssTrust CheckNssTrust(const std::string& folder, const std::string& nickname, const std::string& caPem) {
    if (!IsFile(folder + "/cert9.db")) return NssTrust::kAbsent;
    std::string stored;
    const int code = RunAndCapture({"certutil", "-L", "-d", Sql(folder), "-n", nickname, "-a"}, &stored);
    if (code < 0) return NssTrust::kUnavailable;
    if (code != 0) return NssTrust::kAbsent;
    std::string flags;
    RunAndCapture({"certutil", "-L", "-d", Sql(folder)}, &flags);
    // The line of our nickname carries the trust flags; "C" for websites is what counts.
    std::istringstream lines(flags);
    bool trustedForSites = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(nickname + " ", 0) != 0) continue;
        const std::size_t end = line.find_last_not_of(' ');
        const std::size_t start = line.find_last_of(' ', end);
        const std::string attributes = line.substr(start + 1, end - start);
        trustedForSites = attributes.substr(0, attributes.find(',')).find('C') != std::string::npos;
    }
    return trustedForSites && Squeezed(stored).find(Squeezed(caPem)) != std::string::npos ? NssTrust::kTrusted
                                                                                          : NssTrust::kAbsent;
}

int TrustLocalCa(const std::string& caPath, std::string& out) {
    const std::string caPem = ReadText(caPath);
    const std::string nickname = CaNickname(caPem);
    if (nickname.empty()) {
        out += "No certificate authority in " + caPath + ": install the package first.\n";
        return 1;
    }
    if (!CertutilPresent()) {
        out += "certutil is missing (Debian package libnss3-tools).\n";
        return 1;
    }
    int status = 0;
    std::string ignored;
    for (const NssDatabase& database : FindNssDatabases(HomeFolder(), DataHomeFolder())) {
        const std::string& folder = database.folder;
        if (!IsFile(folder + "/cert9.db")) {
            if (!MakeFolders(folder) ||
                RunAndCapture({"certutil", "-N", "-d", Sql(folder), "--empty-password"}, &ignored) != 0) {
                out += "could not make " + folder + "\n";
                status = 1;
                continue;
            }
        }
        // Authorities of an earlier identity of this machine go first.
        for (const std::string& old : OurNicknames(folder)) {
            if (old != nickname) RunAndCapture({"certutil", "-D", "-d", Sql(folder), "-n", old}, &ignored);
        }
        std::string message;
        if (RunAndCapture({"certutil", "-A", "-d", Sql(folder), "-t", "C,,", "-n", nickname, "-i", caPath}, &message) == 0 &&
            CheckNssTrust(folder, nickname, caPem) == NssTrust::kTrusted) {
            out += "trusted in " + folder + " (" + database.owner + ")\n";
        } else {
            out += "could not add to " + folder + " (" + database.owner + "): " + message;
            if (out.back() != '\n') out += '\n';
            status = 1;
        }
    }
    return status;
}

int UntrustLocalCa(const std::string& caPath, std::string& out) {
    if (!CertutilPresent()) {
        out += "certutil is missing (Debian package libnss3-tools).\n";
        return 1;
    }
    const std::string nickname = CaNickname(ReadText(caPath));
    int status = 0;
    std::string ignored;
    for (const NssDatabase& database : FindNssDatabases(HomeFolder(), DataHomeFolder())) {
        if (!IsFile(database.folder + "/cert9.db")) continue;
        std::vector<std::string> names = OurNicknames(database.folder);
        if (!nickname.empty() && std::find(names.begin(), names.end(), nickname) == names.end()) names.push_back(nickname);
        bool removed = false;
        for (const std::string& name : names) {
            // One nickname may hold several certificates; each deletion removes one.
            for (int i = 0; i < 16 && RunAndCapture({"certutil", "-D", "-d", Sql(database.folder), "-n", name}, &ignored) == 0; ++i) {
                removed = true;
            }
        }
        if (!OurNicknames(database.folder).empty()) {
            out += "could not remove from " + database.folder + "\n";
            status = 1;
        } else if (removed) {
            out += "removed from " + database.folder + " (" + database.owner + ")\n";
        }
    }
    return status;
}

}  // namespace nobrix
