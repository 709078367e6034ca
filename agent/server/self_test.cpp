/*
 * Builds the --self-test report and dispatches the agent's command-line options. RunSelfTest reads
 * the installed authority, probes this user's agent over TLS at the port and pid ReportAgentPorts
 * gives, and checks the key's permissions. For each browser found on PATH, it searches the managed
 * policy text for the authority and the bank origins, then lists NSS store trust, port holders and
 * pcscd. Every check writes through one Report, whose Problem and Advice calls count problems; a
 * nonzero count makes the exit code 1. The agent's pid also lets AdoptAgentPcscSocket set
 * PCSCLITE_CSOCK_NAME before CheckPcsc runs.
 */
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

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "agent/card/pcsc.h"
#include "agent/card/pcsc_service.h"
#include "agent/card/utf.h"
#include "agent/common/text.h"
#include "agent/server/browser_trust.h"
#include "agent/server/local_identity.h"
#include "agent/server/local_users.h"
#include "platform/launch.h"
#include "platform/process.h"

#include "nobrix_version.h"

namespace nobrix {
namespace {

// One browser the self-test looks for. The first of programs found on PATH stands for it, and
// chromiumFamily decides how policyFiles are read and which text in them counts as trust.
struct Browser {
    const char* name;
    std::vector<const char*> programs;
    std::vector<const char*> policyFiles;  // folders of *.json (Chromium family) or one policies.json
    bool chromiumFamily;
};

// Built once, on the first call. Order matters: Firefox ESR comes before Firefox, so when
// "firefox" resolves to the same real program as firefox-esr, RunSelfTest's seen list skips the
// second entry.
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

// Returns the whole file as bytes. A missing or unreadable file gives an empty string, which
// callers treat as no content: no authority, no policy, no origins.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Searches PATH folders in order, falling back to a fixed list when PATH is unset. Empty entries
// are skipped rather than meaning the current folder. For example, "/usr/bin::/bin" tries
// /usr/bin/name, then /bin/name. Returns the first executable candidate, or empty when none is
// found.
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
        // Firefox entries are single files and are appended as they are. Chromium entries are
        // folders whose *.json files are all appended in readdir order, so the result only serves
        // substring searches.
        if (!browser.chromiumFamily) {
            text += ReadText(location);
            continue;
        }
        DIR* dir = opendir(location);
        if (dir == nullptr) continue;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The size check rejects a bare ".json"; "a.json" (6 characters) passes.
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
            // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a terminating
            // NUL. For example, 1000 DER bytes need (1002/3)*4+1 = 1337 bytes. Its return value,
            // the count without the NUL, trims the result.
            std::string encoded(static_cast<std::size_t>((length + 2) / 3 * 4 + 1), '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, length);
            base64.assign(encoded.data(), static_cast<std::size_t>(n));
        }
        OPENSSL_free(der);
        BIO* text = BIO_new(BIO_s_mem());
        // notAfter is left untouched when the buffer or the printing fails.
        if (text != nullptr && ASN1_TIME_print(text, X509_get0_notAfter(ca)) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(text, &data);
            notAfter->assign(data, static_cast<std::size_t>(n));
        }
        BIO_free(text);
        X509_free(ca);
    }
    // Errors from an empty or malformed PEM are dropped from the thread's OpenSSL error queue so
    // they don't surface in later calls; an empty result means no usable authority.
    ERR_clear_error();
    return base64;
}

