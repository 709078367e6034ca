// The entry dialog commands through the dispatcher, on a scripted dialog port: the launcher's checks
// come before any dialog, both stored texts are emptied first, a confirmed entry lands in the page
// session and in Internet Explorer's dialog object, and each failure reaches the page unchanged.
#include "agent/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/card/dialog_port.h"

namespace nobrix {
namespace {

// Browser type 1 with kChrome gets bare-number replies. kIe with browser type 5 gets the JSON
// objects checked below.
constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kIe = "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko";

// Stub environment: every origin check returns 0, and the process query returns 0 for any id. The
// UUID lookup reports failure, and the digit source fills its 32 units with '0'. Replies therefore
// depend only on the scripted dialog.
std::int32_t Allow(const char*) { return 0; }
std::int32_t NotRunning(std::int32_t) { return 0; }
bool Uuid(char*) { return false; }
void Digits(char digits[32]) { std::memset(digits, '0', 32); }
const DispatchEnvironment kEnvironment{Allow, NotRunning, Uuid, Digits, nullptr};

class EntryDialogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripted dialog records the kind and description of each run. It writes both output
        // texts only when answer_ is 0, and returns answer_ as its result code.
        BindDialogPort({.entryDialog = [this](const EntryRequest& request, EntryOutput& output) {
                            ++runs_;
                            kind_ = request.kind;
                            description_ = request.description;
                            if (answer_ == 0) {
                                output.clear = u"812||0001234567890123||004||1234567||2521||500||2||";
                                output.enciphered = u"0A1B2C3D";
                            }
                            return answer_;
                        }});
        // Stale texts are planted so each test can see the dispatcher empty them before anything
        // else happens.
        session_.clearAccountInfo = u"old clear";
        session_.encAccountInfo = u"old cipher";
    }
    // Unbinding here keeps the lambda, which captures this, from being called after the fixture is
    // gone.
    void TearDown() override { BindDialogPort({}); }

    std::string Send(const char* command, std::vector<std::string> arguments, const char* agent = kChrome,
                     std::int32_t type = 1) {
        // The command sits at position 2 after "o" and "mth", so the arguments fill positions 3
        // onward: description, digest, key text.
        std::vector<std::string> parameters = {"o", "mth", command};
        parameters.insert(parameters.end(), arguments.begin(), arguments.end());
        DispatchInput input;
        input.parameterCount = static_cast<std::int32_t>(parameters.size());
        // These pointers point into the parameters vector, which lives until Dispatch returns.
        for (std::size_t i = 0; i < parameters.size(); ++i) input.parameters[i] = parameters[i].c_str();
        input.userAgent = agent;
        input.browserType = type;
        input.origin = "https://bank.example";
        char* reply = nullptr;
        Dispatch(input, kEnvironment, session_, &reply);
        std::string text = reply != nullptr ? reply : "";
        // The caller owns the reply Dispatch allocates and releases it with delete[]. A null reply
        // reads as empty.
        delete[] reply;
        return text;
    }

    CDataProcess session_;
    // The code the scripted dialog returns. 0 means a confirmed entry with both texts filled.
    std::int32_t answer_ = 0;
    int runs_ = 0;
    EntryDialogKind kind_{};
    std::u16string description_;
    // A 64-unit digest and a 512-unit key text pass the launcher; the first test shows 63 and 511
    // rejected.
    const std::string digest_ = std::string(64, 'A');
    const std::string key_ = std::string(512, 'B');
};

// Each case fails a launcher check. The texts are still emptied, and runs_ staying 0 shows no
// dialog opened for any case.
TEST_F(EntryDialogCommandsTest, LauncherChecksComeBeforeAnyDialog) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* reply;
    };
    // The third case has both a short key text and no description, yet gets the empty-description
    // reply. That check wins over the length check.
    const Case cases[] = {
        {"digest of 63", {"<Title>x</Title>", std::string(63, 'A'), std::string(512, 'B')}, "16781314"},
        {"key text of 511", {"<Title>x</Title>", std::string(64, 'A'), std::string(511, 'B')}, "16781314"},
        {"key text of 510 without description", {"", std::string(64, 'A'), std::string(510, 'B')}, "16781315"},
        {"no description", {"", std::string(64, 'A'), std::string(512, 'B')}, "16781315"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stale texts are restored in every iteration so each case proves the emptying on its
        // own.
        session_.clearAccountInfo = u"old clear";
        session_.encAccountInfo = u"old cipher";
        EXPECT_EQ(Send("TransferComm", c.arguments), c.reply);
        EXPECT_TRUE(session_.clearAccountInfo.empty());
        EXPECT_TRUE(session_.encAccountInfo.empty());
    }
    EXPECT_EQ(runs_, 0);
}

TEST_F(EntryDialogCommandsTest, EachCommandOpensItsDialogAndStoresTheEntry) {
    const std::pair<const char*, EntryDialogKind> commands[] = {{"TransferComm", EntryDialogKind::kTransfer},
                                                                {"PayFeeComm", EntryDialogKind::kFeePayment},
                                                                {"PaymentComm", EntryDialogKind::kTaxPayment}};
    for (const auto& [command, kind] : commands) {
        SCOPED_TRACE(command);
        // The description arrives percent-encoded and reaches the dialog decoded to UTF-16.
        EXPECT_EQ(Send(command, {"<Title>%E8%BD%89</Title>", digest_, key_}), "0");
        EXPECT_EQ(kind_, kind);
        EXPECT_EQ(description_, u"<Title>轉</Title>");
        // A confirmed entry stores the dialog's two texts in the session unchanged.
        EXPECT_EQ(session_.clearAccountInfo, u"812||0001234567890123||004||1234567||2521||500||2||");
        EXPECT_EQ(session_.encAccountInfo, u"0A1B2C3D");
    }
    // Internet Explorer gets both texts in the dialog object.
    EXPECT_EQ(Send("TransferComm", {"d", digest_, key_}, kIe, 5),
              "{ \"rtnCode\":0, \"respData\":\"812||0001234567890123||004||1234567||2521||500||2||\", "
              "\"encRspData\":\"0A1B2C3D\"}");
}

// Each code is sent twice: once as a bare number, once from Internet Explorer, whose failure
// object carries only rtnCode. The list includes a code with no named constant.
TEST_F(EntryDialogCommandsTest, FailuresReachThePageAndLeaveNothingStored) {
    for (const std::int32_t code : {kCodeCancelled, kCodeCountdownExpired, kCodeCipherFailed, 0x1301}) {
        SCOPED_TRACE(code);
        answer_ = code;
        session_.clearAccountInfo = u"old clear";
        // The first send of each pair already empties encAccountInfo, so only the clear text needs
        // restoring between iterations.
        EXPECT_EQ(Send("PaymentComm", {"d", digest_, key_}), std::to_string(code));
        EXPECT_EQ(Send("PaymentComm", {"d", digest_, key_}, kIe, 5), "{ \"rtnCode\":" + std::to_string(code) + " }");
        EXPECT_TRUE(session_.clearAccountInfo.empty());
        EXPECT_TRUE(session_.encAccountInfo.empty());
    }
    // Nothing bound (no dialogs in this program): a dialog that did not complete.
    BindDialogPort({});
    EXPECT_EQ(Send("TransferComm", {"d", digest_, key_}), "5123");
}

}  // namespace
}  // namespace nobrix
