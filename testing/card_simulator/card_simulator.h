// A FISC financial chip card on a virtual reader: answers the agent's commands from a card profile
// and speaks vpcd's socket protocol (2-byte big-endian length, then the payload; a 1-byte payload is
// a control message: 0 power off, 1 power on, 2 reset, 4 send the ATR). Inserting the card connects
// to vpcd's port; pulling it closes the connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/card_simulator/card_profile.h"

namespace nobrix::simulator {

// The card itself, without any transport: one command in, one answer out.
class SimulatedCard {
public:
    explicit SimulatedCard(CardProfile profile);

    Bytes Answer(const Bytes& command);
    void Reset();  // power cycle: nothing selected, PIN not verified

    // Controls. Answers with data come as 61xx (then GET RESPONSE) when moreData is set; a case-2
    // command whose Le is not the data's length is answered 6Cxx when wrongLength is set.
    bool moreData = false;
    bool wrongLength = false;
    bool refuseReadAll = false;   // READ RECORD with P2 = 05 answers 6A81
    // The next command with this INS answers this status, once; statusAlways: every command with
    // this INS does (after statusOnce is used up). WRITE RECORD WITH SNUM TAC answered so counts no SNUM.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> statusOnce;
    std::optional<std::pair<std::uint8_t, std::uint16_t>> statusAlways;

    // A PIN pad in front of the card. When padPin is set, the pad collects it from the customer
    // whenever the agent asks the pad to: VERIFY 80 20 00 10 with no data, or 00 20 00 10 08 FF x 8.
    // VERIFY with F0 x 8 runs the pad's own change dialogue: padPin is the old PIN, padNewPin the new
    // one (the PIN stays when padNewPin is not set). padCancels: the customer presses cancel on the
    // pad, which answers 69F0 to any of these.
    std::optional<std::string> padPin;
    std::optional<std::string> padNewPin;
    bool padCancels = false;

    // A card that stops answering: kSilent leaves every command (not the reader's power and ATR
    // requests) without an answer; kStalled sends an answer's length and its first byte only, so that
    // vpcd waits for the rest. Either holds until the card is pulled or the mode is changed back.
    enum class Silence : std::uint8_t { kAnswers, kSilent, kStalled };
    Silence silence = Silence::kAnswers;

    const CardProfile& Profile() const { return profile_; }
    std::vector<Bytes> commands;  // every command received, in order

private:
    Bytes Data(Bytes data, std::uint8_t le, bool leGiven);
    Bytes Authorise(const Bytes& record);
    Bytes Verify(const Bytes& block);
    Bytes Record(std::uint16_t file, int record) const;
    int LastRecord(std::uint16_t file) const;

    CardProfile profile_;
    bool selected_ = false;
    std::uint16_t file_ = 0;
    bool verified_ = false;
    int wrongPins_ = 0;
    Bytes pending_;
};

class CardSimulator {
public:
    explicit CardSimulator(CardProfile profile);
    ~CardSimulator();
    CardSimulator(const CardSimulator&) = delete;
    CardSimulator& operator=(const CardSimulator&) = delete;

    // Connects to vpcd on 127.0.0.1:port, trying for up to timeoutMs. False when it cannot.
    bool Insert(std::uint16_t port, int timeoutMs = 30000);
    void Pull();
    bool Inserted() const;

    // The card, under the simulator's lock: Card(fn) runs fn(card) while no command is answered.
    template <class F>
    auto WithCard(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(card_);
    }

private:
    void Serve(int socket);

    mutable std::mutex mutex_;
    SimulatedCard card_;
    int socket_ = -1;
    bool connected_ = false;  // cleared when vpcd closes the connection
    std::thread thread_;
};

}  // namespace nobrix::simulator