// One origin per line of the package's origins file. Blank lines are skipped; other lines are kept
// exactly, including any trailing spaces or carriage return.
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
                   [](char c) { return AsciiLower(c); });
    const std::string suffix = ".localhost";
    // The suffix must follow at least one character, so "a.localhost" matches but ".localhost"
    // alone does not.
    if (lower == "localhost" || lower == "0.0.0.0" ||
        (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        return true;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    char end = 0;
    return std::sscanf(lower.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a == 127;
}

// The report: each line in the language chosen, and for each problem one line of advice.
class Report {
public:
    // out_ is a reference: the report appends to the caller's string, which must outlive it.
    Report(std::string& out, bool english) : out_(out), english_(english) {}
    bool english() const { return english_; }
    // Only the chosen language's text is appended; the other argument is discarded.
    void Line(const std::string& english, const std::string& chinese) { out_ += (english_ ? english : chinese) + "\n"; }
    void Text(const std::string& text) { out_ += text; }
    // A problem found: its line, then what to do about it.
    void Problem(const std::string& english, const std::string& chinese, const std::string& adviceEnglish,
                 const std::string& adviceChinese) {
        Line(english, chinese);
        Advice(adviceEnglish, adviceChinese);
    }
    // Counting happens here and not in Line, so each advice line is one problem. RunSelfTest's
    // browser and port checks call Advice directly after a plain Line and still count.
    void Advice(const std::string& english, const std::string& chinese) {
        out_ += english_ ? "  advice: " + english + "\n" : "  建議:" + chinese + "\n";
        ++problems_;
    }
    int problems() const { return problems_; }

private:
    std::string& out_;
    bool english_;
    int problems_ = 0;
};

// Advice shared by several checks: restart for agent problems, reinstall for identity and key
// problems.
const char kRestartAdviceEnglish[] =
    "restart the agent: the tray icon's menu \"重啟ATM安控元件\", or /opt/KELV/Nobrix/KelvServiceRestart";
const char kRestartAdviceChinese[] =
    "請從通知區域圖示的選單選「重啟ATM安控元件」,或執行 /opt/KELV/Nobrix/KelvServiceRestart 重新啟動安控元件";
const char kReinstallAdviceEnglish[] = "reinstall the package (sudo apt install --reinstall kelv-nobrix)";
const char kReinstallAdviceChinese[] = "請重新安裝安控元件套件(sudo apt install --reinstall kelv-nobrix)";

// Whether the agent can read its key and only it: the key readable by root and one group, the agent
// program set-group-ID to that group (see the package's setup).
void CheckKeyProtection(const std::string& folder, Report& report) {
    struct stat key{};
    struct stat program{};
    // A missing key ends the check with one problem, since the later steps need its stat.
    if (stat(LocalKeyPath(folder).c_str(), &key) != 0) {
        report.Problem("key: " + LocalKeyPath(folder) + " is missing; the agent serves its built-in certificate",
                       "金鑰:找不到 " + LocalKeyPath(folder) + ",安控元件改用內建憑證", kReinstallAdviceEnglish,
                       kReinstallAdviceChinese);
        return;
    }
    // Falls back to the numeric gid when the group database has no entry for it.
    const group* owner = getgrgid(key.st_gid);
    const std::string groupName = owner != nullptr ? owner->gr_name : std::to_string(key.st_gid);
    // World-readable is reported as a problem whatever the program's setup.
    if ((key.st_mode & S_IROTH) != 0) {
        report.Problem("key: readable by every user of this machine (the package's setup step protects it)",
                       "金鑰:本機每位使用者都能讀取(套件的安裝步驟會保護它)", kReinstallAdviceEnglish,
                       kReinstallAdviceChinese);
        return;
    }
    // Passes only when all of these hold: the executable stats, carries the set-group-ID bit,
    // belongs to the key's group, and the key grants that group read. Anything else, including a
    // failed stat of the program, falls to the problem below.
    if (stat(platform::OwnExecutablePath().c_str(), &program) == 0 && (program.st_mode & S_ISGID) != 0 &&
        program.st_gid == key.st_gid && (key.st_mode & S_IRGRP) != 0) {
        report.Line("key: readable by root and group " + groupName + " only; the agent reads it with that group",
                    "金鑰:只有 root 與群組 " + groupName + " 能讀取;安控元件以該群組讀取");
        return;
    }
    report.Problem("key: the agent program is not set-group-ID to the key's group " + groupName +
                       ", so the agent cannot read it and serves its built-in certificate",
                   "金鑰:安控元件程式沒有設定為金鑰群組 " + groupName + " 的 set-group-ID,讀不到金鑰,只能用內建憑證",
                   kReinstallAdviceEnglish, kReinstallAdviceChinese);
}

// What this user's agent answered over TLS.
struct AgentAnswer {
    // AskAgent sets connected first and handshake only after it; the remaining fields can be true
    // only when handshake is.
    bool connected = false;
    bool handshake = false;
    bool echoed = false;           // AtmEcho answered with the agent's identification
    bool installedIdentity = false;  // the certificate for 127.0.0.1 chains to the installed authority
    std::string issuer;            // the served certificate's issuer (common name)
};

std::string CommonName(X509_NAME* name) {
    char text[256] = {};
    // An empty string when the name is null or has no common name; a longer name is cut to fit the
    // 256-byte buffer.
    if (name == nullptr || X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) < 0) return "";
    return text;
}

// Connects to the agent at 127.0.0.1:port as a page does and asks it AtmEcho, the one command it answers
// without an origin. caPem: the installed authority to check the served certificate against (may be empty).
AgentAnswer AskAgent(int port, const std::string& caPem) {
    AgentAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    // Three-second send and receive limits keep a hung agent from stalling the self-test.
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    answer.connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    SSL_CTX* context = answer.connected ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL* ssl = nullptr;
    if (context != nullptr) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // judged below, so that the answer is seen
        BIO* in = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
        // An empty caPem loads nothing, so verification cannot succeed; installedIdentity checks
        // caPem as well.
        X509* ca = caPem.empty() || in == nullptr ? nullptr : PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        if (ca != nullptr) X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca);
        X509_free(ca);
        ssl = SSL_new(context);
    }
    if (ssl != nullptr) {
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        answer.handshake = SSL_connect(ssl) == 1;
    }
    if (answer.handshake) {
        X509* served = SSL_get1_peer_certificate(ssl);
        if (served != nullptr) answer.issuer = CommonName(X509_get_issuer_name(served));
        // The verification result computed during the handshake is read here instead of failing
        // the connection, so the issuer and echo are still reported.
        answer.installedIdentity = served != nullptr && !caPem.empty() && SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(served);
        // Connection: close asks the agent to end the stream after its reply.
        const std::string request = "GET /x?a0=o&a1=get&a2=AtmEcho HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) +
                                    "\r\nUser-Agent: KelvNobrixAgent --self-test\r\nConnection: close\r\n\r\n";
        std::string reply;
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            char chunk[4096];
            const std::string identification = "KELVNobrix4970367318;;";
            // Reading stops at 64 KiB, at end of stream or on error, or once the identification
            // and 32 more bytes have arrived. That last case keeps a connection left open from
            // waiting out the three-second limit.
            for (int n = 0; reply.size() < 65536 && (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) {
                reply.append(chunk, static_cast<std::size_t>(n));
                const std::size_t at = reply.find(identification);
                if (at != std::string::npos && reply.size() >= at + identification.size() + 32) break;
            }
            // Echoed requires a reply that starts with a 200 status line and contains the
            // identification anywhere.
            answer.echoed = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(identification) != std::string::npos;
        }
    }
    // Runs on every path: SSL_free and SSL_CTX_free accept null, and the socket is closed even
    // when connect failed.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    ERR_clear_error();
    return answer;
}

