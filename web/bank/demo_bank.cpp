/*
 * A demonstration bank behind a JSON web API: Handle serialises every call under one mutex, sends
 * GET calls to the configuration and journals and POST calls by path to the State methods, and
 * ties each caller to a Visitor that VisitorStore finds or creates by an id. A visitor first runs
 * SessionStart and SessionFinish, which derive a session key from RN1 and RN2 with the BankPeer,
 * then names its card with Card. PIN, transfer, fee, tax and inquiry journeys follow. Each journey
 * is a small state machine kept in Visitor::pending: a dialog or start, an entry the bank checks
 * and turns into the record the card must sign, then a result whose TAC is checked against that
 * record. Every verdict is journaled for the visitor and, in test mode, in one shared test
 * journal.
 */
#include "web/bank/demo_bank.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_map>

#include "agent/crypto/wipe.h"
#include "testing/bank_peer/bank_peer.h"
#include "web/bank/customer.h"
#include "web/bank/records.h"
#include "web/bank/text.h"

namespace nobrix::demobank {
namespace {

using json = nlohmann::json;
using testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr char kBankName[] = "恆岳商業銀行";
constexpr char kFieldA[] = "WEBATM01";         // the bank's terminal, page field A of every record
constexpr char kInquiryTransaction[] = "2591";  // this bank's code for a balance inquiry
// Most entries kept in each visitor's journal; Journal drops the oldest from the front once there
// are more.
constexpr std::size_t kVisitorJournal = 100;
// Most entries kept in the shared test journal, which holds every visitor's entries together.
constexpr std::size_t kTestJournal = 1000;

// Journey names the flow Pending belongs to, with None meaning nothing is pending; Step says
// whether that flow waits for its entry call or its result call.
enum class Journey { None, Session, Card, Pin, Transfer, Fee, Tax, Inquiry };
enum class Step { Entry, Result };

// The lower-case name used in journal entries and in 409 messages; None, and any value outside the
// listed cases, gives "none".
const char* JourneyName(Journey j) {
    switch (j) {
        case Journey::Session: return "session";
        case Journey::Card: return "card";
        case Journey::Pin: return "pin";
        case Journey::Transfer: return "transfer";
        case Journey::Fee: return "fee";
        case Journey::Tax: return "tax";
        case Journey::Inquiry: return "inquiry";
        case Journey::None: break;
    }
    return "none";
}

// The one journey a visitor has in progress: what the bank offered, then what the card must sign.
struct Pending {
    // With None, NeedPending refuses every entry and result call until a dialog, Pin or
    // InquiryStart sets a journey.
    Journey journey = Journey::None;
    Step step = Step::Entry;
    // The exact bytes the card's TAC must cover, set by Entry or InquiryStart; it stays empty for
    // the PIN journey.
    std::string record;
    // The checked entry fields; Result copies them into its verdict's details.
    json details;
};

// One browser's state, owned by VisitorStore and reached only under DemoBank's mutex.
struct Visitor {
    std::string name;
    Clock::time_point seen;
    // Starts at 1 because Create counts its own call; every Find adds one, and Create's eviction
    // spares any visitor whose count is above 1.
    std::uint64_t calls = 1;  // calls made, the first included
    // Set by SessionStart and moved out by SessionFinish, so each RN1 is answered at most once.
    Bytes rn1;  // waiting for the agent's answer
    // Empty until SessionFinish succeeds; Need treats an empty key as no session.
    Bytes key;  // the session key
    // The session key as wrapped by the peer; its hash and wrapped form go to the page in the args
    // of the PIN, dialog, entry and inquiry calls.
    testing::WrappedKey wrapped;
    // Set by Card only when the serial belongs to this bank; a later Card call replaces or clears
    // it.
    std::optional<Customer> customer;
    // The reader name from Card, kept only with a customer; it goes to the agent as a3 for entries
    // and inquiries.
    std::string reader;
    Pending pending;
    std::deque<json> journal;

