// Connections served side by side over real TLS in-process: slow and vanishing clients cost the
// others nothing, commands run one at a time in arrival order, a dialog holds the commands behind it
// and ends when its page goes away, and the number of connections held at once is bounded.
#include "agent/server/connection_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "agent/card/dialog_port.h"
#include "agent/server/diag_log.h"
#include "agent/server/http_request.h"
#include "agent/server/tests/log_fixture.h"
#include "agent/server/tests/tls_peer.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

using std::chrono::milliseconds;

std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: Apache/2.0.61 (Unix)\r\nAccess-Control-Allow-Origin: * \r\n"
           "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nAccess-Control-Allow-Headers: X-PINGOTHER\r\nContent-Type: text/plain\r\n\r\n" + body;
}

std::string Command(const std::string& name) {
    return "GET /x?a0=o&a1=mth&a2=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
}

// The test's dispatcher: it answers each command with its name, and records entries and exits.
struct Commands {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    int inside = 0;
    int mostInside = 0;
    std::function<void(std::string&)> during;  // runs inside each command; may change the answer
};
Commands* g_commands = nullptr;

std::int32_t RecordingCallback(HttpRequest& request, char** reply, std::int32_t) {
    const std::string name = FindParameter(request, "a2").c_str();
    {
        std::lock_guard lock(g_commands->mutex);
        g_commands->order.push_back(name);
        g_commands->threads.push_back(std::this_thread::get_id());
        g_commands->mostInside = std::max(g_commands->mostInside, ++g_commands->inside);
    }
    std::string answer = name;
    if (g_commands->during) g_commands->during(answer);
    {
        std::lock_guard lock(g_commands->mutex);
        --g_commands->inside;
    }
    *reply = new char[answer.size() + 1];
    std::memcpy(*reply, answer.c_str(), answer.size() + 1);
    return 0;
}

// Waits (in real time, bounded) until condition holds.
bool Eventually(const std::function<bool()>& condition) {
    for (int spins = 0; spins < 20000; ++spins) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return condition();
}

// A socket the server has not closed: nothing to read and no end of file.
bool StillOpen(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class ConnectionLoopTest : public testing::TlsFixture {
protected:
    void SetUp() override {
        g_commands = &commands_;
        TlsFixture::SetUp();
        loop_ = std::make_unique<ConnectionLoop>(listener_, serverContext_, &RecordingCallback);
        server_ = std::thread([this] { loop_->Run(); });
    }
    void TearDown() override {
        loop_->Stop();
        server_.join();
        loop_.reset();
        for (int fd : held_) close(fd);
        TlsFixture::TearDown();
        g_commands = nullptr;
    }

    std::string Send(const std::string& request) { return testing::TlsClient(clientContext_, port_, {request}); }
    std::future<std::string> SendLater(const std::string& request) {
        return std::async(std::launch::async, [this, request] { return Send(request); });
    }
    // An open TCP connection that the test closes at tear-down.
    int Hold() {
        const int fd = testing::ConnectLoopback(port_);
        if (fd >= 0) held_.push_back(fd);
        return fd;
    }

    // Time stands still unless a test moves it: nothing expires on its own.
    platform::ManualClock clock_;
    platform::ScopedClock scopedClock_{clock_};
    Commands commands_;
    std::unique_ptr<ConnectionLoop> loop_;
    std::thread server_;
    std::vector<int> held_;
};

// A good client is served while twenty silent and trickling connections stay open; a silent second
// then ends each of them.
TEST_F(ConnectionLoopTest, SlowConnectionsCostAGoodClientNothing) {
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        const int fd = Hold();
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) {  // trickling: a record header promising 512 bytes, and a first byte
            const char start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x00};
            ASSERT_EQ(send(fd, start, sizeof start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start));
        }
        slow.push_back(fd);
    }
    ASSERT_TRUE(Eventually([&] { return loop_->held() == 20; }));

    EXPECT_EQ(Send(Command("GetReaders")), Reply("GetReaders"));
    for (int fd : slow) EXPECT_TRUE(StillOpen(fd));

    // A silent second ends every one of them.
    ASSERT_TRUE(Eventually([&] { return loop_->held() == 20; }));
    clock_.Advance(milliseconds(1000));
    EXPECT_TRUE(Eventually([&] { return loop_->held() == 0; }));
    for (int fd : slow) EXPECT_FALSE(StillOpen(fd));
}

