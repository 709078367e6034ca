/*
 * Exports the PC/SC SCard functions and answers each one from a script of Steps given to Reset.
 * Each scripted call goes through Take, which logs the call to calls and checks it against the
 * next step. On a match it returns that step's result and data. Otherwise it logs a mismatch,
 * abandons the rest of the script, and the call returns an internal error. Connect remembers each
 * handle's protocol for Status. Transmit keeps the send PCI pointer it received, so tests can
 * compare it with T0Header or T1Header. All state lives in one function-local State.
 */
#include "testing/fake_pcsc/fake_pcsc.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "agent/common/result_codes.h"

namespace nobrix::fake_pcsc {
namespace {

// The fake's error values come from the agent's own result codes through PcscLibraryCode, rather
// than being written here.
constexpr long kInternalError = PcscLibraryCode(kPcscInternalError);
constexpr long kInsufficientBuffer = PcscLibraryCode(kPcscInsufficientBuffer);
constexpr long kNoService = PcscLibraryCode(kPcscNoService);
constexpr long kInvalidHandle = PcscLibraryCode(kPcscInvalidHandle);

// The whole fake's state, shared by every exported function. Reset starts the script and the logs
// afresh.
struct State {
    std::vector<Step> script;
    // The index of the next expected step. It is moved to the script's end after a mismatch.
    std::size_t next = 0;
    std::string mismatches;
    // One line per call received, whether or not it matched.
    std::string calls;
    // The send PCI pointer of every Transmit, in call order, including calls that did not match.
    std::vector<const void*> transmitHeaders;
    std::map<long, unsigned long> protocols;  // the protocol each connected handle was given
    bool withoutService = false;              // calls after the script answer as with no service
    Step serviceAnswer;                       // what such a call gets
};

State& S() {
    static State state;
    return state;
}

const char* Name(Call c) {
    switch (c) {
        case Call::Establish: return "Establish";
        case Call::Release: return "Release";
        case Call::List: return "List";
        case Call::Connect: return "Connect";
        case Call::Disconnect: return "Disconnect";
        case Call::Status: return "Status";
        case Call::Transmit: return "Transmit";
        case Call::BeginTransaction: return "BeginTransaction";
    }
    return "?";
}

// Upper-case hex with two digits per byte and no separators, so {0x00, 0xA4} gives 00A4.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// The next step if it is the call described; nullptr (and a mismatch line) otherwise.
const Step* Take(Call call, const std::string& description, bool matches(const Step&, const void*),
                 const void* context) {
    // Every call is logged before matching, so Calls also shows the calls that failed.
    State& s = S();
    s.calls += std::string(Name(call)) + " " + description + "\n";
    const std::size_t index = s.next;
    // After WithoutService, every call past the script answers as though the service were gone:
    // Establish gets no-service, and every other call gets an invalid handle. The answer is kept
    // in State and rebuilt on each such call.
    if (index >= s.script.size() && s.withoutService) {
        s.serviceAnswer = Step{};
        s.serviceAnswer.call = call;
        s.serviceAnswer.result = call == Call::Establish ? kNoService : kInvalidHandle;
        return &s.serviceAnswer;
    }
    // Without WithoutService, a call past the end is reported by its call index, and the caller
    // returns an internal error.
    if (index >= s.script.size()) {
        s.mismatches += "call " + std::to_string(index) + ": " + Name(call) + " " + description + " after the script ended\n";
        return nullptr;
    }
    const Step& step = s.script[index];
    // A step matches when the call kind agrees and the call's matcher accepts it. The mismatch
    // line shows the whole expected step next to what arrived.
    if (step.call != call || !matches(step, context)) {
        s.mismatches += "step " + std::to_string(index) + ": expected " + Name(step.call) + " reader='" + step.reader +
                        "' mode=" + std::to_string(static_cast<long>(step.mode)) + " handle=" + std::to_string(step.handle) +
                        " bytes=" + Hex(step.bytes.data(), step.bytes.size()) + ", got " + Name(call) + " " + description + "\n";
        // Because of this, every later call also fails and adds its own "after the script ended"
        // line, unless WithoutService is on.
        s.next = s.script.size();  // the rest of the script no longer means anything
        return nullptr;
    }
    ++s.next;
    return &step;
}

bool Always(const Step&, const void*) { return true; }

// What a handle-only call gives its matcher: the handle and, for Disconnect, the disposition.
struct HandleCheck {
    long handle;
    unsigned long mode;
};
// A step's handle 0 and mode kAny act as wildcards. Status and BeginTransaction pass kAny as their
// own mode, so they match only steps whose mode is kAny.
bool HandleMatches(const Step& step, const void* context) {
    const auto* c = static_cast<const HandleCheck*>(context);
    return (step.handle == 0 || step.handle == c->handle) && (step.mode == kAny || step.mode == c->mode);
}

}  // namespace

// Also turns WithoutService off. serviceAnswer is not cleared because Take rebuilds it on every
// use.
void Reset(std::vector<Step> script) {
    State& s = S();
    s.script = std::move(script);
    s.next = 0;
    s.mismatches.clear();
    s.calls.clear();
    s.transmitHeaders.clear();
    s.protocols.clear();
    s.withoutService = false;
}

void WithoutService() { S().withoutService = true; }

// The steps not yet consumed. It is 0 after a mismatch, because next has been moved to the end.
std::size_t Remaining() { return S().script.size() - S().next; }
std::string Mismatches() { return S().mismatches; }
std::string Calls() { return S().calls; }

}  // namespace nobrix::fake_pcsc