    // Destruction wipes the secrets too, so an evicted or expired visitor leaves no key bytes
    // behind.
    ~Visitor() { Forget(); }
    // Overwrites the RN1 and key bytes before clearing them, then drops the wrapped key and any
    // pending journey; the customer, reader and journal survive. SessionStart calls it so each new
    // session starts from no key.
    void Forget() {
        SecureWipe(rn1.data(), rn1.size());
        SecureWipe(key.data(), key.size());
        rn1.clear();
        key.clear();
        wrapped = {};
        pending = {};
    }
};

// Upper-case hex of a string's bytes, used to show the signed record in a result's details.
std::string Hex(const std::string& bytes) { return testing::HexUpper(Bytes(bytes.begin(), bytes.end())); }

// The time now as format says, in local time (the records' date-time) or UTC (the journal).
std::string Now(const char* format, bool utc) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (utc) {
        gmtime_r(&now, &parts);
    } else {
        localtime_r(&now, &parts);
    }
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// 1234567 -> "1,234,567 元"
std::string Money(const std::string& digits) {
    std::string trimmed = digits;
    // Strips leading zeros but keeps at least one digit, because the cut is capped at size - 1:
    // "0001500" loses 3 characters to give "1500", and "000" becomes "0".
    trimmed.erase(0, std::min(trimmed.find_first_not_of('0'), trimmed.size() - 1));
    std::string out;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // A comma goes before each digit whose remaining count is a multiple of three: in "1500"
        // at i = 1 three digits remain, giving "1,500".
        if (i > 0 && (trimmed.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(trimmed[i]);
    }
    return out + " 元";
}

// A verdict as the customer reads it (Traditional Chinese, the page shows it) and the same for the bank's
// developers (English, the journal's and the answer's "reason").
struct Said {
    std::string zh, en;
};

// Any code not listed, negative ones included, reads as a plain failure.
Said CodeMeaning(long code) {
    // Built once on first use and only read after that.
    static const std::map<long, Said> kMeanings = {
        {0, {"成功", "success"}},
        {4097, {"資料格式錯誤", "an argument is malformed"}},
        {4098, {"資料長度錯誤", "an argument has the wrong length"}},
        {4099, {"缺少資料", "an argument is missing"}},
        {4354, {"晶片卡正由其他瀏覽器使用", "the card session belongs to another browser"}},
        {4355, {"本網站未獲授權", "the page's origin is not allowed"}},
        {4611, {"密碼已鎖住", "the PIN is blocked"}},
        {4612, {"密碼未經驗證，晶片卡拒絕交易", "the card refused the record: PIN not verified"}},
        {4613, {"晶片卡拒絕交易", "the card refused the record"}},
        {4614, {"密碼錯誤", "wrong PIN"}},
        {4865, {"工作金鑰無法解開", "the session key does not unwrap"}},
        {4869, {"工作金鑰加解密失敗", "the session-key cipher failed"}},
        {4870, {"工作金鑰與其雜湊值不符", "the session key does not match its hash"}},
        {5122, {"不是開始交易時的晶片卡", "not the card the session started with"}},
        {5123, {"已取消，或確認逾時", "cancelled, or the confirmation timed out"}},
        {5382, {"交易視窗逾時", "the dialog timed out"}},
    };
    const auto found = kMeanings.find(code);
    return found == kMeanings.end() ? Said{"失敗", "failed"} : found->second;
}

// "交易資料不予受理：…" and "entry refused: …"
Said EntryRefused(const std::string& zh, const std::string& en) {
    return {"交易資料不予受理：" + zh, "entry refused: " + en};
}

// A bare error answer: unlike Verdict it is not journaled and leaves the pending journey as it
// was, so the same step can be sent again.
Answer Error(int status, const std::string& message) { return {status, json{{"error", message}}}; }

// A string field of the body: present, a string, at most maxLength bytes.
std::optional<std::string> Field(const json& body, const char* name, std::size_t maxLength, Answer* error) {
    const auto found = body.find(name);
    if (found == body.end() || !found->is_string()) {
        *error = Error(400, std::string("\"") + name + "\" is missing or not a string");
        return std::nullopt;
    }
    const std::string& text = found->get_ref<const std::string&>();
    if (text.size() > maxLength) {
        *error = Error(400, std::string("\"") + name + "\" is longer than " + std::to_string(maxLength));
        return std::nullopt;
    }
    return text;
}

// The agent's reply code, as its reply text or as a number.
std::optional<long> CodeField(const json& body, Answer* error) {
    const auto found = body.find("code");
    if (found != body.end() && found->is_number_integer()) return found->get<long>();
    if (found != body.end() && found->is_string()) {
        const std::string& text = found->get_ref<const std::string&>();
        const bool negative = !text.empty() && text[0] == '-';
        const std::string digits = negative ? text.substr(1) : text;
        if (IsDigits(digits) && digits.size() <= 10) return (negative ? -1 : 1) * std::stol(digits);
    }
    *error = Error(400, "\"code\" is missing or not the agent's decimal reply code");
    return std::nullopt;
}

// One pick-list item: the account's name and number as shown, then "%%" and the bank code, then
// "||" and the number; bank "812" with number "1234567" ends in "1234567%%812||1234567".
std::u16string AccountItem(const Account& a) {
    return a.name + u" " + ToUtf16(a.number) + u"%%" + ToUtf16(a.bank) + u"||" + ToUtf16(a.number);
}

// The prompt followed by each item, joined by ";;"; with no items the list is the prompt alone.
std::u16string List(const std::u16string& prompt, const std::vector<std::u16string>& items) {
    std::u16string text = prompt;
    for (const std::u16string& item : items) text += u";;" + item;
    return text;
}

// The value goes between the tags as it is, with no escaping.
std::u16string Element(const std::u16string& name, const std::u16string& value) {
    return u"<" + name + u">" + value + u"</" + name + u">";
}

// The same list items in UTF-8, kept in lastDialog for the test call.
json Lists(const std::vector<std::u16string>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(ToUtf8(item));
    return out;
}

}  // namespace

// Maps random visitor ids to the Visitors it owns, forgetting those idle longer than idleSeconds
// and keeping at most limit of them.
class VisitorStore {
public:
    VisitorStore(std::size_t limit, int idleSeconds) : limit_(limit), idle_(idleSeconds) {}

    // An expired visitor is erased here and reported as unknown; a live one has its time refreshed
    // and the call counted, so every lookup counts as a call. The pointer stays valid until the
    // visitor is erased.
    Visitor* Find(const std::string& id) {
        const auto found = visitors_.find(id);
        if (found == visitors_.end()) return nullptr;
        if (Clock::now() - found->second->seen > idle_) {
            visitors_.erase(found);
            return nullptr;
        }
        found->second->seen = Clock::now();
        ++found->second->calls;
        return found->second.get();
    }

    // A new visitor, or nullptr when the bank keeps as many as it may and each of them has come back at least
    // once: a visitor in the middle of a journey is never forgotten for a newcomer. Of those that have made
    // only their first call, the least recently seen makes room.
    Visitor* Create(std::string* id) {
        const auto now = Clock::now();
        // Expired visitors go first, so they never hold a place a newcomer needs.
        std::erase_if(visitors_, [&](const auto& entry) { return now - entry.second->seen > idle_; });
        // With limit 2 and visitors at 1 and 3 calls, the one at 1 call is erased; if both had
        // come back, nullptr is returned and Handle answers 503.
        while (!visitors_.empty() && visitors_.size() >= limit_) {
            auto oldest = visitors_.end();
            for (auto it = visitors_.begin(); it != visitors_.end(); ++it) {
                if (it->second->calls <= 1 && (oldest == visitors_.end() || it->second->seen < oldest->second->seen)) {
                    oldest = it;
                }
            }
            if (oldest == visitors_.end()) return nullptr;
            visitors_.erase(oldest);
        }
        *id = testing::HexUpper(testing::RandomBytes(16));
        auto visitor = std::make_unique<Visitor>();
        // Visitors are numbered in creation order; the name tags their entries in the test
        // journal.
        visitor->name = "visitor " + std::to_string(++count_);
        visitor->seen = now;
        Visitor* raw = visitor.get();
        visitors_[*id] = std::move(visitor);
        return raw;
    }

private:
    std::size_t limit_;
    std::chrono::seconds idle_;
    std::uint64_t count_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Visitor>> visitors_;
};

// Everything the bank keeps across calls; DemoBank's mutex guards all of it.
struct DemoBank::State {
    BankOptions options;
    std::unique_ptr<testing::BankPeer> peer;
    std::string homeBank;
    VisitorStore visitors;
    // Source of NextNumber, shared by every visitor.
    std::uint32_t journalNumber = 0;
    // Numbers journal entries across all visitors, so entries from different visitors keep one
    // order.
    std::uint64_t seq = 0;
    std::deque<json> testJournal;
    // The last dialog and keypad handed to any visitor, read back by /api/test/last in test mode
    // only.
    json lastDialog;
    std::string lastKeypad;

