// The agent's only path to smart-card readers: pcsc-lite loaded at run time, one context for the life
// of the process, and a table of readers with one card handle each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "agent/common/result_codes.h"

namespace nobrix {

// pcsc-lite's own types on this platform: LONG and DWORD are as wide as a pointer, handles are LONG.
using PcscLong = long;
using PcscDword = unsigned long;
using PcscContextHandle = long;
using PcscCardHandle = long;

struct PcscIoRequest {
    PcscDword protocol;
    PcscDword length;
};

// The entry points and protocol headers resolved from the library; tests read the headers from here.
struct PcscFunctions {
    PcscLong (*establishContext)(PcscDword scope, const void* reserved1, const void* reserved2,
                                 PcscContextHandle* context);
    PcscLong (*releaseContext)(PcscContextHandle context);
    PcscLong (*listReaders)(PcscContextHandle context, const char* groups, char* readers, PcscDword* length);
    PcscLong (*connect)(PcscContextHandle context, const char* reader, PcscDword shareMode,
                        PcscDword preferredProtocols, PcscCardHandle* card, PcscDword* activeProtocol);
    PcscLong (*reconnect)(PcscCardHandle card, PcscDword shareMode, PcscDword preferredProtocols,
                          PcscDword initialization, PcscDword* activeProtocol);
    PcscLong (*disconnect)(PcscCardHandle card, PcscDword disposition);
    PcscLong (*status)(PcscCardHandle card, char* readerName, PcscDword* readerLength, PcscDword* state,
                       PcscDword* protocol, std::uint8_t* atr, PcscDword* atrLength);
    PcscLong (*transmit)(PcscCardHandle card, const PcscIoRequest* sendPci, const std::uint8_t* send,
                         PcscDword sendLength, PcscIoRequest* receivePci, std::uint8_t* receive,
                         PcscDword* receiveLength);
    PcscLong (*getAttrib)(PcscCardHandle card, PcscDword attribute, std::uint8_t* value, PcscDword* length);
    PcscLong (*endTransaction)(PcscCardHandle card, PcscDword disposition);
    PcscLong (*beginTransaction)(PcscCardHandle card);
    const PcscIoRequest* t0Pci;
    const PcscIoRequest* t1Pci;
    const PcscIoRequest* rawPci;
};

// A library code as a result: the signed 32-bit value of its low 32 bits (0x80100069 -> -2146434967).
constexpr std::int32_t PcscResult(PcscLong code) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(code) & 0xFFFFFFFFu));
}

constexpr int kReaderSlots = 16;
constexpr int kPcscNameUnits = 64;     // 63 characters and a terminator
constexpr int kLookupSlots = 8;          // reader-name lookups and disconnect-all see the first eight
constexpr int kAtrCapacity = 80;

// A reader name the page may give: 6 to 64 characters.
constexpr std::size_t kReaderNameShortest = 6;
constexpr std::size_t kReaderNameLongest = 64;
constexpr bool ReaderNameLengthOk(std::size_t length) {
    return length >= kReaderNameShortest && length <= kReaderNameLongest;
}

struct ReaderSlot {
    char16_t name[kPcscNameUnits];
    PcscCardHandle card;
    const PcscIoRequest* protocolHeader;
};

// The library is "libpcsclite.so.1" unless NOBRIX_PCSC_LIBRARY names another (tests load a fake).
// 0 when bound (or already bound), kCodeReaderLayerFailed (-1) when the library or one of its entry
// points is missing.
std::int32_t PcscBind();

// Lists reader names into names (16 entries); *count receives their number. Forgets every slot's
// handle (the last handle stays). 0, a PC/SC code, or kCodeReaderLayerFailed.
std::int32_t PcscListReaders(char16_t (*names)[kPcscNameUnits], std::int32_t* count);

// Connects to the card in the named reader, recovering from handles this agent still holds, a stale
// context, and a card that another process shares. On success *slot is the reader's slot and atr
// receives at most 80 bytes (*atrLength). On a sharing violation *slot is reported as well.
std::int32_t PcscConnect(const char16_t* name, std::int32_t* slot, std::uint8_t* atr, std::int32_t* atrLength);
// The same without reusing handles: a card held elsewhere gives the sharing violation at once.
std::int32_t PcscPureConnect(const char16_t* name, std::int32_t* slot, std::uint8_t* atr,
                             std::int32_t* atrLength);

// How a disconnect of a named reader leaves its card; any other value unpowers it. Disconnecting all
// readers (name absent or starting with "null"/"undefined") hands the kind's number to the library as
// its disposition instead (0 leave, 1 reset, 2 unpower, 3 eject), so kReset unpowers every card there.
enum class DisconnectKind : std::int32_t { kLeave = 1, kReset = 2, kUnpower = 3 };

// Returns the result of the last disconnect made (0 if none) or kCodeReaderLayerFailed.
std::int32_t PcscDisconnect(DisconnectKind kind, const char16_t* name);

// The last library call that failed since the process started (or the tests' reset): the library
// function's name and its result. call is nullptr while none has failed.
struct PcscFailure {
    const char* call = nullptr;
    std::int32_t code = 0;
};
PcscFailure PcscLastFailure();

// How long a card may take to answer one command: far above any real card's time. A VERIFY may be
// answered by a PIN pad only once the customer has typed the PIN on it, so it gets the customer's time.
constexpr std::chrono::milliseconds kCardAnswerLimit{30000};
constexpr std::chrono::milliseconds kPinPadAnswerLimit{120000};

// Sends command through a card handle and waits at most limit for the answer (*responseLength: in, the
// bytes offered, at most 600; out, the bytes received). The library's call blocks for as long as the
// card or reader keeps silent, and nothing interrupts it, so it runs on a thread of its own: when the
// limit passes first, the result is kPcscUnresponsiveCard (SCARD_W_UNRESPONSIVE_CARD) and the binding
// gives up its context and every card handle, which the library holds locked for the call that still
// waits; the next connect starts with a new context. Until that call returns (the card pulled, the
// reader's own time-out), connects to its reader answer kPcscUnresponsiveCard at once (pcscd keeps the
// reader locked meanwhile); then its thread resets the cards of those handles and releases the old
// context. SCardCancel does not help: pcsc-lite cancels only a wait for a reader's state change.
std::int32_t PcscTransmit(PcscCardHandle card, const PcscIoRequest* header, const std::uint8_t* command,
                          std::size_t commandLength, std::uint8_t* response, PcscDword* responseLength,
                          std::chrono::milliseconds limit);

// The bound functions (nullptr before binding) and a copy of one slot, for the card layer above.
const PcscFunctions* PcscBound();
bool PcscSlot(std::int32_t slot, ReaderSlot* out);

// Every wait goes through this; tests make it instant and record it.
using PcscSleepFunction = void (*)(int milliseconds);
void PcscSetSleep(PcscSleepFunction sleep);

// Replaces both answer limits (tests of a silent card); zero puts the real ones back.
void PcscSetAnswerLimitForTests(std::chrono::milliseconds limit);
std::chrono::milliseconds PcscAnswerLimit(std::chrono::milliseconds limit);

// Test seams. Reset disconnects nothing, unloads the library and forgets all state, as at process
// start. Install binds the given functions instead of a library (fuzz targets) and gives a slot a
// handle and protocol header.
void PcscResetForTests();
void PcscInstallForTests(const PcscFunctions& functions);
void PcscSetSlotForTests(std::int32_t slot, PcscCardHandle card, const PcscIoRequest* protocolHeader);

}  // namespace nobrix
