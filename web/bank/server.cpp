/*
 * Serves the demonstration bank over plain HTTP and HTTPS, with one thread per connection. Start
 * opens the TLS context, a wake pipe and the listeners, then starts an accept thread. That thread
 * gives each accepted socket its own thread running Serve and joins finished ones about once a
 * second. Serve reads requests in turn, frames each body by one Content-Length or chunked coding,
 * and refuses anything malformed or too large. It passes /api/ paths and the visitor cookie to
 * DemoBank::Handle and serves other paths from the site folder. Stop makes the wake pipe readable,
 * which ends every wait.
 */
#include "web/bank/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "agent/crypto/wipe.h"

namespace nobrix::demobank {
namespace {

using Clock = std::chrono::steady_clock;

// Over HTTPS the cookie carries the __Host- prefix (Secure, Path=/, no Domain): a page on the same host over
// plain HTTP can neither read nor replace it, and the two never collide.
constexpr char kCookie[] = "nobrix_bank";
constexpr char kSecureCookie[] = "__Host-nobrix_bank";
// A body is refused with 413 as soon as its Content-Length, or the running total of its chunks,
// goes over this.
constexpr std::size_t kLargestBody = 64 * 1024;
constexpr std::size_t kLargestHead = 16 * 1024;  // request line and headers
constexpr std::size_t kMostHeaders = 100;
// A larger file is answered as not found.
constexpr std::size_t kLargestFile = 8 * 1024 * 1024;
constexpr int kBacklog = 512;

// The site's own files: directly in the site folder, of these types. Anything else there (its build file,
// its tests) is not served.
const std::map<std::string, std::string>& Types() {
    // The keys are lower-case extensions; StaticFile lowers the requested extension before looking
    // it up.
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"png", "image/png"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"woff2", "font/woff2"},
    };
    return types;
}

// Any status not listed gets the reason phrase "Error".
const char* Reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only spaces and tabs are removed; a text made only of them gives "".
std::string Trim(const std::string& text) {
    const std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

// Accepts letters, digits and the listed symbols, which are the characters of an HTTP token; an
// empty text is not a token.
bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    });
}

// One connection's bytes, plain or TLS, on a non-blocking socket. Every wait ends at its deadline or when
// the server stops (the wake descriptor turns readable).
class Stream {
public:
    // The two failure values are negative, so they never look like a byte count; kClosed matches
    // what recv returns at the peer's end.
    enum : long { kClosed = 0, kFailed = -1, kTimedOut = -2 };