    State(const BankOptions& o, std::unique_ptr<testing::BankPeer> p, std::string home)
        : options(o), peer(std::move(p)), homeBank(std::move(home)), visitors(o.maxVisitors, o.idleSeconds) {}

    // An eight-digit number new for every transaction: page field B and the inquiry's code, binding the
    // card's TAC to this one transaction.
    std::string NextNumber() {
        char text[16];
        // The modulo keeps eight digits and %08u pads them: count 42 gives "00000042", and count
        // 100000000 comes round to "00000000".
        std::snprintf(text, sizeof text, "%08u", (++journalNumber) % 100000000u);
        return text;
    }

    // Appends the entry to the visitor's journal and, in test mode, to the shared journal; the
    // time is UTC in ISO form.
    void Journal(Visitor& v, Journey journey, const char* step, bool ok, const Said& said,
                 json details = json::object()) {
        json entry = {{"seq", ++seq},        {"time", Now("%Y-%m-%dT%H:%M:%SZ", true)},    {"journey", JourneyName(journey)},
                      {"step", step},        {"ok", ok},            {"verdict", said.zh},
                      {"reason", said.en},   {"details", std::move(details)}};
        v.journal.push_back(entry);
        if (v.journal.size() > kVisitorJournal) v.journal.pop_front();
        if (options.test) {
            // Added after the visitor's own copy was taken, so only the shared journal names the
            // visitor.
            entry["visitor"] = v.name;
            testJournal.push_back(std::move(entry));
            if (testJournal.size() > kTestJournal) testJournal.pop_front();
        }
    }

    // Journals the verdict, then answers 200 with the details plus ok, verdict and reason; a
    // refusal is also a 200, its outcome carried in "ok". Detail keys with those three names are
    // overwritten.
    Answer Verdict(Visitor& v, Journey journey, const char* step, bool ok, const Said& said,
                   json details = json::object()) {
        Journal(v, journey, step, ok, said, details);
        json body = details;
        body["ok"] = ok;
        body["verdict"] = said.zh;
        body["reason"] = said.en;
        return {200, std::move(body)};
    }

    // A refusal ends the journey.
    Answer Refuse(Visitor& v, const char* step, const Said& why, json details = json::object()) {
        // Read before pending is cleared, so the journal names the journey that was refused.
        const Journey journey = v.pending.journey;
        v.pending = {};
        return Verdict(v, journey, step, false, why, std::move(details));
    }

    // A 409 unless the session key exists and, when card is true, a customer was found; the key is
    // checked first.
    std::optional<Answer> Need(const Visitor& v, bool card) const {
        if (v.key.empty()) return Error(409, "no session key: run the session-key steps first (/api/session/start)");
        if (card && !v.customer) return Error(409, "no card of this bank: send the card's serial number to /api/card first");
        return std::nullopt;
    }

    // Lets a call through only when exactly this journey waits at exactly this step; a repeated or
    // out-of-order call meets a cleared or moved-on pending and gets 409.
    std::optional<Answer> NeedPending(const Visitor& v, Journey journey, Step step) const {
        if (v.pending.journey == journey && v.pending.step == step) return std::nullopt;
        return Error(409, std::string("no ") + JourneyName(journey) + " waiting for " +
                              (step == Step::Entry ? "its entry" : "its result") +
                              ": each step is answered once, in order");
    }

    // The named string arguments the page passes on to the agent.
    json Args(std::initializer_list<std::pair<const char*, std::string>> args) {
        json out = json::object();
        for (const auto& [name, value] : args) out[name] = value;
        return out;
    }

    // --- Session-key steps ---

    Answer SessionStart(Visitor& v) {
        // Forget first, so restarting the session drops any earlier key and pending journey; the
        // card found by Card is kept.
        v.Forget();
        v.rn1 = testing::RandomBytes(16);
        const testing::Rn1Message message = peer->MakeRn1(v.rn1);
        // The args carry the length of each hex text ahead of the text itself.
        return {200, json{{"args", Args({{"a3", std::to_string(message.encryptedHex.size())},
                                          {"a4", message.encryptedHex},
                                          {"a5", std::to_string(message.signatureHex.size())},
                                          {"a6", message.signatureHex}})}}};
    }

    Answer SessionFinish(Visitor& v, const json& body) {
        Answer error;
        const auto encryptRN2 = Field(body, "encryptRN2", 512, &error);
        const auto encryptHashRN2 = encryptRN2 ? Field(body, "encryptHashRN2", 512, &error) : std::nullopt;
        const auto keyHash = encryptHashRN2 ? Field(body, "sessionKeyHash", 64, &error) : std::nullopt;
        // keyHash is empty whenever any earlier field failed, so this one test covers all three.
        if (!keyHash) return error;
        // Checked after the fields, so a malformed body answers 400 even when no RN1 waits.
        if (v.rn1.empty()) return Error(409, "no RN1 waiting for the agent's answer: call /api/session/start first");
        Bytes rn1 = std::move(v.rn1);
        // Clearing after the move leaves v.rn1 surely empty, so a second finish gets 409 whatever
        // this one's outcome.
        v.rn1.clear();
        testing::Rn2Check check = peer->CheckRn2(rn1, *encryptRN2, *encryptHashRN2);
        Answer answer;
        if (!check.error.empty()) {
            answer = Verdict(v, Journey::Session, "finish", false,
                             {"銀行無法確認恆岳銀行晶片金融卡安控元件的身分", "agent not authenticated: " + check.error});
        } else if (UpperCase(*keyHash) != check.sessionKeyHashHex) {
            answer = Verdict(v, Journey::Session, "finish", false,
                             {"銀行無法確認恆岳銀行晶片金融卡安控元件的身分",
                              "agent not authenticated: SessionKeyHash is not SHA-256 of RN1 and RN2"});
        } else {
            // The session key is RN1's first 8 bytes and RN2: its hash is the agent's SessionKeyHash.
            v.key.assign(rn1.begin(), rn1.begin() + 8);
            v.key.insert(v.key.end(), check.rn2.begin(), check.rn2.end());
            // Wrapped once per session and reused in the args of every later call.
            v.wrapped = peer->WrapSessionKey(v.key);
            answer = Verdict(v, Journey::Session, "finish", true, {"恆岳銀行晶片金融卡安控元件身分確認無誤", "agent authenticated"});
            answer.body["hash"] = v.wrapped.hashHex;
            answer.body["wrapped"] = v.wrapped.wrappedHex;
        }
        // Both random values are wiped on all three paths, since the answer is built before
        // returning.
        SecureWipe(rn1.data(), rn1.size());
        SecureWipe(check.rn2.data(), check.rn2.size());
        return answer;
    }

