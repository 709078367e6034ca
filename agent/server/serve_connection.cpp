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

// Each wait for the peer lasts at most as long as the socket's own time-out; the whole handshake
// and request must arrive within the request limit, so a client that trickles bytes is dropped.
constexpr milliseconds kWaitLimit{1000};
constexpr milliseconds kRequestLimit{5000};
constexpr milliseconds kReplyTimeLimit{5000};

constexpr char kPreflightReply[] =
    "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: 0\r\n"
    "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n";
constexpr char kCommandReply[] =
    "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: %d\r\n"
    "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n%s";

// The browser type of the last request that named one; it steers the next connection's reads. Only
// the thread that reads requests touches it.
std::int32_t g_browserType = 0;

void Log(const char* text) { WriteLog(text, static_cast<std::int32_t>(std::strlen(text))); }

[[gnu::format(printf, 1, 2)]] void LogFormat(const char* format, ...) {
    if (!LogEnabled()) return;
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0) Log(line);
}

// A heap buffer that may hold customer data. Only the bytes that were used are wiped before it is
// freed: a request of a few hundred bytes in a 64 KB buffer costs a few hundred bytes of wiping, not
// two passes over the whole buffer (which also pushed the TLS library's data out of the caches).
class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { Free(); }

    // A fresh buffer of size bytes, keeping the old used bytes that fit; the rest is not
    // initialised. False (and the old buffer kept) when memory runs out.
    bool Resize(std::size_t size) {
        char* bytes = new (std::nothrow) char[size];
        if (bytes == nullptr) return false;
        const std::size_t keep = std::min(size, used_);
        if (keep != 0) std::memcpy(bytes, bytes_, keep);
        Free();
        bytes_ = bytes;
        size_ = size;
        used_ = keep;
        return true;
    }
    // The first n bytes (at most the size) have been written: they are wiped at the end.
    void Use(std::size_t n) { used_ = std::max(used_, std::min(n, size_)); }
    char* data() { return bytes_; }
    std::size_t size() const { return size_; }

private:
    void Free() {
        if (bytes_ != nullptr) {
            SecureWipe(bytes_, used_);
            delete[] bytes_;
        }
        bytes_ = nullptr;
        size_ = 0;
        used_ = 0;
    }

    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

// How many reads make one request, fed with each read's result: the first read, then more while
// reads come back full (the first read's size becomes the measure), and for Chrome one more read at
// each 98,304-byte step. Where these rules would stop although the request visibly lacks bytes (its
// header block has not ended, or its Content-Length announces more body), it reads on until the
// request is whole: a browser may send the headers and the body in separate records. The buffer is
// enlarged once for long requests.
class RequestReader {
public:
    enum class Next { kRead, kDone, kAbort };

    int total() const { return total_; }
    int capacityLeft() const { return capacity_ - total_; }

    // bytes: what the read gave (0 or less when the peer closed, failed or was silent); expired: the
    // whole-request limit has passed. kRead asks for another read at total().
    Next OnRead(int bytes, bool expired, WipedBuffer& buffer) {
        if (first_) {
            first_ = false;
            LogFormat("First read,bytes=%d", bytes);
            if (expired) return Next::kAbort;
            total_ = last_ = firstBytes_ = bytes;
            if (bytes <= 0) return Next::kDone;
            return Decide(expired, buffer.data());
        }
        if (again_) LogFormat("read again, len=%d", bytes);
        if (bytes <= 0) return Finish(expired);
        total_ += bytes;
        last_ = bytes;
        ++count_;
        if (!completing_ && !again_) {
            ++extra_;
        } else if (!completing_ && !thresholdSet_) {
            threshold_ = firstBytes_;
            thresholdSet_ = true;
        }
        if (total_ > kEnlargeAbove && !enlarged_) {
            if (!buffer.Resize(kLargeBufferBytes)) return Next::kAbort;
            capacity_ = kLargeCapacity;
            enlarged_ = true;
        }
        if (total_ >= capacity_) return Finish(expired);
        return completing_ ? Complete(expired, buffer.data()) : Decide(expired, buffer.data());
    }

private:
    Next Decide(bool expired, const char* text) {
        if (last_ >= threshold_) {
            again_ = true;
            return Next::kRead;
        }
        if (g_browserType != kBrowserChrome) {
            LogFormat("other read,mCount=%d, BrowserType=%d", count_, g_browserType);
            return Complete(expired, text);
        }
        LogFormat("chrome read,mCount=%d, BrowserType=%d", count_, g_browserType);
        if (count_ < 1 || extra_ > kMaxChromeExtra || total_ < (extra_ + 1) * kChromeStep) {
            return Complete(expired, text);
        }
        again_ = false;
        return Next::kRead;
    }
    // Reads on while the request lacks bytes that it announces, up to the largest buffer: the
    // silent second, the whole-request limit and the capacity still end it as every read.
    Next Complete(bool expired, const char* text) {
        if (announced_ == 0) {
            announced_ = AnnouncedRequestLength(text, static_cast<std::size_t>(total_), kLargeCapacity);
        }
        const std::size_t due = announced_ != 0 ? announced_ : std::size_t{kLargeCapacity};  // headers not ended
        if (expired || total_ >= capacity_ || static_cast<std::size_t>(total_) >= due) return Finish(expired);
        completing_ = again_ = true;
        return Next::kRead;
    }
    static Next Finish(bool expired) { return expired ? Next::kAbort : Next::kDone; }

