#include "agent/server/self_test.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/card/pcsc.h"
#include "agent/card/utf.h"
#include "agent/server/browser_trust.h"
#include "agent/server/local_identity.h"
#include "agent/server/local_users.h"
#include "platform/launch.h"

namespace nobrix {
namespace {

struct Browser {
    const char* name;
    std::vector<const char*> programs;
    std::vector<const char*> policyFiles;  // folders of *.json (Chromium family) or one policies.json
    bool chromiumFamily;
};

const std::vector<Browser>& Browsers() {
    static const std::vector<Browser> browsers = {
        {"Chromium", {"chromium", "chromium-browser"}, {"/etc/chromium/policies/managed"}, true},
        {"Google Chrome", {"google-chrome", "google-chrome-stable"}, {"/etc/opt/chrome/policies/managed"}, true},
        {"Firefox ESR", {"firefox-esr"},
         {"/etc/firefox/policies/policies.json", "/usr/lib/firefox-esr/distribution/policies.json"}, false},
        {"Firefox", {"firefox"},
         {"/etc/firefox/policies/policies.json", "/usr/lib/firefox/distribution/policies.json"}, false},
    };
    return browsers;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The text of every policy file a browser reads.
std::string PolicyText(const Browser& browser) {
    std::string text;
    for (const char* location : browser.policyFiles) {
        if (!browser.chromiumFamily) {
            text += ReadText(location);
            continue;
        }
        DIR* dir = opendir(location);
        if (dir == nullptr) continue;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                text += ReadText(std::string(location) + "/" + name);
            }
        }
        closedir(dir);
    }
    return text;
}

// The authority as base64 DER (how Chromium's policy names it) and its certificate's end of validity.
std::string CaBase64(const std::string& caPem, std::string* notAfter) {
    BIO* in = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    X509* ca = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    std::string base64;
    if (ca != nullptr) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(ca, &der);
        if (length > 0) {
            std::string encoded(static_cast<std::size_t>((length + 2) / 3 * 4 + 1), '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, length);
            base64.assign(encoded.data(), static_cast<std::size_t>(n));
        }
        OPENSSL_free(der);
        BIO* text = BIO_new(BIO_s_mem());
        if (text != nullptr && ASN1_TIME_print(text, X509_get0_notAfter(ca)) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(text, &data);
            notAfter->assign(data, static_cast<std::size_t>(n));
        }
        BIO_free(text);
        X509_free(ca);
    }
    ERR_clear_error();
    return base64;
}

std::vector<std::string> BankOrigins() {
    std::vector<std::string> origins;
    std::istringstream lines(ReadText(PackageOriginsPath()));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) origins.push_back(line);
    }
    return origins;
}

std::string Host(const std::string& origin) {
    const std::size_t start = origin.find("://");
    const std::string rest = start == std::string::npos ? origin : origin.substr(start + 3);
    return rest.substr(0, rest.find(':'));
}

