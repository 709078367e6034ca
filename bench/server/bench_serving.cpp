// nobrix-bench-serving: the agent's HTTPS serving against nginx (Debian's, one worker, no keep-alive,
// the agent's own certificate and key), both started here in the same run, inside private user, PID,
// mount and network namespaces (so the agent ends no other agent and the ports are private).
//
//   atmecho-<n>-clients     AtmEcho requests per second, a new TLS connection for each, n clients at
//                           once (ratio = ours / nginx; higher is better)
//   atmecho-<n>-client(s)-cpu-per-request
//                           the server's CPU time (all its threads, or nginx's master and worker)
//                           per request in the same slices (ratio = ours / nginx; lower is better)
//   atmecho-1-client-vs-tls13[-cpu-per-request]
//                           the same against a second nginx with TLS 1.3 turned on (nginx 1.22
//                           speaks only TLS 1.2 by default; the agent and browsers speak 1.3)
//   silent-connection-wait  how long a client's whole request takes while another connection stays
//                           silent, the median of several (ratio = ours / nginx; lower is better)
//   idle-rss                resident memory of the started agent after one request and no dialog,
//                           against the 10 MB goal as the reference (lower is better)
//
// Each prints "<name> ours=<v> reference=<v> ratio=<r>". --quick makes the runs short.
//
// --instructions (NOBRIX_BENCH_PROFILES=/folder keeps the profiles) runs both servers under callgrind (Debian's valgrind) instead and prints the user-space
// instructions each spends per AtmEcho request (ratio = ours / nginx; lower is better), for
//   instructions-tls13-full, -tls13-resumed, -tls12-full, -tls12-resumed
// a new connection per request, with a full handshake or resuming the session of the previous
// request (a TLS 1.3 ticket, or TLS 1.2's ticket), as browsers do; a resumed line is left out, with a
// line on standard error, when the handshakes were not resumed. nginx here has TLS 1.3 on and no
// master process. Counts do not move with the machine's load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nobrix::testing::AgentProcess;
using nobrix::testing::TempDir;

constexpr int kAgentPort = 57621;
constexpr int kNginxPort = 58443;
constexpr int kNginxTls13Port = 58444;
constexpr double kRssGoalMegabytes = 10.0;
const std::string kRequest =
    "GET /x?a0=o&a1=get&a2=AtmEcho HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n\r\n";

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "serving benchmark: %s\n", why.c_str());
    std::exit(1);
}

SSL_SESSION* g_newest = nullptr;  // see KeepNewest

// A client context that checks the agent's certificate against the deployment's CA, as a browser does.
SSL_CTX* ClientContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const std::string ca = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank/ca.pem";
    if (context == nullptr || SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1) Fail("no CA");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    return context;
}

// A client of one protocol version that keeps tickets, for resumed handshakes: the newest session a
// connection was given (a TLS 1.3 ticket arrives after the handshake) goes to g_newest.
int KeepNewest(SSL*, SSL_SESSION* session) {
    if (g_newest != nullptr) SSL_SESSION_free(g_newest);
    g_newest = session;
    return 1;
}

SSL_CTX* VersionContext(int version) {
    SSL_CTX* context = ClientContext();
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    // A server that closes after its reply without a close_notify (both here) must not make OpenSSL
    // drop the session as it would after an error; browsers keep it too.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(context, KeepNewest);
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    return context;
}

