// The demonstration bank's API driven as its pages drive it, against the running agent program with a
// private pcscd and the card simulator: session keys, PIN, inquiry, and the transfer, fee and tax steps
// around their dialogs. Without a display the entry dialogs cannot open, so the test stands in for them:
// it enciphers the entry text under the session key with the agent's own DESEncipher, which is the
// cipher the dialogs use, and authorises with the Snd commands, which need no re-insert confirmation.
#include <gtest/gtest.h>

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/dispatch/tests/agent/card_agent_fixture.h"
#include "testing/bank_peer/bank_peer.h"
#include "web/bank/demo_bank.h"
#include "web/bank/records.h"
#include "web/bank/server.h"

namespace nobrix::testing {
namespace {

using json = nlohmann::json;
using demobank::BankOptions;
using demobank::BankServer;
using demobank::DemoBank;

// Outcome of one call to the bank: status is -1 when no HTTP reply came at all, and body is a
// discarded JSON value (not an object) when the reply text does not parse.
struct Reply {
    int status = 0;
    json body;
};

// One visitor of the bank site: keeps the cookie the bank sets.
class Visitor {
public:
    // Each Visitor holds its own client and cookie, so two Visitors on the same port look to the
    // bank like two separate visitors.
    explicit Visitor(int port) : client_("127.0.0.1", port) {}