// This user's running agents other than this process.
std::vector<pid_t> OwnAgents() {
    // Keeps only processes this user may signal, which excludes other users' agents, and skips the
    // self-test's own process.
    std::vector<pid_t> agents;
    for (const pid_t pid : platform::FindProcessesByName("KelvNobrixAgent")) {
        if (pid != getpid() && platform::CanTerminateProcess(pid)) agents.push_back(pid);
    }
    return agents;
}

// True when the running agent pid was started from this program's own path and the file there was
// replaced since (an upgrade whose restart did not reach this agent): it still runs the old program.
bool RunsReplacedProgram(int pid) {
    char self[4096];
    // Reads the path of the running self-test program; readlink adds no NUL, hence the byte kept
    // free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // A failed readlink reports the agent as not replaced rather than guessing.
    if (n <= 0) return false;
    self[n] = '\0';
    return platform::RunsReplacedProgram(pid, self);
}

// Reports in stages and stops at the first failure: not running or not listening, no TLS answer,
// or the wrong identity. Only once the machine's identity is confirmed does it check for a
// replaced program.
void CheckAgent(int port, int pid, const std::string& caPem, const std::string& nickname, Report& report) {
    const std::vector<pid_t> agents = OwnAgents();
    // Port 0 means no listening port of this user's agent was reported; the process list then
    // separates not running from running without a port.
    if (port == 0) {
        if (agents.empty()) {
            report.Problem("agent: not running", "安控元件:沒有執行", kRestartAdviceEnglish, kRestartAdviceChinese);
        } else {
            // Names only the first agent found, even when several run.
            report.Problem("agent: runs (pid " + std::to_string(agents.front()) + ") but listens on none of its ports",
                           "安控元件:有執行 (pid " + std::to_string(agents.front()) + "),但沒有在任何連接埠接聽",
                           kRestartAdviceEnglish, kRestartAdviceChinese);
        }
        return;
    }
    const std::string where = "https://127.0.0.1:" + std::to_string(port) + "/ (pid " + std::to_string(pid) + ")";
    const AgentAnswer answer = AskAgent(port, caPem);
    if (!answer.handshake || !answer.echoed) {
        report.Problem("agent: listens at " + where + " but does not answer over TLS",
                       "安控元件:在 " + where + " 接聽,但沒有以 TLS 回應", kRestartAdviceEnglish, kRestartAdviceChinese);
        return;
    }
    // Without an installed authority there is nothing to compare against, so only the issuer is
    // shown and no problem is counted.
    if (caPem.empty()) {
        report.Line("agent: answers at " + where + " with a certificate issued by \"" + answer.issuer + "\"",
                    "安控元件:在 " + where + " 回應,憑證由「" + answer.issuer + "」簽發");
        return;
    }
    if (!answer.installedIdentity) {
        report.Problem("agent: answers at " + where + ", but not with this machine's identity (certificate issued by \"" +
                           answer.issuer + "\"); browsers that trust \"" + nickname + "\" refuse it",
                       "安控元件:在 " + where + " 回應,但使用的不是本機的憑證(由「" + answer.issuer +
                           "」簽發),信任「" + nickname + "」的瀏覽器會拒絕連線",
                       kRestartAdviceEnglish, kRestartAdviceChinese);
        return;
    }
    report.Line("agent: answers at " + where + " with this machine's identity (authority \"" + nickname +
                    "\"); the browsers' trust in it follows",
                "安控元件:在 " + where + " 以本機憑證回應(憑證機構「" + nickname + "」);以下是各瀏覽器是否信任它");
    if (RunsReplacedProgram(pid)) {
        report.Problem("agent: outdated: it runs the program as it was before the last update (version " NOBRIX_VERSION
                       " is installed)",
                       "安控元件:版本過舊,仍在執行更新前的程式(已安裝版本 " NOBRIX_VERSION ")", kRestartAdviceEnglish,
                       kRestartAdviceChinese);
    }
}

