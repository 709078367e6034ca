// nobrix-bench-demo-bank: the demo bank's serving of a journey's bank calls, against a floor server in the
// same run that answers every request with one prepared reply in one write (TCP_NODELAY).
//
//   journey-bank-calls      wall time of the bank calls of one transfer journey as the page makes them
//                           (config, session start and finish, card, dialog, entry, result), over one
//                           keep-alive connection, each request sent in one write as a browser sends it;
//                           the median of several journeys (ratio = ours / floor; lower is better)
//   journey-bank-calls-max  the slowest single call of those journeys, in ms (ratio = ours / floor)
//
// The bank answers these calls without an agent (most end in a refusal or 409), which costs it the same
// serving work as a real journey. Prints "<name> ours=<v> reference=<v> ratio=<r>". --quick: fewer runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/bank/demo_bank.h"
#include "web/bank/server.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "demo bank benchmark: %s\n", why.c_str());
    std::exit(1);
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("cannot connect");
    return fd;
}

// Reads one reply (headers and a Content-Length body) from fd; the cookie it sets, if any, into *cookie.
// False when the server closed the connection first.
bool ReadReply(int fd, std::string* cookie) {
    std::string in;
    char buffer[16384];
    std::size_t headerEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = in.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::string head = in.substr(0, headerEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t length = head.find("\r\ncontent-length:");
                if (length == std::string::npos) Fail("a reply without Content-Length");
                want = headerEnd + 4 + std::strtoul(head.c_str() + length + 17, nullptr, 10);
                const std::size_t set = head.find("\r\nset-cookie:");
                if (set != std::string::npos) {
                    const std::size_t from = in.find_first_not_of(' ', set + 13);
                    *cookie = in.substr(from, in.find(';', from) - from);
                }
            }
        }
        if (headerEnd != std::string::npos && in.size() >= want) return true;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0 && in.empty()) return false;
        if (n <= 0) Fail("the connection closed in the middle of a reply");
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Call {
    const char* method;
    const char* path;
    const char* body;
};

// The bank calls of a transfer journey, in the page's order.
const Call kJourney[] = {
    {"GET", "/api/config", nullptr},
    {"POST", "/api/session/start", "{}"},
    {"POST", "/api/session/finish", R"({"encryptRN2":"00","encryptHashRN2":"00","sessionKeyHash":"00"})"},
    {"POST", "/api/card", R"({"reader":"Nobrix Demo Reader 00 00","serial":"123456789ABCDEF0"})"},
    {"POST", "/api/transfer/dialog", "{}"},
    {"POST", "/api/transfer/entry", R"({"clear":"","encrypted":"00"})"},
    {"POST", "/api/transfer/result", R"({"code":"0","snum":"","tac":"","respData":""})"},
};

std::string Request(const Call& call, const std::string& cookie) {
    std::string request = std::string(call.method) + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\nAccept: */*\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    if (call.body != nullptr) {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(call.body)) +
                   "\r\n\r\n" + call.body;
    } else {
        request += "\r\n";
    }
    return request;
}

// One journey over one new connection (a new one where the server closed it, as a browser does): its
// wall time in ms, and its slowest call into *slowest.
double Journey(int port, double* slowest) {
    int fd = Connect(port);
    std::string cookie;
    const auto start = Clock::now();
    *slowest = 0;
    for (const Call& call : kJourney) {
        const auto before = Clock::now();
        const std::string request = Request(call, cookie);
        for (int attempt = 0;; ++attempt) {
            if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
                ReadReply(fd, &cookie)) {
                break;
            }
            if (attempt > 0) Fail("the server closed a new connection without a reply");
            close(fd);
            fd = Connect(port);
        }
        *slowest = std::max(*slowest, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    close(fd);
    return total;
}

// The floor: reads a request's headers and Content-Length body, answers one prepared reply in one write.
class FloorServer {
public:
    FloorServer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            Fail("floor server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FloorServer() {
        stop_ = true;
        close(Connect(port_));
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

private:
    void Serve() {
        const std::string body = R"({"ok":false,"verdict":"a verdict of about the usual length"})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nSet-Cookie: nobrix_bank=00; Path=/\r\n\r\n" + body;
        while (!stop_) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::string in;
            char buffer[16384];
            for (;;) {
                const std::size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::string head = in.substr(0, end);
                    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    const std::size_t length = head.find("\r\ncontent-length:");
                    const std::size_t want =
                        end + 4 + (length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10));
                    if (in.size() >= want) {
                        in.erase(0, want);
                        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
                        continue;
                    }
                }
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
        }
    }
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 5 : 21;
    signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed fails instead
    nobrix::demobank::BankOptions options;
    options.bankDir = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank";
    std::string error;
    auto bank = nobrix::demobank::DemoBank::Create(options, &error);
    if (!bank) Fail(error);
    nobrix::demobank::BankServer server(*bank);
    nobrix::demobank::ServerOptions serving;
    serving.httpPort = 0;
    serving.site = NOBRIX_SITE_DIR;
    if (!server.Start(serving, &error)) Fail(error);
    FloorServer floor;

    std::vector<double> ours, theirs, oursSlowest, theirsSlowest;
    for (int i = 0; i < runs; ++i) {  // interleaved, so both meet the same machine
        double slowest = 0;
        ours.push_back(Journey(server.HttpPort(), &slowest));
        oursSlowest.push_back(slowest);
        theirs.push_back(Journey(floor.port(), &slowest));
        theirsSlowest.push_back(slowest);
    }
    const auto print = [](const char* name, double a, double b) {
        std::printf("%s ours=%.3f reference=%.3f ratio=%.2f\n", name, a, b, a / b);
    };
    print("journey-bank-calls", Median(ours), Median(theirs));
    print("journey-bank-calls-max", *std::max_element(oursSlowest.begin(), oursSlowest.end()),
          *std::max_element(theirsSlowest.begin(), theirsSlowest.end()));
    server.Stop();
    return 0;
}
