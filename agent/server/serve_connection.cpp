#include "agent/server/serve_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <csignal>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>

#include "agent/crypto/wipe.h"
#include "agent/server/diag_log.h"
#include "agent/server/http_request.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

using platform::AgentClock;
using platform::TimePoint;
using std::chrono::milliseconds;

constexpr std::size_t kFirstBufferBytes = 65552;
constexpr int kFirstCapacity = 65536;
constexpr std::size_t kLargeBufferBytes = 655376;
constexpr int kLargeCapacity = 655360;
constexpr int kEnlargeAbove = 48900;
constexpr int kFirstThreshold = 16380;
constexpr int kChromeStep = 0x18000;  // 98,304 bytes between Chrome's extra reads
constexpr int kMaxChromeExtra = 7;
constexpr std::size_t kReplyBufferBytes = 65896;
constexpr std::size_t kLargeReplyFrom = 65536;
constexpr std::size_t kLargeReplyExtra = 400;
constexpr std::int32_t kDispatchSize = 65536;

// Each wait for the peer lasts at most as long as the socket's own time-out (set by the accept
// loop); the whole handshake and request must arrive within the request limit, so a client that
// trickles bytes cannot hold the single-threaded server.
constexpr milliseconds kWaitLimit{1000};
constexpr milliseconds kRequestLimit{5000};
constexpr milliseconds kReplyLimit{5000};

constexpr char kPreflightReply[] =
    "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: 0\r\n"
    "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n";
constexpr char kCommandReply[] =
    "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: %d\r\n"
    "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n%s";

// The browser type of the last request that named one; it steers the next connection's reads.
std::int32_t g_browserType = 0;

void Log(const char* text) { WriteLog(text, static_cast<std::int32_t>(std::strlen(text))); }

[[gnu::format(printf, 1, 2)]] void LogFormat(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0) Log(line);
}

// A heap buffer that may hold customer data: zero-filled when made, wiped before it is freed.
class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { Free(); }

    // A fresh zero-filled buffer of size bytes, keeping the old content that fits. False (and the
    // old buffer kept) when memory runs out.
    bool Resize(std::size_t size) {
        char* bytes = new (std::nothrow) char[size]();
        if (bytes == nullptr) return false;
        if (bytes_ != nullptr) std::memcpy(bytes, bytes_, std::min(size, size_));
        Free();
        bytes_ = bytes;
        size_ = size;
        return true;
    }
    char* data() { return bytes_; }
    std::size_t size() const { return size_; }

private:
    void Free() {
        if (bytes_ != nullptr) {
            SecureWipe(bytes_, size_);
            delete[] bytes_;
        }
        bytes_ = nullptr;
        size_ = 0;
    }

    char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// TLS over the connection's socket in non-blocking mode: every wait is a poll bounded by the wait
// limit (one silent second fails the operation, as the socket time-out would) and by a deadline
// (passing it fails the operation and marks the connection expired).
class Connection {
public:
    explicit Connection(SSL* ssl) : ssl_(ssl), fd_(SSL_get_fd(ssl)) {
        if (fd_ >= 0) {
            const int flags = fcntl(fd_, F_GETFL);
            if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        }
    }

    void SetDeadline(TimePoint deadline) { deadline_ = deadline; }
    bool expired() const { return expired_; }

    bool Handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!WaitFor(SSL_get_error(ssl_, r))) return false;
        }
    }

    // Like a blocking read: the bytes read, or 0 or -1 when the peer closed, failed or was silent.
    int Read(char* into, int capacity) {
        if (capacity <= 0) return 0;
        for (;;) {
            ERR_clear_error();
            const int r = SSL_read(ssl_, into, capacity);
            if (r > 0) return r;
            if (!WaitFor(SSL_get_error(ssl_, r))) return r < 0 ? r : -1;
        }
    }

    // One TLS write of the whole text, retried while the socket asks to wait; a peer that does not
    // take the reply within the reply limit loses it.
    void Write(const char* text, std::size_t length) {
        if (length == 0) return;
        deadline_ = AgentClock().Now() + kReplyLimit;
        for (;;) {
            ERR_clear_error();
            const int r = SSL_write(ssl_, text, static_cast<int>(length));
            if (r > 0 || !WaitFor(SSL_get_error(ssl_, r))) return;
        }
    }

private:
    bool WaitFor(int sslError) {
        short events;
        if (sslError == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return false;
        }
        if (fd_ < 0) return false;
        platform::Clock& clock = AgentClock();
        const TimePoint now = clock.Now();
        if (now >= deadline_) {
            expired_ = true;
            return false;
        }
        pollfd entry{fd_, events, 0};
        const int ready = clock.Poll(&entry, 1, std::min(deadline_, now + kWaitLimit));
        if (ready > 0) return true;
        if (ready == 0 && clock.Now() >= deadline_) expired_ = true;
        return false;
    }

    SSL* ssl_;
    int fd_;
    TimePoint deadline_ = AgentClock().Now() + kRequestLimit;
    bool expired_ = false;
};