void CheckPcsc(Report& report, const std::string& namedBy) {
    const std::string socket = PcscServiceSocket();
    const std::string named = namedBy.empty() ? "" : " (" + namedBy + ")";
    // A nonzero result means the PC/SC library could not be used, so nothing else can be checked.
    if (PcscBind() != 0) {
        report.Problem("pcscd: the PC/SC library (libpcsclite1) is missing", "智慧卡服務:缺少 PC/SC 程式庫 (libpcsclite1)",
                       "install it: sudo apt install libpcsclite1 pcscd", "請安裝:sudo apt install libpcsclite1 pcscd");
        return;
    }
    // Holds up to 16 reader names of kPcscNameUnits UTF-16 units each; readers beyond 16 are not
    // listed.
    char16_t names[16][kPcscNameUnits] = {};
    std::int32_t count = 0;
    const std::int32_t result = PcscListReaders(names, &count);
    // The library call that gave the code: the listing's own or the context it needed first.
    const PcscFailure failure = PcscLastFailure();
    char code[96];
    // The call name is added only when the last recorded failure carries this same code, so an
    // unrelated earlier failure is not blamed.
    if (failure.call != nullptr && failure.code == result) {
        std::snprintf(code, sizeof code, "%d from %s", result, failure.call);
    } else {
        std::snprintf(code, sizeof code, "%d", result);
    }
    // The result code and socket path select one of four states; only kAnswering goes on to list
    // readers.
    switch (ClassifyPcscResult(result, socket)) {
        case PcscServiceState::kNotRunning:
            report.Problem("pcscd: not running (nothing answers at " + socket + named + ")",
                           "智慧卡服務 (pcscd):沒有執行(" + socket + named + " 沒有回應)",
                           "start it: sudo systemctl start pcscd.socket (Debian package pcscd)",
                           "請啟動它:sudo systemctl start pcscd.socket(Debian 套件 pcscd)");
            return;
        case PcscServiceState::kRefused:
            report.Problem("pcscd: runs at " + socket + named + " but refused this user (polkit lets only a user of "
                           "an active local session use the reader)",
                           "智慧卡服務 (pcscd):在 " + socket + named + " 執行中,但拒絕了這位使用者(polkit 只讓本機"
                           "目前使用中的桌面工作階段使用讀卡機)",
                           "log in at this machine's own screen and start the agent there (the desktop's autostart "
                           "does); a remote, background or switched-away session is refused",
                           "請在這台電腦的螢幕前登入桌面,並從該桌面啟動安控元件(桌面自動啟動即可);遠端、背景或已切換"
                           "離開的工作階段會被拒絕");
            return;
        case PcscServiceState::kFailing:
            report.Problem("pcscd: does not answer (PC/SC code " + std::string(code) + ")",
                           "智慧卡服務 (pcscd):沒有正常回應(PC/SC 代碼 " + std::string(code) + ")",
                           "restart it: sudo systemctl restart pcscd", "請重新啟動它:sudo systemctl restart pcscd");
            return;
        case PcscServiceState::kAnswering:
            break;
    }
    // Either a no-readers code or a zero count means nothing is attached.
    if (result == kPcscNoReadersAvailable || count == 0) {
        report.Line("pcscd: answers, no reader attached", "智慧卡服務 (pcscd):正常回應,沒有連接讀卡機");
        return;
    }
    report.Line("pcscd: answers, readers:", "智慧卡服務 (pcscd):正常回應,讀卡機:");
    for (std::int32_t i = 0; i < count && i < 16; ++i) {
        char name[4 * kPcscNameUnits] = {};
        std::size_t units = 0;
        while (units < kPcscNameUnits && names[i][units] != 0) ++units;
        // Four bytes per UTF-16 unit is enough for the UTF-8 form, and one byte is held back; n is
        // the number of bytes written, so name needs no terminator.
        const std::size_t n = Utf16ToUtf8(names[i], units, name, sizeof name - 1);
        report.Line("  reader: " + std::string(name, n), "  讀卡機:" + std::string(name, n));
    }
}