    bool first_ = true;
    bool again_ = false;  // the pending read is a "read again" (not a Chrome step)
    bool completing_ = false;  // reading on for bytes the request announces
    bool thresholdSet_ = false;
    bool enlarged_ = false;
    int capacity_ = kFirstCapacity;
    int threshold_ = kFirstThreshold;
    int count_ = 0;
    int extra_ = 0;
    int total_ = 0;
    int last_ = 0;
    int firstBytes_ = 0;
    std::size_t announced_ = 0;  // AnnouncedRequestLength once the header block has ended
};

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
    if (!reply.Resize(length >= kLargeReplyFrom ? length + kLargeReplyExtra : kReplyBufferBytes)) return 0;
    const int n = std::snprintf(reply.data(), reply.size(), kCommandReply, static_cast<int>(length), text);
    if (n < 0) {
        reply.Use(reply.size());  // what it wrote before failing is unknown
        return 0;
    }
    const std::size_t framed = std::min(static_cast<std::size_t>(n), reply.size() - 1);
    reply.Use(framed + 1);  // the text and its terminating zero
    return framed;
}

}  // namespace

struct ClientConnection::Buffers {
    WipedBuffer input;
    WipedBuffer reply;
    HttpRequest request{};
    RequestReader reader;
    const char* writeText = nullptr;
    std::size_t writeLength = 0;
    const char* writeLog = nullptr;
};