using nobrix::fake_pcsc::Call;
using nobrix::fake_pcsc::HandleCheck;
using nobrix::fake_pcsc::Step;
using nobrix::fake_pcsc::Take;

// The same two fields, protocol and then length, as the SCARD_IO_REQUEST that PC/SC passes to
// SCardTransmit.
struct FakeIoRequest {
    unsigned long protocol;
    unsigned long length;
};

extern "C" {

// These are exported under the PC/SC global names, with protocol values 1, 2 and 4 as in the
// SCARD_PROTOCOL constants. Their addresses are what T0Header and T1Header return.
__attribute__((visibility("default"))) extern const FakeIoRequest g_rgSCardT0Pci = {1, sizeof(FakeIoRequest)};
__attribute__((visibility("default"))) extern const FakeIoRequest g_rgSCardT1Pci = {2, sizeof(FakeIoRequest)};
__attribute__((visibility("default"))) extern const FakeIoRequest g_rgSCardRawPci = {4, sizeof(FakeIoRequest)};

#define FAKE_EXPORT __attribute__((visibility("default")))

FAKE_EXPORT long SCardEstablishContext(unsigned long, const void*, const void*, long* context) {
    const Step* step = Take(Call::Establish, "", nobrix::fake_pcsc::Always, nullptr);
    if (step == nullptr) return nobrix::fake_pcsc::kInternalError;
    *context = step->result == 0 ? (step->handle != 0 ? step->handle : 1) : 0;
    return step->result;
}

FAKE_EXPORT long SCardReleaseContext(long) {
    const Step* step = Take(Call::Release, "", nobrix::fake_pcsc::Always, nullptr);
    return step == nullptr ? nobrix::fake_pcsc::kInternalError : step->result;
}

// step.reader lists the reader names separated by newlines, which become the PC/SC multi-string:
// "A\nB" gives A\0B\0\0, 5 bytes. A buffer smaller than that gets insufficient-buffer.
FAKE_EXPORT long SCardListReaders(long, const char*, char* readers, unsigned long* length) {
    const Step* step = Take(Call::List, "", nobrix::fake_pcsc::Always, nullptr);
    if (step == nullptr) return nobrix::fake_pcsc::kInternalError;
    if (step->result != 0) return step->result;
    std::string multi = step->reader;
    for (char& c : multi) {
        if (c == '\n') c = '\0';
    }
    multi.push_back('\0');
    multi.push_back('\0');
    if (multi.size() > *length) return nobrix::fake_pcsc::kInsufficientBuffer;
    std::memcpy(readers, multi.data(), multi.size());
    *length = multi.size();
    return 0;
}

// Matches on the reader name and the share mode, which a step can leave open with an empty reader
// or a kAny mode. On success it returns the step's handle and protocol and remembers that protocol
// for Status.
FAKE_EXPORT long SCardConnect(long, const char* reader, unsigned long shareMode, unsigned long, long* card,
                              unsigned long* protocol) {
    struct Given {
        std::string reader;
        unsigned long mode;
    } given{reader != nullptr ? reader : "", shareMode};
    const Step* step = Take(
        Call::Connect, "reader='" + given.reader + "' mode=" + std::to_string(shareMode),
        [](const Step& s, const void* c) {
            const auto* g = static_cast<const Given*>(c);
            return (s.reader.empty() || s.reader == g->reader) && (s.mode == nobrix::fake_pcsc::kAny || s.mode == g->mode);
        },
        &given);
    if (step == nullptr) return nobrix::fake_pcsc::kInternalError;
    if (step->result != 0) return step->result;
    *card = step->handle;
    *protocol = step->protocol;
    nobrix::fake_pcsc::S().protocols[step->handle] = step->protocol;
    return 0;
}

// Not scripted: it is never logged in Calls and always returns an internal error.
FAKE_EXPORT long SCardReconnect(long, unsigned long, unsigned long, unsigned long, unsigned long*) {
    return nobrix::fake_pcsc::kInternalError;
}

FAKE_EXPORT long SCardDisconnect(long card, unsigned long disposition) {
    // The disposition travels in HandleCheck's mode field, so a step's mode must equal it or be
    // kAny.
    HandleCheck check{card, disposition};
    const Step* step = Take(Call::Disconnect, "handle=" + std::to_string(card) + " mode=" + std::to_string(disposition),
                            nobrix::fake_pcsc::HandleMatches, &check);
    return step == nullptr ? nobrix::fake_pcsc::kInternalError : step->result;
}

FAKE_EXPORT long SCardBeginTransaction(long card) {
    HandleCheck check{card, nobrix::fake_pcsc::kAny};
    const Step* step =
        Take(Call::BeginTransaction, "handle=" + std::to_string(card), nobrix::fake_pcsc::HandleMatches, &check);
    return step == nullptr ? nobrix::fake_pcsc::kInternalError : step->result;
}

FAKE_EXPORT long SCardEndTransaction(long, unsigned long) { return nobrix::fake_pcsc::kInternalError; }

// Gives the step's reader name, the protocol that Connect gave this handle, and the step's bytes
// as the ATR.
FAKE_EXPORT long SCardStatus(long card, char* readerName, unsigned long* readerLength, unsigned long* state,
                             unsigned long* protocol, unsigned char* atr, unsigned long* atrLength) {
    HandleCheck check{card, nobrix::fake_pcsc::kAny};
    const Step* step = Take(Call::Status, "handle=" + std::to_string(card), nobrix::fake_pcsc::HandleMatches, &check);
    if (step == nullptr) return nobrix::fake_pcsc::kInternalError;
    if (step->result != 0) return step->result;
    if (readerName != nullptr && readerLength != nullptr && *readerLength > 0) {
        // n leaves room for the terminating NUL: reader "ABC" written into 3 bytes gives "AB".
        const std::size_t n = step->reader.size() < *readerLength - 1 ? step->reader.size() : *readerLength - 1;
        if (n > 0) std::memcpy(readerName, step->reader.data(), n);
        readerName[n] = '\0';
        *readerLength = n + 1;
    }
    if (state != nullptr) *state = 0x34;
    if (protocol != nullptr) {
        const auto& protocols = nobrix::fake_pcsc::S().protocols;
        const auto known = protocols.find(card);
        *protocol = known != protocols.end() ? known->second : 2;
    }
    if (atr != nullptr && atrLength != nullptr) {
        // An ATR buffer that is too small fails the whole call, after the name and protocol have
        // already been written.
        if (step->bytes.size() > *atrLength) return nobrix::fake_pcsc::kInsufficientBuffer;
        if (!step->bytes.empty()) std::memcpy(atr, step->bytes.data(), step->bytes.size());
        *atrLength = step->bytes.size();
    }
    return 0;
}

// Matches on the handle, the command bytes and the offered receive size, each of which a step can
// leave open (handle 0, empty bytes, kAny).
FAKE_EXPORT long SCardTransmit(long card, const FakeIoRequest* sendPci, const unsigned char* send, unsigned long sendLength,
                               FakeIoRequest*, unsigned char* receive, unsigned long* receiveLength) {
    struct Given {
        long card;
        std::vector<std::uint8_t> command;
        unsigned long offered;
    } given{card, std::vector<std::uint8_t>(send, send + sendLength), *receiveLength};
    // Recorded before matching, so HeaderOfTransmit counts every Transmit, whether it matched or
    // not.
    nobrix::fake_pcsc::S().transmitHeaders.push_back(sendPci);
    const Step* step = Take(
        Call::Transmit,
        "handle=" + std::to_string(card) + " command=" + nobrix::fake_pcsc::Hex(send, sendLength) +
            " offered=" + std::to_string(*receiveLength),
        [](const Step& s, const void* c) {
            const auto* g = static_cast<const Given*>(c);
            return (s.handle == 0 || s.handle == g->card) && (s.bytes.empty() || s.bytes == g->command) &&
                   (s.offered == nobrix::fake_pcsc::kAny || s.offered == g->offered);
        },
        &given);
    if (step == nullptr) return nobrix::fake_pcsc::kInternalError;
    if (step->result != 0) return step->result;
    // A 20-byte answer into a 16-byte buffer copies 16 bytes. It reports 16, unless reportLength
    // gives another length, which is then reported instead.
    const std::size_t n = step->answer.size() < *receiveLength ? step->answer.size() : *receiveLength;
    if (n > 0) std::memcpy(receive, step->answer.data(), n);
    *receiveLength = step->reportLength != nobrix::fake_pcsc::kAny ? step->reportLength : n;
    return 0;
}

FAKE_EXPORT long SCardGetAttrib(long, unsigned long, unsigned char*, unsigned long*) {
    return nobrix::fake_pcsc::kInternalError;
}

}  // extern "C"

namespace nobrix::fake_pcsc {
// The addresses a caller passes as the send PCI for T0 and T1, for comparison with
// HeaderOfTransmit.
const void* T0Header() { return &g_rgSCardT0Pci; }
const void* T1Header() { return &g_rgSCardT1Pci; }
// Returns nullptr when fewer Transmit calls than the index were made.
const void* HeaderOfTransmit(std::size_t transmitIndex) {
    return transmitIndex < S().transmitHeaders.size() ? S().transmitHeaders[transmitIndex] : nullptr;
}
}  // namespace nobrix::fake_pcsc