// The self-test runs apart from the agent, so a private pcscd that the running agent was pointed at
// (the run command's demonstration card) is named only in the agent's environment: use the same.
std::string AdoptAgentPcscSocket(int agentPid, bool english) {
    // The self-test's own non-empty variable takes precedence and is left unchanged.
    const char* own = std::getenv("PCSCLITE_CSOCK_NAME");
    if (own != nullptr && own[0] != '\0') return english ? "named by PCSCLITE_CSOCK_NAME" : "由 PCSCLITE_CSOCK_NAME 指定";
    std::string socket;
    // A missing pid, an unreadable environment or an empty value leaves the default socket, so the
    // report names no source.
    if (agentPid <= 0 || !platform::ReadProcessEnvironment(agentPid, "PCSCLITE_CSOCK_NAME", &socket) || socket.empty()) {
        return "";
    }
    // Overwrites the variable in this process, so that CheckPcsc, which runs later, uses the
    // socket the agent was given.
    setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    return english ? "the running agent's PCSCLITE_CSOCK_NAME" : "執行中安控元件的 PCSCLITE_CSOCK_NAME";
}

}  // namespace

int RunSelfTest(std::string& out, bool english) {
    Report report(out, english);
    report.Line("KelvNobrixAgent " NOBRIX_VERSION " self-test", "ATM安控元件 " NOBRIX_VERSION " 自我檢查");
    const std::string folder = LocalIdentityFolder();
    // A missing authority file reads as empty, which leaves caBase64 and nickname empty; every
    // trust check below depends on those.
    const std::string caPem = ReadText(LocalCaPath(folder));
    std::string notAfter;
    const std::string caBase64 = CaBase64(caPem, &notAfter);
    const std::string nickname = caBase64.empty() ? "" : CaNickname(caPem);

    // First whether this user's agent runs and answers as a page would reach it.
    std::string ports;
    int agentPort = 0;
    int agentPid = 0;
    // ReportAgentPorts writes its lines into ports, which are printed later, and fills in this
    // user's agent port and pid. A false result leads to the advice about a program holding a port
    // ahead of the agent's.
    const bool portsClear = ReportAgentPorts(ports, english, &agentPort, &agentPid);
    // The authority is passed only when it parsed, so a corrupt file is treated like no file at
    // all.
    CheckAgent(agentPort, agentPid, caBase64.empty() ? "" : caPem, nickname, report);

    if (folder.empty()) {
        report.Problem("identity: this agent runs from a build tree and serves the deployment's certificate",
                       "憑證:這是建置目錄中的安控元件,使用部署檔的憑證",
                       "install the package for this machine's own identity",
                       "請安裝套件,以取得本機專屬的憑證");
    } else if (caBase64.empty()) {
        report.Problem("identity: none in " + folder + "; the agent serves its built-in certificate",
                       "憑證:" + folder + " 中沒有本機憑證,安控元件改用內建憑證", kReinstallAdviceEnglish,
                       kReinstallAdviceChinese);
    } else {
        report.Line("identity: " + folder + ", authority \"" + nickname + "\", valid until " + notAfter,
                    "憑證:" + folder + ",憑證機構「" + nickname + "」,有效期限 " + notAfter);
        CheckKeyProtection(folder, report);
    }

    // The browsers' own certificate stores: which trust the authority (reported after the policies).
    const UserFolders folders = CurrentUserFolders();
    const std::vector<NssDatabase> databases = FindNssDatabases(folders);
    std::vector<std::pair<const NssDatabase*, NssTrust>> stores;
    for (const NssDatabase& database : databases) {
        struct stat info{};
        // A store is checked only when there is a nickname and its folder has a cert9.db. The
        // stored pointers refer into databases, which is not changed afterwards.
        if (nickname.empty() || stat((database.folder + "/cert9.db").c_str(), &info) != 0) continue;
        stores.emplace_back(&database, CheckNssTrust(database.folder, nickname, caPem));
    }
    // True when any checked store of that owner trusts the authority; the owner must match the
    // names FindNssDatabases gives exactly.
    auto storeTrusts = [&stores](const std::string& owner) {
        return std::any_of(stores.begin(), stores.end(), [&owner](const auto& store) {
            return store.first->owner == owner && store.second == NssTrust::kTrusted;
        });
    };

    const std::vector<std::string> origins = BankOrigins();
    bool anyBrowser = false;
    std::vector<std::string> seen;  // "firefox" is often firefox-esr under another name
    for (const Browser& browser : Browsers()) {
        std::string program;
        for (const char* name : browser.programs) {
            // The first program name found on PATH wins.
            if (program.empty()) program = FindProgram(name);
        }
        if (program.empty()) continue;
        char resolved[4096];
        // Resolving symlinks lets two names for one program compare equal; when realpath fails,
        // the PATH result is used as it is.
        std::string real = realpath(program.c_str(), resolved) != nullptr ? resolved : program;
        // Debian's "firefox" is a script that starts firefox-esr unless a firefox.real is installed.
        std::string head(512, '\0');
        {
            std::ifstream in(real, std::ios::binary);
            // Reads at most 512 bytes; gcount shrinks head for shorter files, and to empty when
            // the file cannot be read.
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (head.rfind("#!", 0) == 0 && head.find("exec firefox-esr") != std::string::npos) {
            const std::string esr = FindProgram("firefox-esr");
            if (!esr.empty() && realpath(esr.c_str(), resolved) != nullptr) real = resolved;
        }
        // Each real program is reported once, under the first Browsers() entry that reaches it.
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        anyBrowser = true;
        const std::string policy = PolicyText(browser);
        // Chromium policies carry the authority inline as base64 DER, while Firefox's are searched
        // for the installed file's path. Either way this is a substring search over all policy
        // files, not a parse.
        const bool caByPolicy = !caBase64.empty() &&
            policy.find(browser.chromiumFamily ? caBase64 : std::string("/var/lib/kelv-nobrix/ca.pem")) != std::string::npos;
        std::size_t allowed = 0;
        std::size_t needed = 0;
        for (const std::string& origin : origins) {
            // Loopback origins need no permission, so they are neither counted as needed nor
            // expected in the policy.
            if (IsLoopbackHost(Host(origin))) continue;
            ++needed;
            const std::string entry = "\"" + (browser.chromiumFamily ? origin : Host(origin)) + "\"";
            if (policy.find(entry) != std::string::npos) ++allowed;
        }
        // With no non-loopback origins, for example an empty origins file, the line says "no" (0
        // of 0), but needed being 0 suppresses the advice below.
        const bool originsAllowed = needed != 0 && allowed == needed;
        const std::string counts = std::to_string(allowed) + (english ? " of " : "/") + std::to_string(needed);
        // The browser trusts the agent through the policy or through its own store (--trust).
        const bool inStore = storeTrusts(browser.chromiumFamily ? "Chromium / Chrome" : "Firefox");
        report.Line(std::string(browser.name) + " (" + program + "): authority trusted by policy: " +
                        (caByPolicy ? "yes" : "no") + "; bank origins allowed: " + (originsAllowed ? "yes" : "no") +
                        " (" + counts + "); authority in its own store: " + (inStore ? "yes" : "no"),
                    std::string(browser.name) + " (" + program + "):管理原則信任憑證機構:" + (caByPolicy ? "是" : "否") +
                        ";允許銀行網站:" + (originsAllowed ? "是" : "否") + " (" + counts + ");瀏覽器自己的憑證庫信任:" +
                        (inStore ? "是" : "否"));
        const std::string name = browser.name;
        // Advice needs an authority; without one, the identity problem above has already been
        // counted.
        if (!caBase64.empty() && !caByPolicy && !inStore) {
            report.Advice(name + " does not trust the agent: reinstall the package (its policies), or run "
                                 "KelvNobrixAgent --trust",
                          name + " 不信任安控元件:請重新安裝套件(套用管理原則),或執行 KelvNobrixAgent --trust");
        }
        if (needed != 0 && !originsAllowed) {
            report.Advice(name + " asks before the bank's pages may reach the agent: reinstall the package (its "
                                 "policies), or allow it when the browser asks",
                          name + " 會先詢問是否允許銀行網頁連到安控元件:請重新安裝套件(套用管理原則),或在瀏覽器詢問時選擇允許");
        }
    }
    if (!anyBrowser) {
        report.Line("browsers: none of Chromium, Google Chrome, Firefox found on PATH",
                    "瀏覽器:PATH 中找不到 Chromium、Google Chrome 或 Firefox");
    }

    // Each browser's own certificate store, named as --trust names it.
    for (const auto& [database, trust] : stores) {
        const std::string who = database->owner + ": ";
        const std::string& folder = database->folder;
        if (trust == NssTrust::kTrusted) {
            report.Line(who + "trusted in " + folder, who + "已信任於 " + folder);
        } else if (trust == NssTrust::kAbsent) {
            report.Line(who + "not trusted in " + folder + " (--trust adds it)",
                        who + "未信任於 " + folder + "(KelvNobrixAgent --trust 可加入)");
        } else {
            report.Line(who + "unknown for " + folder + " (certutil missing)", who + "無法判斷 " + folder + "(缺少 certutil)");
        }
    }
    // A browser whose store exists but has no NSS database found gets a no-profile line, which
    // counts no problem.
    for (const BrowserStore& store : BrowserStores(folders)) {
        if (!store.present || nickname.empty()) continue;
        if (std::none_of(databases.begin(), databases.end(), [&](const NssDatabase& d) { return d.owner == store.owner; })) {
            report.Line(store.owner + ": no profile yet", store.owner + ":尚無設定檔");
        }
    }

    // Who holds the agent's ports, and where this user's agent listens.
    report.Text(ports);
    // The ports text only explains; this advice counts the blocked port as one problem.
    if (!portsClear) {
        report.Advice("end the program that holds a port ahead of the agent's (or ask its user to log out), then "
                      "restart the agent",
                      "請結束占用安控元件前面連接埠的程式(或請該使用者登出),再重新啟動安控元件");
    }
    // AdoptAgentPcscSocket runs first, as an argument, so the variable is already set when
    // CheckPcsc starts.
    CheckPcsc(report, AdoptAgentPcscSocket(agentPid, english));
    if (report.problems() == 0) {
        report.Line("self-test passed", "自我檢查通過");
        return 0;
    }
    report.Line("self-test found problems", "自我檢查發現 " + std::to_string(report.problems()) + " 個問題");
    return 1;
}

int RunAgentCommand(int argc, char** argv) {
    // With no options the caller starts the server; -1 tells it so.
    if (argc < 2) return -1;
    std::vector<std::string> args(argv + 1, argv + argc);
    // --english anywhere turns the report into English (for support lines and scripts).
    const auto english = std::find(args.begin(), args.end(), "--english");
    const bool inEnglish = english != args.end();
    // Removes only the first --english; a second one stays and makes the arguments unknown.
    if (inEnglish) args.erase(english);
    std::string out;
    int code = 2;
    // --self-test must be the only argument left.
    if (args.size() == 1 && args[0] == "--self-test") {
        code = RunSelfTest(out, inEnglish);
    } else if (!inEnglish && (args.size() == 1 || args.size() == 2) && (args[0] == "--trust" || args[0] == "--untrust")) {
        // The machine's authority, or the one named (a build tree's development authority); the file is
        // read with the user's own rights, the program group being given up already.
        const std::string ca = args.size() == 2 ? args[1] : LocalCaPath(LocalIdentityFolder());
        // The optional second argument replaces the machine's authority path; both commands append
        // their report to out and return their own exit code.
        code = args[0] == "--trust" ? TrustLocalCa(ca, CurrentUserFolders(), out) : UntrustLocalCa(ca, CurrentUserFolders(), out);
    } else {
        // Anything else, including --trust with --english, prints usage to standard error and
        // returns 2 without writing a report.
        std::fprintf(stderr, "usage: KelvNobrixAgent [--self-test [--english] | --trust [CA.pem] | --untrust [CA.pem]]\n");
        return 2;
    }
    // The report is written to standard output in one piece after the command finished, then
    // flushed.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return code;
}

}  // namespace nobrix