    // --- Card ---

    Answer Card(Visitor& v, const json& body) {
        Answer error;
        const auto reader = Field(body, "reader", 128, &error);
        const auto serial = reader ? Field(body, "serial", 16, &error) : std::nullopt;
        if (!serial) return error;
        // Checked only after both fields passed their type and length checks.
        if (reader->empty()) return Error(400, "\"reader\" is empty");
        // Naming a card drops any pending journey, whether or not the card is this bank's.
        v.pending = {};
        v.customer = FindCustomer(*serial, homeBank);
        // A card of another bank clears both the customer and the reader, so later journeys need a
        // card of this bank again.
        v.reader = v.customer ? *reader : "";
        if (!v.customer) {
            return Verdict(v, Journey::Card, "card", false, {"非本行晶片金融卡", "not a card of this bank"},
                           {{"serial", *serial}});
        }
        json accounts = json::array();
        for (const Account& a : v.customer->card.accounts) {
            accounts.push_back({{"account", a.number}, {"name", ToUtf8(a.name)}, {"bank", a.bank}});
        }
        return Verdict(v, Journey::Card, "card", true, {"本行晶片金融卡", "card of this bank"},
                       {{"serial", v.customer->card.serial}, {"holder", ToUtf8(v.customer->card.holder)},
                        {"accounts", accounts}});
    }

    // --- PIN verification ---

    Answer Pin(Visitor& v, json& body) {
        // Only the session key is needed here, not a card.
        if (auto refused = Need(v, false)) return *refused;
        Answer error;
        const auto found = body.find("pin");
        if (found == body.end() || !found->is_string()) return Error(400, "\"pin\" is missing or not a string");
        std::string& pin = found->get_ref<std::string&>();
        const bool good = pin.size() >= 6 && pin.size() <= 12 && IsDigits(pin);
        if (!good) {
            WipeString(pin);
            return Error(400, "\"pin\" must be 6 to 12 digits");
        }
        Bytes plain(pin.begin(), pin.end());
        WipeString(pin);
        Bytes cipher = testing::SessionEncipher(v.key, plain);
        SecureWipe(plain.data(), plain.size());
        // The enciphered PIN in hex is passed through MaskCipherText with the wrapped key before
        // going to the page as a3; neither the PIN nor its cipher is kept.
        const std::string mask = testing::MaskCipherText(testing::HexUpper(cipher), v.wrapped.wrappedHex);
        // PinResult is the only call that accepts this; a later Card call or dialog replaces it.
        v.pending = {Journey::Pin, Step::Result, "", json::object()};
        return {200, json{{"args", Args({{"a3", mask}, {"a4", v.wrapped.hashHex}, {"a5", v.wrapped.wrappedHex}})}}};
    }

    Answer PinResult(Visitor& v, const json& body) {
        if (auto refused = NeedPending(v, Journey::Pin, Step::Result)) return *refused;
        Answer error;
        const auto code = CodeField(body, &error);
        if (!code) return error;
        // Cleared once the code parses, whatever its value, so each PIN gets one report.
        v.pending = {};
        // VerifyPINProc3 answers only a code: the card gives nothing the bank could check, so the bank
        // records the page's report as the page's report, never as a verification of its own.
        const json details = {{"code", *code}, {"reportedBy", "page"}, {"verifiedByBank", false}};
        if (*code == 0) {
            return Verdict(v, Journey::Pin, "result", true,
                           {"網頁回報晶片卡已接受密碼（銀行無從查證）",
                            "reported by the page: the card accepted the PIN (the bank cannot check it)"},
                           details);
        }
        const Said meaning = CodeMeaning(*code);
        const std::string number = std::to_string(*code);
        return Verdict(v, Journey::Pin, "result", false,
                       {"網頁回報密碼驗證未通過：代碼 " + number + "（" + meaning.zh + "）",
                        "reported by the page: PIN not verified, agent code " + number + " (" + meaning.en + ")"},
                       details);
    }

    // --- Entry dialogs ---

    std::string Encipher(const Visitor& v, const std::u16string& list) const {
        return testing::SessionEncipherText(v.key, list);
    }

