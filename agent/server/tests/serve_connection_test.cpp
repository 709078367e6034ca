// One connection at a time over real TLS in-process: a throw-away CA and localhost certificate made
// at run time, a loopback listener, ServeConnection on the accepted socket, and an OpenSSL client
// thread that sends its request as chosen TLS records.
#include "agent/server/serve_connection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "agent/server/diag_log.h"
#include "agent/server/http_request.h"
#include "agent/server/tests/log_fixture.h"
#include "agent/server/tests/tls_peer.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kPreflight[] =
    "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: 0\r\n"
    "Access-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n";

std::string CommandReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
           "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nAccess-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n" + body;
}

const char kChromeAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
const char kFirefoxAgent[] = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

std::string Part(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The Content-Length header of a POST: none, the body's own length (as browsers send), or a given one.
constexpr std::int64_t kNoLength = -1;
constexpr std::int64_t kBodyLength = -2;

std::string MultipartPost(const std::string& userAgent, const std::string& parts,
                          std::int64_t contentLength = kNoLength) {
    const std::string body = parts + "--XyZ--\r\n";
    std::string length;
    if (contentLength != kNoLength) {
        length = "Content-Length: " +
                 std::to_string(contentLength == kBodyLength ? static_cast<std::int64_t>(body.size()) : contentLength) +
                 "\r\n";
    }
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" + length + "\r\n" + body;
}

std::string Get(const std::string& userAgent, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent + "\r\n\r\n";
}

// What the test callback saw, and what it answers.
struct Dispatch {
    int calls = 0;
    std::size_t textLength = 0;
    Fields parameters;
    std::int32_t result = 0;
    std::string reply = "0";
};
Dispatch g_dispatch;

std::int32_t TestCallback(HttpRequest& request, char** reply, std::int32_t size) {
    EXPECT_EQ(size, 65536);
    ++g_dispatch.calls;
    g_dispatch.textLength = std::strlen(request.data);
    g_dispatch.parameters.clear();
    for (std::int32_t i = 0; i < request.parameterCount; ++i) {
        const HttpField& f = request.parameters[i];
        g_dispatch.parameters.emplace_back(std::string(f.name, f.nameLength), std::string(f.value, f.valueLength));
    }
    *reply = new char[g_dispatch.reply.size() + 1];
    std::memcpy(*reply, g_dispatch.reply.c_str(), g_dispatch.reply.size() + 1);
    return g_dispatch.result;
}

class ServeConnectionTest : public testing::TlsFixture {
protected:
    void SetUp() override {
        g_dispatch = Dispatch{};
        TlsFixture::SetUp();
        testing::SetTimeouts(listener_, 30);  // bounds accept when a client never comes
    }

    int Connect() const { return testing::ConnectLoopback(port_); }

    // Accepts one connection as the accept loop does and serves it; the socket is published in accepted.
    void ServeOne(std::atomic<int>* accepted = nullptr) {
        const int fd = accept(listener_, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        if (accepted != nullptr) *accepted = fd;
        testing::SetTimeouts(fd, 1);
        SSL* ssl = SSL_new(serverContext_);
        SSL_set_fd(ssl, fd);
        ServeConnection(ssl, &TestCallback);
    }

    // ServeOne on a thread of its own; served is set when it has ended.
    std::thread ServeOneAside(std::atomic<int>& accepted, std::atomic<bool>& served) {
        return std::thread([this, &accepted, &served] {
            ServeOne(&accepted);
            served = true;
        });
    }

    std::string Client(const std::vector<std::string>& records) const {
        return testing::TlsClient(clientContext_, port_, records);
    }

    // Serves one request sent as the given records; the client's view of the reply.
    std::string Exchange(const std::vector<std::string>& records) {
        std::string reply;
        std::thread client([&] { reply = Client(records); });
        ServeOne();
        client.join();
        return reply;
    }
    std::string Exchange(const std::string& request) { return Exchange(std::vector<std::string>{request}); }
};

TEST_F(ServeConnectionTest, RequestsAndReplies) {
    const std::string query = "/x?a0=http%3A%2F%2F127.0.0.1%3A8080&a1=mth&a2=GetReaders";
    struct {
        const char* label;
        std::string request;
        std::int32_t callbackResult;
        int calls;
        std::string reply;
        Fields parameters;
    } const cases[] = {
        {"pre-flight", "OPTIONS / HTTP/1.1\r\nUser-Agent: x\r\nAccess-Control-Request-Method: POST\r\n\r\n", 0, 0,
         kPreflight, {}},
        {"pre-flight without User-Agent", "OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "", {}},
        {"any other method is a pre-flight", "HEAD / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", 0, 0, kPreflight, {}},
        {"GET without User-Agent", "GET " + query + " HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "", {}},
        {"user-agent in small letters does not count", "GET " + query + " HTTP/1.1\r\nuser-agent: x\r\n\r\n", 0,
         0, "", {}},
        {"GET with a query", Get(kFirefoxAgent, query), 0, 1, CommandReply("4099"),
         {{"a0", "http%3A%2F%2F127.0.0.1%3A8080"}, {"a1", "mth"}, {"a2", "GetReaders"}}},
        {"POST with form-data", MultipartPost(kChromeAgent, Part("a0", "o") + Part("a1", "set") + Part("a2", "x")),
         0, 1, CommandReply("4099"), {{"a0", "o"}, {"a1", "set"}, {"a2", "x"}}},
        {"a stray byte before POST", "\x7f" + MultipartPost(kChromeAgent, Part("a0", "o")), 0, 1,
         CommandReply("4099"), {{"a0", "o"}}},
        {"URL-encoded POST reaches the callback without parameters",
         "POST / HTTP/1.1\r\nUser-Agent: x\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na0=o&a1=set",
         0, 1, CommandReply("4099"), {}},
        {"callback refuses", Get(kFirefoxAgent, query), -1, 1, "", {{"a0", "http%3A%2F%2F127.0.0.1%3A8080"},
                                                                     {"a1", "mth"}, {"a2", "GetReaders"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        g_dispatch = Dispatch{};
        g_dispatch.result = c.callbackResult;
        g_dispatch.reply = "4099";
        EXPECT_EQ(Exchange(c.request), c.reply);
        EXPECT_EQ(g_dispatch.calls, c.calls);
        EXPECT_EQ(g_dispatch.parameters, c.parameters);
    }
}

TEST_F(ServeConnectionTest, LongReplySentWhole) {
    std::string body(70000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 26);
    g_dispatch.reply = body;
    EXPECT_EQ(Exchange(Get(kFirefoxAgent, "/x?a0=o&a1=get&a2=y")), CommandReply(body));
}

// The request split into records of the given sizes, headers first and a filler body.
std::vector<std::string> Records(const std::string& userAgent, const std::vector<std::size_t>& sizes,
                                 std::int64_t contentLength) {
    std::string text = MultipartPost(userAgent, Part("a0", "o"), contentLength);
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;
    text.resize(total, 'f');
    std::vector<std::string> records;
    std::size_t from = 0;
    for (std::size_t size : sizes) {
        records.push_back(text.substr(from, size));
        from += size;
    }
    return records;
}

std::vector<std::size_t> Sizes(std::initializer_list<std::pair<int, std::size_t>> runs) {
    std::vector<std::size_t> sizes;
    for (const auto& [count, size] : runs) sizes.insert(sizes.end(), count, size);
    return sizes;
}

TEST_F(ServeConnectionTest, ReadStrategy) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);
    struct {
        const char* label;
        const char* previousAgent;  // the remembered browser type comes from the previous request
        std::vector<std::size_t> records;
        std::int64_t contentLength;
        std::size_t received;
        const char* logLine;
    } const cases[] = {
        {"one short record", kChromeAgent, Sizes({{1, 2000}, {1, 1000}}), kNoLength, 2000,
         "chrome read,mCount=0, BrowserType=1"},
        {"other browsers stop at the first short read", kFirefoxAgent, Sizes({{6, 16384}, {2, 1000}}), kNoLength,
         99304, "other read,mCount=6, BrowserType=4"},
        {"Chrome reads once more past 98,304 bytes", kChromeAgent, Sizes({{6, 16384}, {2, 1000}}), kNoLength,
         100304, "chrome read,mCount=7, BrowserType=1"},
        {"Chrome reads once more at each 98,304-byte step", kChromeAgent, Sizes({{12, 16384}, {4, 1000}}),
         kNoLength, 199608, "chrome read,mCount=14, BrowserType=1"},
        {"a long request is cut at 655,360 bytes", kFirefoxAgent, Sizes({{43, 16384}}), kNoLength, 655360,
         "read again, len=16384"},
        {"a Content-Length already met reads no further", kFirefoxAgent, Sizes({{1, 2000}, {1, 1000}}), 100, 2000,
         "other read,mCount=0, BrowserType=4"},
        {"short records read on up to the Content-Length", kFirefoxAgent, Sizes({{1, 2000}, {3, 1000}, {1, 500}}),
         4500, 5000, "read again, len=1000"},
        {"a huge Content-Length is read no further than 655,360 bytes", kChromeAgent,
         Sizes({{1, 1000}, {42, 16000}}), 4000000000, 655360, "read again, len=14360"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange(Get(c.previousAgent, "/x?a0=o&a1=mth&a2=y"));
        g_dispatch = Dispatch{};
        Exchange(Records(kFirefoxAgent, c.records, c.contentLength));
        EXPECT_EQ(g_dispatch.calls, 1);
        EXPECT_EQ(g_dispatch.textLength, c.received);
        EXPECT_EQ(g_dispatch.parameters, (Fields{{"a0", "o"}}));
        EXPECT_NE(documents.ReadLog().find(c.logLine), std::string::npos);
    }
}

// Occurrences of text in log.
std::size_t Count(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A browser sends a POST's headers and its body as separate records; every record of it is read, and
// nothing past a request that is whole.
TEST_F(ServeConnectionTest, RequestsSplitIntoRecordsAreReadWhole) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);
    const Fields fields = {{"a0", "https://bank.nobrix.test"}, {"a1", "mth"}, {"a2", "TransferDialog"},
                           {"a3", std::string(600, 'd')}};
    std::string parts;
    for (const auto& [name, value] : fields) parts += Part(name, value);
    const std::string post = MultipartPost(kChromeAgent, parts, kBodyLength);
    const std::size_t headerEnd = post.find("\r\n\r\n") + 4;
    const std::string headers = post.substr(0, headerEnd);
    const std::string body = post.substr(headerEnd);
    const std::string get = Get(kFirefoxAgent, "/x?a0=o&a1=mth&a2=GetReaders");

    struct {
        const char* label;
        std::vector<std::string> records;
        std::size_t received;
        Fields parameters;
    } const cases[] = {
        {"headers, then the body", {headers, body}, post.size(), fields},
        {"headers, then the body in two records", {headers, body.substr(0, 300), body.substr(300)}, post.size(),
         fields},
        {"the header block itself split", {post.substr(0, 40), post.substr(40, headerEnd - 40), body}, post.size(),
         fields},
        {"a whole POST in one record; a later record is not read", {post, "stray"}, post.size(), fields},
        {"a GET in one record; a later record is not read", {get, "stray"}, get.size(),
         {{"a0", "o"}, {"a1", "mth"}, {"a2", "GetReaders"}}},
    };
    for (const char* previousAgent : {kChromeAgent, kFirefoxAgent}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", after " + previousAgent);
            Exchange(Get(previousAgent, "/x?a0=o&a1=mth&a2=y"));
            documents.RemoveLog();
            g_dispatch = Dispatch{};
            const bool whole = c.received == c.records[0].size();
            const std::string reply = Exchange(c.records);
            // A record left unread may reset the connection before the client reads the reply.
            if (!whole) {
                EXPECT_EQ(reply, CommandReply("0"));
            }
            EXPECT_EQ(g_dispatch.calls, 1);
            EXPECT_EQ(g_dispatch.textLength, c.received);
            EXPECT_EQ(g_dispatch.parameters, c.parameters);
            const std::string log = documents.ReadLog();
            EXPECT_NE(log.find(",Data=First read,bytes=" + std::to_string(c.records[0].size()) + "\r\n"),
                      std::string::npos);
            EXPECT_EQ(Count(log, "read again, len="), whole ? 0 : c.records.size() - 1);
            if (!whole) {
                EXPECT_NE(log.find(",Data=read again, len=" + std::to_string(c.records.back().size()) + "\r\n"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(ServeConnectionTest, LogHoldsNoParameterValueOrBody) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);

    const std::string get = Get(kFirefoxAgent, "/x?a0=s3cr3t-origin&a1=mth&a2=s3cr3t-cmd&a3=s3cr3t-pin");
    const std::string post =
        MultipartPost(kChromeAgent, Part("a0", "o") + Part("a3", "s3cr3t-account") + "s3cr3t-body\r\n");
    const std::string longHeader = "GET /x?a0=s3cr3t&a1=get HTTP/1.1\r\nUser-Agent: x\r\nX-Long: " +
                                   std::string(7000, 'L') + "\r\n\r\n";
    for (const std::string& request : {get, post, longHeader}) Exchange(request);
    Exchange("OPTIONS / HTTP/1.1\r\nUser-Agent: x\r\n\r\n");

    const std::string longEntryStart = "GET /x HTTP/1.1\r\nUser-Agent: x\r\nX-Long: ";  // then cut at 6,400
    const std::string log = documents.ReadLog();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    const std::string entries[] = {
        "ReceiveLen=" + std::to_string(get.size()) + ",Data=GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
            kFirefoxAgent + "\r\n\r\n",
        "ReceiveLen=" + std::to_string(post.size()) + ",Data=POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
            kChromeAgent + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n",
        "ReceiveLen=" + std::to_string(longHeader.size()) + ",Data=" + longEntryStart +
            std::string(6400 - longEntryStart.size(), 'L') + "\r\n",
        "ReceiveLen=17,Data=SSL_write OPTIONS\r\n",
        ",Data=First read,bytes=" + std::to_string(get.size()) + "\r\n",
        ",Data=SSL_write POST\r\n",
    };
    for (const std::string& entry : entries) EXPECT_NE(log.find(entry), std::string::npos) << entry;
}

// The server has taken every byte sent so far and waits on the clock again.
void WaitUntilServerWaits(const std::atomic<int>& serverFd, platform::ManualClock& clock) {
    for (int spins = 0; spins < 30000; ++spins) {
        int unread = -1;
        const int fd = serverFd;
        if (fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 && clock.Waiters() >= 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the server never waited";
}

// Moves the clock on in steps up to endAtMs, each time once the server waits, with step(elapsed)
// before each move; then waits for the server to end there (moving time on if it is held, a failure).
void DriveClock(platform::ManualClock& clock, const std::atomic<int>& serverFd, const std::atomic<bool>& served,
                int stepMs, int endAtMs, const std::function<void(int)>& step) {
    for (int elapsed = 0; elapsed < endAtMs; elapsed += stepMs) {
        step(elapsed);
        WaitUntilServerWaits(serverFd, clock);
        if (served) {
            ADD_FAILURE() << "ended at " << elapsed << " ms";
            return;
        }
        clock.Advance(std::chrono::milliseconds(stepMs));
    }
    for (int spins = 0; spins < 5000 && !served; ++spins) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!served) {
        ADD_FAILURE() << "still held at " << endAtMs << " ms";
        while (!served) clock.Advance(std::chrono::milliseconds(1000));
    }
}

TEST_F(ServeConnectionTest, SlowClientsAreDroppedAtTheirLimitsAndTheNextServed) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);

    struct {
        const char* label;
        int byteEveryMs;  // 0: silent after the record header
        int dropAtMs;
    } const cases[] = {
        // A TLS record header promising 512 bytes, then one byte every 200 ms: never a silent
        // second, never a finished handshake; the whole-request limit ends it.
        {"trickling", 200, 5000},
        {"silent", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        documents.RemoveLog();
        std::atomic<int> serverFd{-1};
        std::atomic<bool> served{false};
        std::thread server = ServeOneAside(serverFd, served);
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        const char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
        ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
        DriveClock(clock, serverFd, served, c.byteEveryMs > 0 ? c.byteEveryMs : 100, c.dropAtMs, [&](int elapsed) {
            EXPECT_EQ(documents.ReadLog().find("SSL_accept fail"), std::string::npos) << "at " << elapsed << " ms";
            const char zero = 0;
            if (c.byteEveryMs > 0) {
                EXPECT_EQ(send(fd, &zero, 1, MSG_NOSIGNAL), 1);
            }
        });
        server.join();
        EXPECT_NE(documents.ReadLog().find(",Data=SSL_accept fail\r\n"), std::string::npos);
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0);  // closed by the server
        close(fd);

        EXPECT_EQ(Exchange(Get(kFirefoxAgent, "/x?a0=o&a1=mth&a2=y")), CommandReply("0"));
    }
}

// A Content-Length that the body never reaches holds the request no longer than a silent second
// (answered with what arrived) or the whole-request limit (dropped), as any unfinished read.
TEST_F(ServeConnectionTest, AContentLengthNeverMetEndsAtTheLimits) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    const std::string post = MultipartPost(kFirefoxAgent, Part("a0", "o") + Part("a1", "mth"), 100000000);
    const std::size_t headerEnd = post.find("\r\n\r\n") + 4;

    struct {
        const char* label;
        int byteEveryMs;  // 0: silent after the body
        int endAtMs;
        int calls;
    } const cases[] = {
        {"silent", 0, 1000, 1},
        {"trickling a record every 200 ms", 200, 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        g_dispatch = Dispatch{};
        std::atomic<int> serverFd{-1};
        std::atomic<bool> served{false};
        std::thread server = ServeOneAside(serverFd, served);
        const int fd = Connect();
        const int on = 1;  // each record leaves at once, before the clock moves on
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(clientContext_);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        EXPECT_EQ(SSL_connect(ssl), 1);
        for (const std::string& record : {post.substr(0, headerEnd), post.substr(headerEnd)}) {
            EXPECT_EQ(SSL_write(ssl, record.data(), static_cast<int>(record.size())), static_cast<int>(record.size()));
        }
        std::size_t sent = post.size();
        DriveClock(clock, serverFd, served, c.byteEveryMs > 0 ? c.byteEveryMs : 100, c.endAtMs, [&](int) {
            if (c.byteEveryMs > 0 && SSL_write(ssl, "f", 1) == 1) ++sent;
        });
        server.join();
        std::string reply;
        char buffer[4096];
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
        SSL_free(ssl);
        close(fd);

        EXPECT_EQ(g_dispatch.calls, c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(reply, CommandReply("0"));
            EXPECT_EQ(g_dispatch.textLength, sent);
            EXPECT_EQ(g_dispatch.parameters, (Fields{{"a0", "o"}, {"a1", "mth"}}));
        } else {
            EXPECT_EQ(reply, "");
        }
    }
}

}  // namespace
}  // namespace nobrix