int Connect(int port) {
    const int fd = nobrix::testing::ConnectLoopback(port, 10);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One request on a new connection with a full handshake; true when a 200 reply came whole. With a
// session slot, the handshake resumes the session in it (when there is one) and the slot takes the
// connection's newest session afterwards; resumed tells whether it was resumed.
bool Request(SSL_CTX* context, int port, SSL_SESSION** session = nullptr, bool* resumed = nullptr) {
    const int fd = Connect(port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(context);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
    std::string received;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0) {
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    if (resumed != nullptr) *resumed = SSL_session_reused(ssl) == 1;
    // Freed unshut, a connection's session is struck from the cache as broken (OpenSSL marks it not
    // resumable); the reply was whole, so the connection ended as agreed.
    if (session != nullptr) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    if (session != nullptr && g_newest != nullptr) {
        if (*session != nullptr) SSL_SESSION_free(*session);
        *session = g_newest;
        g_newest = nullptr;
    }
    SSL_free(ssl);
    close(fd);
    return received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// CPU seconds (user and system) that a process and its children have used so far: the agent's
// threads, or nginx's master and worker.
double ProcessCpuSeconds(pid_t pid) {
    const auto ofProcess = [](const std::string& id) {
        std::ifstream stat("/proc/" + id + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t end = text.rfind(')');
        if (end == std::string::npos) return 0.0;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        double ticks = 0;
        // utime and stime are the 12th and 13th fields after the command name.
        for (int i = 0; i < 13 && fields >> field; ++i) {
            if (i >= 11) ticks += std::atof(field.c_str());
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    const std::string id = std::to_string(pid);
    double seconds = ofProcess(id);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (std::string child; children >> child;) seconds += ofProcess(child);
    return seconds;
}

// Requests completed by clients requesting one after another for seconds, the time taken, and the
// server's CPU time meanwhile.
struct Count {
    long done = 0;
    double seconds = 0;
    double cpu = 0;
};

Count RequestsDuring(SSL_CTX* context, int port, int clients, double seconds, pid_t server) {
    const double cpuBefore = ProcessCpuSeconds(server);
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (!stop) (Request(context, port) ? done : failed)++;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    if (failed > 0) std::fprintf(stderr, "serving benchmark: %ld requests to port %d failed\n", failed.load(), port);
    return Count{done.load(), std::chrono::duration<double>(Clock::now() - start).count(),
                 ProcessCpuSeconds(server) - cpuBefore};
}

// Request rates of the agent and nginx, measured in alternating slices so that both meet the same
// load from the rest of the machine, and the CPU time each server spent per request.
struct Rates {
    double ours = 0, reference = 0;
    double oursCpu = 0, referenceCpu = 0;  // seconds per request
};

Rates RequestRates(SSL_CTX* context, int clients, double seconds, int slices, pid_t agent, pid_t nginx,
                   int nginxPort = kNginxPort) {
    Count ours, reference;
    RequestsDuring(context, kAgentPort, clients, 0.2, agent);  // warm both up
    RequestsDuring(context, nginxPort, clients, 0.2, nginx);
    for (int i = 0; i < slices; ++i) {
        for (const int port : {kAgentPort, nginxPort}) {
            const pid_t server = port == kAgentPort ? agent : nginx;
            const Count slice = RequestsDuring(context, port, clients, seconds / slices, server);
            Count& total = port == kAgentPort ? ours : reference;
            total.done += slice.done;
            total.seconds += slice.seconds;
            total.cpu += slice.cpu;
        }
    }
    return Rates{ours.done / ours.seconds, reference.done / reference.seconds, ours.cpu / std::max(1L, ours.done),
                 reference.cpu / std::max(1L, reference.done)};
}

// The median time of a whole request made while another connection stays silent.
double WaitBehindSilence(SSL_CTX* context, int port, int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const int silent = Connect(port);
        if (silent < 0) Fail("no connection for the silent client");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server has taken it in
        const auto start = Clock::now();
        const bool ok = Request(context, port);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        close(silent);
        if (!ok) Fail("the request behind the silent connection failed");
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double ResidentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// Debian's nginx with one worker and no keep-alive, serving a body like AtmEcho's over the agent's
// own certificate and key, from a prefix folder of its own.
class Nginx {
public:
    // port: where it listens; its protocols are nginx 1.22's default (TLS 1.2 here) unless tls13.
    // prefix: a command nginx runs under (callgrind); then it runs as a single process.
    Nginx(const std::string& folder, int port, bool tls13, const std::vector<std::string>& prefix = {})
        : port_(port) {
        const std::string deployment = NOBRIX_DEPLOYMENT_DIR;
        const std::string configuration = folder + "/nginx.conf";
        std::ofstream(configuration)
            << "worker_processes 1;\nuser root root;\ndaemon off;\npid " << folder << "/nginx.pid;\n"
            << (prefix.empty() ? "" : "master_process off;\n")
            << "error_log " << folder << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_timeout 0;\n"
            << "  client_body_temp_path " << folder << ";\n  proxy_temp_path " << folder << ";\n"
            << "  fastcgi_temp_path " << folder << ";\n  uwsgi_temp_path " << folder << ";\n"
            << "  scgi_temp_path " << folder << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
            << (tls13 ? "    ssl_protocols TLSv1.2 TLSv1.3;\n" : "")
            << "    ssl_certificate " << deployment << "/server_certificate.pem;\n"
            << "    ssl_certificate_key " << deployment << "/server_key.pem;\n"
            << "    location / { default_type text/plain; return 200 \"0123456789abcdef0123456789abcdef\"; }\n"
            << "  }\n}\n";
        std::vector<std::string> words = prefix;
        for (const std::string& word : {std::string("/usr/sbin/nginx"), std::string("-p"), folder, std::string("-c"),
                                        configuration}) {
            words.push_back(word);
        }
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Nginx() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool Started(SSL_CTX* context) const {
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (Request(context, port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int port_;
};

void PrintLine(const char* name, const std::string& ours, const std::string& reference, double ratio) {
    std::printf("%s ours=%s reference=%s ratio=%.2f\n", name, ours.c_str(), reference.c_str(), ratio);
    std::fflush(stdout);
}

std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// callgrind's options for a server: instrumenting only while told (callgrind_control -i on), its dumps
// named after the process in folder.
std::vector<std::string> Callgrind(const std::string& folder, const char* name) {
    return {"valgrind", "--tool=callgrind", "--instr-atstart=no",
            "--callgrind-out-file=" + folder + "/" + name + ".%p"};
}

bool Control(const char* what, pid_t pid) {
    const std::string command = std::string("callgrind_control ") + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The instructions of the newest dump of process pid in folder (callgrind_control -d makes one and
// starts the counts again).
double LastDumpInstructions(const std::string& folder, const char* name, pid_t pid) {
    const std::string stem = folder + "/" + name + "." + std::to_string(pid) + ".";
    for (int dump = 100; dump >= 1; --dump) {
        std::ifstream file(stem + std::to_string(dump));
        if (!file) continue;
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
                return std::atof(line.c_str() + 8);
            }
        }
    }
    return 0;
}

// User-space instructions per request of one server for count requests of one kind.
double InstructionsPerRequest(const std::string& folder, const char* name, pid_t pid, SSL_CTX* context, int port,
                              bool resume, int count) {
    SSL_SESSION* session = nullptr;
    for (int i = 0; i < 5; ++i) Request(context, port, resume ? &session : nullptr);  // warm, and a session
    if (!Control("-i on", pid) || !Control("-z", pid)) Fail("callgrind_control cannot reach the server");
    int resumed = 0;
    for (int i = 0; i < count; ++i) {
        bool reused = false;
        if (!Request(context, port, resume ? &session : nullptr, &reused)) Fail(std::string(name) + ": a request failed");
        resumed += reused ? 1 : 0;
    }
    if (!Control("-d", pid)) Fail("callgrind_control cannot dump");
    if (session != nullptr) SSL_SESSION_free(session);
    if (resumed != (resume ? count : 0)) {
        std::fprintf(stderr, "serving benchmark: %s: %d of %d requests resumed\n", name, resumed, count);
        return -1;
    }
    for (int i = 0; i < 100; ++i) {
        const double total = LastDumpInstructions(folder, name, pid);
        if (total > 0) return total / count;  // (a failed resumption returned -1 above)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail(std::string(name) + ": no callgrind dump");
}

int InstructionRatios(bool quick) {
    if (std::system("command -v valgrind callgrind_control >/dev/null") != 0) Fail("needs valgrind");
    const int count = quick ? 20 : 100;
    TempDir documents;
    TempDir profiles;
    TempDir nginxFolder;
    // NOBRIX_BENCH_PROFILES names a folder that keeps the dumps (for callgrind_annotate).
    const char* kept = std::getenv("NOBRIX_BENCH_PROFILES");
    const std::string folder = kept != nullptr && kept[0] == '/' ? kept : profiles.path().string();
    const std::string wrapper = folder + "/agent-under-callgrind";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec";
        for (const std::string& word : Callgrind(folder, "agent")) script << " '" << word << "'";
        script << " '" << NOBRIX_AGENT_PATH << "' \"$@\"\n";
    }
    chmod(wrapper.c_str(), 0755);
    AgentProcess agent(documents.path().string(), wrapper);
    if (agent.WaitForListening(120000) != kAgentPort) Fail("the agent did not start under callgrind");
    Nginx nginx(nginxFolder.path().string(), kNginxTls13Port, true, Callgrind(folder, "nginx"));
    SSL_CTX* check = ClientContext();
    if (!nginx.Started(check)) Fail("nginx did not start under callgrind (see its error.log)");
    SSL_CTX_free(check);
    struct Mode {
        const char* name;
        int version;
        bool resume;
    } modes[] = {{"instructions-tls13-full", TLS1_3_VERSION, false},
                 {"instructions-tls13-resumed", TLS1_3_VERSION, true},
                 {"instructions-tls12-full", TLS1_2_VERSION, false},
                 {"instructions-tls12-resumed", TLS1_2_VERSION, true}};
    for (const Mode& mode : modes) {
        SSL_CTX* context = VersionContext(mode.version);
        const double ours = InstructionsPerRequest(folder, "agent", agent.pid(), context, kAgentPort, mode.resume, count);
        const double reference =
            InstructionsPerRequest(folder, "nginx", nginx.pid(), context, kNginxTls13Port, mode.resume, count);
        SSL_CTX_free(context);
        if (ours < 0 || reference < 0) continue;  // said above: the handshakes were not what the name says
        PrintLine(mode.name, Format("%.0f", ours), Format("%.0f", reference), ours / reference);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool instructions = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        instructions = instructions || std::strcmp(argv[i], "--instructions") == 0;
    }
    const double seconds = quick ? 1.0 : 8.0;
    const int slices = quick ? 2 : 8;
    const int samples = quick ? 5 : 21;
    std::signal(SIGPIPE, SIG_IGN);
    if (!nobrix::testing::RunningIsolated()) {
        Fail("no private namespaces here (" + nobrix::testing::IsolationProblem() + "); the agent would end others");
    }
    if (access("/usr/sbin/nginx", X_OK) != 0) Fail("nginx is not installed (Debian package nginx)");
    if (instructions) return InstructionRatios(quick);

    TempDir documents;
    TempDir nginxFolder;
    TempDir nginxTls13Folder;
    SSL_CTX* context = ClientContext();
    AgentProcess agent(documents.path().string());
    if (agent.WaitForListening() != kAgentPort) Fail("the agent did not start");
    Nginx nginx(nginxFolder.path().string(), kNginxPort, false);
    Nginx nginxTls13(nginxTls13Folder.path().string(), kNginxTls13Port, true);
    if (!nginx.Started(context) || !nginxTls13.Started(context)) Fail("nginx did not start (see its error.log)");
    if (!Request(context, kAgentPort)) Fail("AtmEcho failed");

    const double resident = ResidentMegabytes(agent.pid());
    PrintLine("idle-rss", Format("%.1fMB", resident), Format("%.1fMB", kRssGoalMegabytes), resident / kRssGoalMegabytes);
    for (const int clients : {1, 4}) {
        const Rates rates = RequestRates(context, clients, seconds, slices, agent.pid(), nginx.pid());
        const std::string name = "atmecho-" + std::to_string(clients) + (clients == 1 ? "-client" : "-clients");
        PrintLine(name.c_str(), Format("%.0f/s", rates.ours), Format("%.0f/s", rates.reference),
                  rates.ours / rates.reference);
        // The servers' CPU time per request (lower is better): less moved by the rest of the
        // machine than the rates, which also wait for the clients.
        const std::string cpuName = name + "-cpu-per-request";
        PrintLine(cpuName.c_str(), Format("%.3fms", rates.oursCpu * 1e3), Format("%.3fms", rates.referenceCpu * 1e3),
                  rates.oursCpu / rates.referenceCpu);
    }
    // The same protocol on both sides: nginx with TLS 1.3 turned on (as the agent and later nginx
    // versions have it), one client.
    {
        const Rates rates =
            RequestRates(context, 1, seconds / 2, slices / 2, agent.pid(), nginxTls13.pid(), kNginxTls13Port);
        PrintLine("atmecho-1-client-vs-tls13", Format("%.0f/s", rates.ours), Format("%.0f/s", rates.reference),
                  rates.ours / rates.reference);
        PrintLine("atmecho-1-client-vs-tls13-cpu-per-request", Format("%.3fms", rates.oursCpu * 1e3),
                  Format("%.3fms", rates.referenceCpu * 1e3), rates.oursCpu / rates.referenceCpu);
    }
    const double ours = WaitBehindSilence(context, kAgentPort, samples);
    const double reference = WaitBehindSilence(context, kNginxPort, samples);
    PrintLine("silent-connection-wait", Format("%.2fms", ours * 1e3), Format("%.2fms", reference * 1e3),
              ours / reference);
    SSL_CTX_free(context);
    return 0;
}
