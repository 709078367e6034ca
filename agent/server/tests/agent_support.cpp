/*
 * Helpers for tests that run the agent as a real process and check it from outside. AgentProcess
 * spawns the program with a changed environment and its stdout piped back, optionally behind a
 * shell that waits on a shared gate. WaitForListening reads the announced port from that output,
 * and WaitForExit reaps the child. Free functions hold ports, start decoy processes under chosen
 * names, check liveness through /proc, make one TLS exchange over loopback, read logs from the
 * documents directory, and inspect a live process's writable memory and mapped libraries.
 */
#include "agent/server/tests/agent_support.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// The parent's environment, copied into every spawned agent apart from the names the caller
// removes.
extern char** environ;

namespace fs = std::filesystem;

namespace nobrix::testing {

AgentProcess::AgentProcess(const std::string& documents, const std::string& program,
                           const std::vector<std::string>& unset, int gate) {
    int pipeFds[2];
    // If the pipe cannot be made, no child is started. O_CLOEXEC keeps both ends out of the child;
    // the dup2 copy on stdout is not close-on-exec, so only that one survives exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // XDG_DOCUMENTS_DIR is always dropped here, so the entry pushed below is the only one the
        // child sees.
        if (name == "XDG_DOCUMENTS_DIR" || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        env.push_back(entry);
    }
    env.push_back("XDG_DOCUMENTS_DIR=" + documents);
    std::vector<char*> envp;
    // envp points into env's strings, so env must not grow or go out of scope before posix_spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    // Behind a gate a shell waits for the gate's end of file, then becomes the program.
    std::string shell = "/bin/sh", option = "-c", script = "read -r _ <&3; exec \"$0\"";
    char* gated[] = {shell.data(), option.data(), script.data(), arg0.data(), nullptr};
    // The shell script reads the gate from descriptor 3.
    if (gate >= 0) posix_spawn_file_actions_adddup2(&actions, gate, 3);
    // Behind a gate the spawned image is /bin/sh, but its exec keeps the pid, so pid_ names the
    // agent either way.
    if (posix_spawn(&pid_, gate >= 0 ? shell.c_str() : program.c_str(), &actions, nullptr, gate >= 0 ? gated : argv,
                    envp.data()) != 0) {
        // With pid_ at -1, WaitForExit returns -1 and the destructor neither kills nor waits.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Without the parent's write end, read returns 0 once the child's stdout closes, which
    // WaitForListening takes as the agent having ended.
    close(pipeFds[1]);
    output_ = pipeFds[0];
}

AgentProcess::~AgentProcess() {
    // A child already reaped by WaitForExit is not signalled again, because its pid may since
    // belong to another process.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

int AgentProcess::WaitForListening(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string prefix = "Listening on https://127.0.0.1:";
    while (output_ >= 0) {
        const std::size_t at = pending_.find(prefix);
        // The '/' after the number shows the number is complete; a read that ended at "…:576"
        // would otherwise give 576.
        if (at != std::string::npos && pending_.find('/', at + prefix.size()) != std::string::npos) {
            return std::atoi(pending_.c_str() + at + prefix.size());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buffer[256];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return 0;  // the agent ended
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

int AgentProcess::WaitForExit(int timeoutMs) {
    // Polls every 10 ms and returns the raw wait status, or -1 on a failed spawn, a timeout or a
    // waitpid error. A call after a successful reap gets that error.
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        usleep(10000);
    }
}

// A copy of /bin/sleep under dir/name gives a process whose executable has exactly that name and
// lives for 120 s. Copy errors are ignored.
pid_t StartDecoy(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    std::error_code ignored;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing, ignored);
    std::string arg0 = name, arg1 = "120";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    // Until exec has happened the process still carries this program's name.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // Waits at most 1000 × 5 ms = 5 s, then returns the pid whether or not the name has appeared.
    for (int i = 0; i < 1000; ++i) {
        std::error_code error;
        if (fs::read_symlink(exe, error).filename() == name) break;
        usleep(5000);
    }
    return pid;
}

bool IsRunning(pid_t pid) {
    // kill(pid, 0) also succeeds for a zombie, so the state letter is read as well.
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the last ')', since the name in parentheses may itself contain spaces or
    // ')'. With "123 (KelvNobrixAgen) Z …", line[close + 2] is 'Z', giving false; an unreadable
    // stat gives an empty line and false.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

namespace {

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int HoldPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int ConnectLoopback(int port, int waitSeconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // The receive timeout bounds each blocking read, so TlsExchange's read loop ends after
    // waitSeconds of silence even if the server keeps the connection open.
    const timeval timeout{waitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// On success *error is left untouched, so callers start with it empty. configure runs after the
// default CA and peer verification, so it can override them.
std::string TlsExchange(int port, const std::string& request, std::string* error,
                        const std::function<void(SSL_CTX*)>& configure, int waitSeconds) {
    std::string received;
    const int fd = ConnectLoopback(port, waitSeconds);
    if (fd < 0) {
        *error = "connect failed";
        return received;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string ca = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank/ca.pem";
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (configure) configure(ctx);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        *error = std::string("handshake failed: ") + text;
    } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        *error = "write failed";
    } else {
        char buffer[16384];
        int n = 0;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    // Clearing the queue keeps a later exchange's ERR_get_error from reporting this one's failure.
    ERR_clear_error();
    return received;
}

std::string ReadFile(const std::string& path) {
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadLogs(const std::string& documents) {
    std::string all;
    std::error_code ignored;
    // Files are joined in directory-iteration order, which is unspecified. An unreadable directory
    // gives an empty string.
    for (const auto& entry : fs::directory_iterator(documents, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Qox", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
            all += ReadFile(entry.path().string());
        }
    }
    return all;
}

// Each hit is reported as "needle i at address in <maps line>". An empty result means memory was
// read and nothing matched; an "unreadable:" entry means the scan could not be trusted.
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::string>& needles) {
    std::vector<std::string> finds;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || memory < 0) {
        if (memory >= 0) close(memory);
        return {"unreadable: " + std::string(std::strerror(errno))};
    }
    std::size_t regionsRead = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char permissions[5] = {};
        // Permissions look like "rw-p"; only mappings with 'w' in the second place are scanned.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3 || permissions[1] != 'w') {
            continue;
        }
        // Read in chunks that overlap by the longest needle, so a find across a chunk edge is not missed.
        std::size_t overlap = 0;
        for (const auto& needle : needles) overlap = std::max(overlap, needle.size());
        constexpr std::size_t kChunk = 1 << 20;
        std::string bytes(kChunk + overlap, '\0');
        bool read = false;
        for (unsigned long long at = start; at < end; at += kChunk) {
            // For a 3 MiB region with a 10-byte needle, the first two reads take 1 MiB + 10 bytes
            // and the last takes 1 MiB, cut off by end - at.
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(end - at, kChunk + overlap));
            const ssize_t n = pread(memory, bytes.data(), want, static_cast<off_t>(at));
            // The rest of this region is skipped, but later regions are still read.
            if (n <= 0) break;  // a guard page or a mapping that went away
            read = true;
            const std::string_view chunk(bytes.data(), static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < needles.size(); ++i) {
                for (std::size_t hit = chunk.find(needles[i]); hit != std::string_view::npos;
                     hit = chunk.find(needles[i], hit + 1)) {
                    // Searching again from hit + 1 also finds overlapping occurrences. Hits in the
                    // overlap are left to the next chunk, so none is counted twice.
                    if (hit >= kChunk) break;  // the next chunk starts there and reports it
                    char where[64];
                    std::snprintf(where, sizeof where, "needle %zu at %llx in ", i, at + hit);
                    finds.push_back(where + line);
                }
            }
        }
        if (read) ++regionsRead;
    }
    close(memory);
    if (regionsRead == 0) finds.push_back("unreadable: no writable region could be read");
    return finds;
}

std::vector<std::string> MappedLibraries(pid_t pid) {
    std::vector<std::string> libraries;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // The mapped file's path starts at the first '/'; anonymous mappings have none and are
        // skipped.
        const std::size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string file = line.substr(path);
        const std::string name = fs::path(file).filename().string();
        // Accepts names such as libssl.so.3 or libfoo.so. Each path appears once, in the order it
        // is first mapped.
        const bool shared = name.find(".so.") != std::string::npos ||
                            (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0);
        if (shared && std::find(libraries.begin(), libraries.end(), file) == libraries.end()) libraries.push_back(file);
    }
    return libraries;
}

void EnableLog(const std::string& documents) {
    // Overwrites QoxInfo.ini in the documents directory with a single "Debug"="Yes" line;
    // GivesUpWhenAllTenPortsAreHeld writes it before starting the agent and then reads the logs.
    std::ofstream(documents + "/QoxInfo.ini") << "\"Debug\"=\"Yes\"\n";
}

}  // namespace nobrix::testing