// A client that gives up during the handshake (as Firefox does while it checks local-network access)
// leaves one log line and nothing held.
TEST_F(ConnectionLoopTest, AHandshakeDropLeavesOnlyALogLine) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    ASSERT_EQ(InitLog(), 1);
    // The client's first flight, made in memory.
    SSL* client = SSL_new(clientContext_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client, in, out);
    SSL_set_connect_state(client);
    SSL_do_handshake(client);
    char* bytes = nullptr;
    const std::string hello(bytes, static_cast<std::size_t>(BIO_get_mem_data(out, &bytes)));
    SSL_free(client);
    ASSERT_GT(hello.size(), 100u);

    struct {
        const char* label;
        std::string sent;
    } const cases[] = {
        {"closed before a byte", ""},
        {"closed within the client hello", hello.substr(0, 60)},
        {"closed after the client hello", hello},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        documents.RemoveLog();
        const int fd = testing::ConnectLoopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        close(fd);
        // The failed handshake, or the refusal when the client had gone before its owner was looked up.
        const auto ended = [&] {
            const std::string log = documents.ReadLog();
            return log.find("SSL_accept fail") != std::string::npos ||
                   log.find(": no program holds its socket any more") != std::string::npos;
        };
        ASSERT_TRUE(Eventually(ended));
        EXPECT_TRUE(Eventually([&] { return loop_->held() == 0; }));
        const std::string log = documents.ReadLog();
        const std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
        EXPECT_EQ(lines, 2u) << log;  // the accept and how the connection ended
        EXPECT_NE(log.find(",Data=accept:127.0.0.1:"), std::string::npos) << log;
    }
    EXPECT_EQ(Send(Command("GetReaders")), Reply("GetReaders"));
}

// Clients that all send at once: every command runs alone, on the one command thread.
TEST_F(ConnectionLoopTest, CommandsNeverOverlap) {
    commands_.during = [](std::string&) { std::this_thread::sleep_for(milliseconds(2)); };
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i) replies.push_back(SendLater(Command("C" + std::to_string(i))));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(replies[i].get(), Reply("C" + std::to_string(i)));
    std::lock_guard lock(commands_.mutex);
    EXPECT_EQ(commands_.order.size(), 8u);
    EXPECT_EQ(commands_.mostInside, 1);
    for (const std::thread::id& thread : commands_.threads) EXPECT_EQ(thread, server_.get_id());
}

// A command whose dialog stays open (a scripted dialog through the dialog port) holds every command
// behind it; once it closes they are answered in the order they arrived.
TEST_F(ConnectionLoopTest, AnOpenDialogHoldsTheCommandsBehindIt) {
    std::promise<void> closeDialog;
    std::shared_future<void> closed = closeDialog.get_future().share();
    std::atomic<bool> open{false};
    DialogPort port;
    port.reinsertConfirmation = [&](const ReinsertRequest&) {
        open = true;
        closed.wait();
        return kReinsertConfirmed;
    };
    BindDialogPort(port);
    commands_.during = [](std::string& answer) {
        if (answer == "Dialog") answer = std::to_string(RunReinsertConfirmation(ReinsertRequest{}));
    };

    auto dialog = SendLater(Command("Dialog"));
    ASSERT_TRUE(Eventually([&] { return open.load(); }));
    std::vector<std::future<std::string>> waiting;
    for (std::size_t i = 0; i < 3; ++i) {
        waiting.push_back(SendLater(Command("W" + std::to_string(i))));
        ASSERT_TRUE(Eventually([&] { return loop_->queued() == i + 1; }));  // arrived in this order
    }
    {
        std::lock_guard lock(commands_.mutex);
        EXPECT_EQ(commands_.order, std::vector<std::string>{"Dialog"});
    }
    closeDialog.set_value();
    EXPECT_EQ(dialog.get(), Reply(std::to_string(kReinsertConfirmed)));
    for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(waiting[i].get(), Reply("W" + std::to_string(i)));
    BindDialogPort(DialogPort{});
    std::lock_guard lock(commands_.mutex);
    EXPECT_EQ(commands_.order, (std::vector<std::string>{"Dialog", "W0", "W1", "W2"}));
}

