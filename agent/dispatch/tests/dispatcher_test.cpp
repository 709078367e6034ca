/*
 * Drives Dispatch from end to end and checks the reply text, the returned status, and what each
 * request leaves in a shared CDataProcess. Run packs a Request into a DispatchInput, hands it to
 * Dispatch with kEnvironment, copies the reply and frees the array Dispatch allocated; Mth and Get
 * put "o" and the verb in front of the rest. The static members of Fake decide which origin
 * passes, which browser types count as running and whether the UUID hook works, and SetUp resets
 * them before each test. Card commands meet PcscWithoutService, so success paths come only through
 * ScriptedOperation while scripted is true.
 */
#include "agent/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/dispatch/tests/pcsc_without_service.h"

namespace nobrix {
namespace {

// The tests pass the browser type next to each text themselves: 1 with kChrome, 4 with kFirefox
// and 5 with kIe.
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
constexpr const char* kIe = "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";
// The only origin Fake::CheckOrigin accepts.
constexpr const char* kBankOrigin = "http://127.0.0.1:8080";

// The environment the tests control: an origin list of one site and a set of running browsers.
struct Fake {
    // Browser types that IsBrowserRunning reports as running; cleared in SetUp.
    static inline std::vector<std::int32_t> running;
    // Counts every IsBrowserRunning call, type 0 included, so a test can see when Dispatch asked.
    static inline int browserChecks = 0;
    // When false, Uuid fails and AtmEcho's reply ends with the 32 characters from Digits.
    static inline bool uuidWorks = true;

    // Only the exact text of kBankOrigin passes. A null origin, or any other origin, gives 4355,
    // which the refusal tests expect in the reply or in lastError.
    static std::int32_t CheckOrigin(const char* origin) {
        return origin != nullptr && std::strcmp(origin, kBankOrigin) == 0 ? 0 : 4355;
    }
    // Type 0 is reported as not running without looking at the list.
    static std::int32_t IsBrowserRunning(std::int32_t type) {
        ++browserChecks;
        if (type == 0) return 0;
        for (std::int32_t t : running) {
            if (t == type) return 1;
        }
        return 0;
    }
    // Writes 36 characters plus the terminator, filling the 37-byte buffer exactly.
    static bool Uuid(char text[37]) {
        if (!uuidWorks) return false;
        std::strcpy(text, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        return true;
    }
    // Copies 32 bytes with no terminator; AtmEcho's fallback reply ends with exactly these
    // characters.
    static void Digits(char digits[32]) { std::memcpy(digits, "01234567890123456789012345678901", 32); }
};

// A successful operation, for the success paths the stand-ins cannot reach.
bool scripted = false;
// Sets all three results to different texts, so a test can tell from responseData which one the
// row's StoreAfter rule copied.
std::int32_t Succeeds(OperationContext& context) {
    context.session.respData = u"DATA";
    context.session.respTAC = u"TAC";
    context.output = u"OUTPUT";
    return 0;
}
// While scripted is false, the tests see each row's own result; while it is set, every row
// succeeds through Succeeds.
Operation ScriptedOperation(const CommandRow&) { return scripted ? Succeeds : nullptr; }

// The last hook is used per row. The Uuid and Digits slots feed AtmEcho's identification, as the
// AtmEcho test shows.
const DispatchEnvironment kEnvironment{Fake::CheckOrigin, Fake::IsBrowserRunning, Fake::Uuid, Fake::Digits,
                                       ScriptedOperation};

// Built positionally as {parameters, userAgent, browserType, origin, count}. Fields left out keep
// their defaults: Chrome, type 1, the accepted origin, and a count taken from the vector's size.
struct Request {
    std::vector<std::optional<std::string>> parameters;  // a0, a1, ...; nullopt: not found
    const char* userAgent = kChrome;
    std::int32_t browserType = 1;
    const char* origin = kBankOrigin;
    // The "count decides" case sets 4 while giving only three parameters, so Dispatch trusts this
    // number over what was found.
    std::int32_t count = -1;  // parameter count; -1: the number of parameters given
};

struct Result {
    std::int32_t status;
    std::string reply;
    // Taken with strlen, so it measures the reply up to its first zero byte.
    std::size_t bufferLength;  // bytes up to the terminator
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fake::running.clear();
        Fake::browserChecks = 0;
        Fake::uuidWorks = true;
    }