// A name or address of this machine itself. Pages there reach the agent without any browser
// permission, and the package leaves them out of Firefox's SkipDomains (which also matches the
// address called, so a loopback entry would exempt every page).
bool IsLoopbackHost(const std::string& host) {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string suffix = ".localhost";
    if (lower == "localhost" || lower == "0.0.0.0" ||
        (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        return true;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    char end = 0;
    return std::sscanf(lower.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a == 127;
}

// Whether the agent can read its key and only it: the key readable by root and one group, the agent
// program set-group-ID to that group (see the package's setup).
bool CheckKeyProtection(const std::string& folder, std::string& out) {
    struct stat key{};
    struct stat program{};
    if (stat(LocalKeyPath(folder).c_str(), &key) != 0) {
        out += "key: " + LocalKeyPath(folder) + " is missing; the agent serves its built-in certificate\n";
        return false;
    }
    const group* owner = getgrgid(key.st_gid);
    const std::string groupName = owner != nullptr ? owner->gr_name : std::to_string(key.st_gid);
    if ((key.st_mode & S_IROTH) != 0) {
        out += "key: readable by every user of this machine (the package's setup step protects it)\n";
        return false;
    }
    if (stat(platform::OwnExecutablePath().c_str(), &program) == 0 && (program.st_mode & S_ISGID) != 0 &&
        program.st_gid == key.st_gid && (key.st_mode & S_IRGRP) != 0) {
        out += "key: readable by root and group " + groupName + " only; the agent reads it with that group\n";
        return true;
    }
    out += "key: the agent program is not set-group-ID to the key's group " + groupName +
           ", so the agent cannot read it and serves its built-in certificate\n";
    return false;
}

bool CheckPcsc(std::string& out) {
    if (PcscBind() != 0) {
        out += "pcscd: the PC/SC library (libpcsclite1) is missing\n";
        return false;
    }
    char16_t names[16][kPcscNameUnits] = {};
    std::int32_t count = 0;
    const std::int32_t result = PcscListReaders(names, &count);
    const std::int32_t noReaders = kPcscNoReadersAvailable;
    if (result != 0 && result != noReaders) {
        char line[96];
        std::snprintf(line, sizeof line, "pcscd: does not answer (PC/SC code %d)\n", result);
        out += line;
        return false;
    }
    if (result == noReaders || count == 0) {
        out += "pcscd: answers, no reader attached\n";
        return true;
    }
    out += "pcscd: answers, readers:\n";
    for (std::int32_t i = 0; i < count && i < 16; ++i) {
        char name[4 * kPcscNameUnits] = {};
        std::size_t units = 0;
        while (units < kPcscNameUnits && names[i][units] != 0) ++units;
        const std::size_t n = Utf16ToUtf8(names[i], units, name, sizeof name - 1);
        out += "  reader: " + std::string(name, n) + "\n";
    }
    return true;
}

}  // namespace

int RunSelfTest(std::string& out) {
    bool passed = true;
    const std::string folder = LocalIdentityFolder();
    const std::string caPem = ReadText(LocalCaPath(folder));
    std::string notAfter;
    const std::string caBase64 = CaBase64(caPem, &notAfter);
    std::string reason;
    std::string nickname;
    if (folder.empty()) {
        out += "identity: this agent runs from a build tree and serves the deployment's certificate\n";
        passed = false;
    } else if (caBase64.empty()) {
        out += "identity: none in " + folder + "; the agent serves its built-in certificate\n";
        passed = false;
    } else {
        nickname = CaNickname(caPem);
        out += "identity: " + folder + ", authority \"" + nickname + "\", valid until " + notAfter + "\n";
        passed = CheckKeyProtection(folder, out) && passed;
    }

    const std::vector<std::string> origins = BankOrigins();
    const std::vector<NssDatabase> databases = FindNssDatabases(CurrentUserFolders());
    bool anyBrowser = false;
    std::vector<std::string> seen;  // "firefox" is often firefox-esr under another name
    for (const Browser& browser : Browsers()) {
        std::string program;
        for (const char* name : browser.programs) {
            if (program.empty()) program = FindProgram(name);
        }
        if (program.empty()) continue;
        char resolved[4096];
        std::string real = realpath(program.c_str(), resolved) != nullptr ? resolved : program;
        // Debian's "firefox" is a script that starts firefox-esr unless a firefox.real is installed.
        std::string head(512, '\0');
        {
            std::ifstream in(real, std::ios::binary);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (head.rfind("#!", 0) == 0 && head.find("exec firefox-esr") != std::string::npos) {
            const std::string esr = FindProgram("firefox-esr");
            if (!esr.empty() && realpath(esr.c_str(), resolved) != nullptr) real = resolved;
        }
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        anyBrowser = true;
        const std::string policy = PolicyText(browser);
        const bool caByPolicy = !caBase64.empty() &&
            policy.find(browser.chromiumFamily ? caBase64 : std::string("/var/lib/kelv-nobrix/ca.pem")) != std::string::npos;
        std::size_t allowed = 0;
        std::size_t needed = 0;
        for (const std::string& origin : origins) {
            if (IsLoopbackHost(Host(origin))) continue;
            ++needed;
            const std::string entry = "\"" + (browser.chromiumFamily ? origin : Host(origin)) + "\"";
            if (policy.find(entry) != std::string::npos) ++allowed;
        }
        const bool originsAllowed = needed != 0 && allowed == needed;
        char line[256];
        std::snprintf(line, sizeof line, "%s (%s): authority trusted by policy: %s; bank origins allowed: %s (%zu of %zu)\n",
                      browser.name, program.c_str(), caByPolicy ? "yes" : "no", originsAllowed ? "yes" : "no",
                      allowed, needed);
        out += line;
        passed = passed && caByPolicy && originsAllowed;
    }
    if (!anyBrowser) out += "browsers: none of Chromium, Google Chrome, Firefox found on PATH\n";
    for (const NssDatabase& database : databases) {
        if (nickname.empty()) break;
        const NssTrust trust = CheckNssTrust(database.folder, nickname, caPem);
        if (trust == NssTrust::kAbsent && database.createIfMissing) {
            struct stat info{};
            if (stat((database.folder + "/cert9.db").c_str(), &info) != 0) continue;
        }
        out += database.owner + " certificate database " + database.folder + ": authority " +
               (trust == NssTrust::kTrusted ? "trusted" : trust == NssTrust::kAbsent ? "not trusted (--trust adds it)"
                                                                                     : "unknown (certutil missing)") + "\n";
    }
    // Who holds the agent's ports, and where this user's agent listens.
    passed = ReportAgentPorts(out) && passed;
    passed = CheckPcsc(out) && passed;
    out += passed ? "self-test passed\n" : "self-test found problems\n";
    return passed ? 0 : 1;
}

int RunAgentCommand(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string option = argv[1];
    std::string out;
    int code = 2;
    if (argc == 2 && option == "--self-test") {
        code = RunSelfTest(out);
    } else if ((argc == 2 || argc == 3) && (option == "--trust" || option == "--untrust")) {
        // The machine's authority, or the one named (a build tree's development authority); the file is
        // read with the user's own rights, the program group being given up already.
        const std::string ca = argc == 3 ? argv[2] : LocalCaPath(LocalIdentityFolder());
        code = option == "--trust" ? TrustLocalCa(ca, CurrentUserFolders(), out) : UntrustLocalCa(ca, CurrentUserFolders(), out);
    } else {
        std::fprintf(stderr, "usage: KelvNobrixAgent [--self-test | --trust [CA.pem] | --untrust [CA.pem]]\n");
        return 2;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return code;
}

}  // namespace nobrix