// Reads one request into buffer (enlarged once for long requests). The total bytes read, or 0 or
// less when nothing arrived; aborted is set when the connection must close without a reply.
int ReadRequest(Connection& connection, WipedBuffer& buffer, bool& aborted) {
    int capacity = kFirstCapacity;
    int threshold = kFirstThreshold;
    int count = 0;
    int extra = 0;
    bool thresholdSet = false;
    bool enlarged = false;

    const int first = connection.Read(buffer.data(), capacity);
    LogFormat("First read,bytes=%d", first);
    if (connection.expired()) {
        aborted = true;
        return 0;
    }
    int total = first;
    int last = first;
    if (first <= 0) return first;

    for (;;) {
        if (last < threshold) {
            if (g_browserType != kBrowserChrome) {
                LogFormat("other read,mCount=%d, BrowserType=%d", count, g_browserType);
                break;
            }
            LogFormat("chrome read,mCount=%d, BrowserType=%d", count, g_browserType);
            if (count < 1 || extra > kMaxChromeExtra || total < (extra + 1) * kChromeStep) break;
            const int r = connection.Read(buffer.data() + total, capacity - total);
            if (r <= 0) break;
            total += r;
            last = r;
            ++count;
            ++extra;
        } else {
            const int r = connection.Read(buffer.data() + total, capacity - total);
            LogFormat("read again, len=%d", r);
            if (r <= 0) break;
            total += r;
            last = r;
            ++count;
            if (!thresholdSet) {
                threshold = first;
                thresholdSet = true;
            }
        }
        if (total > kEnlargeAbove && !enlarged) {
            if (!buffer.Resize(kLargeBufferBytes)) {
                aborted = true;
                return 0;
            }
            capacity = kLargeCapacity;
            enlarged = true;
        }
        if (total >= capacity) break;
    }
    if (connection.expired()) aborted = true;
    return total;
}

// A client that closes early must not end the agent with SIGPIPE on the reply's write.
void IgnoreBrokenPipes() {
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

// The command reply framed into reply; its length.
std::size_t FrameReply(const char* text, WipedBuffer& reply) {
    const std::size_t length = std::strlen(text);
    if (length >= kLargeReplyFrom && !reply.Resize(length + kLargeReplyExtra)) return 0;
    const int n = std::snprintf(reply.data(), reply.size(), kCommandReply, static_cast<int>(length), text);
    if (n < 0) return 0;
    return std::min(static_cast<std::size_t>(n), reply.size() - 1);
}

void Serve(Connection& connection, DispatchCallback callback, WipedBuffer& input, WipedBuffer& reply) {
    if (!connection.Handshake()) {
        Log("SSL_accept fail");
        return;
    }

    bool aborted = false;
    const int total = ReadRequest(connection, input, aborted);
    if (aborted || total <= 0) return;
    char* text = input.data();
    text[total] = '\0';
    const std::size_t length = strnlen(text, static_cast<std::size_t>(total));

    std::string entry = RequestLogText(text, length);
    WriteLog(entry.c_str(), total);
    SecureWipe(entry.data(), entry.size());

    HttpRequest request{};
    ParseRequest(request, text, static_cast<std::int32_t>(length));

    {
        const FieldValue userAgent = FindHeader(request, "User-Agent");
        if (!userAgent) return;
        BrowserTypeFromUserAgent(userAgent.c_str(), g_browserType);
    }

    if (!IsCommandRequest(text, length)) {
        connection.Write(kPreflightReply, sizeof kPreflightReply - 1);
        Log("SSL_write OPTIONS");
        return;
    }

    ExtractParameters(request);
    char* replyText = nullptr;
    const std::int32_t result = callback(request, &replyText, kDispatchSize);
    if (result == 0) {
        const std::size_t framed = FrameReply(replyText != nullptr ? replyText : "", reply);
        if (framed > 0) connection.Write(reply.data(), framed);
        Log("SSL_write POST");
    }
    if (replyText != nullptr) {
        SecureWipe(replyText, std::strlen(replyText));
        delete[] replyText;
    }
}

}  // namespace

void ServeConnection(SSL* ssl, DispatchCallback callback) {
    if (ssl == nullptr) return;
    IgnoreBrokenPipes();
    const int fd = SSL_get_fd(ssl);
    {
        Connection connection(ssl);
        connection.SetDeadline(AgentClock().Now() + kRequestLimit);
        WipedBuffer input;
        WipedBuffer reply;
        if (input.Resize(kFirstBufferBytes) && reply.Resize(kReplyBufferBytes) && callback != nullptr) {
            Serve(connection, callback, input, reply);
        }
    }
    // No close-notify: the connection just ends.
    SSL_free(ssl);
    if (fd >= 0) close(fd);
}

}  // namespace nobrix
