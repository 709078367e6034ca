// A scripted stand-in for the PC/SC library, loaded through the agent's own binding. A script is a
// list of expected calls with what each answers; a call that is not the next one expected is
// recorded as a mismatch (with both sides) and answered with an internal error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nobrix::fake_pcsc {

enum class Call { Establish, Release, List, Connect, Disconnect, Status, Transmit, BeginTransaction };

constexpr unsigned long kAny = ~0ul;

struct Step {
    Call call;
    long result = 0;                 // the code the call returns (PC/SC codes as unsigned 32-bit values)
    std::string reader;              // Connect: the reader expected ("" any); List: names joined by '\n'
    unsigned long mode = kAny;       // Connect: share mode; Disconnect: disposition
    long handle = 0;                 // Connect/Establish: handle given; others: handle expected (0 any)
    unsigned long protocol = 2;      // Connect: the active protocol reported
    std::vector<std::uint8_t> bytes; // Status: the ATR; Transmit: the command expected (empty: any)
    std::vector<std::uint8_t> answer;  // Transmit: the card's answer
    unsigned long offered = kAny;    // Transmit: receive length the caller must offer
    unsigned long reportLength = kAny;  // Transmit: length to report instead of the answer's size
};

// Replaces the script and clears the record of calls and mismatches (and WithoutService).
void Reset(std::vector<Step> script);
// Once the script has ended, every further call answers as the real library does on a machine without
// a smart-card service, instead of counting as a mismatch: a context answers "no service", and any call
// on a context or card handle "invalid handle" (none was ever given). For tests of the commands above
// the binding rather than of its calls.
void WithoutService();
// Steps not yet called.
std::size_t Remaining();
// Mismatches, one line each; empty when every call was the one expected.
std::string Mismatches();
// Every call made, one line each (for failure messages).
std::string Calls();
// The protocol headers the fake exports, to compare with what a transmit was given.
const void* T0Header();
const void* T1Header();
const void* HeaderOfTransmit(std::size_t transmitIndex);

}  // namespace nobrix::fake_pcsc
