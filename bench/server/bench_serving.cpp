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

int Connect(int port) {
    const int fd = nobrix::testing::ConnectLoopback(port, 10);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One request on a new connection with a full handshake; true when a 200 reply came whole.
bool Request(SSL_CTX* context, int port) {
    const int fd = Connect(port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(context);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    std::string received;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0) {
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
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
    Nginx(const std::string& folder, int port, bool tls13) : port_(port) {
        const std::string deployment = NOBRIX_DEPLOYMENT_DIR;
        const std::string configuration = folder + "/nginx.conf";
        std::ofstream(configuration)
            << "worker_processes 1;\nuser root root;\ndaemon off;\npid " << folder << "/nginx.pid;\n"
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
        std::string program = "/usr/sbin/nginx", prefix = "-p", option = "-c";
        std::string prefixFolder = folder;
        std::string configurationPath = configuration;
        char* argv[] = {program.data(), prefix.data(), prefixFolder.data(), option.data(), configurationPath.data(),
                        nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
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

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const double seconds = quick ? 1.0 : 8.0;
    const int slices = quick ? 2 : 8;
    const int samples = quick ? 5 : 21;
    std::signal(SIGPIPE, SIG_IGN);
    if (!nobrix::testing::RunningIsolated()) {
        Fail("no private namespaces here (" + nobrix::testing::IsolationProblem() + "); the agent would end others");
    }
    if (access("/usr/sbin/nginx", X_OK) != 0) Fail("nginx is not installed (Debian package nginx)");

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