    // Parameters past kParameterSlots are not copied, but parameterCount still reports the full
    // size unless count overrides it. A null reply becomes an empty string with length 0;
    // otherwise the new[] array from Dispatch is copied and then deleted here.
    Result Run(const Request& request) {
        DispatchInput input;
        input.parameterCount = request.count >= 0 ? request.count : static_cast<std::int32_t>(request.parameters.size());
        for (std::size_t i = 0; i < request.parameters.size() && i < kParameterSlots; ++i) {
            input.parameters[i] = request.parameters[i] ? request.parameters[i]->c_str() : nullptr;
        }
        input.userAgent = request.userAgent;
        input.browserType = request.browserType;
        input.origin = request.origin;
        char* reply = nullptr;
        const std::int32_t status = Dispatch(input, kEnvironment, session, &reply);
        Result result{status, reply ? std::string(reply) : std::string(), reply ? std::strlen(reply) : 0};
        delete[] reply;
        return result;
    }

    // One command from Chrome on the bank's page.
    std::string Mth(std::vector<std::optional<std::string>> rest, const char* userAgent = kChrome,
                    std::int32_t type = 1) {
        // a0 is "o", not an origin; OriginRefusals shows that a0 has no say in the origin check.
        std::vector<std::optional<std::string>> parameters = {"o", "mth"};
        parameters.insert(parameters.end(), rest.begin(), rest.end());
        return Run({parameters, userAgent, type}).reply;
    }
    std::string Get(std::vector<std::optional<std::string>> rest, const char* userAgent = kChrome,
                    std::int32_t type = 1) {
        std::vector<std::optional<std::string>> parameters = {"o", "get"};
        parameters.insert(parameters.end(), rest.begin(), rest.end());
        return Run({parameters, userAgent, type}).reply;
    }
    // strcpy relies on userAgent fitting ownerUserAgent; every caller passes kChrome or kFirefox.
    void MakeOwner(const char* userAgent, std::int32_t type) {
        std::strcpy(session.ownerUserAgent, userAgent);
        session.ownerBrowserType = type;
    }