// A page that closes its connection while its command's dialog is open (reloaded, closed, its call
// given up) ends that dialog as cancelled; the next command runs with its own dialogs, and a request
// whose page closed while it waited for its turn opens no dialog at all.
TEST_F(ConnectionLoopTest, APageThatGoesAwayEndsTheDialogOfItsCommand) {
    std::atomic<int> shown{0};
    std::vector<bool> goneSeen;  // by each dialog, once it ended
    DialogPort port;
    port.reinsertConfirmation = [&](const ReinsertRequest&) {
        ++shown;
        // The dialog as the module runs it: it ends once the page has gone, or after a while (real time,
        // only so that a broken test ends) when the customer confirms.
        const bool gone = Eventually(PageGone);
        goneSeen.push_back(gone);
        return kReinsertConfirmed;
    };
    BindDialogPort(port);
    commands_.during = [](std::string& answer) {
        if (answer.rfind("Dialog", 0) == 0) answer = std::to_string(RunReinsertConfirmation(ReinsertRequest{}));
        if (answer == "After") answer = PageGone() ? "gone" : "here";
    };
    // The pages' connections, closed by the test without a TLS close-notify.
    struct Page {
        int fd = -1;
        SSL* ssl = nullptr;
        void Close() {
            SSL_free(ssl);
            ssl = nullptr;
            if (fd >= 0) close(fd);
            fd = -1;
        }
    };
    const auto open = [&](const std::string& request) {
        Page page;
        page.fd = testing::ConnectLoopback(port_);
        page.ssl = SSL_new(clientContext_);
        SSL_set_fd(page.ssl, page.fd);
        EXPECT_EQ(SSL_connect(page.ssl), 1);
        EXPECT_EQ(SSL_write(page.ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        return page;
    };

    Page first = open(Command("Dialog1"));
    ASSERT_TRUE(Eventually([&] { return shown == 1; }));
    Page second = open(Command("Dialog2"));
    ASSERT_TRUE(Eventually([&] { return loop_->queued() == 1; }));
    auto after = SendLater(Command("After"));
    ASSERT_TRUE(Eventually([&] { return loop_->queued() == 2; }));
    second.Close();  // while it waits behind the open dialog
    EXPECT_FALSE(PageGone()) << "a waiting page's close is not the running command's";
    first.Close();
    EXPECT_EQ(after.get(), Reply("here"));
    EXPECT_EQ(shown, 1) << "a dialog opened for a page that had gone";
    EXPECT_EQ(goneSeen, std::vector<bool>{true});
    BindDialogPort(DialogPort{});
    std::lock_guard lock(commands_.mutex);
    EXPECT_EQ(commands_.order, (std::vector<std::string>{"Dialog1", "Dialog2", "After"}));
}

// Beyond the bound, connections wait unaccepted in the listen backlog, and are served once places free.
TEST_F(ConnectionLoopTest, ConnectionsBeyondTheBoundWaitForAPlace) {
    for (std::size_t i = 0; i < kMaxHeldConnections; ++i) ASSERT_GE(Hold(), 0);
    ASSERT_TRUE(Eventually([&] { return loop_->held() == kMaxHeldConnections; }));
    auto late = SendLater(Command("Late"));
    // The late client's connection is made by the kernel, but no place is free for it.
    EXPECT_EQ(late.wait_for(milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(loop_->held(), kMaxHeldConnections);
    clock_.Advance(milliseconds(1000));  // the silent ones end
    EXPECT_EQ(late.get(), Reply("Late"));
    std::lock_guard lock(commands_.mutex);
    EXPECT_EQ(commands_.order, std::vector<std::string>{"Late"});
}

}  // namespace
}  // namespace nobrix
