// One connection at a time over real TLS in-process: a throw-away CA and localhost certificate made
// at run time, a loopback listener, ServeConnection on the accepted socket, and an OpenSSL client
// thread that sends its request as chosen TLS records.
#include "agent/server/serve_connection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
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

std::string MultipartPost(const std::string& userAgent, const std::string& parts) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + parts + "--XyZ--\r\n";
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
std::vector<std::string> Records(const std::string& userAgent, const std::vector<std::size_t>& sizes) {
    std::string text = MultipartPost(userAgent, Part("a0", "o"));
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
        std::size_t received;
        const char* logLine;
    } const cases[] = {
        {"one short record", kChromeAgent, Sizes({{1, 2000}, {1, 1000}}), 2000,
         "chrome read,mCount=0, BrowserType=1"},
        {"other browsers stop at the first short read", kFirefoxAgent, Sizes({{6, 16384}, {2, 1000}}), 99304,
         "other read,mCount=6, BrowserType=4"},
        {"Chrome reads once more past 98,304 bytes", kChromeAgent, Sizes({{6, 16384}, {2, 1000}}), 100304,
         "chrome read,mCount=7, BrowserType=1"},
        {"Chrome reads once more at each 98,304-byte step", kChromeAgent, Sizes({{12, 16384}, {4, 1000}}),
         199608, "chrome read,mCount=14, BrowserType=1"},
        {"a long request is cut at 655,360 bytes", kFirefoxAgent, Sizes({{43, 16384}}), 655360,
         "read again, len=16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange(Get(c.previousAgent, "/x?a0=o&a1=mth&a2=y"));
        g_dispatch = Dispatch{};
        Exchange(Records(kFirefoxAgent, c.records));
        EXPECT_EQ(g_dispatch.calls, 1);
        EXPECT_EQ(g_dispatch.textLength, c.received);
        EXPECT_EQ(g_dispatch.parameters, (Fields{{"a0", "o"}}));
        EXPECT_NE(documents.ReadLog().find(c.logLine), std::string::npos);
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
        std::thread server([&] {
            ServeOne(&serverFd);
            served = true;
        });
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        const char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
        ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
        const int step = c.byteEveryMs > 0 ? c.byteEveryMs : 100;
        for (int elapsed = 0; elapsed < c.dropAtMs; elapsed += step) {
            const char zero = 0;
            if (c.byteEveryMs > 0) {
                ASSERT_EQ(send(fd, &zero, 1, MSG_NOSIGNAL), 1);
            }
            WaitUntilServerWaits(serverFd, clock);
            EXPECT_EQ(documents.ReadLog().find("SSL_accept fail"), std::string::npos) << "at " << elapsed << " ms";
            clock.Advance(std::chrono::milliseconds(step));
        }
        for (int spins = 0; spins < 5000 && !served; ++spins) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!served) {
            ADD_FAILURE() << "still held at " << c.dropAtMs << " ms";
            while (!served) clock.Advance(std::chrono::milliseconds(1000));
        }
        server.join();
        EXPECT_NE(documents.ReadLog().find(",Data=SSL_accept fail\r\n"), std::string::npos);
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0);  // closed by the server
        close(fd);

        EXPECT_EQ(Exchange(Get(kFirefoxAgent, "/x?a0=o&a1=mth&a2=y")), CommandReply("0"));
    }
}

}  // namespace
}  // namespace nobrix