    // Each test gets a new fixture, so session state carries across Run calls within one test but
    // never between tests.
    CDataProcess session;
    testing::PcscWithoutService pcsc;  // card commands meet no smart-card service
};

// "get" is matched in any case and with trailing text ("gEtX"), while "mth" is accepted only in
// lower case ("mthod" passes, "MTH" and "Mth" give status -1). "set" in any case replies empty
// with status 0. A missing verb, or fewer than two parameters, still gives status 0 with the reply
// "4099".
TEST_F(DispatcherTest, Verbs) {
    struct Case {
        std::vector<std::optional<std::string>> parameters;
        std::int32_t status;
        const char* reply;
    } cases[] = {
        {{"o", "get", "GetAPIVersion"}, 0, "1.0.0.7"},
        {{"o", "GET", "GetAPIVersion"}, 0, "1.0.0.7"},
        {{"o", "gEtX", "GetAPIVersion"}, 0, "1.0.0.7"},
        {{"o", "mth", "GetReaderNumber"}, 0, "0"},
        {{"o", "mthod", "GetReaderNumber"}, 0, "0"},
        {{"o", "MTH", "GetReaderNumber"}, -1, ""},
        {{"o", "Mth", "GetReaderNumber"}, -1, ""},
        {{"o", "set", "GetAPIVersion"}, 0, ""},
        {{"o", "SET", "anything"}, 0, ""},
        {{"o", "put", "GetAPIVersion"}, -1, ""},
        {{"o", "", "GetAPIVersion"}, -1, ""},
        {{"o", "me", "GetAPIVersion"}, -1, ""},
        {{"o", std::nullopt, "GetAPIVersion"}, 0, "4099"},
        {{"o"}, 0, "4099"},
        {{}, 0, "4099"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters.size() > 1 && c.parameters[1] ? *c.parameters[1] : "(no verb)");
        const Result result = Run({c.parameters});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.reply, c.reply);
    }
}

// The lastError checks follow the sequence of calls. "set" replies empty even from a refused
// origin. An unknown "mth" name from a refused origin puts 4355 in the reply but leaves lastError
// alone. Only the final call, an unknown "get" name from a refused origin, stores 4355 in
// lastError.
TEST_F(DispatcherTest, SetAndUnknownNamesReplyEmptyAfterTheOriginCheck) {
    EXPECT_EQ(Run({{"o", "set", "ConnectCard", "r"}, kChrome, 1, "https://evil.example"}).reply, "");
    EXPECT_EQ(session.lastError, 0);
    EXPECT_EQ(Mth({"NoSuchCommand"}), "");
    EXPECT_EQ(Get({"NoSuchCommand"}), "");
    EXPECT_EQ(session.lastError, 0);
    EXPECT_EQ(Run({{"o", "mth", "NoSuchCommand"}, kChrome, 1, "https://evil.example"}).reply, "4355");
    EXPECT_EQ(session.lastError, 0);
    EXPECT_EQ(Run({{"o", "get", "NoSuchCommand"}, kChrome, 1, "https://evil.example"}).reply, "");
    EXPECT_EQ(session.lastError, 4355);
}

// A refused "mth" puts 4355 in the reply and leaves lastError at 17; a refused "get" replies empty
// and stores 4355. For Internet Explorer the refusal comes as JSON on TransferProc and on
// "accountpaymentX", which matches no row, but as a bare code on ConnectCard. Rows without the
// origin check answer as usual.
TEST_F(DispatcherTest, OriginRefusals) {
    struct Case {
        const char* verb;
        const char* name;
        const char* origin;
        const char* userAgent;
        std::int32_t type;
        const char* reply;
        std::int32_t lastError;  // starting from 17
    } cases[] = {
        {"mth", "GetLastError", "https://evil.example", kChrome, 1, "4355", 17},
        {"mth", "GetLastError", nullptr, kChrome, 1, "4355", 17},
        {"mth", "TransferProc", "https://evil.example", kChrome, 1, "4355", 17},
        {"mth", "TransferProc", "https://evil.example", kIe, 5, "{ \"rtnCode\":4355}", 17},
        {"mth", "accountpaymentX", "https://evil.example", kIe, 5, "{ \"rtnCode\":4355}", 17},
        {"mth", "ConnectCard", "https://evil.example", kIe, 5, "4355", 17},
        {"get", "GetRespData", "https://evil.example", kChrome, 1, "", 4355},
        {"get", "GetRespData", nullptr, kIe, 5, "", 4355},
        // The page's own statement of its origin in a0 decides nothing.
        {"mth", "GetLastError", "https://evil.example", kChrome, 1, "4355", 17},
        // Commands without the check.
        {"mth", "GetReaderNumber", "https://evil.example", kChrome, 1, "0", 17},
        {"mth", "ListReaders", nullptr, kChrome, 1, "-1", 17},
        {"get", "GetAPIVersion", nullptr, kChrome, 1, "1.0.0.7", 17},
        {"get", "GetReaderName", nullptr, kChrome, 1, "4097", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.name);
        session.lastError = 17;
        // a0 carries kBankOrigin in every case, so any refusal comes from the origin field alone.
        EXPECT_EQ(Run({{kBankOrigin, c.verb, c.name}, c.userAgent, c.type, c.origin}).reply, c.reply);
        EXPECT_EQ(session.lastError, c.lastError);
    }
}

// A short parameter count gives 4097 and a missing or empty argument gives 4099; neither touches
// lastError. PureConnect with count 4 but only three parameters is treated as having a3 missing.
// For Internet Explorer the count failure comes as JSON on TransferProc and AccountInquiry0Snd,
// but as a bare code on ConnectCard.
TEST_F(DispatcherTest, ParameterCountsAndMissingArguments) {
    struct Case {
        const char* what;
        Request request;
        const char* reply;
    } cases[] = {
        {"connect with three parameters", {{"o", "mth", "PureConnect"}}, "4097"},
        {"connect, a3 not found (a4 sent instead)", {{"o", "mth", "PureConnect", std::nullopt}}, "4099"},
        {"connect, a3 empty", {{"o", "mth", "ConnectCard", ""}}, "4099"},
        {"connect with a reader name", {{"o", "mth", "ConnectCard", "Reader+00+00"}}, "-2146435043"},
        {"count decides, not what was found", {{"o", "mth", "PureConnect"}, kChrome, 1, kBankOrigin, 4}, "4099"},
        {"PIN-pad verify needs five", {{"o", "mth", "VerifyPINSnd", "r"}}, "4097"},
        // With five it reaches the card layer, which holds no card handle.
        {"PIN-pad verify with five", {{"o", "mth", "VerifyPINSnd", "r", "x"}}, "-2146435069"},
        {"reader name needs four", {{"o", "get", "GetReaderName"}}, "4097"},
        {"account needs four", {{"o", "get", "GetEF1001Account"}}, "4097"},
        {"transfer to IE", {{"o", "mth", "TransferProc", "1"}, kIe, 5}, "{ \"rtnCode\":4097 }"},
        {"inquiry to IE", {{"o", "mth", "AccountInquiry0Snd"}, kIe, 5}, "{ \"rtnCode\":4097 }"},
        {"transfer to Chrome", {{"o", "mth", "TransferProc", "1"}}, "4097"},
        {"connect to IE stays a code", {{"o", "mth", "ConnectCard"}, kIe, 5}, "4097"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.lastError = 17;
        EXPECT_EQ(Run(c.request).reply, c.reply);
        EXPECT_EQ(session.lastError, 17);
    }
}

// A failing "get" replies empty and keeps its code in lastError, while a success leaves lastError
// at 17. The index is read as a decimal prefix, so " +1x" selects slot 1. For readers, 0, 16 and
// the negatives give 4353; for accounts, 0, 9 and -3 give 5378.
TEST_F(DispatcherTest, GetFailuresReplyEmptyAndKeepTheirCode) {
    // sizeof of the literal counts its terminator, so the copied name ends with a zero.
    std::memcpy(session.readerList[1], u"ACS ACR83U 00 00", sizeof(u"ACS ACR83U 00 00"));
    struct Case {
        std::vector<std::optional<std::string>> rest;
        const char* reply;
        std::int32_t lastError;
    } cases[] = {
        {{"GetReaderName", "1"}, "ACS ACR83U 00 00", 17},
        {{"GetReaderName", " +1x"}, "ACS ACR83U 00 00", 17},
        {{"GetReaderName", "0"}, "", 4353},
        {{"GetReaderName", "16"}, "", 4353},
        {{"GetReaderName", "-1"}, "", 4353},
        {{"GetReaderName", "-2147483648"}, "", 4353},
        {{"GetEF1001Account", "0"}, "", 5378},
        {{"GetEF1002Account", "9"}, "", 5378},
        {{"GetEF1001Account", "-3"}, "", 5378},
        {{"ReadCardSN"}, "", 0x1208},
        {{"ListReadersOnly"}, "", -2146435043},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.rest[0] + " " + (c.rest.size() > 1 ? *c.rest[1] : ""));
        session.lastError = 17;
        EXPECT_EQ(Get(c.rest), c.reply);
        EXPECT_EQ(session.lastError, c.lastError);
    }
}

// lastError keeps the last failure: after GetEF1001Account fails with 5378, both GetLastError and
// GetSW12 report it, even though GetReaderNumber and GetAPIVersion succeeded in between.
TEST_F(DispatcherTest, LastErrorSurvivesSuccesses) {
    EXPECT_EQ(Get({"GetEF1001Account", "0"}), "");
    EXPECT_EQ(Mth({"GetLastError"}), "5378");
    EXPECT_EQ(Mth({"GetReaderNumber"}), "0");
    EXPECT_EQ(Get({"GetAPIVersion"}), "1.0.0.7");
    EXPECT_EQ(Mth({"GetSW12"}), "5378");
    // A failing "mth" operation does not touch it either.
    EXPECT_EQ(Mth({"ConnectCard", "Reader 00 00"}), "-2146435043");
    EXPECT_EQ(Mth({"GetLastError"}), "5378");
}

// 40 copies of U+7DE8 take three UTF-8 bytes each, 120 in all; the 66-byte limit keeps exactly 22
// whole characters. GetRespTAC's 48 characters are cut to 40, and an empty encryptRN2 gives an
// empty reply.
TEST_F(DispatcherTest, StoredTextsAreCutToTheirLimit) {
    session.transactionRemark.assign(40, u'\u7de8');  // 120 bytes in UTF-8
    const std::string remark = Get({"GetTransactionRemark"});
    EXPECT_EQ(remark.size(), 66u);
    EXPECT_EQ(remark.substr(0, 3), "\xe7\xb7\xa8");
    session.respTAC = u"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(Get({"GetRespTAC"}), "0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(Get({"GetEncryptRN2"}), "");
}

// cardStatus is sent up to its stored length but never past the field, so a length of 500 still
// gives 24 characters here. GetEncRspData hands out its data once, and the second read is empty.
// GetRespData is sent whole even at 70000 bytes, and it stays stored.
TEST_F(DispatcherTest, RawReplies) {
    std::memcpy(session.cardStatus, "3B6800000073C84013009000", 24);
    session.cardStatusLength = 24;
    EXPECT_EQ(Get({"GetCardStatus"}), "3B6800000073C84013009000");
    session.cardStatusLength = 500;  // never read past the field
    EXPECT_EQ(Get({"GetCardStatus"}).size(), 24u);

    session.encipheredResponseData.assign({'A', 'B'});
    EXPECT_EQ(Get({"GetEncRspData"}), "AB");
    EXPECT_EQ(Get({"GetEncRspData"}), "");

    // A blob longer than the reply area is sent whole.
    session.responseData.assign(70000, 'C');
    const Result result = Run({{"o", "get", "GetRespData"}});
    EXPECT_EQ(result.bufferLength, 70000u);
    // GetRespData does not consume it.
    EXPECT_EQ(Get({"GetRespData"}).size(), 70000u);
}

// The reply is a fixed prefix, two semicolons and 32 hexadecimal digits. The UUID loses its dashes
// and its letters are upper-cased; when Uuid fails, the 32 characters from Digits are used as
// given. "atmechoes" still reaches AtmEcho through its 7-character compare.
TEST_F(DispatcherTest, AtmEcho) {
    EXPECT_EQ(Get({"AtmEcho"}), "KELVNobrix4970367318;;0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Fake::uuidWorks = false;
    EXPECT_EQ(Get({"atmechoes"}), "KELVNobrix4970367318;;01234567890123456789012345678901");
}

// Uses the real SystemUuid with a null fallback. The two results must differ, so each call makes
// new digits rather than reusing stored ones.
TEST_F(DispatcherTest, SystemUuidMakesFreshUpperCaseDigits) {
    char first[kIdentificationBytes];
    char second[kIdentificationBytes];
    MakeIdentification(SystemUuid, nullptr, first);
    MakeIdentification(SystemUuid, nullptr, second);
    const std::regex form("KELVNobrix4970367318;;[0-9A-F]{32}");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_STRNE(first, second);
}

// TransferProc gets fourteen arguments for Internet Explorer but only a3 for Chrome. Chrome
// therefore fails the count check with 4097, while Internet Explorer reaches the operation and
// gets 4098 as JSON. AccountInquiry0Snd, a Code row, answers Internet Explorer with a bare code.
TEST_F(DispatcherTest, JsonRepliesForInternetExplorer) {
    session.respSNUM = u"00001234";
    session.respData = u"A1\"B2";
    session.clearAccountInfo = u"004||1234";
    session.encAccountInfo = u"ABCD";
    // The operations fail (a hash text of one character, a reader name too short); the success forms
    // are covered by the reply formatter. Here: which form each browser gets for each kind of row.
    struct Case {
        const char* name;
        const char* userAgent;
        std::int32_t type;
        const char* reply;
    } cases[] = {
        {"TransferProc", kIe, 5, "{ \"rtnCode\":4098 }"},
        {"TransferProc", kChrome, 1, "4097"},
        // The entry dialog's launcher refuses key texts of the wrong length before any dialog.
        {"TransferComm", kIe, 5, "{ \"rtnCode\":16781314 }"},
        {"TransferComm", kFirefox, 4, "16781314"},
        {"AccountInquiry0Snd", kIe, 5, "4098"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        std::vector<std::optional<std::string>> rest = {c.name};
        // Fills a3 through a16, making 17 parameters with "o" and the verb.
        for (int i = 3; i < 17; ++i) rest.push_back("1");
        if (c.type != 5 && std::string(c.name) == "TransferProc") rest.resize(2);
        EXPECT_EQ(Mth(rest, c.userAgent, c.type), c.reply);
    }
}

// responseData starts as "old", so the blob left at the end shows which result the row's
// StoreAfter rule copied. RespData takes "DATA", RespTac takes "TAC", Output takes "OUTPUT", and
// None leaves "old". For AccountInquiryProc3 the choice follows a11: "1" gives "DATA" and "2"
// gives "TAC". A null reply means only the JSON prefix is checked.
TEST_F(DispatcherTest, SuccessReplyAndStoredBlobFollowTheRow) {
    struct Case {
        const char* name;
        std::int32_t type;
        const char* a11;
        const char* reply;
        const char* blob;
    } cases[] = {
        {"TransferProc", 1, "0", "0", "DATA"},
        {"TransferProc", 5, "0", nullptr, "DATA"},
        {"TransferComm", 5, "0", "{ \"rtnCode\":0, \"respData\":\"\", \"encRspData\":\"\"}", "old"},
        {"AccountInquiry0Snd", 5, "0", "0", "TAC"},
        {"AccountInquiryProc3", 1, "1", "0", "DATA"},
        {"AccountInquiryProc3", 1, "2", "0", "TAC"},
        {"DESEncipher", 1, "0", "0", "OUTPUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " a11=" + c.a11);
        session.responseData.assign({'o', 'l', 'd'});
        std::vector<std::optional<std::string>> rest = {c.name};
        // a11 takes the case's value; every other argument is "1".
        for (int i = 3; i < 17; ++i) rest.push_back(i == 11 ? c.a11 : "1");
        scripted = true;
        const std::string reply = Mth(rest, c.type == 5 ? kIe : kChrome, c.type);
        // Cleared straight after the call, so only this request runs scripted.
        scripted = false;
        if (c.reply != nullptr) {
            EXPECT_EQ(reply, c.reply);
        } else {
            // rfind at position 0 checks only how the reply starts; the rest of the JSON is not
            // compared.
            EXPECT_EQ(reply.rfind("{ \"rtnCode\":0, \"respSNUM\":\"\", \"respTAC\":\"TAC\",  \"respData\":\"DATA\"", 0), 0u)
                << reply;
        }
        EXPECT_EQ(std::string(session.responseData.begin(), session.responseData.end()), c.blob);
    }
}

// While the owner's browser runs, another browser is refused with 4354 in both the reply and
// lastError on every row that has a session check. For Internet Explorer on an S-json row, the
// refusal comes as JSON and lastError stays 17. Rows without the check answer normally. A type-1
// request in other case passes, and a missing User-Agent is refused.
TEST_F(DispatcherTest, PageSessionRefusesAnotherBrowserWhileTheOwnerRuns) {
    const std::string longerAgent = std::string(kChrome) + " Extra";
    MakeOwner(kChrome, 1);
    Fake::running = {1};
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> rest;
        const char* verb;
        const char* userAgent;
        std::int32_t type;
        const char* reply;
        std::int32_t lastError;  // starting from 17
    } cases[] = {
        {"S", {"DisconnectCard", "r"}, "mth", kFirefox, 4, "4354", 4354},
        {"S-reset", {"ConnectCard", "r"}, "mth", kFirefox, 4, "4354", 4354},
        {"S-get", {"GetRespTAC"}, "get", kFirefox, 4, "4354", 4354},
        {"S-json", {"TransferComm", "1", "2", "3"}, "mth", kFirefox, 4, "4354", 4354},
        {"S-json to IE", {"TransferComm", "1", "2", "3"}, "mth", kIe, 5, "{ \"rtnCode\":4354 }", 17},
        {"no check", {"GetLastError"}, "mth", kFirefox, 4, "17", 17},
        {"no check on get", {"GetRespData"}, "get", kFirefox, 4, "", 17},
        {"the owner itself", {"DisconnectCard", "Reader 00 00"}, "mth", kChrome, 1, "0", 17},
        {"owner's text plus more", {"GetRespTAC"}, "get", longerAgent.c_str(), 1, "", 17},
        {"owner's text in other case", {"GetRespTAC"}, "get", "MOZILLA/5.0 (X11; LINUX X86_64) APPLEWEBKIT/537.36 (KHTML, LIKE GECKO) CHROME/120.0.0.0 SAFARI/537.36", 1, "", 17},
        {"no User-Agent", {"GetRespTAC"}, "get", nullptr, -1, "4354", 4354},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.lastError = 17;
        std::vector<std::optional<std::string>> parameters = {"o", c.verb};
        parameters.insert(parameters.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(Run({parameters, c.userAgent, c.type}).reply, c.reply);
        EXPECT_EQ(session.lastError, c.lastError);
        if (std::string(c.what) != "the owner itself") MakeOwner(kChrome, 1);
    }
}

// Fake::running is empty, so the owner's browser counts as gone. A plain row goes ahead and keeps
// the owner. ConnectCard clears the owner, and because the connect fails, the owner text stays
// empty and its type stays 0.
TEST_F(DispatcherTest, GoneOwnerIsClearedOnlyByAConnect) {
    MakeOwner(kChrome, 1);
    Fake::running = {};
    // Other commands go on and leave the owner in place.
    EXPECT_EQ(Get({"GetRespTAC"}, kFirefox, 4), "");
    EXPECT_STREQ(session.ownerUserAgent, kChrome);
    // A connect clears it (its stand-in fails, so no new owner is set).
    EXPECT_EQ(Mth({"ConnectCard", "Reader 00 00"}, kFirefox, 4), "-2146435043");
    EXPECT_STREQ(session.ownerUserAgent, "");
    EXPECT_EQ(session.ownerBrowserType, 0);
}

// Runs in sequence on one session, and Fake::running is empty, so no request is refused as another
// browser. Each owner rule applies whatever the operation returns: every dialog call here fails
// with 16781314.
TEST_F(DispatcherTest, OwnerRules) {
    // Set: the requester replaces any owner before the operation runs.
    MakeOwner(kChrome, 1);
    // Set: Firefox replaces the Chrome owner.
    EXPECT_EQ(Mth({"TransferComm", "1", "2", "3"}, kFirefox, 4), "16781314");
    EXPECT_STREQ(session.ownerUserAgent, kFirefox);
    EXPECT_EQ(session.ownerBrowserType, 4);
    // Set if none: an owner stays.
    EXPECT_EQ(Mth({"PayFeeComm", "1", "2", "3"}, kChrome, 1), "16781314");
    EXPECT_STREQ(session.ownerUserAgent, kFirefox);
    // Cleared before a disconnect.
    EXPECT_EQ(Mth({"DisconnectReader", ""}, kFirefox, 4), "0");
    EXPECT_STREQ(session.ownerUserAgent, "");
    EXPECT_EQ(session.ownerBrowserType, 0);
    // Set if none with no owner.
    EXPECT_EQ(Mth({"PayFeeComm", "1", "2", "3"}, kChrome, 1), "16781314");
    EXPECT_STREQ(session.ownerUserAgent, kChrome);
    // A User-Agent longer than 255 bytes is kept to 255.
    const std::string longAgent(300, 'U');
    EXPECT_EQ(Mth({"TransferComm", "1", "2", "3"}, longAgent.c_str(), -1), "16781314");
    // Of a 300-byte User-Agent, only the first 255 bytes are kept.
    EXPECT_EQ(std::string(session.ownerUserAgent), std::string(255, 'U'));
}

// DisconnectReader with an empty reader name still succeeds and clears the stored card results.
TEST_F(DispatcherTest, DisconnectWipesWhatTheCardSessionLeft) {
    // Without a reader name no reader is touched; the stored results go all the same, except the
    // session-key exchange's texts, which the page may fetch after a disconnect.
    struct Case {
        // A pointer to member lets one table drive both the filling and the checking of each text.
        WipedU16String CDataProcess::*text;
        bool survives;
    };
    const Case cases[] = {
        {&CDataProcess::encryptRN2, true},          {&CDataProcess::encryptHashRN2, true},
        {&CDataProcess::sessionKeyHash, true},      {&CDataProcess::transactionIssuer, false},
        {&CDataProcess::transactionRemark, false},  {&CDataProcess::transactionAccount, false},
        {&CDataProcess::respData, false},           {&CDataProcess::respSNUM, false},
        {&CDataProcess::respTAC, false},            {&CDataProcess::respTime, false},
        {&CDataProcess::clearAccountInfo, false},   {&CDataProcess::encAccountInfo, false}};
    const std::u16string_view stored = u"0123456789ABCDEF0123456789ABCDEF";
    // Every text starts with the same 32 characters, so any survivor compares equal to stored.
    for (const Case& c : cases) session.*c.text = stored;
    std::strcpy(session.cardStatus, "3BE900");
    session.cardStatusLength = 6;
    session.responseData = {1, 2, 3};
    session.encipheredResponseData = {4, 5};

    EXPECT_EQ(Mth({"DisconnectReader", ""}), "0");
    for (const Case& c : cases) {
        // On failure, &c - cases prints the index of the case.
        EXPECT_EQ(std::u16string_view(session.*c.text), c.survives ? stored : std::u16string_view()) << &c - cases;
    }
    // cardStatus is emptied as a string and its length reset to 0; both byte blobs are emptied
    // too.
    EXPECT_EQ(session.cardStatusLength, 0);
    EXPECT_STREQ(session.cardStatus, "");
    EXPECT_TRUE(session.responseData.empty());
    EXPECT_TRUE(session.encipheredResponseData.empty());
}

// Uses the owner's browser type and Firefox's, with Chrome's type 1 running.
TEST_F(DispatcherTest, BrowserProcessIsAskedOnlyWhenItMatters) {
    // The owner's own requests and requests with no owner skip the process check (100 ms each).
    MakeOwner(kChrome, 1);
    Fake::running = {1};
    EXPECT_EQ(Get({"GetRespTAC"}), "");
    EXPECT_EQ(Fake::browserChecks, 0);
    // A request from a browser other than the owner's costs one check; type 1 is running, so the
    // request is refused.
    EXPECT_EQ(Get({"GetRespTAC"}, kFirefox, 4), "4354");
    EXPECT_EQ(Fake::browserChecks, 1);
    // A connect asks even for the owner, to clear an owner whose browser is gone.
    Mth({"ConnectCard", "Reader 00 00"});
    EXPECT_EQ(Fake::browserChecks, 2);
}

}  // namespace
}  // namespace nobrix
