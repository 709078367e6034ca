// The plain transfer and payment commands to the running agent over TLS, with the agent's re-insert
// dialog on an X server of the test's own: while the command waits, the test pulls the card, puts it
// back and clicks the dialog's confirm button as a customer would; the bank peer then checks the TAC.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatch/tests/agent/card_agent_fixture.h"
#include "platform/tests/xvfb.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix::testing {
namespace {

constexpr const char* kSerial = "123456789ABCDEF0";
constexpr const char* kPin = "123456";
constexpr const char* kDateTime = "20261215103000";
constexpr unsigned long kButtonFace = 0x006FA6;  // RGB (0, 111, 166)

// Percent-encodes every byte, letters included, so "AB" becomes %41%42.
std::string Encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

struct Rect {
    int x, y, width, height;
};

// The first mapped top-level window of dialog size, waited for up to timeoutMs.
std::optional<Rect> WaitForDialog(Display* display, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<Rect> found;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable &&
                    a.width >= 400 && a.height >= 200) {
                    found = Rect{a.x, a.y, a.width, a.height};
                }
            }
            if (children != nullptr) XFree(children);
        }
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// The centre of the left-most button (the confirm button) on the screen, found by its face colour.
std::optional<std::pair<int, int>> ConfirmButton(Display* display, const Rect& dialog) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), dialog.x, dialog.y, dialog.width, dialog.height,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    int left = dialog.width;
    for (int y = 0; y < dialog.height; ++y) {
        for (int x = 0; x < dialog.width; ++x) {
            // The mask drops any bits above the 24 colour bits before comparing with kButtonFace.
            if ((XGetPixel(image, x, y) & 0xFFFFFF) == kButtonFace && x < left) left = x;
        }
    }
    int top = dialog.height, bottom = -1, right = -1;
    for (int y = 0; y < dialog.height; ++y) {
        for (int x = left; x < dialog.width && x < left + 100; ++x) {
            if ((XGetPixel(image, x, y) & 0xFFFFFF) != kButtonFace) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            right = std::max(right, x);
        }
    }
    XDestroyImage(image);
    // If no pixel matched, left stays at the width, the second pass runs no columns, bottom stays
    // -1 and nothing is returned.
    if (bottom < 0) return std::nullopt;
    return std::make_pair(dialog.x + (left + right) / 2, dialog.y + (top + bottom) / 2);
}