    // The Stream owns fd and ssl from here on: the destructor frees the SSL object and closes the
    // socket.
    Stream(int fd, int wake, SSL* ssl) : fd_(fd), wake_(wake), ssl_(ssl) {}
    ~Stream() {
        if (ssl_ != nullptr) {
            // A close_notify is sent only after a completed handshake; Linger clears the flag, so
            // it is never sent twice.
            if (handshaken_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close(fd_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // On a non-blocking socket SSL_accept asks to be called again; each retry first waits for the
    // direction OpenSSL wants. A plain stream has nothing to do.
    bool Handshake(Clock::time_point deadline) {
        if (ssl_ == nullptr) return true;
        for (;;) {
            ERR_clear_error();
            const int result = SSL_accept(ssl_);
            if (result == 1) return handshaken_ = true;
            if (Wait(SSL_get_error(ssl_, result), deadline) != 1) return false;
        }
    }

    // Up to size bytes: their count, kClosed at the peer's end, kTimedOut at the deadline, else kFailed.
    long Read(char* into, std::size_t size, Clock::time_point deadline) {
        for (;;) {
            if (ssl_ != nullptr) {
                ERR_clear_error();
                // SSL_read takes an int length, so each call asks for at most 1 MiB.
                const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
                if (n > 0) return n;
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_ZERO_RETURN) return kClosed;
                const int waited = Wait(error, deadline);
                // Wait gives 0 at the deadline, reported as kTimedOut, and -1 on stop or error,
                // reported as kFailed.
                if (waited != 1) return waited == 0 ? kTimedOut : kFailed;
            } else {
                // recv returning 0 is the peer's orderly close, passed on as kClosed.
                const ssize_t n = recv(fd_, into, size, 0);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
                const int waited = Poll(POLLIN, deadline);
                if (waited != 1) return waited == 0 ? kTimedOut : kFailed;
            }
        }
    }

    // Sends every byte or returns false on an error, at the deadline, or when the server stops;
    // partial writes continue from where they ended.
    bool Write(const std::string& bytes, Clock::time_point deadline) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (ssl_ != nullptr) {
                ERR_clear_error();
                const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (Wait(SSL_get_error(ssl_, n), deadline) != 1) {
                    return false;
                }
            } else {
                const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n >= 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (errno != EINTR && (!(errno == EAGAIN || errno == EWOULDBLOCK) || Poll(POLLOUT, deadline) != 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    // After a refusal: ends the sending side and reads what the peer still sends, for a moment, so that the
    // close does not reset the connection before the peer has read the refusal.
    void Linger() {
        if (ssl_ != nullptr && handshaken_) SSL_shutdown(ssl_);
        handshaken_ = false;
        shutdown(fd_, SHUT_WR);
        const auto until = Clock::now() + std::chrono::seconds(2);
        char scratch[16384];
        std::size_t drained = 0;
        // Drains at most 256 KiB, four times the largest body, for at most two seconds. A peer
        // that keeps sending cannot hold the thread longer.
        while (drained < 4 * kLargestBody && Poll(POLLIN, until) == 1) {
            const ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
            // A zero read (peer closed) or a real error ends the drain; EAGAIN and EINTR go back
            // to poll.
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
            if (n > 0) drained += static_cast<std::size_t>(n);
        }
    }

private:
    // 1 when the socket is ready, 0 at the deadline, -1 on stop or a failure.
    int Poll(short events, Clock::time_point deadline) {
        for (;;) {
            // Recomputed on each pass, and each poll is capped at 60 seconds, so an interrupted or
            // early wake still honours the original deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
            const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
            if (n < 0 && errno == EINTR) continue;
            // The wake descriptor is checked before the socket, so a stop wins even when data is
            // also ready.
            if (n < 0 || fds[1].revents != 0) return -1;
            // Any event counts, POLLERR and POLLHUP included; the read or write that follows
            // reports the failure.
            if (fds[0].revents != 0) return 1;
        }
    }
    // Only the two WANT errors can be waited on; any other SSL error counts as a failure.
    int Wait(int sslError, Clock::time_point deadline) {
        if (sslError == SSL_ERROR_WANT_READ) return Poll(POLLIN, deadline);
        if (sslError == SSL_ERROR_WANT_WRITE) return Poll(POLLOUT, deadline);
        return -1;
    }

    int fd_;
    int wake_;
    SSL* ssl_;
    bool handshaken_ = false;
};

// path is target cut at the first "?" or "#"; only path decides routing.
struct Request {
    std::string method, target, path;
    bool http10 = false;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Returns the first field with that name. An absent field and an empty one both give "", so
    // duplicates are found with Count.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return "";
    }
    std::size_t Count(const std::string& name) const {
        return static_cast<std::size_t>(
            std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
    }
};

struct Reply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Why a request is refused before it is handled: the status and the sentence.
struct Refusal {
    int status;
    const char* why;
};

// The visitor cookie's value, or "" when the request has none.
std::string CookieValue(const Request& request, const std::string& name) {
    const std::string header = request.Header("cookie");
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string pair = header.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        at = end + 1;
    }
    return "";
}

Reply Json(int status, const nlohmann::json& body) {
    Reply reply;
    reply.status = status;
    reply.type = "application/json; charset=utf-8";
    // The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
    // throw.
    reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// A refusal as the caller reads it: JSON for the API, text for anything else.
Reply Refused(const std::string& path, int status, const std::string& why) {
    // The same 404 or 405 reaches an /api/ caller as {"error": why}.
    if (path.rfind("/api/", 0) == 0) return Json(status, {{"error", why}});
    Reply reply;
    reply.status = status;
    reply.body = why + "\n";
    return reply;
}

// The whole reply, headers and body, for one write.
std::string Format(const Reply& reply, bool headOnly, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly) out += reply.body;
    return out;
}

// The end of the header block in text (just past its empty line), or npos while it has not arrived.
std::size_t HeadEnd(const std::string& text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
    }
    return std::string::npos;
}

// The request line and headers of head (the block without its empty line).
std::optional<Refusal> ParseHead(const std::string& head, Request* request) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        at = end + 1;
    }
    if (lines.empty()) return Refusal{400, "no request line"};
    const std::string& first = lines[0];
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = space1 == std::string::npos ? space1 : first.find(' ', space1 + 1);
    if (space2 == std::string::npos || first.find(' ', space2 + 1) != std::string::npos) {
        return Refusal{400, "the request line is not METHOD TARGET VERSION"};
    }
    request->method = first.substr(0, space1);
    request->target = first.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = first.substr(space2 + 1);
    if (!IsToken(request->method) || request->target.empty() || request->target[0] != '/') {
        return Refusal{400, "the request line is not METHOD TARGET VERSION"};
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal{400, "not HTTP/1.1 or HTTP/1.0"};
    request->http10 = version == "HTTP/1.0";
    request->path = request->target.substr(0, request->target.find_first_of("?#"));
    // One line is the request line, so more than 100 remaining lines are refused.
    if (lines.size() - 1 > kMostHeaders) return Refusal{431, "more than 100 header fields"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t colon = line.find(':');
        // A line starting with a space or tab (a folded continuation) is refused, as is a name
        // that is not a token.
        if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos || !IsToken(line.substr(0, colon))) {
            return Refusal{400, "a header field is malformed"};
        }
        // Names are stored in lower case, so lookups elsewhere use lower-case names; values are
        // trimmed of spaces and tabs.
        request->headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// "%41" -> "A"; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        const char c = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        if (c == 0) return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

// Only names directly inside the site folder are served. "/" maps to index.html, "/app.js" to
// app.js, and "/sub/a.js" is not found. Names starting with ".", or without an extension listed in
// Types, are also not found.
Reply StaticFile(const std::string& site, const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        Reply reply = Refused(request.path, 405, "the site answers GET and HEAD");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    // Every refusal after the method check is this same 404, so a missing file, a hidden one and
    // an unlisted type answer alike.
    const Reply missing = Refused(request.path, 404, "not found");
    const auto decoded = PercentDecode(request.path);
    if (!decoded) return missing;
    const std::string name = *decoded == "/" ? "index.html" : decoded->substr(1);
    const std::size_t dot = name.rfind('.');
    // The checks run on the decoded name, so "%2F" cannot slip a slash past them.
    if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos || dot == std::string::npos) {
        return missing;
    }
    const auto type = Types().find(Lower(name.substr(dot + 1)));
    if (type == Types().end()) return missing;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer.
    const int fd = open((site + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return missing;
    struct stat info {};
    Reply reply;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kLargestFile) {
        close(fd);
        return missing;
    }
    reply.body.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < reply.body.size()) {
        const ssize_t n = read(fd, reply.body.data() + got, reply.body.size() - got);
        // A read that ends early (end of file or error) leaves the body cut to the bytes actually
        // read.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    reply.body.resize(got);
    reply.type = type->second;
    reply.headers.emplace_back("Cache-Control", "no-cache");
    return reply;
}

// IPv4 only. With port 0 the system picks a free port, and getsockname puts the bound port in
// *bound.
int Listen(const std::string& host, int port, int* bound, std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        *error = host + " is not an IPv4 address";
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        return -1;
    }
    // SO_REUSEADDR lets a restarted bank bind while its old connections linger in TIME_WAIT; on Linux it
    // never lets a second listener share the port (SO_REUSEPORT would, and is not set).
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, kBacklog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // errno is saved before close, which could change it.
        const int why = errno;
        close(fd);
        const std::string where = host + ":" + std::to_string(port);
        *error = why == EADDRINUSE ? "port " + where + " is taken by another program (is a demo bank running already?)"
                                   : "cannot listen on " + where + ": " + std::strerror(why);
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// done is set by the thread itself after Serve returns, so Reap(false) joins only threads that
// will not block the join.
struct BankServer::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

BankServer::BankServer(DemoBank& bank) : bank_(bank) {}

BankServer::~BankServer() { Stop(); }

// On failure, whatever was already opened stays in the members, and Stop (also run by the
// destructor) releases it.
bool BankServer::Start(const ServerOptions& options, std::string* error) {
    options_ = options;
    // A write to a connection the peer closed fails with EPIPE instead of ending the process (TLS writes
    // go through write(2), which has no MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    struct stat info {};
    if (stat(options.site.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "no site folder at " + options.site;
        return false;
    }
    if (options.httpsPort >= 0) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        // Stored before the checks, so a context whose certificate fails is still freed by Stop.
        tls_ = context;
        if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(context, options.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            *error = "cannot use the certificate " + options.certificate + " and key " + options.key;
            return false;
        }
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    if (options.httpPort >= 0 && (httpListener_ = Listen(options.host, options.httpPort, &httpPort_, error)) < 0) {
        return false;
    }
    if (options.httpsPort >= 0 && (httpsListener_ = Listen(options.host, options.httpsPort, &httpsPort_, error)) < 0) {
        return false;
    }
    acceptThread_ = std::thread([this] { Accept(); });
    return true;
}

// stopping_.exchange makes the wake byte a one-time write. The accept thread is joined first, so
// no worker can be added while Reap(true) joins the rest.
void BankServer::Stop() {
    // The wake pipe stays readable from here on: a thread that has not reached its first wait yet sees it
    // there, so no stop is lost however early it comes.
    if (wake_[1] >= 0 && !stopping_.exchange(true)) {
        const char byte = 1;
        while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    Reap(true);
    // Every descriptor is reset to -1, so a second Stop closes nothing twice.
    for (int* fd : {&httpListener_, &httpsListener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // SSL_CTX_free accepts a null pointer, so this also holds when HTTPS was never set up.
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    tls_ = nullptr;
}

// Finished workers are moved out under the lock and joined after it is released, so Accept never
// waits on a join to add a connection.
void BankServer::Reap(bool all) {
    std::vector<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        auto keep = std::partition(workers_.begin(), workers_.end(),
                                   [all](const auto& w) { return !all && !w->done.load(); });
        std::move(keep, workers_.end(), std::back_inserter(finished));
        workers_.erase(keep, workers_.end());
    }
    for (auto& worker : finished) worker->thread.join();
}

void BankServer::Accept() {
    while (!stopping_) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {httpListener_, POLLIN, 0}, {httpsListener_, POLLIN, 0}};
        const int n = poll(fds, 3, 1000);  // a second at most, to join the threads of ended connections
        Reap(false);
        // A poll failure other than EINTR ends the accept loop; connections already open keep
        // running until Stop.
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        for (int i = 1; i < 3; ++i) {
            // A listener that was never opened has fd -1; poll ignores it and reports no events.
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
            const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // When the process is out of descriptors the listener stays readable, so the short
                // sleep keeps this loop from spinning.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::lock_guard<std::mutex> lock(workersMutex_);
            // Over the limit, the connection is closed at once with no reply.
            if (workers_.size() >= kMaxConnections) {
                close(fd);
                continue;
            }
            // Replies go out in one write each; without this the last part of a reply waits for the
            // peer's delayed acknowledgement of the first.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto worker = std::make_unique<Worker>();
            Worker* raw = worker.get();
            const bool https = i == 2;
            // raw stays valid because the Worker leaves workers_ only in Reap, which joins this
            // thread before the Worker is destroyed.
            worker->thread = std::thread([this, raw, fd, https] {
                Serve(fd, https);
                raw->done = true;
            });
            workers_.push_back(std::move(worker));
        }
    }
}

void BankServer::Serve(int fd, bool https) {
    SSL* ssl = nullptr;
    if (https) {
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        // SSL_free accepts null, and the socket is closed here because no Stream owns it yet.
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    // From here every return closes the connection through the Stream's destructor.
    Stream stream(fd, wake_[0], ssl);
    const auto requestTime = std::chrono::seconds(options_.requestSeconds);
    const auto idleTime = std::chrono::seconds(options_.idleSeconds);
    // The first request's clock starts at the connection (TLS handshake included).
    auto deadline = Clock::now() + requestTime;
    if (!stream.Handshake(deadline)) return;
    std::string in;
    char buffer[16384];
    bool first = true;
    // Each reply gets its own fresh deadline, independent of how long the request took.
    const auto answer = [&](const Reply& reply, bool headOnly, bool close) {
        return stream.Write(Format(reply, headOnly, close), Clock::now() + requestTime);
    };
    // A refusal ends the connection: its bytes can no longer be framed.
    const auto refuse = [&](const std::string& path, int status, const std::string& why) {
        // Linger runs only when the refusal was written; a failed write just closes.
        if (answer(Refused(path, status, why), false, true)) stream.Linger();
    };
    for (;;) {
        // Wait for the request's first byte: its own deadline starts there.
        while (in.empty() || in == "\r\n" || in == "\n") {
            in.clear();
            const long n = stream.Read(buffer, sizeof buffer, first ? deadline : Clock::now() + idleTime);
            // A close, timeout, failure or stop while waiting gets no reply.
            if (n <= 0) return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        if (!first) deadline = Clock::now() + requestTime;
        first = false;
        in.erase(0, std::min(in.find_first_not_of("\r\n"), in.size()));  // blank lines before a request

        std::size_t headEnd = 0;
        while ((headEnd = HeadEnd(in)) == std::string::npos) {
            // Over 16 KiB buffered without an empty line is refused; a whole head larger than that
            // arriving in one read is caught at headEnd instead.
            if (in.size() > kLargestHead) {
                refuse("", 431, "the request's header block is larger than 16 KiB");
                return;
            }
            const long n = stream.Read(buffer, sizeof buffer, deadline);
            // Only a timeout gets a 408; a close or failure returns without writing.
            if (n == Stream::kTimedOut) refuse("", 408, "the request did not arrive in time");
            if (n <= 0) return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        Request request;
        std::optional<Refusal> refusal;
        if (headEnd > kLargestHead) {
            refusal = Refusal{431, "the request's header block is larger than 16 KiB"};
        } else {
            refusal = ParseHead(in.substr(0, headEnd), &request);
        }
        std::size_t consumed = headEnd;

        // The body: a single Content-Length, or chunked; over 64 KiB is refused as soon as it is announced.
        const std::size_t lengths = request.Count("content-length");
        const std::size_t encodings = request.Count("transfer-encoding");
        const std::string length = request.Header("content-length");
        if (refusal) {
        } else if (lengths > 1) {
            refusal = Refusal{400, "more than one Content-Length header"};
        } else if (encodings > 0 && lengths > 0) {
            refusal = Refusal{400, "both Content-Length and Transfer-Encoding"};
        } else if (encodings > 1 || (encodings == 1 && Lower(request.Header("transfer-encoding")) != "chunked")) {
            refusal = Refusal{501, "the only transfer coding understood is chunked"};
        } else if (lengths == 1 && (length.empty() || !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))) {
            refusal = Refusal{400, "Content-Length is not a decimal number"};
        } else if (lengths == 1 && (length.size() > 9 || std::stoul(length) > kLargestBody)) {
            refusal = Refusal{413, "the body is larger than 64 KiB"};
        }
        // Content-Length: 0 means no body, so no 100 Continue is sent for it.
        const bool hasBody = encodings == 1 || (lengths == 1 && length != "0");
        // 100 Continue goes out only when no body byte has arrived yet and the client asked for
        // it.
        if (!refusal && hasBody && in.size() == consumed && Lower(request.Header("expect")) == "100-continue" &&
            !stream.Write("HTTP/1.1 100 Continue\r\n\r\n", deadline)) {
            return;
        }
        // Makes at least need bytes from consumed available in `in`; false when they do not arrive in time.
        bool timedOut = false;
        // Reads until at least need bytes past consumed are buffered. On a close or failure it
        // returns false, and timedOut tells a timeout apart.
        const auto have = [&](std::size_t need) {
            while (in.size() < consumed + need) {
                const long n = stream.Read(buffer, sizeof buffer, deadline);
                if (n <= 0) {
                    timedOut = n == Stream::kTimedOut;
                    return false;
                }
                in.append(buffer, static_cast<std::size_t>(n));
            }
            return true;
        };
        bool complete = true;
        if (!refusal && lengths == 1) {
            const std::size_t size = std::stoul(length);
            complete = have(size);
            if (complete) request.body = in.substr(consumed, size);
            consumed += size;
        } else if (!refusal && encodings == 1) {
            // Each pass reads one size line and, unless it is the last chunk, that many bytes plus
            // the line end.
            for (bool last = false; complete && !refusal && !last;) {
                std::size_t lineEnd = std::string::npos;
                while (complete && (lineEnd = in.find('\n', consumed)) == std::string::npos) {
                    // A size line still without LF after 1024 bytes is refused.
                    if (in.size() - consumed > 1024) {
                        refusal = Refusal{400, "a chunk size line is malformed"};
                        break;
                    }
                    // Asks for one byte more than is buffered, so the search repeats after each
                    // read.
                    complete = have(in.size() - consumed + 1);
                }
                if (!complete || refusal) break;
                // The size runs up to a ";" (chunk extension) or the line end and is trimmed:
                // "1a;x\r\n" gives "1a", which is 26 bytes.
                const std::string line = Trim(in.substr(consumed, in.find_first_of(";\r\n", consumed) - consumed));
                consumed = lineEnd + 1;
                // At most eight hex digits, so the value fits in 32 bits before it is checked
                // against the limit.
                if (line.empty() || line.size() > 8 || !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
                    refusal = Refusal{400, "a chunk size line is malformed"};
                    break;
                }
                const std::size_t size = std::stoul(line, nullptr, 16);
                if (request.body.size() + size > kLargestBody) {
                    refusal = Refusal{413, "the body is larger than 64 KiB"};
                    break;
                }
                // The zero-size chunk ends the body; the trailer fields that follow are read and
                // discarded up to their empty line.
                if (size == 0) {
                    // Trailer fields, up to the empty line.
                    last = true;
                    for (;;) {
                        std::size_t end = std::string::npos;
                        while (complete && (end = in.find('\n', consumed)) == std::string::npos) {
                            if (in.size() - consumed > kLargestHead) {
                                refusal = Refusal{431, "the trailer fields are larger than 16 KiB"};
                                break;
                            }
                            complete = have(in.size() - consumed + 1);
                        }
                        if (!complete || refusal) break;
                        // Either "\n" or "\r\n" counts as the empty line.
                        const bool empty = end == consumed || (end == consumed + 1 && in[consumed] == '\r');
                        consumed = end + 1;
                        if (empty) break;
                    }
                    break;
                }
                // Needs one byte past the data to check the line end that follows it.
                complete = have(size + 1);
                if (!complete) break;
                request.body.append(in, consumed, size);
                consumed += size;
                // CRLF or a bare LF may end a chunk's data; after a CR, its LF must also be
                // buffered.
                if (in[consumed] == '\r') {
                    complete = have(2);
                    if (!complete) break;
                    ++consumed;
                }
                if (in[consumed] != '\n') {
                    refusal = Refusal{400, "a chunk does not end with CRLF"};
                    break;
                }
                ++consumed;
            }
        }
        // An incomplete request means the peer closed, the read failed or the deadline passed;
        // only the timeout is answered, with 408.
        if (!refusal && !complete) {
            if (timedOut) refuse(request.path, 408, "the request did not arrive in time");
            WipeString(request.body);
            WipeString(in);
            return;
        }
        if (refusal) {
            refuse(request.path, refusal->status, refusal->why);
            WipeString(request.body);
            WipeString(in);
            return;
        }

        Reply reply;
        if (request.path.rfind("/api/", 0) == 0) {
            // The cookie name depends on the connection, so an HTTP and an HTTPS visit each keep
            // their own visitor.
            const std::string cookie = https ? kSecureCookie : kCookie;
            std::string visitor = CookieValue(request, cookie);
            const std::string before = visitor;
            const Answer result =
                bank_.Handle(request.method, request.path, request.Header("content-type"), request.body, visitor);
            reply = Json(result.status, result.body);
            // Set-Cookie goes out only when Handle changed the visitor, for example from "" for a
            // visitor without a cookie to a new value.
            if (visitor != before) {
                // Path=/ and, over HTTPS, Secure with no Domain are what the __Host- prefix
                // requires; HttpOnly keeps the value away from page scripts.
                reply.headers.emplace_back("Set-Cookie", cookie + "=" + visitor + "; Path=/; HttpOnly; SameSite=Strict" +
                                                             (https ? "; Secure" : ""));
            }
        } else {
            reply = StaticFile(options_.site, request);
        }
        // The body and the bytes it came in may hold a PIN.
        WipeString(request.body);
        // Only the consumed bytes are wiped and dropped; a pipelined request after them stays in
        // `in` for the next pass.
        SecureWipe(in.data(), consumed);
        in.erase(0, consumed);
        const std::string connection = Lower(request.Header("connection"));
        // An HTTP/1.0 request always closes the connection, even with keep-alive; otherwise any
        // Connection value containing "close" does.
        const bool close = request.http10 || connection.find("close") != std::string::npos;
        if (!answer(reply, request.method == "HEAD", close) || close) break;
    }
    WipeString(in);
}

}  // namespace nobrix::demobank
