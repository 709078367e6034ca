// The session-key commands sent to the running agent program over TLS, with the bank server peer on
// the other side; and the times of DESEncipher through the agent and of one RSA private-key
// operation of ours, measured in the same run and printed (they decide nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/card/keystore.h"
#include "agent/crypto/rsa.h"
#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix::testing {
namespace {

constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36";

class SessionKeysOverTls : public ::testing::Test {
protected:
    // The agent and its temporary document directory are shared by every test in the suite. A port
    // of 0 from WaitForListening is left for SetUp to turn into a failure.
    static void SetUpTestSuite() {
        documents_ = new TempDir();
        agent_ = new AgentProcess(documents_->path());
        port_ = agent_->WaitForListening();
        std::string error;
        // The peer's error text is discarded here. SetUp reports a null peer as a fatal failure in
        // each test instead.
        peer_ = testing::DeploymentBankPeer(&error);
    }
    // The agent is deleted before its document directory. Both pointers are reset so a later suite
    // starts from null.
    static void TearDownTestSuite() {
        delete agent_;
        delete documents_;
        agent_ = nullptr;
        documents_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(port_, 0) << "the agent did not start";
        ASSERT_NE(peer_, nullptr);
    }

    // Builds one HTTP GET to the agent that always begins with a0=o and carries a browser
    // User-Agent and a local Origin. TlsExchange opens a TLS connection to port_ for it, and any
    // transport error fails the current test without stopping it.
    static std::string Send(const std::string& query) {
        const std::string request = "GET /x?a0=o&" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kChrome +
                                    "\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
        std::string error;
        const std::string response = TlsExchange(port_, request, &error);
        EXPECT_EQ(error, "");
        // Only the body after the blank line that ends the headers is returned. A reply with no
        // header end yields "<no reply>", so the comparisons fail instead of reading past the
        // string.
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? "<no reply>" : response.substr(end + 4);
    }
    // Argument a5 is the data length in bytes, half the hex length. For example, 32 hex digits
    // send a5=16.
    static std::string Cipher(const char* name, const WrappedKey& key, const std::string& hex) {
        return Send(std::string("a1=mth&a2=") + name + "&a3=" + key.hashHex + "&a4=" + key.wrappedHex +
                    "&a5=" + std::to_string(hex.size() / 2) + "&a6=" + hex);
    }

    static inline TempDir* documents_ = nullptr;
    static inline AgentProcess* agent_ = nullptr;
    static inline const BankPeer* peer_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(SessionKeysOverTls, TheBankVerifiesTheExchangeAndTheCiphersAgree) {
    // The RN1 message from the peer is sent as its encrypted part (a4) and its signature (a6). The
    // reply "0" is required before the agent's RN2 can be read back.
    const Rn1Message rn1 = peer_->MakeRn1(16);
    ASSERT_EQ(Send("a1=mth&a2=VerifyRN1andGenerateRN2&a3=512&a4=" + rn1.encryptedHex + "&a5=512&a6=" +
                   rn1.signatureHex),
              "0");
    // The peer checks the two RN2 readings against the RN1 it made, and derives the session-key
    // hash the agent must report next.
    const Rn2Check check =
        peer_->CheckRn2(rn1.rn1, Send("a1=get&a2=GetEncryptRN2"), Send("a1=get&a2=GetEncryptHashRN2"));
    ASSERT_EQ(check.error, "");
    EXPECT_EQ(Send("a1=get&a2=GetSessionKeyHash"), check.sessionKeyHashHex);

    // Each of the three key lengths is wrapped by the peer, used to encipher random data in the
    // agent, and checked against SessionEncipher run locally on the same key. Deciphering must
    // then return the original data.
    for (std::size_t keyLength : {8u, 16u, 24u}) {
        const Bytes key = RandomBytes(keyLength);
        const WrappedKey wrapped = peer_->WrapSessionKey(key);
        const Bytes data = RandomBytes(16);
        ASSERT_EQ(Cipher("DESEncipher", wrapped, HexUpper(data)), "0");
        const std::string cipher = Send("a1=get&a2=GetRespData");
        // Sixteen data bytes plus an eight-byte padding block give 24 bytes, which are 48 hex
        // digits.
        EXPECT_EQ(cipher.size(), 48u) << "16 bytes take a whole padding block";
        EXPECT_EQ(cipher, HexUpper(SessionEncipher(key, data))) << keyLength;
        ASSERT_EQ(Cipher("DESDecipher", wrapped, cipher), "0");
        EXPECT_EQ(Send("a1=get&a2=GetRespData"), HexUpper(data));
    }
    // A 12-byte key lies outside the lengths tried above. The agent must answer with the code 4865
    // instead of 0.
    const WrappedKey twelve = peer_->WrapSessionKey(RandomBytes(12));
    EXPECT_EQ(Cipher("DESEncipher", twelve, "0011223344556677"), "4865");
}

// Runs the callable the given number of times and returns the middle of the sorted wall-clock
// times in microseconds. With 21 runs, index 10 of the sorted list is returned.
template <class F>
double MedianMicroseconds(int runs, F&& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

TEST_F(SessionKeysOverTls, TimesDesEncipherAndOneRsaPrivateOperation) {
    const WrappedKey wrapped = peer_->WrapSessionKey(RandomBytes(16));
    const std::string data = HexUpper(RandomBytes(16));
    // Each timed run is a full TLS request to the agent, so the median includes connection and
    // transport time as well as the cipher.
    const double desEncipher = MedianMicroseconds(21, [&] { EXPECT_EQ(Cipher("DESEncipher", wrapped, data), "0"); });

    // The peer's wrapped session key serves as the ciphertext for the local RSA private-key
    // timing.
    const Bytes ciphertext = FromHex(wrapped.wrappedHex);
    LoadBuiltInKeys();
    const KeyStoreBuffer key = AgentPrivateKey();
    const double rsaPrivate = MedianMicroseconds(21, [&] {
        // The output buffer and its length are passed in, and RsaDecryptPrivate is given the
        // length as an in/out value. The 256 is the key size in bytes for RSA-2048.
        std::uint8_t out[266];
        std::int32_t length = sizeof out;
        EXPECT_EQ(RsaDecryptPrivate(key.data, key.length, 256, ciphertext.data(), &length, out), 0);
    });
    // The built-in keys are wiped once both timings are taken. The results are only printed and
    // recorded as integer test properties, so no assertion depends on them.
    WipeBuiltInKeys();
    std::printf("median DESEncipher through the agent over TLS: %.0f us; one RSA-2048 private operation: %.0f us\n",
                desEncipher, rsaPrivate);
    RecordProperty("des_encipher_median_us", static_cast<int>(desEncipher));
    RecordProperty("rsa_private_median_us", static_cast<int>(rsaPrivate));
}

}  // namespace
}  // namespace nobrix::testing
