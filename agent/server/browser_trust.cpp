/*
 * Finds the NSS certificate databases that a user's Chromium-family and Firefox browsers read,
 * snap and flatpak installs included, and adds or removes the local certificate authority in each
 * by running certutil. FindNssDatabases turns fixed per-browser locations into a list of database
 * folders with duplicates removed. TrustLocalCa and UntrustLocalCa walk that list: CheckNssTrust
 * tells whether the authority is already stored with website trust, and NicknamesToRemove with
 * DeleteNickname clears older copies first. Every certutil call goes through RunAndCapture.
 * Results go to the caller's out string as one line per database, with a 0 or 1 status.
 */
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

// Passed to posix_spawnp so certutil inherits the agent's environment, including the PATH it is
// looked up on.
extern char** environ;

namespace nobrix {
namespace {

// A 1 MiB cap on captured output; anything past it is still read and dropped, so the child never
// blocks on a full pipe.
constexpr std::size_t kLargestOutput = 1 << 20;
// Listed nicknames that begin with this prefix are taken as ours, so earlier identities can be
// found and removed.
const char kNicknamePrefix[] = "Nobrix Local CA";

// stat follows symbolic links, so a link to a folder counts as a folder here and a link to a file
// counts in IsFile.
bool IsFolder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An unreadable or missing folder gives an empty list; sorting makes profiles get visited in a
// stable order.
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

// Works like mkdir -p, making each ancestor with mode 0700. The search starts at index 1 so a
// leading slash gives no empty first part: "/a/b" makes "/a", then "/a/b" (substr up to npos is
// the whole path). A folder that already exists (EEXIST) is accepted.
bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// A missing or unreadable file yields an empty string, which CaNickname then rejects.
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

// The sql: prefix makes certutil open the SQLite-format store (cert9.db) in the folder.
std::string Sql(const std::string& folder) { return "sql:" + folder; }

// Every nickname of ours in a database: lines of `certutil -L` that start with the prefix, the
// nickname ending where the run of blanks before the trust flags starts.
std::vector<std::string> OurNicknames(const std::string& folder) {
    // If the listing fails, no names are returned. In a line such as "Nobrix Local CA x     C,,",
    // the nickname is "Nobrix Local CA x". A line with no double blank is taken whole.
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
    // Only whether certutil could be started matters, since its help output may end with a
    // non-zero code; RunAndCapture gives a negative value only when it could not run.
    return RunAndCapture({"certutil", "-H"}, &ignored) >= 0;
}

}  // namespace

std::string HomeFolder() {
    // HOME is used only when it is an absolute path; otherwise the password entry is used, and "/"
    // is the last resort.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

UserFolders CurrentUserFolders() {
    UserFolders folders;
    folders.home = HomeFolder();
    const char* data = std::getenv("XDG_DATA_HOME");
    // The XDG variables count only when absolute, as the XDG base directory rules require;
    // otherwise the usual defaults under home apply.
    folders.dataHome = data != nullptr && *data == '/' ? data : folders.home + "/.local/share";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    folders.configHome = config != nullptr && *config == '/' ? config : folders.home + "/.config";
    return folders;
}

int RunAndCapture(const std::vector<std::string>& argv, std::string* output) {
    output->clear();
    int pipeEnds[2];
    // Both ends are close-on-exec; the dup2 actions give the child its own copies on descriptors 1
    // and 2, which lose that flag, so no other descriptor of the pipe reaches the child.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null so certutil can never sit waiting for a password typed
    // at a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading, or read would never see end of file once
    // the child exits.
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
    // The child is always reaped, so no zombie is left; a signal-killed child gives -1 below.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program that cannot be executed ends with 127 from the spawned child.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return WEXITSTATUS(status);
}

namespace {

// A Chromium-family browser's two possible stores under base (the browser's own home for snap and
// flatpak): the legacy one wins whenever it exists.
struct ChromiumStore {
    std::string owner;
    std::string base;
    std::string legacy;
    std::string current;
};

// The folders holding a Firefox's profiles, one profile a subfolder.
struct FirefoxStore {
    std::string owner;
    std::string base;
    std::vector<std::string> profileFolders;
};

// Each entry names the owner shown in messages, the folder whose presence means the browser is
// installed, then the legacy and XDG database folders.
std::vector<ChromiumStore> ChromiumStores(const UserFolders& f) {
    const std::string snap = f.home + "/snap/chromium";
    const std::string flatpak = f.home + "/.var/app/org.chromium.Chromium";
    const std::string chrome = f.home + "/.var/app/com.google.Chrome";
    return {
        {"Chromium / Chrome", f.home, f.home + "/.pki/nssdb", f.dataHome + "/pki/nssdb"},
        {"Chromium (snap)", snap, snap + "/current/.pki/nssdb", snap + "/current/.local/share/pki/nssdb"},
        {"Chromium (flatpak)", flatpak, flatpak + "/.pki/nssdb", flatpak + "/data/pki/nssdb"},
        {"Chrome (flatpak)", chrome, chrome + "/.pki/nssdb", chrome + "/data/pki/nssdb"},
    };
}

std::vector<FirefoxStore> FirefoxStores(const UserFolders& f) {
    const std::string snap = f.home + "/snap/firefox";
    const std::string flatpak = f.home + "/.var/app/org.mozilla.firefox";
    return {
        {"Firefox", f.home, {f.home + "/.mozilla/firefox", f.configHome + "/mozilla/firefox"}},
        {"Firefox (snap)", snap, {snap + "/common/.mozilla/firefox", snap + "/current/.config/mozilla/firefox"}},
        {"Firefox (flatpak)", flatpak, {flatpak + "/.mozilla/firefox", flatpak + "/config/mozilla/firefox"}},
    };
}

}  // namespace

std::vector<NssDatabase> FindNssDatabases(const UserFolders& folders) {
    std::vector<NssDatabase> found;
    // realpath resolves symbolic links so two paths to one database are listed once, under the
    // first owner found. A folder that does not exist yet cannot be resolved and is kept as given.
    auto add = [&found](const std::string& folder, const std::string& owner, bool create) {
        char resolved[4096];
        const std::string real = realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
        if (std::none_of(found.begin(), found.end(), [&](const NssDatabase& d) { return d.folder == real; })) {
            found.push_back(NssDatabase{real, owner, create});
        }
    };
    for (const ChromiumStore& store : ChromiumStores(folders)) {
        // An existing legacy database is used and never created. Otherwise the XDG store is listed
        // whenever the browser's base folder exists, flagged for creation when it has no cert9.db.
        // For the plain Chromium entry the base is home, so that store is normally always listed.
        if (IsFile(store.legacy + "/cert9.db")) {
            add(store.legacy, store.owner, false);
        } else if (IsFolder(store.base)) {
            add(store.current, store.owner, !IsFile(store.current + "/cert9.db"));
        }
    }
    for (const FirefoxStore& store : FirefoxStores(folders)) {
        for (const std::string& base : store.profileFolders) {
            for (const std::string& profile : SubFolders(base)) {
                // A Firefox profile counts only once it has its own cert9.db; none is ever
                // created.
                if (IsFile(base + "/" + profile + "/cert9.db")) add(base + "/" + profile, store.owner, false);
            }
        }
    }
    return found;
}

std::vector<BrowserStore> BrowserStores(const UserFolders& folders) {
    std::vector<BrowserStore> stores;
    for (const ChromiumStore& store : ChromiumStores(folders)) stores.push_back({store.owner, IsFolder(store.base)});
    for (const FirefoxStore& store : FirefoxStores(folders)) stores.push_back({store.owner, IsFolder(store.base)});
    return stores;
}

std::string CaNickname(const std::string& caPem) {
    // Only the first certificate in the PEM text is read.
    std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())), BIO_free);
    std::unique_ptr<X509, void (*)(X509*)> ca(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                              X509_free);
    // Parse failures leave entries on OpenSSL's per-thread error queue; clearing it keeps them
    // from showing up in later, unrelated TLS calls.
    ERR_clear_error();
    if (!ca) return "";
    // Common names longer than the buffer are cut to 255 characters.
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
    // A negative code means certutil did not run, which differs from a nickname the database lacks
    // (a non-zero exit).
    if (code < 0) return NssTrust::kUnavailable;
    if (code != 0) return NssTrust::kAbsent;
    std::string flags;
    RunAndCapture({"certutil", "-L", "-d", Sql(folder)}, &flags);
    // The line of our nickname carries the trust flags; "C" for websites is what counts.
    std::istringstream lines(flags);
    bool trustedForSites = false;
    for (std::string line; std::getline(lines, line);) {
        // The last field of a matching line holds the trust attributes, such as "CT,C,C". The part
        // before the first comma ("CT") is the trust for websites, and it counts when it contains
        // C. If several lines match, the last one decides.
        if (line.rfind(nickname + " ", 0) != 0) continue;
        const std::size_t end = line.find_last_not_of(' ');
        const std::size_t start = line.find_last_of(' ', end);
        const std::string attributes = line.substr(start + 1, end - start);
        trustedForSites = attributes.substr(0, attributes.find(',')).find('C') != std::string::npos;
    }
    // The stored PEM, with blanks removed, must contain the expected certificate, so a different
    // authority under the same nickname is not taken as trusted.
    return trustedForSites && Squeezed(stored).find(Squeezed(caPem)) != std::string::npos ? NssTrust::kTrusted
                                                                                          : NssTrust::kAbsent;
}

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Deletes every certificate stored under nickname (each deletion removes one); true when one went.
bool DeleteNickname(const std::string& folder, const std::string& nickname) {
    std::string ignored;
    bool removed = false;
    // Stops at the first failed deletion, and after at most 16 successful ones.
    for (int i = 0; i < 16 && RunAndCapture({"certutil", "-D", "-d", Sql(folder), "-n", nickname}, &ignored) == 0; ++i) {
        removed = true;
    }
    return removed;
}

