// Reader and card commands sent to the running agent program over TLS, with a private pcscd, a vpcd
// reader and the card simulator behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/dispatch/tests/agent/card_agent_fixture.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix::testing {
namespace {

class CardAgent : public AgentOnCard {
protected:
    static std::string Send(const std::string& query) { return SendQuery(query); }
    static std::string Encoded(std::string text) {
        for (char& c : text)
            if (c == ' ') c = '+';
        return text;
    }
};

TEST_F(CardAgent, ListsTheReadersAndReadsTheCard) {
    const std::string first = ReaderName(0);
    const std::string second = ReaderName(1);
    const std::string connect = "a0=o&a1=mth&a2=ConnectCard&a3=" + Encoded(first);
    struct Step {
        std::string query;
        std::string reply;
    };
    const Step steps[] = {
        {"a0=o&a1=mth&a2=ListReaders", "0"},
        {"a0=o&a1=mth&a2=GetReaderNumber", "2"},
        {"a0=o&a1=get&a2=GetReaderName&a3=0", first},
        {"a0=o&a1=get&a2=GetReaderName&a3=1", second},
        {"a0=o&a1=get&a2=ListReadersOnly", first + ";;" + second + ";;"},
        {connect, "0"},
        {connect, "0"},  // the second connect reuses the agent's own handle
        {"a0=o&a1=get&a2=GetRespData", "123456789ABCDEF0"},
        {"a0=o&a1=get&a2=GetCardStatus", "3BE900008131FE454649534320494343002C"},
        {"a0=o&a1=get&a2=ReadCardSN", "123456789ABCDEF0"},
        {"a0=o&a1=get&a2=GetIssuerBank", "00500000"},
        {"a0=o&a1=get&a2=GetICCRemark", "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D"},
        {"a0=o&a1=get&a2=ListEF1001AccountString", "0050123456789012;0050987654321098;0050555566667777;"},
        {"a0=o&a1=get&a2=ListEF1002AccountString", "005000001234567890123456;005000009876543210987654;"},
        {"a0=o&a1=mth&a2=DisconnectCard&a3=" + Encoded(first), "0"},
        // Reader names of 6 to 64 characters reach PC/SC; others are refused first.
        {"a0=o&a1=mth&a2=ConnectCard&a3=Abcde", "4098"},
        {"a0=o&a1=mth&a2=ConnectCard&a3=" + std::string(65, 'R'), "4098"},
    };
    for (const Step& step : steps) EXPECT_EQ(Send(step.query), step.reply) << step.query;

    // The account lists again, read one record at a time by a card that refuses to give them all at once.
    ASSERT_EQ(Send(connect), "0");
    card_->WithCard([](simulator::SimulatedCard& c) { return c.refuseReadAll = true; });
    EXPECT_EQ(Send("a0=o&a1=get&a2=ListEF1001AccountString"), "0050123456789012;0050987654321098;0050555566667777;");
    EXPECT_EQ(Send("a0=o&a1=get&a2=ListEF1002AccountString"), "005000001234567890123456;005000009876543210987654;");
    card_->WithCard([](simulator::SimulatedCard& c) { return c.refuseReadAll = false; });
    EXPECT_LT(std::stoll(Send("a0=o&a1=mth&a2=ConnectCard&a3=Abcdef")), 0) << "no such reader: a PC/SC code";
}

// The PIN changed on the card and back again; a change resets the card, so the page connects again.
TEST_F(CardAgent, ChangesThePinOnTheCard) {
    const std::string reader = Encoded(ReaderName(0));
    const std::string change = "a0=o&a1=mth&a2=ChangePIN&a3=" + reader;
    auto pin = [] { return card_->WithCard([](simulator::SimulatedCard& c) { return c.Profile().pin; }); };
    ASSERT_EQ(Send("a0=o&a1=mth&a2=ConnectCard&a3=" + reader), "0");
    ASSERT_EQ(Send(change + "&a4=123456&a5=24681357&a6=12345678&a7=1"), "0");
    EXPECT_EQ(pin(), "24681357");
    EXPECT_EQ(Send("a0=o&a1=get&a2=ReadCardSN"), "") << "the card was reset under the page's connection";

    struct Step {
        const char* what;
        std::string query;
        const char* reply;
    };
    const Step steps[] = {
        {"another card", change + "&a4=24681357&a5=123456&a6=FEDCBA98&a7=1", "5122"},
        {"wrong old PIN", change + "&a4=123456&a5=654321&a6=&a7=0", "4614"},
        {"too few parameters", change + "&a4=24681357&a5=123456&a6=", "4097"},
        {"changed back", change + "&a4=24681357&a5=123456&a6=&a7=0", "0"},
    };
    for (const Step& step : steps) EXPECT_EQ(Send(step.query), step.reply) << step.what;
    EXPECT_EQ(pin(), "123456");
    EXPECT_EQ(Send("a0=o&a1=mth&a2=ConnectCard&a3=" + reader), "0");
    EXPECT_EQ(Send("a0=o&a1=get&a2=ReadCardSN"), "123456789ABCDEF0");
}

// After a PIN change, the agent's writable memory (heap, stacks, TLS buffers) holds neither PIN in any
// of its forms: the request text, the UTF-16 argument, the card's PIN block.
TEST_F(CardAgent, PinChangeLeavesNoPinInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves terabytes of writable shadow and heap space: the normal build scans the agent.
    GTEST_SKIP() << "memory scan not possible under AddressSanitizer";
#endif
    const std::string reader = Encoded(ReaderName(0));
    const std::string change = "a0=o&a1=mth&a2=ChangePIN&a3=" + reader;
    const auto forms = [](const std::string& pin) {
        std::string wide;
        for (char c : pin) wide += std::string{c, '\0'};
        std::string block(8, '\xFF');
        for (std::size_t i = 0; i < pin.size(); ++i) {
            const auto nibble = static_cast<unsigned char>(pin[i] - '0');
            block[i / 2] = static_cast<char>(i % 2 == 0 ? (nibble << 4) | 0x0F : (block[i / 2] & 0xF0) | nibble);
        }
        return std::vector<std::string>{pin, wide, block};
    };
    const std::string secret = "97531864";
    ASSERT_EQ(Send("a0=o&a1=mth&a2=ConnectCard&a3=" + reader), "0");
    ASSERT_EQ(Send(change + "&a4=123456&a5=" + secret + "&a6=&a7=0"), "0");
    EXPECT_EQ(FindInMemory(agent_->pid(), forms(secret)), std::vector<std::string>{});
    ASSERT_EQ(Send("a0=o&a1=mth&a2=ConnectCard&a3=" + reader), "0");
    ASSERT_EQ(Send(change + "&a4=" + secret + "&a5=123456&a6=&a7=0"), "0");
    EXPECT_EQ(FindInMemory(agent_->pid(), forms(secret)), std::vector<std::string>{});
}

// The card pulled and put back, then the smart-card service restarted, all under the running agent.
TEST_F(CardAgent, PulledCardAndRestartedService) {
    const std::string connect = "a0=o&a1=mth&a2=ConnectCard&a3=" + Encoded(ReaderName(0));
    ASSERT_EQ(Send(connect), "0");
    card_->Pull();
    ASSERT_TRUE(pcscd_->WaitForCard(0, false));
    const std::string pulled = Send(connect);
    EXPECT_EQ(pulled.rfind("-21464", 0), 0u) << "a PC/SC code as a negative decimal: " << pulled;
    ASSERT_TRUE(card_->Insert(pcscd_->Port()));
    ASSERT_TRUE(pcscd_->WaitForCard(0, true));
    EXPECT_EQ(Send(connect), "0");

    card_->Pull();
    ASSERT_TRUE(pcscd_->Restart());
    ASSERT_TRUE(card_->Insert(pcscd_->Port()));
    ASSERT_TRUE(pcscd_->WaitForCard(0, true));
    EXPECT_EQ(Send("a0=o&a1=mth&a2=ListReaders"), "0");
    EXPECT_EQ(Send("a0=o&a1=mth&a2=GetReaderNumber"), "2");
    EXPECT_EQ(Send(connect), "0");
    EXPECT_EQ(Send("a0=o&a1=get&a2=GetRespData"), "123456789ABCDEF0");
}

// The PIN from the bank's side to the card: masked and enciphered, or as positions on an enciphered
// keypad layout, sent to the running agent as the page sends them.
TEST_F(CardAgent, PinFromTheBankReachesTheCard) {
    std::string error;
    const BankPeer* peer = DeploymentBankPeer(&error);
    ASSERT_NE(peer, nullptr) << error;
    ASSERT_EQ(Send("a0=o&a1=mth&a2=ListReaders"), "0");
    ASSERT_EQ(Send("a0=o&a1=mth&a2=ConnectCard&a3=" + Encoded(ReaderName(0))), "0");
    const Bytes key = RandomBytes(16);
    const WrappedKey wrapped = peer->WrapSessionKey(key);
    const auto proc3 = [&](const std::string& pin) {
        const std::string cipher = HexUpper(SessionEncipher(key, Bytes(pin.begin(), pin.end())));
        return Send("a0=o&a1=mth&a2=VerifyPINProc3&a3=" + MaskCipherText(cipher, wrapped.wrappedHex) +
                    "&a4=" + wrapped.hashHex + "&a5=" + wrapped.wrappedHex);
    };
    const auto lastCommand = [] {
        return card_->WithCard([](simulator::SimulatedCard& c) { return c.commands.back(); });
    };
    const simulator::Bytes rightVerify = {0x00, 0x20, 0x00, 0x10, 0x08, 0x12, 0x34, 0x56,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(proc3("123456"), "0");
    EXPECT_EQ(lastCommand(), rightVerify);
    EXPECT_EQ(proc3("1234560"), "4614");

    const std::string layout = "3816429057";
    const std::string layoutCipher = HexUpper(SessionEncipher(key, Bytes(layout.begin(), layout.end())));
    EXPECT_EQ(Send("a0=o&a1=mth&a2=VerifyPINProc1&a3=" + wrapped.hashHex + "&a4=" + wrapped.wrappedHex +
                   "&a5=" + KeypadPositions(layout, "123456") + "&a6=" + layoutCipher),
              "0");
    EXPECT_EQ(lastCommand(), rightVerify);
}

}  // namespace
}  // namespace nobrix::testing