class TransactionOnDisplay : public AgentOnCard {
protected:
    static void SetUpTestSuite() {
        // Without Xvfb the suite is skipped before the agent stack starts.
        if (!Xvfb::Installed()) {
            skip_ = "Xvfb is not installed";
            return;
        }
        xvfb_ = new Xvfb({"-screen", "0", "1280x1024x24", "-noreset"});
        const bool displayed = !xvfb_->display().empty();
        if (displayed) {
            // These are set before StartStack so the agent starts with the Xvfb display and the
            // xcb platform. Only WAYLAND_DISPLAY is listed below, unlike the suite without a
            // display.
            setenv("DISPLAY", xvfb_->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        StartStack({"WAYLAND_DISPLAY"});  // the agent opens its dialogs on the test's server
        // A failed Xvfb start is recorded only after the stack is up, and an earlier skip reason
        // is not replaced.
        if (!displayed && skip_.empty()) skip_ = "Xvfb did not start";
        std::string error;
        peer_ = DeploymentBankPeer(&error);
        if (peer_ == nullptr && skip_.empty()) skip_ = error;
    }
    static void TearDownTestSuite() {
        StopStack();
        delete xvfb_;
        peer_ = nullptr;
        xvfb_ = nullptr;
        // The variables are removed so later suites in the same process do not inherit this
        // display.
        unsetenv("DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
    }

    static std::string Send(const std::string& command, const std::vector<std::string>& args) {
        std::string query = "a0=o&a1=mth&a2=" + command;
        for (std::size_t i = 0; i < args.size(); ++i) query += "&a" + std::to_string(i + 3) + "=" + Encoded(args[i]);
        return SendQuery(query);
    }
    // Same APDU drain as elsewhere, but only commands longer than the 5-byte header with
    // instruction 0xE2 are kept as records. The log is cleared each time.
    static std::vector<simulator::Bytes> Records() {
        return card_->WithCard([](simulator::SimulatedCard& c) {
            std::vector<simulator::Bytes> records;
            for (const simulator::Bytes& command : c.commands) {
                if (command.size() > 5 && command[1] == 0xE2) {
                    records.emplace_back(command.begin() + 5, command.begin() + 5 + command[4]);
                }
            }
            c.commands.clear();
            return records;
        });
    }

    static inline Xvfb* xvfb_ = nullptr;
    static inline const BankPeer* peer_ = nullptr;
};

TEST_F(TransactionOnDisplay, CustomerPullsTheCardAndConfirms) {
    // A separate client connection to the same server is used to find the dialog and inject input.
    Display* display = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display, nullptr);
    const std::string reader = ReaderName(0);
    const Bytes key = RandomBytes(16);
    const WrappedKey wrapped = peer_->WrapSessionKey(key);
    const std::string description = "<Tag1>轉帳：確認交易資料</Tag1><Tag4>轉出帳號</Tag4><Tag5>1234567890</Tag5>";
    const std::string transfer = "2521" "00000000100000" "ABCD1234" "00000001" "20261215103000"
                                 "0000009876543210" "0000001234567890";
    const std::string fee = "2525" "00000000100000" "ABCD1234" "00000001" "20261215103000" "0000001234567890";
    const std::string tax = "2561" "00000000500000" "ABCD1234" "00000001" "20261215103000" "15031"
                            "0000001234567890" "0000010123456789";
    // The PIN at index 9 and "1" at index 10 select the plain commands that open the re-insert
    // dialog.
    const auto entry = [&](const std::u16string& text) -> std::vector<std::string> {
        return {reader, SessionEncipherText(key, text), "ABCD1234", "00000001", wrapped.hashHex, wrapped.wrappedHex,
                kDateTime, kSerial, description, kPin, "1"};
    };
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::string record;
        bool respDataStored = true;  // the field commands keep the connect's response data
    };
    const Case cases[] = {
        {"TransferProc", entry(u"004||1234567890||012||9876543210||2521||1000||1||"), transfer},
        {"PayFeeProc", entry(u"004||1234567890||012||9876543210||2525||1000||"), fee},
        {"PaymentProc", entry(u"004||1234567890||2561||綜合所得稅||結算申報||15031||12345||5000||A123456789||"), tax},
        {"AccountTransfer",
         {reader, "2521", "ABCD1234", "00000001", "00000000100000", "0000009876543210", "0000001234567890", kSerial,
          "1", wrapped.hashHex, wrapped.wrappedHex, description, kPin, kDateTime},
         transfer, false},
        {"AccountPayFee",
         {reader, "2525", "ABCD1234", "00000001", "00000000100000", "0000001234567890", kSerial, "1",
          wrapped.hashHex, wrapped.wrappedHex, description, kPin, kDateTime},
         fee, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(Send("ConnectCard", {reader}), "0");
        Records();
        std::string reply;
        // The command blocks until the dialog is answered, so it runs on its own thread while this
        // thread works the display and the card. reply is read only after join.
        std::thread page([&] { reply = Send(c.command, c.args); });
        const std::optional<Rect> dialog = WaitForDialog(display, 8000);
        EXPECT_TRUE(dialog.has_value()) << "no re-insert dialog on the display";
        if (dialog) {
            // While the dialog waits, the card must have received no record yet.
            EXPECT_TRUE(Records().empty()) << "a record before the card came back";
            card_->Pull();
            EXPECT_TRUE(pcscd_->WaitForCard(0, false));
            // 600 ms is three of the dialog's 200 ms polls, so it sees the card absent before it
            // comes back.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the dialog polls every 200 ms
            EXPECT_TRUE(card_->Insert(pcscd_->Port()));
            EXPECT_TRUE(pcscd_->WaitForCard(0, true));
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            // The button is looked for only after the card is back and the dialog has had time to
            // change.
            const auto button = ConfirmButton(display, *dialog);
            EXPECT_TRUE(button.has_value()) << "no confirm button found";
            if (button) {
                // Screen -1 means the current screen. Button 1 is pressed and released, and XFlush
                // sends both events before the join.
                XTestFakeMotionEvent(display, -1, button->first, button->second, 0);
                XTestFakeButtonEvent(display, 1, True, 0);
                XTestFakeButtonEvent(display, 1, False, 0);
                XFlush(display);
            }
        }
        page.join();
        EXPECT_EQ(reply, "0");
        const std::vector<simulator::Bytes> records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(std::string(records[0].begin(), records[0].end()), c.record);
        const std::string snum = SendQuery("a0=o&a1=get&a2=GetRespSNUM");
        const std::string tac = SendQuery("a0=o&a1=get&a2=GetRespTAC");
        EXPECT_TRUE(VerifyTac(simulator::DemonstrationCard().tacKey, Bytes(c.record.begin(), c.record.end()), snum, tac));
        const std::string blob = SendQuery("a0=o&a1=get&a2=GetRespData");
        // The plain field commands keep the connect's serial number as respData. The entry-text
        // commands store the TAC enciphered under the session key.
        if (c.respDataStored) {
            bool ok = false;
            EXPECT_EQ(SessionDecipher(key, FromHex(blob), &ok), FromHex(tac)) << "respData is the TAC under the key";
        } else {
            EXPECT_EQ(blob, kSerial);
        }
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace nobrix::testing