    // Pending is not checked here: opening any dialog replaces whatever journey was pending. The
    // customer's own accounts and payees go enciphered under the session key, while bank lists and
    // tax groups go in clear; any journey other than Transfer or Fee builds the tax dialog.
    Answer Dialog(Visitor& v, Journey journey) {
        if (auto refused = Need(v, true)) return *refused;
        const Customer& c = *v.customer;
        std::vector<std::u16string> accounts;
        for (const Account& a : c.card.accounts) accounts.push_back(AccountItem(a));
        std::vector<std::u16string> banks;
        // Each bank item is "code name%%code".
        for (const Bank& b : Banks(homeBank)) banks.push_back(ToUtf16(b.code) + u" " + b.name + u"%%" + ToUtf16(b.code));
        const std::u16string remind = u"※請注意!本項服務是由您的帳戶轉出至他人帳戶,並非將款項轉至本金融卡帳戶。";
        const std::u16string head = Element(u"Caption", ToUtf16(kBankName)) + Element(u"TimeOut", u"300");
        std::u16string d;
        json lists = json::object();
        lists["accounts"] = Lists(accounts);
        if (journey == Journey::Transfer) {
            std::vector<std::u16string> designated, frequent;
            for (const Account& a : c.designated) designated.push_back(AccountItem(a));
            for (const Account& a : c.frequent) frequent.push_back(AccountItem(a));
            d = head + Element(u"Title", u" 一般轉帳:") + Element(u"Hint", u" 請輸入下列資料:") +
                Element(u"RowName", u" 轉入帳號:") + Element(u"Remind", remind) +
                u"<AtmNode Name=\" 轉出帳號 :\" Type=\"1\" Cipher=\"1\" Default=\"1\">" +
                ToUtf16(Encipher(v, List(u"請選擇轉出帳號", accounts))) + u"</AtmNode>" +
                u"<AtmNode Name=\"約定轉入帳號\" Type=\"1\" Cipher=\"1\" Default=\"0\">" +
                ToUtf16(Encipher(v, List(u"請選擇約定轉入帳號", designated))) + u"</AtmNode>" +
                u"<AtmNode Name=\"非約定常用帳號\" Type=\"1\" Cipher=\"1\" Default=\"0\">" +
                ToUtf16(Encipher(v, List(u"請選擇常用帳號", frequent))) + u"</AtmNode>" +
                u"<AtmNode Name=\"非約定帳號\" Type=\"1\" Cipher=\"0\" Default=\"0\">" + List(u"請選擇銀行", banks) +
                u"</AtmNode><MoneyNode Name=\" 轉帳金額:\"/>";
            lists["designated"] = Lists(designated);
            lists["frequent"] = Lists(frequent);
            lists["banks"] = Lists(banks);
        } else if (journey == Journey::Fee) {
            d = head + Element(u"Title", u" 一般繳費 :") + Element(u"Hint", u" 請輸入下列資料:") +
                Element(u"Remind", remind) +
                u"<AtmNode Name=\" 轉出帳號 :\" Type=\"1\" Cipher=\"1\" Default=\"1\">" +
                ToUtf16(Encipher(v, List(u"請選擇轉出帳號", accounts))) + u"</AtmNode>" +
                u"<AtmNode Name=\" 虛擬轉入帳號:\" Type=\"1\" Cipher=\"0\" Default=\"0\">" + List(u"請選擇銀行", banks) +
                u"</AtmNode><MoneyNode Name=\" 繳費金額:\"/>";
            lists["banks"] = Lists(banks);
        } else {
            d = head + Element(u"Title", u" 線上繳稅 :") + Element(u"Hint", u"請選擇繳稅扣款帳號與繳稅類別:") +
                Element(u"Fill", u"請填寫繳款資料:") + Element(u"RowName", u" 繳稅類別:") +
                Element(u"GroupName", u"稅別:") + Element(u"TaxName", u"稅目:") + Element(u"TaxNo", u"繳款類別:") +
                Element(u"Remind", u"※請注意!稅款由您選擇的帳戶扣繳,請核對稅別、稅目、繳款資料與金額。") +
                u"<AtmNode Name=\" 繳稅扣款帳號 :\" Type=\"1\" Cipher=\"1\" Default=\"1\">" +
                ToUtf16(Encipher(v, List(u"請選擇扣款帳號", accounts))) + u"</AtmNode>" +
                u"<MoneyNode Name=\" 繳稅金額:\"/>" +
                u"<GroupNode Name=\"請選擇稅別\" Type=\"1\" Cipher=\"0\">請選擇稅目</GroupNode>";
            json groups = json::array();
            for (const TaxType& t : TaxTypes()) {
                std::vector<std::u16string> items;
                for (const TaxItem& i : t.items) items.push_back(i.name + u"%%" + ToUtf16(i.code));
                d += u"<GroupNode Name=\"" + t.name + u"\" Type=\"1\" Cipher=\"0\">" + List(u"請選擇稅目", items) +
                     u"</GroupNode>";
                groups.push_back({{"name", ToUtf8(t.name)}, {"items", Lists(items)}});
            }
            lists["groups"] = groups;
        }
        const std::string description = ToUtf8(d);
        // The entry step waits with an empty record; Entry builds the record from what the
        // customer filled in.
        v.pending = {journey, Step::Entry, "", json::object()};
        // Overwritten by whichever visitor opened a dialog last.
        lastDialog = {{"journey", JourneyName(journey)}, {"description", description}, {"lists", lists}};
        return {200, json{{"args", Args({{"a3", description}, {"a4", v.wrapped.hashHex}, {"a5", v.wrapped.wrappedHex}})}}};
    }

    // Compares only the first 16 characters of each stored number. Entry reaches it only after a
    // dialog set the pending journey, which needed a customer, and Card clears pending whenever it
    // changes the customer.
    const Account* CustomerAccount(const Visitor& v, const std::string& bank, const std::string& number) const {
        for (const Account& a : v.customer->card.accounts) {
            if (a.bank == bank && a.number.substr(0, 16) == number) return &a;
        }
        return nullptr;
    }

    static bool ValidAmount(const std::string& amount) {
        // One to eight digits with at least one non-zero: "0100" passes, "00000" fails, and an
        // empty amount fails because find_first_not_of finds nothing.
        return IsDigits(amount) && amount.size() <= 8 && amount.find_first_not_of('0') != std::string::npos;
    }

    // The re-insert confirmation's description: the rows the customer checks before pulling the card.
    static std::string Confirmation(const std::u16string& title, const std::vector<std::pair<std::u16string, std::u16string>>& rows) {
        std::u16string d = Element(u"Tag1", title) + Element(u"Tag2", u"※請注意!請核對交易資料,確認無誤後再將晶片金融卡取出並重新插入。");
        int tag = 4;
        for (const auto& [label, value] : rows) {
            d += Element(u"Tag" + ToUtf16(std::to_string(tag)), label) +
                 Element(u"Tag" + ToUtf16(std::to_string(tag + 1)), value);
            tag += 2;
        }
        return ToUtf8(d);
    }

    // "code name" for a bank the dialog offers, the bare code for any other.
    std::u16string BankName(const std::string& code) const {
        for (const Bank& b : Banks(homeBank)) {
            if (b.code == code) return ToUtf16(code) + u" " + b.name;
        }
        return ToUtf16(code);
    }

