// The page's reader and card commands through the dispatcher, against pcscd, vpcd and the simulator.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/card/tests/stack/stack_fixture.h"
#include "agent/dispatch/dispatcher.h"

namespace nobrix::testing {
namespace {

// Sent as the user agent on every dispatched command, so each test presents the same browser text.
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// Environment callbacks with fixed results: every origin and every browser query yields 0, the id
// is one constant text and the digits are all '7', so replies repeat from run to run.
std::int32_t AllowOrigin(const char*) { return 0; }
std::int32_t NoBrowserRuns(std::int32_t) { return 0; }
bool Uuid(char text[37]) {
    std::strcpy(text, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    return true;
}
// Fills exactly 32 bytes with '7' and writes no terminator.
void Digits(char digits[32]) { std::memset(digits, '7', 32); }

// Aggregate order follows DispatchEnvironment's fields: origin check, browser query, id, digits.
const DispatchEnvironment kEnvironment{AllowOrigin, NoBrowserRuns, Uuid, Digits};

// Percent-encodes a text as the page would send it.
std::string Encode(const std::string& text) {
    // Spaces become '+', letters and digits pass through, every other byte becomes %XX; for
    // example "a b-1" gives "a+b%2D1".
    std::string out;
    // Iterating as unsigned char keeps bytes above 0x7F non-negative, as std::isalnum requires.
    for (unsigned char c : text) {
        if (c == ' ') out += '+';
        else if (std::isalnum(c)) out += static_cast<char>(c);
        else {
            char b[4];
            // Three characters plus the terminator fit in b; byte 0xE9 gives "%E9".
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

class Commands : public PcscStackTest {
protected:
    // The base brings up pcscd and the card first; a new session per test keeps connections and
    // last errors from leaking between tests.
    void SetUp() override {
        PcscStackTest::SetUp();
        session_ = std::make_unique<CDataProcess>();
    }

    // Builds the page's parameter list (origin, verb, then the arguments), dispatches it and
    // returns the reply text, or "" when no reply buffer comes back.
    std::string Send(const char* verb, std::vector<std::string> rest) {
        std::vector<std::string> parameters = {"https://bank.example", verb};
        parameters.insert(parameters.end(), rest.begin(), rest.end());
        DispatchInput input;
        input.parameterCount = static_cast<std::int32_t>(parameters.size());
        // The stored pointers point into `parameters`, so they are valid only until Send returns.
        for (std::size_t i = 0; i < parameters.size(); ++i) input.parameters[i] = parameters[i].c_str();
        input.userAgent = kChrome;
        input.browserType = 1;
        input.origin = "https://bank.example";
        char* reply = nullptr;
        // Dispatch itself must succeed; the command's own result, success or failure, is carried
        // in the reply text.
        EXPECT_EQ(Dispatch(input, kEnvironment, *session_, &reply), 0);
        std::string text = reply != nullptr ? reply : "";
        // The reply buffer is released here with delete[], so Dispatch must have allocated it with
        // new[].
        delete[] reply;
        return text;
    }
    std::string Mth(std::vector<std::string> rest) { return Send("mth", std::move(rest)); }
    std::string Get(std::vector<std::string> rest) { return Send("get", std::move(rest)); }
    // Reports the code kept by the session from the command before it; the tests call it right
    // after a failing command.
    std::string LastError() { return Mth({"GetLastError"}); }

    std::unique_ptr<CDataProcess> session_;
};

// Two uppercase hex digits per byte, so {0x3B, 0x0A} gives "3B0A"; b holds two digits and the
// terminator.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// The same card offering only T=0: pcsc-lite takes only the T=0 header on its connection.
class CommandsOnT0 : public Commands {
protected:
    // Every connection in this fixture meets a card profile that offers only T=0.
    simulator::CardProfile Card() const override { return simulator::DemonstrationCardT0(); }
};

TEST_F(CommandsOnT0, CardCommandsRunOnAT0Card) {
    const std::string reader0 = Encode(pcscd_.ReaderName(0));
    ASSERT_EQ(Mth({"ListReaders"}), "0");
    ASSERT_EQ(Mth({"ConnectCard", reader0}), "0");
    EXPECT_EQ(Get({"GetCardStatus"}), Hex(simulator::DemonstrationCardT0().atr));
    EXPECT_EQ(Get({"GetRespData"}), "123456789ABCDEF0");
    EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
    EXPECT_EQ(Get({"GetIssuerBank"}), "00500000");
    EXPECT_EQ(Get({"GetICCRemark"}), "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D");
    EXPECT_EQ(Get({"ListEF1001AccountString"}), "0050123456789012;0050987654321098;0050555566667777;");
    EXPECT_EQ(Get({"ListEF1002AccountString"}), "005000001234567890123456;005000009876543210987654;");
    // With whole reads refused, the list below is rebuilt record by record and must match the bulk
    // result.
    card_->WithCard([](simulator::SimulatedCard& c) { return c.refuseReadAll = true; });
    EXPECT_EQ(Get({"ListEF1001AccountString"}), "0050123456789012;0050987654321098;0050555566667777;");
    // After a disconnect, PureConnect must yield a handle that reads the serial again.
    EXPECT_EQ(Mth({"DisconnectCard", reader0}), "0");
    EXPECT_EQ(Mth({"PureConnect", reader0}), "0");
    EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
}

TEST_F(Commands, ReadersCardAndReadsAsThePageSeesThem) {
    const std::string reader0 = pcscd_.ReaderName(0), reader1 = pcscd_.ReaderName(1);
    // The reader count stays 0 until ListReaders fills the table, and becomes 2 once it has run.
    EXPECT_EQ(Mth({"GetReaderNumber"}), "0");
    EXPECT_EQ(Mth({"ListReaders"}), "0");
    EXPECT_EQ(Mth({"GetReaderNumber"}), "2");
    EXPECT_EQ(Get({"GetReaderName", "0"}), reader0);
    EXPECT_EQ(Get({"GetReaderName", "1"}), reader1);
    // Index 2 is past the two readers: the reply is empty and the failure code can be read back.
    EXPECT_EQ(Get({"GetReaderName", "2"}), "");
    EXPECT_EQ(LastError(), "4353");
    // Each name is followed by ";;", the last one included.
    EXPECT_EQ(Get({"ListReadersOnly"}), reader0 + ";;" + reader1 + ";;");

    // Names go through Encode, since a reader name may hold spaces and other symbols.
    EXPECT_EQ(Mth({"ConnectCard", Encode(reader0)}), "0");
    EXPECT_EQ(Mth({"ConnectCard", Encode(reader0)}), "0") << "a second connect reuses the handle";
    EXPECT_EQ(Get({"GetRespData"}), "123456789ABCDEF0");
    EXPECT_EQ(Get({"GetCardStatus"}), Hex(simulator::DemonstrationCard().atr));
    EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
    EXPECT_EQ(Get({"GetIssuerBank"}), "00500000");
    EXPECT_EQ(Get({"GetICCRemark"}), "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D");
    EXPECT_EQ(Get({"ListEF1001AccountString"}), "0050123456789012;0050987654321098;0050555566667777;");
    EXPECT_EQ(Get({"ListEF1002AccountString"}), "005000001234567890123456;005000009876543210987654;");
    // A request for this account gives an empty reply, and GetLastError then returns the code that
    // explains it.
    EXPECT_EQ(Get({"GetEF1001Account", "0"}), "");
    EXPECT_EQ(LastError(), "5378");

    // The same lists through the one-by-one path.
    card_->WithCard([](simulator::SimulatedCard& c) { return c.refuseReadAll = true; });
    EXPECT_EQ(Get({"ListEF1001AccountString"}), "0050123456789012;0050987654321098;0050555566667777;");
    EXPECT_EQ(Get({"ListEF1002AccountString"}), "005000001234567890123456;005000009876543210987654;");

    // After the disconnect, reads have no card handle and fail with their own code.
    EXPECT_EQ(Mth({"DisconnectCard", Encode(reader0)}), "0");
    EXPECT_EQ(Get({"ReadCardSN"}), "") << "no card handle after the disconnect";
    EXPECT_EQ(LastError(), "4616");
    EXPECT_EQ(Mth({"PureConnect", Encode(reader0)}), "0");
    // An empty reader name still disconnects with result 0.
    EXPECT_EQ(Mth({"DisconnectCard", ""}), "0");
}

// Lengths 5 and 65 are rejected with 4098 before reaching PC/SC; lengths 6 and 64 pass that check
// and fail inside PC/SC instead.
TEST_F(Commands, ReaderNamesOf6To64Characters) {
    struct {
        std::string name;
        const char* reply;
    } cases[] = {
        {"Abcde", "4098"},
        {std::string(65, 'R'), "4098"},
        {"Abcdef", nullptr},
        {std::string(64, 'R'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string reply = Mth({"ConnectCard", c.name});
        if (c.reply != nullptr) {
            EXPECT_EQ(reply, c.reply);
        } else {
            // Long enough to reach PC/SC, which knows no such reader.
            EXPECT_LT(std::stoll(reply), 0);
        }
        // A rejected name gives DisconnectReader the same code; an accepted length gives 0 even
        // though its connect failed.
        EXPECT_EQ(Mth({"DisconnectReader", c.name}), c.reply != nullptr ? c.reply : "0");
    }
}

// After the card is pulled, a connect fails with a negative code; once the card is back,
// CheckCardInsert succeeds.
TEST_F(Commands, PulledCardGivesANegativeCodeAndACardPutBackConnects) {
    const std::string reader0 = Encode(pcscd_.ReaderName(0));
    ASSERT_EQ(Mth({"ConnectCard", reader0}), "0");
    card_->Pull();
    // Waiting until pcscd reports the slot empty keeps the connect below from racing the removal.
    ASSERT_TRUE(pcscd_.WaitForCard(0, false));
    const std::string pulled = Mth({"ConnectCard", reader0});
    // rfind at position 0 checks only that the reply starts with this prefix.
    EXPECT_EQ(pulled.rfind("-21464", 0), 0u) << pulled;
    EXPECT_EQ(Get({"GetRespData"}), "123456789ABCDEF0") << "a failed connect leaves the data in place";
    ASSERT_TRUE(card_->Insert(pcscd_.Port()));
    ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    EXPECT_EQ(Mth({"CheckCardInsert", reader0}), "0");
}

// pcscd is restarted while the agent holds a connection; a fresh listing and ReConnectCard must
// work again.
TEST_F(Commands, RestartedServiceUnderTheAgent) {
    const std::string reader0 = Encode(pcscd_.ReaderName(0));
    ASSERT_EQ(Mth({"ListReaders"}), "0");
    ASSERT_EQ(Mth({"ConnectCard", reader0}), "0");
    card_->Pull();
    ASSERT_TRUE(pcscd_.Restart());
    ASSERT_TRUE(card_->Insert(pcscd_.Port()));
    ASSERT_TRUE(pcscd_.WaitForCard(0, true));
    EXPECT_EQ(Mth({"ListReaders"}), "0");
    EXPECT_EQ(Mth({"GetReaderNumber"}), "2");
    EXPECT_EQ(Mth({"ReConnectCard", reader0}), "0");
    EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
}

// A card that stops answering (it never answers, or sends part of its answer and no more) ends its
// command with a defined code once the card's time is up, a short one here, and the agent goes on: it
// lists the readers, a card in another reader answers, the silent card's reader answers at once,
// and once the card is pulled and put back it connects and answers again.
TEST_F(Commands, ACardThatStopsAnsweringEndsItsCommandAndTheAgentGoesOn) {
    using Silence = simulator::SimulatedCard::Silence;
    using std::chrono::milliseconds;
    // Milliseconds elapsed since start, only for the printed timing.
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return static_cast<long long>(
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    const std::string reader0 = Encode(pcscd_.ReaderName(0)), reader1 = Encode(pcscd_.ReaderName(1));
    // A second card goes into reader 1 through the next port, so another reader still answers
    // while reader 0's card is silent.
    simulator::CardSimulator other(simulator::DemonstrationCard());
    ASSERT_TRUE(other.Insert(static_cast<std::uint16_t>(pcscd_.Port() + 1)));
    ASSERT_TRUE(pcscd_.WaitForCard(1, true));
    // Runs the same steps once with a card that never answers and once with one that stops
    // mid-answer.
    for (const Silence silence : {Silence::kSilent, Silence::kStalled}) {
        SCOPED_TRACE(silence == Silence::kSilent ? "silent card" : "stalled card");
        // The short answer limit is set again at the start of each round, before the connect.
        PcscSetAnswerLimitForTests(milliseconds(1500));
        ASSERT_EQ(Mth({"ListReaders"}), "0");
        ASSERT_EQ(Mth({"ConnectCard", reader0}), "0");
        card_->WithCard([&](simulator::SimulatedCard& c) { c.silence = silence; });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Get({"ReadCardSN"}), "");
        EXPECT_EQ(LastError(), "4616");
        // The timing is printed only and not asserted.
        std::printf("the command ended %lld ms after it started (limit 1500 ms)\n", since(start));

        start = std::chrono::steady_clock::now();
        EXPECT_EQ(Mth({"ListReaders"}), "0");
        EXPECT_EQ(Mth({"GetReaderNumber"}), "2");
        EXPECT_EQ(Mth({"ConnectCard", reader1}), "0");
        EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
        // The card still holds its reader inside pcscd; asking for it answers at once instead of waiting.
        EXPECT_EQ(Mth({"ConnectCard", reader0}), std::to_string(kPcscUnresponsiveCard));
        EXPECT_EQ(Mth({"PureConnect", reader0}), std::to_string(kPcscUnresponsiveCard));
        std::printf("the commands after it took %lld ms\n", since(start));

        // Each round ends by pulling the card, restoring normal answers and reinserting it, so the
        // next round starts from a card that answers.
        card_->Pull();
        ASSERT_TRUE(pcscd_.WaitForCard(0, false));
        card_->WithCard([](simulator::SimulatedCard& c) { c.silence = Silence::kAnswers; });
        ASSERT_TRUE(card_->Insert(pcscd_.Port()));
        ASSERT_TRUE(pcscd_.WaitForCard(0, true));
        EXPECT_EQ(Mth({"ConnectCard", reader0}), "0");
        EXPECT_EQ(Get({"ReadCardSN"}), "123456789ABCDEF0");
        // A card that the agent holds when another stops answering stays held with the old context until
        // the silent card's call returns: the next round connects the other reader afresh.
        EXPECT_EQ(Mth({"DisconnectCard", reader1}), "0");
    }
}

}  // namespace
}  // namespace nobrix::testing