ClientConnection::ClientConnection(SSL* ssl) : ssl_(ssl), fd_(ssl != nullptr ? SSL_get_fd(ssl) : -1) {
    if (fd_ >= 0) {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    limit_ = AgentClock().Now() + kRequestLimit;
    waitUntil_ = limit_;
    buffers_.reset(new (std::nothrow) Buffers);
    if (ssl_ == nullptr || buffers_ == nullptr || !buffers_->input.Resize(kFirstBufferBytes)) phase_ = Phase::kDone;
}

ClientConnection::~ClientConnection() { Close(); }

void ClientConnection::Close() {
    buffers_.reset();
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    phase_ = Phase::kDone;
    ERR_clear_error();
}

HttpRequest& ClientConnection::request() { return buffers_->request; }

ClientConnection::Step ClientConnection::Run(bool socketReady) {
    // An ended connection closes at once, so that the client sees the end of its reply right away.
    const Step step = Advance(socketReady);
    if (step == Step::kDone && (ssl_ != nullptr || fd_ >= 0)) Close();
    return step;
}

ClientConnection::Step ClientConnection::Advance(bool socketReady) {
    bool ready = socketReady;
    switch (phase_) {
        case Phase::kHandshake:
            return Handshake(ready);
        case Phase::kReading:
            return Read(ready);
        case Phase::kCommand:
            return Step::kCommand;
        case Phase::kWriting:
            return Write(ready);
        case Phase::kDone:
            break;
    }
    return Step::kDone;
}

// After the socket asked to wait: true to wait for it (events_ and waitUntil_ set), false when the
// operation fails (any other error, a silent second, or the limit passed, which marks it expired).
bool ClientConnection::Wait(int sslError, bool ready) {
    if (sslError == SSL_ERROR_WANT_READ) {
        events_ = POLLIN;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
        events_ = POLLOUT;
    } else {
        return false;
    }
    if (fd_ < 0) return false;
    const TimePoint now = AgentClock().Now();
    if (now >= limit_) {
        expired_ = true;
        return false;
    }
    if (ready) {
        waitUntil_ = std::min(limit_, now + kWaitLimit);
    } else if (now >= waitUntil_) {
        return false;
    }
    return true;
}

ClientConnection::Step ClientConnection::Handshake(bool& ready) {
    ERR_clear_error();
    const int r = SSL_accept(ssl_);
    if (r == 1) {
        phase_ = Phase::kReading;
        ready = true;
        return Read(ready);
    }
    if (Wait(SSL_get_error(ssl_, r), ready)) return Step::kWait;
    Log("SSL_accept fail");
    phase_ = Phase::kDone;
    return Step::kDone;
}

ClientConnection::Step ClientConnection::Read(bool& ready) {
    RequestReader& reader = buffers_->reader;
    for (;;) {
        int bytes = 0;
        if (reader.capacityLeft() > 0) {
            ERR_clear_error();
            const int r = SSL_read(ssl_, buffers_->input.data() + reader.total(), reader.capacityLeft());
            if (r > 0) {
                buffers_->input.Use(static_cast<std::size_t>(reader.total()) + static_cast<std::size_t>(r));
                bytes = r;
                ready = true;
            } else {
                if (Wait(SSL_get_error(ssl_, r), ready)) return Step::kWait;
                bytes = r < 0 ? r : -1;
            }
        }
        switch (reader.OnRead(bytes, expired_, buffers_->input)) {
            case RequestReader::Next::kRead:
                continue;
            case RequestReader::Next::kDone:
                return FinishRequest();
            case RequestReader::Next::kAbort:
                break;
        }
        phase_ = Phase::kDone;
        return Step::kDone;
    }
}

ClientConnection::Step ClientConnection::FinishRequest() {
    phase_ = Phase::kDone;
    const int total = buffers_->reader.total();
    if (total <= 0) return Step::kDone;
    char* text = buffers_->input.data();
    text[total] = '\0';
    buffers_->input.Use(static_cast<std::size_t>(total) + 1);
    const std::size_t length = strnlen(text, static_cast<std::size_t>(total));

    if (LogEnabled()) {
        std::string entry = RequestLogText(text, length);
        WriteLog(entry.c_str(), total);
        SecureWipe(entry.data(), entry.size());
    }

    HttpRequest& request = buffers_->request;
    ParseRequest(request, text, static_cast<std::int32_t>(length));
    {
        const FieldValue userAgent = FindHeader(request, "User-Agent");
        if (!userAgent) return Step::kDone;
        BrowserTypeFromUserAgent(userAgent.c_str(), g_browserType);
    }
    if (!IsCommandRequest(text, length)) {
        StartWriting(kPreflightReply, sizeof kPreflightReply - 1, "SSL_write OPTIONS");
        bool ready = true;
        return Write(ready);
    }
    ExtractParameters(request);
    phase_ = Phase::kCommand;
    return Step::kCommand;
}

void ClientConnection::Answer(std::int32_t result, char* replyText) {
    const bool answering = phase_ == Phase::kCommand;
    if (answering) phase_ = Phase::kDone;
    if (answering && result == 0) {
        const std::size_t framed = FrameReply(replyText != nullptr ? replyText : "", buffers_->reply);
        if (framed > 0) {
            StartWriting(buffers_->reply.data(), framed, "SSL_write POST");
        } else {
            Log("SSL_write POST");
        }
    }
    if (replyText != nullptr) {
        SecureWipe(replyText, std::strlen(replyText));
        delete[] replyText;
    }
}

void ClientConnection::StartWriting(const char* text, std::size_t length, const char* logLine) {
    phase_ = Phase::kWriting;
    buffers_->writeText = text;
    buffers_->writeLength = length;
    buffers_->writeLog = logLine;
    // A peer that does not take the reply within the reply limit loses it.
    limit_ = AgentClock().Now() + kReplyTimeLimit;
}

ClientConnection::Step ClientConnection::Write(bool& ready) {
    ERR_clear_error();
    const int r = SSL_write(ssl_, buffers_->writeText, static_cast<int>(buffers_->writeLength));
    if (r <= 0 && Wait(SSL_get_error(ssl_, r), ready)) return Step::kWait;
    Log(buffers_->writeLog);
    phase_ = Phase::kDone;
    return Step::kDone;
}

void ServeConnection(SSL* ssl, DispatchCallback callback) {
    if (ssl == nullptr) return;
    IgnoreBrokenPipes();
    if (callback == nullptr) {
        const int fd = SSL_get_fd(ssl);
        SSL_free(ssl);
        if (fd >= 0) close(fd);
        return;
    }
    ClientConnection connection(ssl);
    using Step = ClientConnection::Step;
    for (Step step = connection.Run(true); step != Step::kDone;) {
        if (step == Step::kCommand) {
            char* reply = nullptr;
            const std::int32_t result = callback(connection.request(), &reply, kDispatchSize);
            connection.Answer(result, reply);
            step = connection.Run(true);
            continue;
        }
        pollfd entry{connection.fd(), connection.events(), 0};
        step = connection.Run(AgentClock().Poll(&entry, 1, connection.deadline()) > 0);
    }
}

}  // namespace nobrix