    Answer Entry(Visitor& v, Journey journey, const json& body) {
        if (auto refused = NeedPending(v, journey, Step::Entry)) return *refused;
        Answer error;
        const auto clear = Field(body, "clear", 1024, &error);
        const auto encrypted = clear ? Field(body, "encrypted", 2048, &error) : std::nullopt;
        if (!encrypted) return error;
        // Only a non-empty hex text whose length is a multiple of 16 hex digits, whole 8-byte
        // blocks, is deciphered.
        if (encrypted->empty() || encrypted->size() % 16 != 0 || !IsHex(*encrypted)) {
            return Error(400, "\"encrypted\" is not whole cipher blocks in hex");
        }
        bool ok = false;
        Bytes plain = testing::SessionDecipher(v.key, testing::FromHex(*encrypted), &ok);
        std::u16string text;
        const bool utf16 = ok && FromUtf16Le(plain, &text);
        SecureWipe(plain.data(), plain.size());
        // Failures from here Refuse and end the journey, while the 400s above leave it pending so
        // the call can be retried.
        if (!utf16) return Refuse(v, "entry", EntryRefused("加密的交易資料無法以工作金鑰解開", "the enciphered account information does not decipher under the session key"));
        // The clear copy must equal the deciphered text exactly, so what the bank checks is what
        // was enciphered under the session key.
        if (ToUtf8(text) != *clear) return Refuse(v, "entry", EntryRefused("明文與加密的交易資料不一致", "the clear and the enciphered account information differ"));

        std::vector<std::string> f;
        // Transfer fields: debit bank, debit account, payee bank, payee, code, amount, mode; fee
        // drops the mode; tax has nine.
        const std::size_t count = journey == Journey::Transfer ? 7 : journey == Journey::Fee ? 6 : 9;
        const auto fields = SplitEntry(text, count);
        if (!fields) return Refuse(v, "entry", EntryRefused("交易資料的欄位數目不符", "not the " + std::to_string(count) + " fields of the " + JourneyName(journey) + " dialog"));
        for (const auto& field : *fields) f.push_back(ToUtf8(field));
        // Taken before the remaining checks, so a refused entry still uses up a number.
        const std::string number = NextNumber();
        const std::string dateTime = Now("%Y%m%d%H%M%S", false);
        const Customer& c = *v.customer;
        const Account* debit = CustomerAccount(v, f[0], f[1]);
        if (debit == nullptr) return Refuse(v, "entry", EntryRefused("轉出帳號不是您的帳號", "the debit account is not one of the customer's"));

        json entry;
        std::string record;
        std::string confirmation;
        if (journey == Journey::Transfer || journey == Journey::Fee) {
            const std::string& payeeBank = f[2];
            const std::string& payee = f[3];
            const std::string& code = f[4];
            const std::string& amount = f[5];
            // A fee has no mode field and is always checked as a payee typed at an offered bank.
            const std::string mode = journey == Journey::Transfer ? f[6] : "2";
            const auto listed = [&](const std::vector<Account>& list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const Account& a) { return a.bank == payeeBank && a.number.substr(0, 16) == payee; });
            };
            const auto offered = Banks(homeBank);
            const bool bankOffered = std::any_of(offered.begin(), offered.end(), [&](const Bank& b) { return b.code == payeeBank; });
            // Mode "0" must be a designated payee, "1" a frequent one, "2" any 7 to 16 digits at
            // an offered bank; any other mode is refused.
            const bool payeeGood = mode == "0" ? listed(c.designated)
                                   : mode == "1" ? listed(c.frequent)
                                   : mode == "2" && bankOffered && IsDigits(payee) && payee.size() >= 7 && payee.size() <= 16;
            if (!payeeGood) return Refuse(v, "entry", EntryRefused("轉入帳號不是銀行提供的選項", "the payee is not one the bank offered"));
            // The expected code depends on the debit bank, the payee bank and the home bank.
            const std::string expected = journey == Journey::Transfer ? TransferCode(f[0], payeeBank, homeBank)
                                                                      : FeeCode(f[0], payeeBank, homeBank);
            if (code != expected) return Refuse(v, "entry", EntryRefused("交易代碼 " + code + " 與銀行別不符（應為 " + expected + "）", "transaction code " + code + " does not fit the banks (" + expected + ")"));
            if (!ValidAmount(amount)) return Refuse(v, "entry", EntryRefused("金額須為 1 至 8 位數且大於零", "the amount is not 1 to 8 digits above zero"));
            const TransferFields fields{code, AmountForm(amount), kFieldA, number, dateTime, AccountForm(payee), AccountForm(f[1])};
            // A fee whose code is "2523" is recorded in the transfer record's form.
            record = journey == Journey::Transfer || code == "2523" ? TransferRecord(fields) : FeeRecord(fields);
            entry = {{"debitAccount", f[1]}, {"payeeBank", payeeBank}, {"payeeAccount", payee},
                     {"transactionCode", code}, {"amount", amount}};
            if (journey == Journey::Transfer) entry["payeeMode"] = mode;
            confirmation = Confirmation(journey == Journey::Transfer ? u"轉帳：確認交易資料" : u"繳費：確認交易資料",
                                        {{u"轉出帳號", ToUtf16(f[1])},
                                         {u"轉入銀行", BankName(payeeBank)},
                                         {journey == Journey::Transfer ? u"轉入帳號" : u"虛擬轉入帳號", ToUtf16(payee)},
                                         {u"金額", ToUtf16(Money(amount))},
                                         {u"交易序號", ToUtf16(number)}});
        } else {
            // Tax fields: f[3] and f[4] name the type and item, f[6] is the payment number or tax
            // office, f[8] the due date or identity number.
            const std::string& code = f[2];
            const std::string& taxCode = f[5];
            const std::string& paymentNumber = f[6];
            const std::string& amount = f[7];
            const std::string& dueOrIdentity = f[8];
            const auto types = TaxTypes();
            // The type name, item name and item code must all match one offered item together.
            const bool offered = std::any_of(types.begin(), types.end(), [&](const TaxType& t) {
                return ToUtf8(t.name) == f[3] && std::any_of(t.items.begin(), t.items.end(), [&](const TaxItem& i) {
                           return ToUtf8(i.name) == f[4] && i.code == taxCode;
                       });
            });
            if (!offered) return Refuse(v, "entry", EntryRefused("稅別或稅目不是銀行提供的選項", "the tax type and item are not ones the bank offered"));
            if (code != TaxCode(f[0], homeBank)) return Refuse(v, "entry", EntryRefused("交易代碼 " + code + " 與扣款銀行不符", "transaction code " + code + " does not fit the debit bank"));
            // A special tax code takes a 3-digit tax office and an identity number; any other
            // takes a 7 to 16 digit payment number and a due date.
            const bool special = IsSpecialTaxCode(taxCode);
            if (special ? !(IsDigits(paymentNumber) && paymentNumber.size() == 3)
                        : !(IsDigits(paymentNumber) && paymentNumber.size() >= 7 && paymentNumber.size() <= 16)) {
                return Refuse(v, "entry", special ? EntryRefused("稽徵機關代號須為 3 位數字", "the tax office code is not 3 digits")
                                                  : EntryRefused("銷帳編號須為 7 至 16 位數字", "the payment number is not 7 to 16 digits"));
            }
            if (special ? !ValidIdentityNumber(dueOrIdentity) : !ValidDueDate(dueOrIdentity)) {
                return Refuse(v, "entry", special ? EntryRefused("身分證字號或統一編號不正確", "not a valid identity or business number")
                                                  : EntryRefused("繳納截止日不正確", "not a valid due date"));
            }
            if (!ValidAmount(amount)) return Refuse(v, "entry", EntryRefused("金額須為 1 至 8 位數且大於零", "the amount is not 1 to 8 digits above zero"));
            // Tax codes beginning "150" put a payment number built from the identity number into
            // the record; others use the payment number field.
            const std::string payment = taxCode.compare(0, 3, "150") == 0 ? IdentityPaymentNumber(dueOrIdentity)
                                                                            : AccountForm(paymentNumber);
            record = TaxRecord({code, AmountForm(amount), kFieldA, number, dateTime, taxCode.substr(0, 5),
                                AccountForm(f[1]), payment});
            entry = {{"debitAccount", f[1]}, {"transactionCode", code}, {"taxType", f[3]}, {"taxItem", f[4]},
                     {"taxCode", taxCode}, {"amount", amount}};
            entry[special ? "taxOffice" : "paymentNumber"] = paymentNumber;
            entry[special ? "identityNumber" : "dueDate"] = dueOrIdentity;
            confirmation = Confirmation(u"繳稅：確認交易資料",
                                        {{u"扣款帳號", ToUtf16(f[1])},
                                         {u"稅別", ToUtf16(f[3])},
                                         {u"稅目", ToUtf16(f[4]) + u" " + ToUtf16(taxCode)},
                                         {special ? u"稽徵機關代號" : u"銷帳編號", ToUtf16(paymentNumber)},
                                         {special ? u"身分證字號或統一編號" : u"繳納截止日", ToUtf16(dueOrIdentity)},
                                         {u"金額", ToUtf16(Money(amount))},
                                         {u"交易序號", ToUtf16(number)}});
        }
        entry["journalNumber"] = number;
        entry["dateTime"] = dateTime;
        // The record moves into pending with the result step, and Result checks the card's TAC
        // over exactly these bytes.
        v.pending = {journey, Step::Result, record, entry};
        Answer answer = Verdict(v, journey, "entry", true, {"交易資料已受理", "entry accepted"}, {{"entry", entry}});
        // The journal number and date-time sent here are the ones written into the record, and a4
        // is the entry cipher text upper-cased.
        answer.body["args"] = Args({{"a3", v.reader},
                                    {"a4", UpperCase(*encrypted)},
                                    {"a5", kFieldA},
                                    {"a6", number},
                                    {"a7", v.wrapped.hashHex},
                                    {"a8", v.wrapped.wrappedHex},
                                    {"a9", dateTime},
                                    {"a10", c.card.serial},
                                    {"a11", confirmation},
                                    {"a13", "1"}});
        return answer;
    }