// The names to remove for an authority: its own nickname and, for this machine's identity, those of
// its earlier identities (a development authority leaves the machine's alone).
std::vector<std::string> NicknamesToRemove(const std::string& folder, const std::string& nickname) {
    std::vector<std::string> names;
    // With an empty nickname (no readable authority) or one under our prefix, every listed
    // nickname of ours is taken. The given nickname is then added if missing: "Dev CA" gives only
    // ["Dev CA"].
    if (nickname.empty() || StartsWith(nickname, kNicknamePrefix)) names = OurNicknames(folder);
    if (!nickname.empty() && std::find(names.begin(), names.end(), nickname) == names.end()) names.push_back(nickname);
    return names;
}

// One line for each browser that has no database: what the user can do about it.
void ReportBrowsersWithout(const UserFolders& folders, const std::vector<NssDatabase>& databases, std::string& out) {
    // Only installed browsers are reported; a browser with no database among those found gets a
    // line telling the user to start it once.
    for (const BrowserStore& store : BrowserStores(folders)) {
        if (!store.present) continue;
        if (std::none_of(databases.begin(), databases.end(), [&](const NssDatabase& d) { return d.owner == store.owner; })) {
            out += store.owner + ": no profile yet (start it once, then run this again)\n";
        }
    }
}

}  // namespace

