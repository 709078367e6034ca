/*
 * Emulates the chip card in two layers. SimulatedCard turns one command APDU into one answer: test
 * overrides first, then Lc/Le parsing, GET RESPONSE, the class 80 pad VERIFY, and then the class
 * 00 commands by INS. The members selected_, file_, verified_, wrongPins_ and pending_ carry state
 * between commands. The AID must be selected before files, the serial number or authorisation can
 * be reached, and a file must be selected before its records or the PIN write. CardSimulator
 * connects to vpcd and runs Serve on its own thread to read length-prefixed frames and answer
 * them, and it guards the card with mutex_, which WithCard and Inserted also take.
 */
#include "testing/card_simulator/card_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "testing/bank_peer/bank_peer.h"

namespace nobrix::simulator {
namespace {

constexpr std::uint8_t kFiscAid[] = {0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01};
constexpr std::uint16_t kEf1001 = 0x1001;
constexpr std::uint16_t kEf1002 = 0x1002;
constexpr std::uint16_t kEfPin = 0x00C2;

// Splits a status word into its two bytes, high byte first, so 0x6A82 becomes 6A 82.
Bytes Status(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

// Every answer that carries data ends with the success status 90 00, placed after the data.
Bytes WithOk(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// Packs up to 16 digits two per byte, high nibble first, and leaves unused nibbles F. PIN 123456
// gives 12 34 56 FF FF FF FF FF. An even position writes digit<<4 | 0x0F, and the odd position
// after it replaces only the low nibble, so an odd-length PIN ends in an F nibble.
Bytes PinBlock(const std::string& pin) {
    Bytes block(8, 0xFF);
    for (std::size_t i = 0; i < pin.size() && i < 16; ++i) {
        const std::uint8_t digit = static_cast<std::uint8_t>(pin[i] - '0');
        std::uint8_t& b = block[i / 2];
        b = i % 2 == 0 ? static_cast<std::uint8_t>((digit << 4) | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | digit);
    }
    return block;
}

// Reverses PinBlock. It reads nibbles high first and stops at the first one above 9, so the F
// padding ends the PIN: 12 34 5F FF FF FF FF FF gives 12345. It reads 8 bytes at most, so the
// block must hold at least that many.
std::string PinOfBlock(const std::uint8_t* block) {
    std::string pin;
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t nibble = i % 2 == 0 ? block[i / 2] >> 4 : block[i / 2] & 0x0F;
        if (nibble > 9) break;
        pin.push_back(static_cast<char>('0' + nibble));
    }
    return pin;
}

// vpcd writes a command's length and its bytes in two writes, and holds the second until the first
// is acknowledged (Nagle). Acknowledging at once, after every read, spares each command the delayed
// acknowledgement's 40 ms. The kernel leaves quick-ack mode on its own, so it is asked for each time.
void AcknowledgeAtOnce(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Loops until exactly n bytes have arrived, because recv may return fewer. It returns false on an
// error or when the peer closes, where recv returns 0.
bool ReadAll(int socket, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = recv(socket, p, n, 0);
        if (got <= 0) return false;
        AcknowledgeAtOnce(socket);
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Puts vpcd's 2-byte big-endian length and the payload into one buffer, so that the whole frame
// goes out in one write. It loops on partial sends. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
bool Send(int socket, const Bytes& payload) {
    Bytes message = {static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SimulatedCard::SimulatedCard(CardProfile profile) : profile_(std::move(profile)) {}

// wrongPins_ is deliberately kept, so a PIN blocked by three wrong tries stays blocked across
// power cycles.
void SimulatedCard::Reset() {
    selected_ = false;
    file_ = 0;
    verified_ = false;
    pending_.clear();
}

// EF 1001 has records 1 to 10 (the issuer, the remark, then eight accounts), and EF 1002 has
// records 1 to 8. Any other file gives 0.
int SimulatedCard::LastRecord(std::uint16_t file) const {
    if (file == kEf1001) return 10;
    if (file == kEf1002) return 8;
    return 0;
}

// Each record starts with 00 and the record number, followed by fixed-width content. In EF 1001,
// record 1 is the 8-character issuer, record 2 is the 30-byte remark, and records 3 to 10 are
// ef1001[0..7] at 16 characters. EF 1002 records 1 to 8 are ef1002[0..7] at 24 characters. Text is
// padded with '0' characters and cut at the width, so a missing account comes out all '0'. The
// remark is padded with zero bytes. An EF 1002 record is therefore 26 bytes long.
Bytes SimulatedCard::Record(std::uint16_t file, int record) const {
    Bytes r = {0x00, static_cast<std::uint8_t>(record)};
    auto text = [&r](const std::string& s, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) r.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : '0');
    };
    if (file == kEf1001) {
        if (record == 1) text(profile_.issuer, 8);
        else if (record == 2) {
            for (std::size_t i = 0; i < 30; ++i) r.push_back(i < profile_.remark.size() ? profile_.remark[i] : 0);
        } else {
            const std::size_t i = static_cast<std::size_t>(record - 3);
            text(i < profile_.ef1001.size() ? profile_.ef1001[i] : std::string(), 16);
        }
    } else {
        const std::size_t i = static_cast<std::size_t>(record - 1);
        text(i < profile_.ef1002.size() ? profile_.ef1002[i] : std::string(), 24);
    }
    return r;
}

// Sends data according to the controls. With wrongLength, a given Le that differs from the data
// length gets 6C and the true length, where Le 0 counts as 256. With moreData, the data is parked
// in pending_ and 61 xx announces its length. Otherwise the data is cut to Le when Le is given and
// smaller, and 90 00 is appended. For example, 16 bytes with Le 08 and no controls give the first
// 8 bytes, then 90 00.
Bytes SimulatedCard::Data(Bytes data, std::uint8_t le, bool leGiven) {
    const std::size_t wanted = le == 0 ? 256 : le;
    if (wrongLength && leGiven && wanted != data.size()) return {0x6C, static_cast<std::uint8_t>(data.size())};
    if (moreData) {
        pending_ = data;
        return {0x61, static_cast<std::uint8_t>(data.size())};
    }
    if (leGiven && wanted < data.size()) data.resize(wanted);
    return WithOk(std::move(data));
}

// The answer to WRITE RECORD WITH SNUM TAC: 01, the 8 SNUM characters, 00 00, then the 8-byte TAC over
// the record and the SNUM under the card's TAC key. The SNUM counts up with every authorised record.
Bytes SimulatedCard::Authorise(const Bytes& record) {
    char digits[9];
    // Taking the value modulo 100000000 keeps it within 8 zero-padded decimal digits: 1 gives
    // 00000001, and 123456789 gives 23456789.
    std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(profile_.transactionSerial % 100000000u));
    const std::string snum(digits, 8);
    // The counter goes up before the TAC is computed, but the TAC uses the SNUM formatted above,
    // so each answer carries the value the card held on entry.
    ++profile_.transactionSerial;
    // The TAC comes from the bank peer's TransactionTac, over the record bytes and the 8 SNUM
    // characters.
    const Bytes tac = testing::TransactionTac(profile_.tacKey, record, snum);
    Bytes out;
    out.reserve(1 + snum.size() + 2 + tac.size());
    out.push_back(0x01);
    out.insert(out.end(), snum.begin(), snum.end());
    out.push_back(0x00);
    out.push_back(0x00);
    out.insert(out.end(), tac.begin(), tac.end());
    return WithOk(std::move(out));
}

// Three wrong PINs in a row block the PIN: 6608 for each wrong one, 6620 from the third on.
Bytes SimulatedCard::Verify(const Bytes& block) {
    // Once the PIN is blocked, even the right PIN is refused. Only the success path below lowers
    // wrongPins_ again, and Reset does not.
    if (wrongPins_ >= 3) return Status(0x6620);
    // The whole 8-byte block is compared, including its F padding.
    if (block != PinBlock(profile_.pin)) {
        ++wrongPins_;
        verified_ = false;
        return Status(wrongPins_ >= 3 ? 0x6620 : 0x6608);
    }
    wrongPins_ = 0;
    verified_ = true;
    return Status(0x9000);
}

// Every command is recorded first, even a malformed one, so tests see exactly what arrived.
Bytes SimulatedCard::Answer(const Bytes& c) {
    commands.push_back(c);
    if (c.size() < 4) return Status(0x6700);
    const std::uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    // Both overrides ignore CLA, P1 and P2, and they return before pending_ is cleared, so data
    // waiting for GET RESPONSE survives an overridden command.
    if (statusOnce && statusOnce->first == ins) {
        const std::uint16_t sw = statusOnce->second;
        statusOnce.reset();
        return Status(sw);
    }
    if (statusAlways && statusAlways->first == ins) return Status(statusAlways->second);
    // Case 2 has Le alone after the header; case 3/4 have Lc, data and maybe Le.
    const std::size_t lc = c.size() > 5 ? c[4] : 0;
    const std::uint8_t* data = c.size() > 5 ? c.data() + 5 : nullptr;
    // An Lc larger than the bytes that follow it is a wrong length and gets 6700.
    if (c.size() > 5 && c.size() < 5 + lc) return Status(0x6700);
    // Le is present either in a 5-byte command or when exactly one byte follows the Lc data. For
    // example, 00 E2 10 80 03 a b c 00 is 9 bytes, which is 6 + 3, so its final 00 is Le. A 4-byte
    // command has no Le, and le stays 0.
    const bool leGiven = c.size() == 5 || c.size() == 6 + lc;
    const std::uint8_t le = c.size() == 5 ? c[4] : leGiven ? c.back() : 0;

    // GET RESPONSE hands back the data that Data parked and empties pending_. A second GET
    // RESPONSE, or one with nothing parked, gets 6985. Le 0 or a missing Le returns all of it,
    // while a smaller Le returns the first le bytes and discards the rest.
    if (cla == 0x00 && ins == 0xC0) {
        if (pending_.empty()) return Status(0x6985);
        Bytes out = pending_;
        pending_.clear();
        if (le != 0 && le < out.size()) out.resize(le);
        return WithOk(out);
    }
    // Any other command drops the parked data, so GET RESPONSE must come straight after the 61xx
    // answer.
    pending_.clear();
    if (cla == 0x80 && ins == 0x20) {
        // The pad collects the PIN itself; without a pad configured the card takes it as collected.
        if (padCancels) return Status(0x69F0);
        // Without a pad, the PIN counts as verified without the wrong-PIN count being consulted.
        if (!padPin) {
            verified_ = true;
            return Status(0x9000);
        }
        return Verify(PinBlock(*padPin));
    }
    // Every command left to handle must use CLA 00, and any other class gets 6E00.
    if (cla != 0x00) return Status(0x6E00);
    switch (ins) {
        // SELECT by name (P1 04) must carry exactly the 8-byte kFiscAid, and it opens the
        // application with no file chosen. SELECT by file id (P1 02) works only after that, and
        // only for the two EFs and the PIN file. Anything else, including another AID, gets 6A82
        // and leaves the current selection unchanged.
        case 0xA4:
            if (p1 == 0x04 && lc == sizeof kFiscAid && std::memcmp(data, kFiscAid, lc) == 0) {
                selected_ = true;
                file_ = 0;
                return Status(0x9000);
            }
            if (p1 == 0x02 && lc == 2 && selected_) {
                const std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
                if (fid == kEf1001 || fid == kEf1002 || fid == kEfPin) {
                    file_ = fid;
                    return Status(0x9000);
                }
            }
            return Status(0x6A82);
        // READ BINARY ignores P1 and P2 and needs only the application selected. It gives 16
        // bytes: the serial number followed by A0 to A7, passed through Data.
        case 0xB0: {
            if (!selected_) return Status(0x6986);
            Bytes out(profile_.serialNumber.begin(), profile_.serialNumber.end());
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(0xA0 + i));
            return Data(out, le, leGiven);
        }
        // P1 is the record number. P2 04 reads one record through Data, so Le, moreData and
        // wrongLength apply to it. P2 05 joins record P1 through the last record and bypasses
        // Data, so Le and those controls do not apply. For example, EF 1002 with P1 7 and P2 05
        // gives records 7 and 8, 52 bytes in all.
        case 0xB2: {
            if (file_ != kEf1001 && file_ != kEf1002) return Status(0x6986);
            if (p1 < 1 || p1 > LastRecord(file_)) return Status(0x6A83);
            if (p2 == 0x05) {
                if (refuseReadAll) return Status(0x6A81);
                Bytes out;
                for (int r = p1; r <= LastRecord(file_); ++r) {
                    const Bytes rec = Record(file_, r);
                    out.insert(out.end(), rec.begin(), rec.end());
                }
                return WithOk(out);
            }
            if (p2 != 0x04) return Status(0x6A86);
            return Data(Record(file_, p1), le, leGiven);
        }
        case 0x20: {
            // The block must be 8 bytes with P2 10. An all-F0 block starts the change dialogue, an
            // all-FF block with padPin set lets the pad collect the PIN, and any other block is
            // checked as the PIN itself.
            if (lc != 8 || p2 != 0x10) return Status(0x6A86);
            const Bytes block(data, data + 8);
            if (block == Bytes(8, 0xF0)) {
                // The pad's change dialogue: old PIN, then the new one written to the PIN record.
                if (padCancels) return Status(0x69F0);
                // Without a pad, the change dialogue answers 9000 but neither verifies nor changes
                // the PIN.
                if (!padPin) return Status(0x9000);
                const Bytes answer = Verify(PinBlock(*padPin));
                if (answer != Status(0x9000)) return answer;
                // The new PIN is stored only after the old one has verified, and verified_ stays
                // true afterwards.
                if (padNewPin) profile_.pin = *padNewPin;
                return answer;
            }
            if (padPin && block == Bytes(8, 0xFF)) {
                if (padCancels) return Status(0x69F0);
                return Verify(PinBlock(*padPin));
            }
            return Verify(block);
        }
        // The checks run in a fixed order: Lc 8 (6700), then P1 01 and P2 04 (6A86), then the PIN
        // file selected and verified (6982). The block is decoded by PinOfBlock, so 65 43 21 FF FF
        // FF FF FF stores 654321. verified_ stays set, which allows further writes.
        case 0xD2:
            if (lc != 8) return Status(0x6700);
            if (p1 != 0x01 || p2 != 0x04) return Status(0x6A86);
            if (file_ != kEfPin || !verified_) return Status(0x6982);
            profile_.pin = PinOfBlock(data);
            return Status(0x9000);
        case 0xE2:
            // Any file may be selected here. The data bytes, without Lc or Le, are the record the
            // TAC covers. A refusal here answers before the SNUM counts up.
            if (!selected_ || p1 != 0x10 || p2 != 0x80 || lc == 0) return Status(0x6A86);
            return Authorise(Bytes(data, data + lc));
        default:
            return Status(0x6D00);
    }
}

CardSimulator::CardSimulator(CardProfile profile) : card_(std::move(profile)) {}

// Pulling in the destructor joins the serving thread before card_ and mutex_ are destroyed.
CardSimulator::~CardSimulator() { Pull(); }

// Pulls any earlier connection first, then tries the loopback port every 50 ms until the deadline,
// and makes at least one try even with timeoutMs 0. The socket and the card reset are published
// under the lock before the thread starts, so Inserted and WithCard already see the new
// connection.
bool CardSimulator::Insert(std::uint16_t port, int timeoutMs) {
    Pull();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Answers go out in one write each; none waits for an acknowledgement.
            const int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            AcknowledgeAtOnce(s);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                socket_ = s;
                connected_ = true;
                card_.Reset();
            }
            thread_ = std::thread([this, s] { Serve(s); });
            return true;
        }
        // A new socket is created for each try, and the failed one is closed here.
        close(s);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Takes the socket out under the lock and shuts it down, which makes the blocked recv in Serve
// return and the thread end. It then joins the thread, and closes the descriptor only after that,
// so Serve never reads a closed number. The lock is released before the join because Serve's exit
// path takes it. With nothing inserted, this does nothing.
void CardSimulator::Pull() {
    int s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = socket_;
        socket_ = -1;
    }
    if (s >= 0) shutdown(s, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (s >= 0) close(s);
}

// After vpcd closes the connection, connected_ turns false while socket_ stays set until Pull, so
// this returns false in that state.
bool CardSimulator::Inserted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ >= 0 && connected_;
}

// The Disconnected guard clears connected_ on every return, so Inserted turns false when vpcd goes
// away and the owner can insert the card again.
void CardSimulator::Serve(int s) {
    struct Disconnected {
        CardSimulator* self;
        ~Disconnected() {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->connected_ = false;
        }
    } disconnected{this};
    for (;;) {
        std::uint8_t header[2];
        if (!ReadAll(s, header, 2)) return;
        // The length is big-endian. A zero-length frame reads no payload and goes to Answer, which
        // answers it 6700.
        const std::size_t length = static_cast<std::size_t>(header[0] << 8 | header[1]);
        Bytes payload(length);
        if (length > 0 && !ReadAll(s, payload.data(), length)) return;
        Bytes answer;
        bool reply = false;
        SimulatedCard::Silence silence = SimulatedCard::Silence::kAnswers;
        {
            // The card is only touched while mutex_ is held, the same lock WithCard takes. Socket
            // writes happen after the lock is released.
            std::lock_guard<std::mutex> lock(mutex_);
            // One-byte frames are control messages: 4 returns the ATR, and any other value resets
            // the card with no reply.
            if (length == 1) {
                if (payload[0] == 4) {
                    answer = card_.Profile().atr;
                    reply = true;
                } else {
                    card_.Reset();  // power off, power on, reset
                }
            } else {
                answer = card_.Answer(payload);
                reply = true;
                // The silence mode is read only for command answers. Control messages keep
                // kAnswers, so power and ATR requests are always answered.
                silence = card_.silence;
            }
        }
        // In silent mode the command has still been recorded and acted on; only the reply is
        // withheld.
        if (silence == SimulatedCard::Silence::kSilent) continue;
        if (silence == SimulatedCard::Silence::kStalled) {
            // The frame's length and the first byte of the answer, never the rest.
            const std::uint8_t part[] = {static_cast<std::uint8_t>(answer.size() >> 8),
                                         static_cast<std::uint8_t>(answer.size()),
                                         static_cast<std::uint8_t>(answer.empty() ? 0 : answer[0])};
            // The three bytes go out in one send, and anything less ends serving.
            if (send(s, part, sizeof part, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof part)) return;
            continue;
        }
        // Only reset-type control messages leave reply false.
        if (reply && !Send(s, answer)) return;
    }
}

}  // namespace nobrix::simulator