    // --- Account inquiry ---

    Answer InquiryStart(Visitor& v, const json& body) {
        if (auto refused = Need(v, true)) return *refused;
        const Customer& c = *v.customer;
        // The card's first account unless the body names another by its full number.
        const Account* account = &c.card.accounts.front();
        if (const auto found = body.find("account"); found != body.end()) {
            if (!found->is_string()) return Error(400, "\"account\" is not a string");
            const auto match = std::find_if(c.card.accounts.begin(), c.card.accounts.end(),
                                            [&](const Account& a) { return a.number == found->get<std::string>(); });
            if (match == c.card.accounts.end()) return Error(400, "\"account\" is not one of the card's accounts");
            account = &*match;
        }
        // A keypad layout drawn uniformly: the page shows it, the agent gets it enciphered.
        std::string layout = "0123456789";
        // A Fisher-Yates shuffle; bytes at or above 256 - 256 % (i + 1) are drawn again so j % (i
        // + 1) is uniform. For i = 9, 256 % 10 is 6, so bytes 250 to 255 are redrawn and each of
        // the ten residues keeps 25 values.
        for (std::size_t i = layout.size() - 1; i > 0; --i) {
            std::size_t j = 0;
            do {
                j = testing::RandomBytes(1)[0];
            } while (j >= 256 - 256 % (i + 1));
            std::swap(layout[i], layout[j % (i + 1)]);
        }
        const std::string number = NextNumber();
        const std::string acc = AccountForm(account->number);
        // The agent gets the layout enciphered under the session key as a12, while the page gets
        // it in clear as "keypad".
        const std::string encLayout = testing::HexUpper(testing::SessionEncipher(v.key, Bytes(layout.begin(), layout.end())));
        // An inquiry has no entry step: the record is built now and the journey waits straight for
        // its result.
        v.pending = {Journey::Inquiry, Step::Result, InquiryRecord(kInquiryTransaction, number, acc),
                     {{"account", account->number}, {"journalNumber", number}}};
        // Read back by /api/test/last in test mode.
        lastKeypad = layout;
        return {200, json{{"keypad", layout},
                          {"args", Args({{"a3", v.reader},
                                         {"a4", kInquiryTransaction},
                                         {"a5", number},
                                         {"a6", acc},
                                         {"a7", c.card.serial},
                                         {"a8", "1"},
                                         {"a9", v.wrapped.hashHex},
                                         {"a10", v.wrapped.wrappedHex},
                                         {"a12", encLayout},
                                         {"a13", "0"}})}}};
    }

    // --- Results: the card's TAC over the record the bank expects ---

    Answer Result(Visitor& v, Journey journey, const json& body) {
        // A non-zero agent code ends the journey with its meaning; snum, tac and respData are read
        // only for code 0.
        if (auto refused = NeedPending(v, journey, Step::Result)) return *refused;
        Answer error;
        const auto code = CodeField(body, &error);
        if (!code) return error;
        json details = v.pending.details;
        details["code"] = *code;
        if (*code != 0) {
            const Said meaning = CodeMeaning(*code);
            const std::string number = std::to_string(*code);
            return Refuse(v, "result",
                          {"交易未完成：代碼 " + number + "（" + meaning.zh + "）",
                           "not authorised: agent code " + number + " (" + meaning.en + ")"},
                          details);
        }
        const auto snum = Field(body, "snum", 8, &error);
        const auto tac = snum ? Field(body, "tac", 16, &error) : std::nullopt;
        const auto respData = tac ? Field(body, "respData", 64, &error) : std::nullopt;
        if (!respData) return error;
        // Field only caps the lengths, so the exact sizes and hex digits are checked here.
        if (snum->size() != 8 || tac->size() != 16 || !IsHex(*tac)) {
            return Error(400, "\"snum\" must be the card's 8 characters and \"tac\" 16 hex digits");
        }
        const std::string record = v.pending.record;
        details["record"] = record;
        details["recordHex"] = Hex(record);
        details["snum"] = *snum;
        details["tac"] = UpperCase(*tac);
        // Checked with the card's TAC key over the pending record's bytes and the card's snum.
        const bool tacGood = testing::VerifyTac(v.customer->card.tacKey, Bytes(record.begin(), record.end()), *snum, *tac);
        bool ok = false;
        const Bytes enciphered = testing::FromHex(*respData, &ok);
        // respData must be non-empty hex that deciphers under the session key to exactly the TAC's
        // bytes; any failure leaves ok false.
        const Bytes deciphered = ok && !enciphered.empty() ? testing::SessionDecipher(v.key, enciphered, &ok) : Bytes();
        const bool respGood = ok && deciphered == testing::FromHex(*tac);
        details["tacVerified"] = tacGood;
        details["respDataVerified"] = respGood;
        // Both check results are already in the details, so a refusal journals which check failed.
        if (!tacGood) return Refuse(v, "result", {"交易驗證碼不符，銀行不承認此筆交易", "TAC refused: not the card's code for this transaction"}, details);
        if (!respGood) return Refuse(v, "result", {"回覆資料與交易驗證碼不符，銀行不承認此筆交易", "TAC refused: respData is not the TAC under the session key"}, details);
        if (journey == Journey::Inquiry) {
            // The balance is added only once both checks have passed.
            for (const Account& a : v.customer->card.accounts) {
                if (a.number == details["account"].get<std::string>()) details["balance"] = a.balance;
            }
        }
        v.pending = {};
        return Verdict(v, journey, "result", true, {"交易驗證碼核對無誤，交易完成", "TAC verified"}, details);
    }
};