int TrustLocalCa(const std::string& caPath, const UserFolders& folders, std::string& out) {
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
    const std::vector<NssDatabase> databases = FindNssDatabases(folders);
    for (const NssDatabase& database : databases) {
        const std::string& folder = database.folder;
        const std::string where = database.owner + ": ";
        // Only XDG Chromium stores may be created; --empty-password makes the new database open
        // without a password prompt.
        if (!IsFile(folder + "/cert9.db")) {
            if (!database.createIfMissing || !MakeFolders(folder) ||
                RunAndCapture({"certutil", "-N", "-d", Sql(folder), "--empty-password"}, &ignored) != 0) {
                out += where + "could not make " + folder + "\n";
                status = 1;
                continue;
            }
        }
        // A database already trusting this exact certificate is left alone.
        if (CheckNssTrust(folder, nickname, caPem) == NssTrust::kTrusted) {
            out += where + "already trusted in " + folder + "\n";
            continue;
        }
        // Earlier authorities under the same name (or earlier identities of this machine) go first.
        for (const std::string& old : NicknamesToRemove(folder, nickname)) DeleteNickname(folder, old);
        std::string message;
        // "C,," trusts the authority for website certificates only, not for mail or code signing.
        // The second check confirms the addition took effect.
        if (RunAndCapture({"certutil", "-A", "-d", Sql(folder), "-t", "C,,", "-n", nickname, "-i", caPath}, &message) == 0 &&
            CheckNssTrust(folder, nickname, caPem) == NssTrust::kTrusted) {
            out += where + "trusted in " + folder + "\n";
        } else {
            // certutil's own message is appended, ending in a newline so each database keeps one
            // line.
            out += where + "could not add to " + folder + ": " + message;
            if (out.back() != '\n') out += '\n';
            status = 1;
        }
    }
    ReportBrowsersWithout(folders, databases, out);
    return status;
}

int UntrustLocalCa(const std::string& caPath, const UserFolders& folders, std::string& out) {
    // certutil is checked before the authority is read, so removal still works without a readable
    // certificate: the empty nickname then removes every nickname of ours.
    if (!CertutilPresent()) {
        out += "certutil is missing (Debian package libnss3-tools).\n";
        return 1;
    }
    const std::string nickname = CaNickname(ReadText(caPath));
    int status = 0;
    for (const NssDatabase& database : FindNssDatabases(folders)) {
        // Databases listed only for creation have no cert9.db yet, so there is nothing to remove
        // there.
        if (!IsFile(database.folder + "/cert9.db")) continue;
        const std::vector<std::string> names = NicknamesToRemove(database.folder, nickname);
        bool removed = false;
        // The deletion runs before the ||, so every name gets deleted even after an earlier one
        // succeeded.
        for (const std::string& name : names) removed = DeleteNickname(database.folder, name) || removed;
        std::string listing;
        const bool stillThere = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            // A zero exit from listing by name means the certificate is still stored, which makes
            // the status 1.
            return RunAndCapture({"certutil", "-L", "-d", Sql(database.folder), "-n", name}, &listing) == 0;
        });
        if (stillThere) {
            out += database.owner + ": could not remove from " + database.folder + "\n";
            status = 1;
        } else {
            out += database.owner + (removed ? ": removed from " : ": not in ") + database.folder + "\n";
        }
    }
    return status;
}

}  // namespace nobrix