    // The JSON body is sent as its dump; the default empty object goes out as "{}", which routes
    // without parameters accept.
    Reply Post(const std::string& path, const json& body = json::object()) {
        return Send(path, body.dump(), "application/json");
    }
    // Takes the body as raw text with its own content type, so tests can send broken JSON or a
    // type other than application/json; the stored cookie goes along only once the bank has set
    // one.
    Reply Send(const std::string& path, const std::string& body, const std::string& type) {
        httplib::Headers headers;
        if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
        return Take(client_.Post(path, headers, body, type));
    }
    Reply Get(const std::string& path) {
        httplib::Headers headers;
        if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
        return Take(client_.Get(path, headers));
    }
    // Public so a test can plant a cookie the bank never issued and see it refused.
    std::string cookie_;

private:
    // A falsy result means the connection or exchange failed, which gives status -1. From a
    // Set-Cookie header only the name=value part before the first ';' is kept. For example,
    // "nobrix_bank=AB; HttpOnly" is stored as "nobrix_bank=AB". A reply without Set-Cookie leaves
    // the earlier cookie in place. Parsing runs with exceptions off, so a non-JSON body never
    // throws.
    Reply Take(const httplib::Result& result) {
        if (!result) return {-1, json()};
        const std::string set = result->get_header_value("Set-Cookie");
        if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
        return {result->status, json::parse(result->body, nullptr, false)};
    }
    httplib::Client client_;
};

// The bank in this process on a free port, over the deployment's bank folder.
struct BankSite {
    // When creation or start fails, problem holds the error text and the members may be unusable
    // (server stays null if the bank could not be created), so callers check problem before
    // touching server. The idleSeconds value reaches the bank, and requestSeconds reaches the HTTP
    // layer.
    explicit BankSite(bool test, std::size_t maxVisitors = 1000, const std::string& tlsDir = "", int idleSeconds = 1800,
                      int requestSeconds = 10) {
        BankOptions options;
        // NOBRIX_DEPLOYMENT_DIR and NOBRIX_SOURCE_DIR come from the build's compile definitions.
        options.bankDir = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank";
        options.test = test;
        options.maxVisitors = maxVisitors;
        options.idleSeconds = idleSeconds;
        std::string error;
        bank = DemoBank::Create(options, &error);
        if (!bank) {
            problem = error;
            return;
        }
        server = std::make_unique<BankServer>(*bank);
        demobank::ServerOptions serving;
        // Port 0 takes any free port; tests read the port actually bound from HttpPort, so
        // parallel runs do not collide.
        serving.httpPort = 0;
        serving.site = std::string(NOBRIX_SOURCE_DIR) + "/web/site";
        serving.requestSeconds = requestSeconds;
        // HTTPS is served only when a folder is given, and the folder must hold page.pem and
        // page_key.pem; with none, httpsPort keeps its default of -1.
        if (!tlsDir.empty()) {
            serving.httpsPort = 0;
            serving.certificate = tlsDir + "/page.pem";
            serving.key = tlsDir + "/page_key.pem";
        }
        // On a failed start the server object exists but problem is set; Start fills error with
        // the reason.
        if (!server->Start(serving, &error)) problem = error;
    }
    std::unique_ptr<DemoBank> bank;
    std::unique_ptr<BankServer> server;
    std::string problem;
};

// Writes the UTF-16 text as little-endian bytes, low byte first, and then as upper-case hex. For
// example, u"9" (0x0039) gives the bytes 39 00 and so "3900". This byte count, two per unit, is
// the length Encipher passes to the agent.
std::string Hex16(const std::u16string& text) {
    std::string bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return HexUpper(Bytes(bytes.begin(), bytes.end()));
}

// Encodes each UTF-16 unit on its own: below 0x80 as one byte, below 0x800 as two, otherwise as
// three. For example, 0xE9 becomes C3 A9, because 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9.
// This gives the clear form of an entry that the bank compares with the enciphered form.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// One bank site is shared by every test in the suite, while each test gets a fresh Visitor and so
// a fresh cookie and journey.
class DemoBankJourneys : public AgentOnCard {
protected:
    // StartStack receives the display variables. The site is built with test=true, which switches
    // on the /api/test routes that these tests read. A site that fails to start becomes the
    // suite's skip reason, unless an earlier problem already set one.
    static void SetUpTestSuite() {
        // No display: the journeys here use no dialog.
        StartStack({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        // test=true is what makes /api/test/last answer; the DemoBankErrors test shows it
        // answering 404 with test=false.
        site_ = new BankSite(true);
        if (!site_->problem.empty() && skip_.empty()) skip_ = site_->problem;
    }
    // The site, and so its server threads, is deleted before the stack it talks to is stopped.
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
        StopStack();
    }
    // If the base fixture skipped or failed, no Visitor is made and the test body's own guards
    // take over.
    void SetUp() override {
        AgentOnCard::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        visitor_ = std::make_unique<Visitor>(site_->server->HttpPort());
    }

    // Builds the agent's query in the form a0=o&a1=<verb>&a2=<command>, followed by each argument
    // as a3, a4, … in order, URL-encoded. The tests use verb mth for methods and get for reading a
    // value back. SendQuery returns the agent's answer text, which is "0" on success for the
    // methods used here.
    static std::string Agent(const char* verb, const std::string& command, const std::vector<std::string>& args = {}) {
        std::string query = std::string("a0=o&a1=") + verb + "&a2=" + command;
        for (std::size_t i = 0; i < args.size(); ++i) {
            query += "&a" + std::to_string(i + 3) + "=" + httplib::detail::encode_query_param(args[i]);
        }
        return SendQuery(query);
    }
    // args.a3 … args.aN in order, with the page's own values put in.
    static std::vector<std::string> Args(const json& args, int last, const std::map<int, std::string>& own = {}) {
        std::vector<std::string> out;
        for (int i = 3; i <= last; ++i) {
            const auto mine = own.find(i);
            const std::string name = "a" + std::to_string(i);
            out.push_back(mine != own.end() ? mine->second : args.value(name, std::string("<missing>")));
        }
        return out;
    }

    // The session-key steps; sessionKeyHash replaces the agent's when given.
    Reply Session(const std::string& sessionKeyHash = "") {
        const Reply start = visitor_->Post("/api/session/start");
        EXPECT_EQ(start.status, 200);
        EXPECT_EQ(Agent("mth", "VerifyRN1andGenerateRN2", Args(start.body["args"], 6)), "0");
        const std::string hash = Agent("get", "GetSessionKeyHash");
        Reply finish = visitor_->Post("/api/session/finish", {{"encryptRN2", Agent("get", "GetEncryptRN2")},
                                                             {"encryptHashRN2", Agent("get", "GetEncryptHashRN2")},
                                                             {"sessionKeyHash", sessionKeyHash.empty() ? hash : sessionKeyHash}});
        // An answer without "ok" counts as a failure.
        if (finish.body.value("ok", false)) {
            hash_ = finish.body["hash"];
            wrapped_ = finish.body["wrapped"];
            EXPECT_EQ(hash_, hash) << "the session key's hash is the agent's SessionKeyHash";
        }
        return finish;
    }
    // ConnectCard must come after ListReaders. After it, GetRespData is read and sent as the
    // card's serial. Any reason other than the home bank's fails the test at once.
    void Card() {
        ASSERT_EQ(Agent("mth", "ListReaders"), "0");
        ASSERT_EQ(Agent("mth", "ConnectCard", {ReaderName(0)}), "0");
        const Reply card = visitor_->Post("/api/card", {{"reader", ReaderName(0)}, {"serial", Agent("get", "GetRespData")}});
        ASSERT_EQ(card.body.value("reason", ""), "card of this bank") << card.body.dump();
    }
    // What the card answered to the last authorisation.
    json Answered(const std::string& code) {
        // The four fields every result route takes: the agent's code, plus the card's sequence
        // number, TAC and response data from the last authorisation.
        return {{"code", code}, {"snum", Agent("get", "GetRespSNUM")}, {"tac", Agent("get", "GetRespTAC")},
                {"respData", Agent("get", "GetRespData")}};
    }
    // The entry text enciphered under the session key as the dialog returns it.
    std::string Encipher(const std::u16string& entry) {
        EXPECT_EQ(Agent("mth", "DESEncipher", {hash_, wrapped_, std::to_string(entry.size() * 2), Hex16(entry)}), "0");
        return Agent("get", "GetRespData");
    }

    // Inline static, so the one site pointer set in SetUpTestSuite is seen by every test of the
    // suite.
    static inline BankSite* site_ = nullptr;
    std::unique_ptr<Visitor> visitor_;
    std::string hash_, wrapped_;
};

// Flips the TAC's first hex digit from '0' to '1'; any other first digit becomes '0', so the TAC
// always changes ("A1…" gives "01…"). The other fields stay as the card answered. It assumes a
// non-empty tac.
json Tampered(json answered) {
    std::string tac = answered["tac"];
    tac[0] = tac[0] == '0' ? '1' : '0';
    answered["tac"] = tac;
    return answered;
}

TEST_F(DemoBankJourneys, SessionKeysAndPinVerification) {
    // 64 hex characters is the length of a SHA-256 hash in hex, so only its value is wrong. The
    // bank answers 200 with ok false rather than an HTTP error.
    const Reply forged = Session(std::string(64, 'A'));
    EXPECT_EQ(forged.status, 200);
    EXPECT_FALSE(forged.body.value("ok", true));
    EXPECT_EQ(forged.body.value("reason", ""), "agent not authenticated: SessionKeyHash is not SHA-256 of RN1 and RN2");
    // A failed exchange leaves no session key, so the PIN route refuses with 409.
    EXPECT_EQ(visitor_->Post("/api/pin", {{"pin", "123456"}}).status, 409) << "no session key after a failed exchange";

    const Reply session = Session();
    ASSERT_TRUE(session.body.value("ok", false)) << session.body.dump();
    EXPECT_EQ(session.body.value("reason", ""), "agent authenticated");
    // The wrapped key comes back as 512 hex characters.
    EXPECT_EQ(wrapped_.size(), 512u);
    Card();

    struct Case {
        const char* pin;
        const char* reply;
        bool ok;
        const char* verdict;
    };
    // The wrong PIN is tried before the right one, so the card is still unverified when the wrong
    // one is tested.
    const Case cases[] = {
        {"654321", "4614", false, "reported by the page: PIN not verified, agent code 4614 (wrong PIN)"},
        {"123456", "0", true, "reported by the page: the card accepted the PIN (the bank cannot check it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        const Reply pin = visitor_->Post("/api/pin", {{"pin", c.pin}});
        ASSERT_EQ(pin.status, 200) << pin.body.dump();
        // VerifyPINProc3 takes the page's a3–a5; its code is whatever the card answered.
        const std::string reply = Agent("mth", "VerifyPINProc3", Args(pin.body["args"], 5));
        EXPECT_EQ(reply, c.reply);
        const Reply result = visitor_->Post("/api/pin/result", {{"code", reply}});
        EXPECT_EQ(result.body.value("ok", !c.ok), c.ok);
        EXPECT_EQ(result.body.value("reason", ""), c.verdict);
        // Posting the same result twice gets 409: the first post used up the step.
        EXPECT_EQ(visitor_->Post("/api/pin/result", {{"code", reply}}).status, 409) << "a result is taken once";
    }

    // After a wrong PIN the page claims success without asking the agent at all: the bank, which cannot
    // check the claim, journals it as the page's report and never as a PIN the card verified.
    ASSERT_EQ(visitor_->Post("/api/pin", {{"pin", "654321"}}).status, 200);
    // The page reports code "0" without asking the agent after the wrong PIN.
    const Reply claimed = visitor_->Post("/api/pin/result", {{"code", "0"}});
    EXPECT_EQ(claimed.body.value("verdict", ""), "網頁回報晶片卡已接受密碼（銀行無從查證）");
    // The last journal entry belongs to this claimed result, because this visitor made no later
    // call.
    const json entry = visitor_->Get("/api/journal").body["entries"].back();
    EXPECT_EQ(entry.value("journey", ""), "pin");
    EXPECT_EQ(entry["details"].value("reportedBy", ""), "page") << entry.dump();
    EXPECT_FALSE(entry["details"].value("verifiedByBank", true)) << entry.dump();
    EXPECT_EQ(entry.dump().find("verified by the card"), std::string::npos) << entry.dump();
}

// The inquiry's keypad: the page shows the bank's layout and sends positions; the agent deciphers the
// layout, verifies the PIN, and the card signs the inquiry record the bank expects.
TEST_F(DemoBankJourneys, InquiryTacVerifiedOnceAndTamperingRefused) {
    ASSERT_TRUE(Session().body.value("ok", false));
    Card();
    // The genuine answer is tried first, then a tampered one. Each round opens a new inquiry,
    // because a result is taken only once.
    for (const bool tamper : {false, true}) {
        SCOPED_TRACE(tamper ? "tampered respData" : "as answered");
        const Reply start = visitor_->Post("/api/inquiry/start", {{"account", "0050987654321098"}});
        ASSERT_EQ(start.status, 200) << start.body.dump();
        const std::string keypad = start.body["keypad"];
        // The bank's keypad layout has one character per key, ten in all.
        ASSERT_EQ(keypad.size(), 10u);
        // The card is connected again before every authorisation.
        ASSERT_EQ(Agent("mth", "ConnectCard", {ReaderName(0)}), "0");
        const std::string reply =
            Agent("mth", "AccountInquiryProc2", Args(start.body["args"], 13, {{11, KeypadPositions(keypad, "123456")}}));
        ASSERT_EQ(reply, "0");
        json answered = Answered(reply);
        // A response of 32 zeros stands in for data the card did not produce, and the bank must
        // refuse it.
        if (tamper) answered["respData"] = std::string(32, '0');
        const Reply result = visitor_->Post("/api/inquiry/result", answered);
        EXPECT_EQ(result.body.value("ok", tamper), !tamper) << result.body.dump();
        EXPECT_EQ(result.body.value("reason", ""),
                  tamper ? "TAC refused: respData is not the TAC under the session key" : "TAC verified");
        if (!tamper) {
            // The balance the bank's records hold for this account.
            EXPECT_EQ(result.body.value("balance", 0), 53000);
        }
        EXPECT_EQ(visitor_->Post("/api/inquiry/result", answered).status, 409) << "a result is taken once";
    }
    // The test interface exposes the last keypad the bank issued.
    EXPECT_EQ(visitor_->Get("/api/test/last").body.value("keypad", "").size(), 10u);
}

// Transfer, fee and tax: the dialog description, the entry, the card's authorisation of the record the
// bank rebuilt, then the TAC: a tampered TAC is refused and ends the journey, the genuine one verifies.
TEST_F(DemoBankJourneys, EntryJourneysVerifyTheCardsTac) {
    struct Case {
        const char* journey;
        const char* command;
        std::u16string entry;
        const char* listed;  // in the description's clear lists
    };
    // Each entry is the dialog's fields joined by "||". listed is text that must appear in the
    // bank's description for that dialog, as /api/test/last shows it.
    const Case cases[] = {
        {"transfer", "TransferProcSnd", u"999||0050123456789012||004||0000123456789012||2521||1000||0||", "王小明"},
        {"fee", "PayFeeProcSnd", u"999||0050123456789012||012||12345678901||2561||500||", "台北富邦銀行"},
        // Both at the home bank: the card signs a transfer record with the payee account.
        {"fee", "PayFeeProcSnd", u"999||0050555566667777||999||7654321||2523||88||", "999 恆岳商業銀行"},
        {"tax", "PaymentProcSnd", u"999||0050987654321098||2532||綜合所得稅||核定補繳稅款||15031||123||25000||A123456789||",
         "核定補繳稅款%%15031"},
        {"tax", "PaymentProcSnd", u"999||0050123456789012||2532||房屋稅||房屋稅||11301||12345678901234||3000||150630||",
         "房屋稅%%11301"},
        // A business number: the payment number is the number written from position 5, then blanks.
        {"tax", "PaymentProcSnd", u"999||0050123456789012||2532||綜合所得稅||結算申報自繳稅款||15001||031||120||12345678||",
         "結算申報自繳稅款%%15001"},
    };
    // A single session and card serve all six cases, each with a tampered round and a genuine
    // round.
    ASSERT_TRUE(Session().body.value("ok", false));
    Card();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string api = std::string("/api/") + c.journey;
        // The tampered TAC comes first; its refusal ends the journey, so the genuine round starts
        // with a new dialog.
        for (const bool tamper : {true, false}) {
            const Reply dialog = visitor_->Post(api + "/dialog");
            ASSERT_EQ(dialog.status, 200) << dialog.body.dump();
            // The dialog's a4 is the session key hash, and a3 carries an AtmNode description.
            EXPECT_EQ(dialog.body["args"].value("a4", ""), hash_);
            EXPECT_NE(dialog.body["args"].value("a3", "").find("<AtmNode"), std::string::npos);
            EXPECT_NE(visitor_->Get("/api/test/last").body.dump().find(c.listed), std::string::npos);

            // The clear and enciphered forms are made from the same text, so the bank's comparison
            // of the two passes.
            const Reply entry = visitor_->Post(api + "/entry", {{"clear", Utf8(c.entry)}, {"encrypted", Encipher(c.entry)}});
            ASSERT_TRUE(entry.body.value("ok", false)) << entry.body.dump();
            EXPECT_EQ(entry.body.value("reason", ""), "entry accepted");
            ASSERT_EQ(Agent("mth", "ConnectCard", {ReaderName(0)}), "0");
            // a3–a13 from the bank's entry answer, with a12 set to "0". The Snd command authorises
            // without a re-insert confirmation.
            const std::string reply = Agent("mth", c.command, Args(entry.body["args"], 13, {{12, "0"}}));
            ASSERT_EQ(reply, "0");
            const json answered = Answered(reply);
            const Reply result = visitor_->Post(api + "/result", tamper ? Tampered(answered) : answered);
            EXPECT_EQ(result.body.value("ok", tamper), !tamper) << result.body.dump();
            EXPECT_EQ(result.body.value("reason", ""),
                      tamper ? "TAC refused: not the card's code for this transaction" : "TAC verified");
            // Re-posting the genuine answer gets 409 in both rounds: the journey either ended or
            // its result was taken.
            EXPECT_EQ(visitor_->Post(api + "/result", answered).status, 409) << "a result is taken once";
        }
    }
    // This visitor's journal holds one verified TAC per case.
    int verified = 0;
    const Reply journal = visitor_->Get("/api/journal");
    for (const json& e : journal.body["entries"]) {
        verified += e.value("reason", "") == "TAC verified" && e.value("step", "") == "result";
    }
    EXPECT_EQ(verified, 6);
}

// An entry the bank did not offer, or whose clear and enciphered forms differ, is refused before any
// record reaches the card.
TEST_F(DemoBankJourneys, EntriesTheBankDidNotOfferAreRefused) {
    ASSERT_TRUE(Session().body.value("ok", false));
    Card();
    // Each case below changes one field of this entry, so exactly one rule is broken per case.
    const std::u16string good = u"999||0050123456789012||004||0000123456789012||2521||1000||0||";
    struct Case {
        std::u16string enciphered;
        std::u16string clear;
        const char* verdict;
    };
    const Case cases[] = {
        {good, u"999||0050123456789012||004||0000123456789012||2521||9000||0||",
         "entry refused: the clear and the enciphered account information differ"},
        {u"999||0050000000000000||004||0000123456789012||2521||1000||0||", u"",
         "entry refused: the debit account is not one of the customer's"},
        {u"999||0050123456789012||004||0000999999999999||2521||1000||0||", u"",
         "entry refused: the payee is not one the bank offered"},
        {u"999||0050123456789012||004||0000123456789012||2523||1000||0||", u"",
         "entry refused: transaction code 2523 does not fit the banks (2521)"},
        {u"999||0050123456789012||004||0000123456789012||2521||0000||0||", u"",
         "entry refused: the amount is not 1 to 8 digits above zero"},
        {u"999||0050123456789012||004||0000123456789012||2521||1000||", u"",
         "entry refused: not the 7 fields of the transfer dialog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        ASSERT_EQ(visitor_->Post("/api/transfer/dialog").status, 200);
        // An empty clear field means the clear form is the same as the enciphered one, so only the
        // first case tests a mismatch between them.
        const std::u16string& clear = c.clear.empty() ? c.enciphered : c.clear;
        const Reply entry =
            visitor_->Post("/api/transfer/entry", {{"clear", Utf8(clear)}, {"encrypted", Encipher(c.enciphered)}});
        EXPECT_FALSE(entry.body.value("ok", true));
        EXPECT_EQ(entry.body.value("reason", ""), c.verdict);
        // A refused entry ends the journey, so no result can follow it.
        EXPECT_EQ(visitor_->Post("/api/transfer/result", {{"code", "0"}}).status, 409) << "the journey ended";
    }
}

// Malformed values in every field of every call, sent while a journey is in progress: each gets a status
// and a sentence (or a verdict), and afterwards the bank still serves a genuine PIN verification.
TEST_F(DemoBankJourneys, MalformedValuesInEveryCallAreAnswered) {
    // Wrong JSON shapes and types, hex of the wrong length or alphabet, a 4096-character cipher,
    // the invalid UTF-8 bytes FF FE, and arrays nested 5000 deep, which is about 10 KB and well
    // under the body limit.
    const std::vector<std::string> bodies = {
        "{}", "null", "[]", R"("text")", R"({"pin":123456})", R"({"pin":"12345"})", R"({"pin":"1234567890123"})",
        R"({"pin":"12345a"})", R"({"pin":"\u0000\u0000\u0000\u0000\u0000\u0000"})", R"({"code":null})",
        R"({"code":"abc"})", R"({"code":"-"})", R"({"code":"99999999999"})", R"({"code":1.5})",
        R"({"code":"0","snum":"1","tac":"zz","respData":"0"})",
        R"({"code":"0","snum":"00000001","tac":"ZZZZZZZZZZZZZZZZ","respData":"00"})",
        R"({"code":0,"snum":"00000001","tac":"0123456789ABCDEF","respData":"0"})",
        R"({"code":0,"snum":"00000001","tac":"0123456789ABCDEF","respData":""})", R"({"clear":"x","encrypted":"0"})",
        R"({"clear":"x","encrypted":"00000000000000000000000000000000"})", R"({"clear":7,"encrypted":[]})",
        R"({"clear":"","encrypted":")" + std::string(4096, 'A') + R"("})", R"({"account":5})", R"({"account":"none"})",
        R"({"reader":"","serial":""})", R"({"encryptRN2":"zz","encryptHashRN2":"zz","sessionKeyHash":"zz"})",
        "{\"clear\":\"\xff\xfe\",\"encrypted\":\"00\"}", R"({"a":)" + std::string(5000, '[') + "1" + std::string(5000, ']') + "}",
    };
    const char* const routes[] = {"/api/session/finish", "/api/card", "/api/pin", "/api/pin/result",
                                  "/api/transfer/dialog", "/api/transfer/entry", "/api/transfer/result",
                                  "/api/fee/dialog", "/api/fee/entry", "/api/fee/result", "/api/tax/dialog",
                                  "/api/tax/entry", "/api/tax/result", "/api/inquiry/start", "/api/inquiry/result"};
    // ready starts false so that the first call has a session, a card and an open transfer dialog
    // to disturb.
    bool ready = false;
    for (const char* route : routes) {
        for (const std::string& body : bodies) {
            if (!ready) {
                ASSERT_TRUE(Session().body.value("ok", false));
                Card();
                ASSERT_EQ(visitor_->Post("/api/transfer/dialog").status, 200);
                ready = true;
            }
            SCOPED_TRACE(std::string(route) + " " + body.substr(0, 60));
            const Reply reply = visitor_->Send(route, body, "application/json");
            // Every answer is a JSON object with an error, a verdict or arguments; 413 would mean
            // the body limit was hit, which none of these bodies reaches.
            EXPECT_TRUE(reply.status == 200 || reply.status == 400 || reply.status == 409) << reply.status;
            ASSERT_TRUE(reply.body.is_object()) << reply.status;
            EXPECT_TRUE(reply.body.contains("error") || reply.body.contains("verdict") || reply.body.contains("args"));
            // A 200 may have used up the dialog or moved the journey on, so the setup is redone
            // before the next body. A 400 or 409 leaves the state as it was.
            ready = reply.status != 200;  // a call that was answered may have moved the journey on
        }
    }
    // Uses the session and card from the last setup; a genuine PIN still verifies after all the
    // malformed calls.
    const Reply pin = visitor_->Post("/api/pin", {{"pin", "123456"}});
    ASSERT_EQ(pin.status, 200);
    const std::string reply = Agent("mth", "VerifyPINProc3", Args(pin.body["args"], 5));
    EXPECT_EQ(reply, "0");
    EXPECT_EQ(visitor_->Post("/api/pin/result", {{"code", reply}}).body.value("reason", ""), "reported by the page: the card accepted the PIN (the bank cannot check it)");
}

// The bank's own checks of the tax entries' dates and identity numbers.
TEST(DemoBankRecords, DueDatesAndIdentityNumbers) {
    // Dates are six digits. The cases refuse the 30th of the second month field, a month 13, a day
    // 00, the 31st of the fourth, letters, and five digits.
    for (const char* date : {"030229", "151231", "990131"}) EXPECT_TRUE(demobank::ValidDueDate(date)) << date;
    for (const char* date : {"030230", "031301", "030800", "0308AB", "030431", "03083", ""}) {
        EXPECT_FALSE(demobank::ValidDueDate(date)) << date;
    }
    for (const char* number : {"A123456789", "a123456789", "12345678"}) {
        EXPECT_TRUE(demobank::ValidIdentityNumber(number)) << number;
    }
    for (const char* number : {"A123456788", "1234567", "A12345", "AB12345678", "A12345678X", ""}) {
        EXPECT_FALSE(demobank::ValidIdentityNumber(number)) << number;
    }
    // Both results are 16 characters. The eight-digit number is written from position 5 and padded
    // with blanks.
    EXPECT_EQ(demobank::IdentityPaymentNumber("A123456789"), "0000010123456789");
    EXPECT_EQ(demobank::IdentityPaymentNumber("12345678"), "0000012345678   ");
}

// Calls that are wrong in themselves get a status and a sentence, never a crash; the site goes on.
TEST(DemoBankErrors, BadCallsAnswerAClearError) {
    // test=false, so the test interface is off in this site.
    BankSite site(false);
    ASSERT_EQ(site.problem, "");
    Visitor visitor(site.server->HttpPort());
    Visitor stranger(site.server->HttpPort());
    // A well-formed cookie the bank never issued.
    stranger.cookie_ = "nobrix_bank=00112233445566778899AABBCCDDEEFF";

    EXPECT_EQ(visitor.Post("/api/session/finish", {{"encryptRN2", "00"}}).status, 401) << "no cookie yet";
    EXPECT_EQ(stranger.Post("/api/transfer/dialog").status, 401) << "a cookie the bank does not know";
    EXPECT_EQ(visitor.Post("/api/session/start").status, 200);
    const json garbage = {{"encryptRN2", "00"}, {"encryptHashRN2", "00"}, {"sessionKeyHash", "00"}};
    // Garbage hashes give ok false, and they use up this start's RN1, as the first case below
    // shows.
    EXPECT_FALSE(visitor.Post("/api/session/finish", garbage).body.value("ok", true));
    struct Case {
        const char* path;
        std::string body;
        const char* type;
        int status;
    };
    const Case cases[] = {
        {"/api/session/finish", garbage.dump(), "application/json", 409},  // its RN1 was used up
        {"/api/pin", R"({"pin":"123456"})", "application/json", 409},      // no session key
        {"/api/transfer/entry", R"({"clear":"","encrypted":"00"})", "application/json", 409},
        {"/api/inquiry/result", R"({"code":"0"})", "application/json", 409},
        {"/api/card", "{bad json", "application/json", 400},
        {"/api/card", "[1,2]", "application/json", 400},
        {"/api/card", R"({"reader":"r","serial":12})", "application/json", 400},
        {"/api/card", R"({"reader":"r","serial":"123456789ABCDEF0123"})", "application/json", 400},
        {"/api/card", std::string(40000, '[') + std::string(40000, ']'), "application/json", 413},
        {"/api/card", std::string(30000, '[') + std::string(30000, ']'), "application/json", 400},
        {"/api/card", R"({"reader":"r","serial":"1"})", "text/plain", 415},
        {"/api/nothing", "{}", "application/json", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
        const Reply reply = visitor.Send(c.path, c.body, c.type);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.is_object() && reply.body.contains("error")) << reply.body.dump();
    }
    EXPECT_EQ(visitor.Get("/api/test/journal").status, 404) << "the test interface is off";
    // The config route reports the agent's address to the page.
    EXPECT_EQ(visitor.Get("/api/config").body.value("agent", ""), "https://127.0.0.1:57621");
    const Reply card = visitor.Post("/api/card", {{"reader", "r"}, {"serial", "0000000000000000"}});
    EXPECT_EQ(card.body.value("reason", ""), "not a card of this bank");
}

// When the bank holds as many visitors as it keeps, a newcomer makes room only by replacing a visitor
// that has made no call since its first; visitors in the middle of a journey are kept, and once every
// visitor has come back, newcomers are told the bank is busy. A forgotten cookie is said so.
TEST(DemoBankSite, VisitorsAreBounded) {
    // The bank keeps at most two visitors.
    BankSite site(false, 2);
    ASSERT_EQ(site.problem, "");
    const int port = site.server->HttpPort();
    Visitor customer(port);
    ASSERT_EQ(customer.Post("/api/session/start").status, 200);
    // A second call makes the customer a returning visitor, one that can no longer be replaced.
    ASSERT_EQ(customer.Get("/api/journal").status, 200);  // in the middle of a journey
    std::vector<std::unique_ptr<Visitor>> burst;
    // Each newcomer has made only its first call, so it may replace the newcomer before it; the
    // customer keeps its place throughout.
    for (int i = 0; i < 20; ++i) {
        burst.push_back(std::make_unique<Visitor>(port));
        ASSERT_EQ(burst.back()->Post("/api/session/start").status, 200) << i;
    }
    EXPECT_EQ(customer.Get("/api/journal").status, 200) << "a burst of newcomers forgot a visitor mid-journey";
    EXPECT_EQ(burst[0]->Get("/api/journal").status, 401) << "an earlier newcomer made room";
    // This call makes the last newcomer a returning visitor too, so both kept visitors are now
    // mid-journey.
    EXPECT_EQ(burst.back()->Get("/api/journal").status, 200);
    Visitor late(port);
    const Reply busy = late.Post("/api/session/start");
    EXPECT_EQ(busy.status, 503) << "both visitors kept are mid-journey";
    EXPECT_TRUE(busy.body.contains("error"));
    EXPECT_EQ(late.Post("/api/card", {{"reader", "r"}, {"serial", "0000000000000000"}}).status, 503);
    EXPECT_EQ(customer.Get("/api/journal").status, 200);

    // /api/card with a cookie the bank does not know is refused, not turned into a new visitor.
    Visitor forgotten(port);
    forgotten.cookie_ = "nobrix_bank=00112233445566778899AABBCCDDEEFF";
    // An unknown cookie on /api/card gets 401 and no Set-Cookie, so the stored cookie is
    // unchanged.
    EXPECT_EQ(forgotten.Post("/api/card", {{"reader", "r"}, {"serial", "0000000000000000"}}).status, 401);
    EXPECT_EQ(forgotten.cookie_, "nobrix_bank=00112233445566778899AABBCCDDEEFF") << "no new cookie was set";

    // A separate site that forgets a visitor after 1 idle second.
    BankSite forgetful(false, 1000, "", 1);
    ASSERT_EQ(forgetful.problem, "");
    Visitor idle(forgetful.server->HttpPort());
    ASSERT_EQ(idle.Post("/api/session/start").status, 200);
    // 2.1 s is comfortably past the 1 s idle limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(idle.Get("/api/journal").status, 401) << "a visitor idle for longer than the limit is forgotten";
}

// The public HTTPS bank page of the browser tests: the same site and API over TLS, the cookie marked Secure.
TEST(DemoBankSite, ServesTheSiteOverHttps) {
    TempDir tls;
    const std::string dir = tls.path();
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bank.nobrix.test "
                                "-addext subjectAltName=DNS:bank.nobrix.test,IP:127.0.0.1 -keyout " + dir +
                                "/page_key.pem -out " + dir + "/page.pem 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    BankSite site(false, 1000, dir);
    ASSERT_EQ(site.problem, "");
    httplib::SSLClient client("127.0.0.1", site.server->HttpsPort());
    // The client trusts the self-signed certificate itself as its CA, and verification stays on.
    client.set_ca_cert_path((dir + "/page.pem").c_str());
    client.enable_server_certificate_verification(true);
    const auto page = client.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    const auto start = client.Post("/api/session/start", "{}", "application/json");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200);
    const std::string cookie = start->get_header_value("Set-Cookie");
    // Over HTTPS the cookie name carries the __Host- prefix, while over HTTP it is nobrix_bank.
    // rfind at position 0 tests the prefix.
    EXPECT_EQ(cookie.rfind("__Host-nobrix_bank=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    // Only the name=value part is sent back, as a browser would send it.
    httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    const auto journal = client.Get("/api/journal", headers);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->status, 200) << "the visitor is known by its secure cookie";
}


// --- Serving: the HTTP layer's own limits, with raw connections ---

int Dial(int port) {
    // Connects to the loopback address and gives -1 when the socket or the connect fails.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    // A 30 s receive limit makes a reply that never comes end recv with an error instead of
    // blocking.
    timeval limit{30, 0};  // a reply that never comes fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close after refusing
        sent += static_cast<std::size_t>(n);
    }
}

// What the server answers to bytes on a new connection: the reply's head and body, read until its
// Content-Length is complete or the server closes; seconds is how long the answer took.
struct RawReply {
    int status = 0;
    std::string head, body;
    double seconds = 0;
};

// Reads until the header block's blank line and the body its Content-Length names. Content-Length
// counts only when it lies inside the header block; without it, the body is empty. For example, a
// head ending at offset 100 with length 20 needs 124 bytes. If the server closes or the receive
// limit passes first, head holds everything received.
RawReply ReadRaw(int fd, std::chrono::steady_clock::time_point start) {
    RawReply reply;
    std::string in;
    char buffer[16384];
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = in.find("Content-Length: ");
            const std::size_t want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
            if (in.size() >= want) {
                reply.head = in.substr(0, end);
                reply.body = in.substr(end + 4, want - end - 4);
                break;
            }
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            reply.head = in;
            break;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A status is read only from a reply starting with "HTTP/1.1 "; otherwise it stays 0.
    if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.head.c_str() + 9);
    return reply;
}

// One fresh connection per exchange. The clock starts just before sending, so seconds covers the
// server's whole answer time.
RawReply Exchange(int port, const std::string& bytes) {
    const int fd = Dial(port);
    if (fd < 0) return {};
    const auto start = std::chrono::steady_clock::now();
    SendAll(fd, bytes);
    RawReply reply = ReadRaw(fd, start);
    close(fd);
    return reply;
}

// Each extra header must end in "\r\n"; the added "\r\n" closes the header block before the body.
std::string Post(const std::string& path, const std::string& headers, const std::string& body = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers + "\r\n" + body;
}

// Sizes are hex and the last chunk is "0\r\n\r\n". For example, the 42-byte card body in pieces of
// 7 makes six chunks of size 7. The 71680-byte body in pieces of 4096 makes 17 chunks of "1000"
// and one of "800".
std::string Chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Only the site's own files; every framing fault answered at once with its status, never after a
// read time-out (the site's request deadline is 10 s here; "at once" is well under that).
TEST(DemoBankServing, FilesAndFramingAreStrict) {
    BankSite site(false);
    ASSERT_EQ(site.problem, "");
    const std::string card = R"({"reader":"r","serial":"0000000000000000"})";
    // 70 KiB, just over the 64 KiB body limit.
    const std::string big(70 * 1024, ' ');
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* type;  // the start of the Content-Type, where it matters
    };
    const Case cases[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "text/html"},
        {"the page library", "GET /nobrix.js HTTP/1.1\r\nHost: x\r\n\r\n", 200, "text/javascript"},
        {"the style sheet", "GET /bank.css?v=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "text/css"},
        {"the build file", "GET /CMakeLists.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"the tests", "GET /tests/nobrix.test.mjs HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"the tests' folder", "GET /tests/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"an encoded slash", "GET /tests%2Fnobrix.test.mjs HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"out of the folder", "GET /../bank/server.cpp HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"encoded dots", "GET /%2e%2e/bank/server.cpp HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"a hidden file", "GET /.gitignore HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"a file posted to", Post("/index.html", "Content-Length: 2\r\n", "{}"), 405, nullptr},
        {"a good call", Post("/api/card", "Content-Length: " + std::to_string(card.size()) + "\r\n", card), 200,
         "application/json"},
        {"a good chunked call", Post("/api/card", "Transfer-Encoding: chunked\r\n", Chunked(card, 7)), 200,
         "application/json"},
        {"a chunked body over 64 KiB", Post("/api/card", "Transfer-Encoding: chunked\r\n", Chunked(big, 4096)), 413,
         "application/json"},
        {"a body over 64 KiB", Post("/api/card", "Content-Length: 71680\r\n", big), 413, "application/json"},
        {"Content-Length 10^20", Post("/api/card", "Content-Length: 100000000000000000000\r\n"), 413, "application/json"},
        {"Content-Length -1", Post("/api/card", "Content-Length: -1\r\n"), 400, "application/json"},
        {"two Content-Lengths", Post("/api/card", "Content-Length: 2\r\nContent-Length: 2\r\n", "{}"), 400, nullptr},
        {"two different Content-Lengths", Post("/api/card", "Content-Length: 2\r\nContent-Length: 12\r\n", "{}"), 400, nullptr},
        {"a list in Content-Length", Post("/api/card", "Content-Length: 2, 2\r\n", "{}"), 400, nullptr},
        {"Content-Length and chunked", Post("/api/card", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", Chunked("{}", 2)), 400, nullptr},
        {"another transfer coding", Post("/api/card", "Transfer-Encoding: gzip\r\n", "{}"), 501, nullptr},
        {"a bad chunk size", Post("/api/card", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"), 400, nullptr},
        {"a header block over 16 KiB", "GET / HTTP/1.1\r\nX-Fill: " + std::string(17000, 'a') + "\r\n\r\n", 431, nullptr},
        {"a folded header line", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400, nullptr},
        {"not a request line", "HELLO\r\n\r\n", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RawReply reply = Exchange(site.server->HttpPort(), c.request);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        // 5 s is half the site's 10 s request deadline, so a reply given only after a time-out
        // fails this check.
        EXPECT_LT(reply.seconds, 5.0) << "answered only after a time-out";
        if (c.type != nullptr) {
            EXPECT_NE(reply.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << reply.head;
        }
        // A 404 body must not carry the build file's content.
        if (c.status == 404) {
            EXPECT_EQ(reply.body.find("cmake"), std::string::npos);
        }
    }
    // The headers and body of one reply come in one piece, and the connection is kept for the next.
    const int fd = Dial(site.server->HttpPort());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        SendAll(fd, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(ReadRaw(fd, std::chrono::steady_clock::now()).status, 200) << "request " << i;
    }
    close(fd);
}

// Silent connections and clients that trickle a header line a second hold no one else up: a good
// request is served meanwhile, and each trickling client is cut off at the request deadline (2 s here).
TEST(DemoBankServing, StalledClientsHoldNoOneUp) {
    // The request deadline is 2 s and the idle and visitor limits stay large, so only the deadline
    // acts.
    BankSite site(false, 1000, "", 1800, 2);
    ASSERT_EQ(site.problem, "");
    const int port = site.server->HttpPort();
    std::vector<int> silent, trickling;
    // 240 held connections in all, well under kMaxConnections.
    for (int i = 0; i < 200; ++i) silent.push_back(Dial(port));
    for (int i = 0; i < 40; ++i) {
        trickling.push_back(Dial(port));
        SendAll(trickling.back(), "GET / HTTP/1.1\r\n");
    }
    ASSERT_EQ(std::count(silent.begin(), silent.end(), -1) + std::count(trickling.begin(), trickling.end(), -1), 0);
    std::atomic<bool> done{false};
    // Every trickling connection gets one new header line about once a second. done is checked
    // every 100 ms, so the thread ends soon after it is set.
    std::thread trickle([&] {
        for (int line = 0; !done; ++line) {
            for (const int fd : trickling) SendAll(fd, "X-Line-" + std::to_string(line) + ": a\r\n");
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // 1.2 s is after the first header lines have arrived but before the 2 s deadline, so the
    // stalled clients are all still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const RawReply reply = Exchange(port, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reply.status, 200) << reply.head;
        times.push_back(reply.seconds);
    }
    std::sort(times.begin(), times.end());
    // Of five sorted times, times[2] is the median.
    std::printf("a good request while 200 silent and 40 trickling clients are held: median %.1f ms, slowest %.1f ms\n",
                times[2] * 1000, times.back() * 1000);
    EXPECT_LT(times.back(), 1.5) << "a good request waited for the stalled ones";
    // Each trickling client gets its 408 at the deadline although it keeps sending.
    for (const int fd : trickling) {
        const RawReply reply = ReadRaw(fd, std::chrono::steady_clock::now());
        EXPECT_EQ(reply.status, 408) << reply.head.substr(0, 80);
    }
    done = true;
    trickle.join();
    for (const int fd : silent) {
        char byte = 0;
        // recv returning 0 means the server closed the connection in an orderly way.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "a silent connection is closed at the deadline";
        close(fd);
    }
    for (const int fd : trickling) close(fd);
}

// A stop that comes right after the start, before the serving thread has run, is not lost.
TEST(DemoBankServing, StopRightAfterStart) {
    BankOptions options;
    options.bankDir = std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank";
    std::string error;
    auto bank = DemoBank::Create(options, &error);
    ASSERT_TRUE(bank) << error;
    // Fifty start-stop pairs run on another thread, so a hung Stop shows up as the 60 s wait
    // running out.
    auto stopped = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            // Stop runs right after Start. The destructor also stops, so Stop must cope with being
            // called twice.
            BankServer server(*bank);
            demobank::ServerOptions serving;
            serving.httpPort = 0;
            serving.site = std::string(NOBRIX_SOURCE_DIR) + "/web/site";
            if (!server.Start(serving, &error)) return false;
            server.Stop();
        }
        return true;
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop hangs";
    EXPECT_TRUE(stopped.get()) << error;
}

// A port another socket holds is refused, never shared, and the program says so.
TEST(DemoBankServing, ATakenPortIsRefused) {
    BankSite first(false);
    ASSERT_EQ(first.problem, "");
    const int port = first.server->HttpPort();
    // A second server on the same bank, asked for the first server's port.
    BankServer second(*first.bank);
    demobank::ServerOptions serving;
    serving.httpPort = port;
    serving.site = std::string(NOBRIX_SOURCE_DIR) + "/web/site";
    std::string error;
    EXPECT_FALSE(second.Start(serving, &error));
    EXPECT_NE(error.find("is taken"), std::string::npos) << error;

    // The program itself is run on the taken port. Its stderr is merged into the output that is
    // read, and it must exit with status 1.
    const std::string command = std::string(NOBRIX_DEMO_BANK_PATH) + " --port " + std::to_string(port) +
                                " --bank-dir " + NOBRIX_DEPLOYMENT_DIR + "/bank 2>&1";
    FILE* program = popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, program) != nullptr) output += line;
    const int status = pclose(program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(output.find("127.0.0.1:" + std::to_string(port) + " is taken by another program"), std::string::npos) << output;
    // The refused start left the first site serving on its port.
    EXPECT_EQ(Exchange(port, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n").status, 200) << "the first site still serves";
}

}  // namespace
}  // namespace nobrix::testing