DemoBank::DemoBank(const BankOptions& options, std::unique_ptr<testing::BankPeer> peer, std::string homeBank)
    : state_(std::make_unique<State>(options, std::move(peer), std::move(homeBank))) {}

DemoBank::~DemoBank() = default;

// Loads the peer from bankDir, then takes the first line of home_bank_code; a missing file reads
// as an empty line and fails the three-digit test.
std::unique_ptr<DemoBank> DemoBank::Create(const BankOptions& options, std::string* error) {
    auto peer = testing::BankPeer::Load(options.bankDir, error);
    if (!peer) return nullptr;
    std::ifstream in(options.bankDir + "/home_bank_code");
    std::string home;
    std::getline(in, home);
    if (home.size() != 3 || !IsDigits(home)) {
        *error = "no three-digit home bank code in " + options.bankDir + "/home_bank_code";
        return nullptr;
    }
    return std::unique_ptr<DemoBank>(new DemoBank(options, std::move(peer), home));
}

Answer DemoBank::Handle(const std::string& method, const std::string& path, const std::string& contentType,
                        const std::string& body, std::string& visitorId) {
    // One lock serialises every call, so State and the visitors need no locking of their own.
    std::lock_guard<std::mutex> lock(mutex_);
    State& s = *state_;
    if (method == "GET") {
        if (path == "/api/config") {
            return {200, json{{"agent", s.options.agent}, {"bankName", kBankName},
                              {"homeBankCode", s.homeBank}, {"test", s.options.test}}};
        }
        // The test routes exist only in test mode; otherwise they fall through to 404.
        if (s.options.test && path == "/api/test/journal") {
            return {200, json{{"entries", json(s.testJournal)}}};
        }
        if (s.options.test && path == "/api/test/last") {
            return {200, json{{"keypad", s.lastKeypad}, {"dialog", s.lastDialog.is_null() ? json::object() : s.lastDialog}}};
        }
        if (path == "/api/journal") {
            // Looking the visitor up refreshes it and counts the call, like any other call.
            Visitor* v = visitorId.empty() ? nullptr : s.visitors.Find(visitorId);
            if (v == nullptr) return Error(401, "no visitor session: call /api/session/start or /api/card first");
            return {200, json{{"entries", json(v->journal)}}};
        }
        return Error(404, "no such call: " + path);
    }
    if (method != "POST") return Error(405, "the API answers GET and POST only");

    // Each path maps to the case number of the switch below.
    static const std::map<std::string, int> kRoutes = {
        {"/api/session/start", 1}, {"/api/session/finish", 2}, {"/api/card", 3},           {"/api/pin", 4},
        {"/api/pin/result", 5},    {"/api/transfer/dialog", 6}, {"/api/transfer/entry", 7}, {"/api/transfer/result", 8},
        {"/api/fee/dialog", 9},    {"/api/fee/entry", 10},      {"/api/fee/result", 11},    {"/api/tax/dialog", 12},
        {"/api/tax/entry", 13},    {"/api/tax/result", 14},     {"/api/inquiry/start", 15}, {"/api/inquiry/result", 16},
    };
    const auto route = kRoutes.find(path);
    if (route == kRoutes.end()) return Error(404, "no such call: " + path);
    // Parameters after ';' and spaces are dropped and the rest lower-cased: "Application/JSON;
    // charset=utf-8" becomes "application/json".
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type != "application/json") return Error(415, "the body must be application/json");
    // Parsing without exceptions: invalid JSON comes back discarded instead of throwing.
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return Error(400, "the body is not a JSON object");

    // The path, type and body are checked first, so a bad request never creates a visitor.
    Visitor* v = visitorId.empty() ? nullptr : s.visitors.Find(visitorId);
    const int id = route->second;
    if (v == nullptr) {
        // A new visitor starts with the session-key steps, or with the card when it brings no cookie at all; a
        // cookie the bank has forgotten is said so, not silently replaced by a new visitor mid-journey.
        if (id != 1 && !(id == 3 && visitorId.empty())) {
            return Error(401, "no visitor session (no cookie, or one the bank has forgotten): start again with /api/session/start");
        }
        // Create writes the new id into visitorId for the caller to send back.
        v = s.visitors.Create(&visitorId);
        if (v == nullptr) {
            return Error(503, "the bank is serving as many visitors as it keeps at once: try again in a few minutes");
        }
    }
    switch (id) {
        case 1: return s.SessionStart(*v);
        case 2: return s.SessionFinish(*v, request);
        case 3: return s.Card(*v, request);
        case 4: return s.Pin(*v, request);
        case 5: return s.PinResult(*v, request);
        case 6: return s.Dialog(*v, Journey::Transfer);
        case 7: return s.Entry(*v, Journey::Transfer, request);
        case 8: return s.Result(*v, Journey::Transfer, request);
        case 9: return s.Dialog(*v, Journey::Fee);
        case 10: return s.Entry(*v, Journey::Fee, request);
        case 11: return s.Result(*v, Journey::Fee, request);
        case 12: return s.Dialog(*v, Journey::Tax);
        case 13: return s.Entry(*v, Journey::Tax, request);
        case 14: return s.Result(*v, Journey::Tax, request);
        case 15: return s.InquiryStart(*v, request);
        // The only route left is 16, the inquiry's result.
        default: return s.Result(*v, Journey::Inquiry, request);
    }
}

}  // namespace nobrix::demobank
