#include "agent/card/pcsc.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/card/pcsc_service.h"
#include "agent/card/utf.h"
#include "agent/common/text.h"
#include "agent/crypto/wipe.h"
#include "platform/clock.h"

namespace nobrix {
namespace {

constexpr PcscDword kScopeUser = 0;
constexpr PcscDword kShareExclusive = 1;
constexpr PcscDword kShareShared = 2;
constexpr PcscDword kProtocolsT0OrT1 = 3;
// The library's own dispositions of a card at a disconnect.
enum class Disposition : PcscDword { kLeave = 0, kReset = 1, kUnpower = 2 };

constexpr std::size_t kListBufferBytes = 2048;
constexpr std::size_t kUtf8NameBytes = 3 * 64 + 1;   // a 64-character name in UTF-8
constexpr std::size_t kStatusNameBytes = 512;
constexpr std::size_t kStatusAtrBytes = 256;

// Handles this agent opened and has not disconnected, with the reader each belongs to. A listing
// makes the slots forget their handles; this list still owns them, so a later connect to the same
// reader can take its handle back, and no handle is lost while it holds the card.
constexpr int kOwnedHandles = 16;
struct OwnedHandle {
    PcscCardHandle card;
    char16_t reader[kPcscNameUnits + 1];
};

struct Binding {
    void* library = nullptr;
    PcscFunctions functions = {};
    PcscContextHandle context = 0;
    bool established = false;
    PcscCardHandle lastHandle = 0;
    PcscDword activeProtocol = 0;
    ReaderSlot slots[kReaderSlots] = {};
    OwnedHandle owned[kOwnedHandles] = {};
};

Binding g;

// The last failed call, for the log and the self-test. Calls given up on end on their card thread.
std::mutex g_failureMutex;
PcscFailure g_lastFailure;

// Every library call's code passes through here: its result, and a failure kept with the call's name.
std::int32_t Checked(const char* call, PcscLong code) {
    const std::int32_t result = PcscResult(code);
    if (result != 0) {
        const std::lock_guard lock(g_failureMutex);
        g_lastFailure = PcscFailure{call, result};
    }
    return result;
}

void RealSleep(int milliseconds) { platform::AgentClock().Sleep(std::chrono::milliseconds(milliseconds)); }

PcscSleepFunction g_sleep = RealSleep;

void Wait(int milliseconds) { g_sleep(milliseconds); }

template <class T>
bool Resolve(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(library, name));
    return out != nullptr;
}

// Stands for the library when a test installs its own functions.
char g_installed;

void Unload() {
    if (g.library != nullptr && g.library != &g_installed) dlclose(g.library);
    g.library = nullptr;
    g.functions = PcscFunctions{};
}

std::size_t NameLength(const char16_t* name, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && name[n] != 0) ++n;
    return n;
}

bool SameName(const char16_t* a, const char16_t* b, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

// ---- owned handles -----------------------------------------------------------------------------

bool Referenced(PcscCardHandle card) {
    if (card == g.lastHandle) return true;
    for (const ReaderSlot& slot : g.slots) {
        if (slot.card == card) return true;
    }
    return false;
}

void Own(PcscCardHandle card, const char16_t* reader) {
    if (card == 0) return;
    OwnedHandle* free = nullptr;
    for (OwnedHandle& entry : g.owned) {
        if (entry.card == card) free = &entry;
    }
    if (free == nullptr) {
        for (OwnedHandle& entry : g.owned) {
            if (entry.card == 0 && free == nullptr) free = &entry;
        }
    }
    if (free == nullptr) {
        // Full: give back the first handle that nothing refers to any more.
        for (OwnedHandle& entry : g.owned) {
            if (free == nullptr && !Referenced(entry.card)) {
                Checked("SCardDisconnect",
                        g.functions.disconnect(entry.card, static_cast<PcscDword>(Disposition::kLeave)));
                free = &entry;
            }
        }
    }
    if (free == nullptr) free = &g.owned[0];
    free->card = card;
    std::memset(free->reader, 0, sizeof free->reader);
    std::memcpy(free->reader, reader, NameLength(reader, kPcscNameUnits) * sizeof(char16_t));
}

void Disown(PcscCardHandle card) {
    for (OwnedHandle& entry : g.owned) {
        if (entry.card == card) entry = OwnedHandle{};
    }
}

// Whether the handle is one this agent opened on the named reader. A slot's handle may belong to
// another reader: names beyond the first eight slots (or too long for them) share slot 0.
bool HeldOn(PcscCardHandle card, const char16_t* reader) {
    if (card == 0) return false;
    for (const OwnedHandle& entry : g.owned) {
        if (entry.card == card) return SameName(entry.reader, reader, kPcscNameUnits);
    }
    return false;
}

// The handle this agent still holds on the named reader, or 0.
PcscCardHandle OwnedFor(const char16_t* reader) {
    for (const OwnedHandle& entry : g.owned) {
        if (entry.card != 0 && SameName(entry.reader, reader, kPcscNameUnits)) return entry.card;
    }
    return 0;
}

// ---- card commands with a time limit -----------------------------------------------------------

constexpr std::size_t kTransmitBytes = 600;

// The card thread and the one transmit it carries. Everything the library reads or writes during the
// call lives here, not on the caller's stack: a call given up on goes on after its caller returned.
struct CardThread {
    std::mutex mutex;
    std::condition_variable posted;
    bool pending = false;    // a call waits for the thread
    bool finished = false;   // the call has returned
    bool abandoned = false;  // its caller gave up on it: the thread cleans up after it and ends
    bool retired = false;    // no more calls come: the thread ends
    int done = -1;           // eventfd, written when a call returns
    PcscFunctions functions{};
    PcscCardHandle card = 0;
    const PcscIoRequest* header = nullptr;
    std::uint8_t command[kTransmitBytes] = {};
    std::size_t commandLength = 0;
    std::uint8_t response[kTransmitBytes] = {};
    PcscDword responseLength = 0;
    PcscLong result = 0;
    bool cleanedUp = false;  // an abandoned call has returned and its cards are reset
    char16_t reader[kPcscNameUnits + 1] = {};  // the reader of an abandoned call
    // Given up with an abandoned call: reset and released once it returns.
    PcscContextHandle context = 0;
    PcscCardHandle handles[kOwnedHandles + kReaderSlots + 1] = {};
    int handleCount = 0;

    ~CardThread() {
        SecureWipe(command, sizeof command);
        SecureWipe(response, sizeof response);
        if (done >= 0) close(done);
    }
};

void CarryCalls(std::shared_ptr<CardThread> thread) {
    CardThread& t = *thread;
    std::unique_lock lock(t.mutex);
    for (;;) {
        t.posted.wait(lock, [&] { return t.pending || t.retired; });
        if (!t.pending) return;
        t.pending = false;
        PcscDword received = t.responseLength;
        lock.unlock();
        const PcscLong result = t.functions.transmit(t.card, t.header, t.command, t.commandLength, nullptr,
                                                     t.response, &received);
        lock.lock();
        t.result = result;
        t.responseLength = received;
        t.finished = true;
        if (t.abandoned) break;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(t.done, &one, sizeof one);
    }
    // The call came back after its caller gave up: the card may be half-way through the command.
    SecureWipe(t.command, sizeof t.command);
    SecureWipe(t.response, sizeof t.response);
    lock.unlock();
    for (int i = 0; i < t.handleCount; ++i) {
        Checked("SCardDisconnect", t.functions.disconnect(t.handles[i], static_cast<PcscDword>(Disposition::kReset)));
    }
    if (t.context != 0) Checked("SCardReleaseContext", t.functions.releaseContext(t.context));
    lock.lock();
    t.cleanedUp = true;
}

std::shared_ptr<CardThread> g_cardThread;  // the request thread's; none until the first command
std::vector<std::shared_ptr<CardThread>> g_stuck;  // calls given up on, until each has returned
std::chrono::milliseconds g_answerLimitForTests{0};

std::shared_ptr<CardThread> StartCardThread() {
    auto thread = std::make_shared<CardThread>();
    thread->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->done < 0) return nullptr;
    try {
        std::thread(CarryCalls, thread).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return thread;
}

void Retire(std::shared_ptr<CardThread>& thread) {
    if (thread == nullptr) return;
    {
        const std::lock_guard lock(thread->mutex);
        thread->retired = true;
    }
    thread->posted.notify_one();
    thread.reset();
}

void AddHandle(CardThread& t, PcscCardHandle card) {
    if (card == 0) return;
    for (int i = 0; i < t.handleCount; ++i) {
        if (t.handles[i] == card) return;
    }
    if (t.handleCount < static_cast<int>(std::size(t.handles))) t.handles[t.handleCount++] = card;
}

// The call through the context still waits, holding it locked inside the library: any other call on
// it or its handles would wait too. The context and every handle go to the card thread, and the
// binding starts afresh, as at process start but for the reader names.
void GiveUpContext(CardThread& t) {
    for (const OwnedHandle& entry : g.owned) {
        if (entry.card != 0 && entry.card == t.card) std::memcpy(t.reader, entry.reader, sizeof t.reader);
    }
    t.context = g.context;
    AddHandle(t, t.card);
    for (const OwnedHandle& entry : g.owned) AddHandle(t, entry.card);
    for (const ReaderSlot& slot : g.slots) AddHandle(t, slot.card);
    AddHandle(t, g.lastHandle);
    t.abandoned = true;
    g.context = 0;
    g.established = false;
    g.lastHandle = 0;
    for (ReaderSlot& slot : g.slots) slot.card = 0;
    for (OwnedHandle& entry : g.owned) entry = OwnedHandle{};
}

// Whether a call given up on still waits on the named reader. pcscd keeps such a reader locked inside
// its driver, where a connect to it (in shared mode) would wait as well: the connects answer at once.
bool ReaderStuck(const char16_t* name) {
    bool stuck = false;
    std::erase_if(g_stuck, [&](const std::shared_ptr<CardThread>& call) {
        const std::lock_guard lock(call->mutex);
        if (call->cleanedUp) return true;
        stuck = stuck || SameName(call->reader, name, kPcscNameUnits);
        return false;
    });
    return stuck;
}

// ---- the library calls, each turning its code into a result ------------------------------------

std::int32_t Establish() {
    g.context = 0;
    const std::int32_t result =
        Checked("SCardEstablishContext", g.functions.establishContext(kScopeUser, nullptr, nullptr, &g.context));
    if (result != 0) {
        g.context = 0;
        g.established = false;
    }
    PcscNoteContextResult(result);
    return result;
}

// Releasing the context ends every card handle made on it.
void Release() {
    Checked("SCardReleaseContext", g.functions.releaseContext(g.context));
    g.context = 0;
    for (OwnedHandle& entry : g.owned) entry = OwnedHandle{};
}

std::int32_t Connect(const char16_t* name, PcscDword shareMode, PcscCardHandle* card) {
    char utf8[kUtf8NameBytes] = {};
    Utf16ToUtf8(name, NameLength(name, kPcscNameUnits), utf8, sizeof utf8);
    *card = 0;
    PcscDword protocol = 0;
    const std::int32_t result =
        Checked("SCardConnect", g.functions.connect(g.context, utf8, shareMode, kProtocolsT0OrT1, card, &protocol));
    if (result != 0) {
        *card = 0;
        return result;
    }
    g.activeProtocol = protocol;
    Own(*card, name);
    return 0;
}

std::int32_t Disconnect(PcscCardHandle card, Disposition disposition) {
    const std::int32_t result =
        Checked("SCardDisconnect", g.functions.disconnect(card, static_cast<PcscDword>(disposition)));
    Disown(card);
    return result;
}

// A handle is still usable when the library reports its status; atr and protocolOut may be null.
std::int32_t Status(PcscCardHandle card, std::uint8_t* atr, PcscDword* atrLength, PcscDword* protocolOut = nullptr) {
    char reader[kStatusNameBytes] = {};
    PcscDword readerLength = sizeof reader;
    PcscDword state = 0;
    PcscDword protocol = 0;
    std::uint8_t localAtr[kStatusAtrBytes] = {};
    PcscDword localLength = sizeof localAtr;
    const std::int32_t result = Checked(
        "SCardStatus", g.functions.status(card, reader, &readerLength, &state, &protocol, localAtr, &localLength));
    if (result == 0 && atr != nullptr) {
        const PcscDword n = localLength < kStatusAtrBytes ? localLength : kStatusAtrBytes;
        std::memcpy(atr, localAtr, n);
        *atrLength = n;
    }
    if (result == 0 && protocolOut != nullptr) *protocolOut = protocol;
    return result;
}

void SetProtocolHeader(ReaderSlot& slot, PcscDword protocol) {
    if (protocol == 1) slot.protocolHeader = g.functions.t0Pci;
    else if (protocol == 2) slot.protocolHeader = g.functions.t1Pci;
}

void SetProtocolHeader(ReaderSlot& slot) { SetProtocolHeader(slot, g.activeProtocol); }

void ForgetSlotHandles() {
    for (ReaderSlot& slot : g.slots) slot.card = 0;
}

// Copies every non-empty name of a multi-string of `length` bytes into the next entry, at most 16.
int CopyNames(const char* list, std::size_t length, char16_t (*names)[kPcscNameUnits]) {
    int count = 0;
    std::size_t i = 0;
    while (i < length && count < kReaderSlots) {
        std::size_t end = i;
        while (end < length && list[end] != '\0') ++end;
        if (end > i) {
            std::memset(names[count], 0, sizeof names[count]);
            Utf8ToUtf16(list + i, end - i, names[count], kPcscNameUnits - 1);
            ++count;
        }
        i = end + 1;
    }
    return count;
}

std::int32_t List(char* buffer, PcscDword* length) {
    std::memset(buffer, 0, kListBufferBytes);
    *length = kListBufferBytes;
    const std::int32_t result =
        Checked("SCardListReaders", g.functions.listReaders(g.context, nullptr, buffer, length));
    if (*length > kListBufferBytes) *length = kListBufferBytes;
    return result;
}

// Fills the reader table from a listing; a failed listing leaves it empty.
void FillTable() {
    char buffer[kListBufferBytes];
    PcscDword length = 0;
    for (ReaderSlot& slot : g.slots) std::memset(slot.name, 0, sizeof slot.name);
    if (List(buffer, &length) != 0) return;
    char16_t names[kReaderSlots][kPcscNameUnits] = {};
    const int count = CopyNames(buffer, length, names);
    for (int i = 0; i < count; ++i) std::memcpy(g.slots[i].name, names[i], sizeof names[i]);
}

int Lookup(const char16_t* name) {
    for (int i = 0; i < kLookupSlots; ++i) {
        if (g.slots[i].name[0] != 0 && SameName(g.slots[i].name, name, kPcscNameUnits)) return i;
    }
    return -1;
}

// Steps shared by both connects: bind, a context with a filled table, and the reader's slot.
std::int32_t Prepare(const char16_t* name, int* slot) {
    if (PcscBind() != 0) return kCodeReaderLayerFailed;
    if (!g.established || g.context == 0) {
        g.lastHandle = 0;
        ForgetSlotHandles();
        const std::int32_t result = Establish();
        if (result != 0) return result;
        FillTable();
        g.established = true;
    }
    *slot = Lookup(name);
    if (*slot < 0) {
        FillTable();
        *slot = Lookup(name);
    }
    if (*slot < 0) *slot = 0;
    return 0;
}

// The last step of both connects: an optional transaction, then the ATR from the card's status.
std::int32_t Finish(int slot, bool transaction, std::int32_t error, std::int32_t* slotOut, std::uint8_t* atr,
                    std::int32_t* atrLength) {
    ReaderSlot& s = g.slots[slot];
    SetProtocolHeader(s);
    if (s.card == 0) {
        if (error == kPcscSharingViolation) *slotOut = slot;
        return error;
    }
    if (transaction) Checked("SCardBeginTransaction", g.functions.beginTransaction(s.card));
    std::uint8_t full[kStatusAtrBytes] = {};
    PcscDword length = 0;
    PcscDword protocol = 0;
    const std::int32_t result = Status(s.card, full, &length, &protocol);
    if (result != 0) return result;
    // The handed-out handle's own protocol: a reused handle may differ from the latest connect.
    SetProtocolHeader(s, protocol);
    const PcscDword n = length < static_cast<PcscDword>(kAtrCapacity) ? length : kAtrCapacity;
    std::memcpy(atr, full, n);
    *atrLength = static_cast<std::int32_t>(n);
    g.lastHandle = s.card;
    *slotOut = slot;
    return 0;
}

bool RecoverableByShare(std::int32_t error) {
    return error == kPcscSharingViolation || error == kPcscRemovedCard || error == kPcscUnresponsiveCard;
}

// Exclusive connect; on success the slot takes the handle and it becomes the last handle.
std::int32_t ConnectExclusive(const char16_t* name, ReaderSlot& slot) {
    PcscCardHandle card = 0;
    const std::int32_t result = Connect(name, kShareExclusive, &card);
    if (result == 0) {
        SetProtocolHeader(slot);
        slot.card = card;
        g.lastHandle = card;
    }
    return result;
}

// Drops the context and makes a new one (the new one's failure shows in the next call).
void RenewContext(int waitMs) {
    Wait(waitMs);
    Release();
    Wait(waitMs);
    if (Establish() == 0) g.established = true;
}

bool IsNullName(const char16_t* name) {
    static constexpr char kNull[] = "null";
    static constexpr char kUndefined[] = "undefined";
    auto startsWith = [name](const char* prefix) {
        for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
            if (AsciiLower(name[i]) != static_cast<char16_t>(prefix[i])) return false;
        }
        return true;
    };
    return startsWith(kNull) || startsWith(kUndefined);
}

}  // namespace

std::int32_t PcscBind() {
    if (g.library != nullptr) return 0;
    const char* path = std::getenv("NOBRIX_PCSC_LIBRARY");
    if (path == nullptr || *path == '\0') path = "libpcsclite.so.1";
    // Never really unloaded: pcsc-lite keeps process-wide client state that a reload would orphan.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return kCodeReaderLayerFailed;
    PcscFunctions f{};
    bool ok = true;
    ok = Resolve(library, "g_rgSCardT0Pci", f.t0Pci) && ok;
    Resolve(library, "g_rgSCardT1Pci", f.t1Pci);
    Resolve(library, "g_rgSCardRawPci", f.rawPci);
    ok = Resolve(library, "SCardEstablishContext", f.establishContext) && ok;
    ok = Resolve(library, "SCardReleaseContext", f.releaseContext) && ok;
    ok = Resolve(library, "SCardListReaders", f.listReaders) && ok;
    ok = Resolve(library, "SCardConnect", f.connect) && ok;
    ok = Resolve(library, "SCardReconnect", f.reconnect) && ok;
    ok = Resolve(library, "SCardDisconnect", f.disconnect) && ok;
    ok = Resolve(library, "SCardStatus", f.status) && ok;
    ok = Resolve(library, "SCardTransmit", f.transmit) && ok;
    ok = Resolve(library, "SCardGetAttrib", f.getAttrib) && ok;
    ok = Resolve(library, "SCardEndTransaction", f.endTransaction) && ok;
    ok = Resolve(library, "SCardBeginTransaction", f.beginTransaction) && ok;
    if (!ok) {
        dlclose(library);
        return kCodeReaderLayerFailed;
    }
    g.library = library;
    g.functions = f;
    return 0;
}

std::int32_t PcscListReaders(char16_t (*names)[kPcscNameUnits], std::int32_t* count) {
    *count = 0;
    if (PcscBind() != 0) return kCodeReaderLayerFailed;
    ForgetSlotHandles();
    if (g.context == 0) {
        const std::int32_t result = Establish();
        if (result != 0) return result;
    }
    g.established = true;
    char buffer[kListBufferBytes];
    PcscDword length = 0;
    std::int32_t result = List(buffer, &length);
    if (result != 0) {
        // The smart-card service may have restarted under us: start over with a new library and context.
        Wait(10);
        Wait(100);
        // Give the stale context back first, so the library frees what it kept for it.
        if (g.context != 0) Checked("SCardReleaseContext", g.functions.releaseContext(g.context));
        Unload();
        // The old context and its handles died with the service.
        g.context = 0;
        for (OwnedHandle& entry : g.owned) entry = OwnedHandle{};
        Wait(100);
        if (PcscBind() != 0) return kCodeReaderLayerFailed;
        Wait(100);
        result = Establish();
        if (result != 0) return result;
        g.established = true;
        result = List(buffer, &length);
        if (result != 0) return result;
    }
    *count = CopyNames(buffer, length, names);
    return 0;
}

std::int32_t PcscConnect(const char16_t* name, std::int32_t* slotOut, std::uint8_t* atr, std::int32_t* atrLength) {
    *slotOut = 0;
    *atrLength = 0;
    if (ReaderStuck(name)) return kPcscUnresponsiveCard;
    int slot = 0;
    std::int32_t error = Prepare(name, &slot);
    if (error != 0) return error;
    ReaderSlot& s = g.slots[slot];
    // The handle this agent still holds on this reader, if any (the last handle only when it belongs here).
    const PcscCardHandle remembered = OwnedFor(name);

    error = ConnectExclusive(name, s);
    if (error == 0) return Finish(slot, false, 0, slotOut, atr, atrLength);

    if (error == kPcscSharingViolation) {
        // Normally this agent still holds the card: reuse a handle that still answers.
        bool queried = false;
        if (HeldOn(s.card, name)) {
            queried = true;
            error = Status(s.card, nullptr, nullptr);
            if (error == 0) return Finish(slot, false, 0, slotOut, atr, atrLength);
        }
        if (remembered != 0) {
            queried = true;
            error = Status(remembered, nullptr, nullptr);
            if (error == 0) {
                s.card = remembered;
                return Finish(slot, false, 0, slotOut, atr, atrLength);
            }
        }
        if (!queried) error = kPcscSharingViolation;
    }

    if (error != kPcscSharingViolation) {
        RenewContext(30);
        error = ConnectExclusive(name, s);
        if (error == 0) return Finish(slot, false, 0, slotOut, atr, atrLength);
        s.card = 0;
        if (!RecoverableByShare(error)) return Finish(slot, false, error, slotOut, atr, atrLength);
    }

    // Shared recovery: the card is held elsewhere, pulled and put back, or does not answer.
    if (HeldOn(s.card, name)) {
        SetProtocolHeader(s);
        if (Status(s.card, nullptr, nullptr) == 0) return Finish(slot, false, 0, slotOut, atr, atrLength);
        const PcscCardHandle mine = OwnedFor(name);
        if (mine != 0 && Status(mine, nullptr, nullptr) == 0) {
            s.card = mine;
            return Finish(slot, false, 0, slotOut, atr, atrLength);
        }
        if (mine != 0) Disconnect(mine, Disposition::kLeave);
        Wait(20);
        Release();
        Wait(20);
        if (Establish() == 0) g.established = true;
        PcscCardHandle card = 0;
        error = Connect(name, kShareShared, &card);
        if (error != 0) {
            s.card = 0;
            return error;
        }
        SetProtocolHeader(s);
        s.card = card;
        g.lastHandle = card;
        return Finish(slot, true, 0, slotOut, atr, atrLength);
    }
    // The caller's name, not the slot's: a reader missing from the table is handled in slot 0, whose
    // table name may be another reader.
    // A failure leaves no handle: the slot's may be another reader's, which must not be handed out.
    PcscCardHandle card = 0;
    error = Connect(name, kShareShared, &card);
    s.card = card;
    return Finish(slot, false, error, slotOut, atr, atrLength);
}

std::int32_t PcscPureConnect(const char16_t* name, std::int32_t* slotOut, std::uint8_t* atr,
                             std::int32_t* atrLength) {
    *slotOut = 0;
    *atrLength = 0;
    if (ReaderStuck(name)) return kPcscUnresponsiveCard;
    int slot = 0;
    std::int32_t error = Prepare(name, &slot);
    if (error != 0) return error;
    ReaderSlot& s = g.slots[slot];
    error = ConnectExclusive(name, s);
    if (error == 0) return Finish(slot, false, 0, slotOut, atr, atrLength);
    if (error == kPcscSharingViolation) return error;
    RenewContext(30);
    error = ConnectExclusive(name, s);
    if (error != 0) {
        s.card = 0;
        if (RecoverableByShare(error)) {
            PcscCardHandle card = 0;
            const std::int32_t shared = Connect(name, kShareShared, &card);
            if (shared == 0) s.card = card;
            else error = shared;
        }
    }
    return Finish(slot, true, error, slotOut, atr, atrLength);
}

std::int32_t PcscDisconnect(DisconnectKind kind, const char16_t* name) {
    if (PcscBind() != 0) return kCodeReaderLayerFailed;
    std::int32_t result = 0;
    if (name == nullptr || IsNullName(name)) {
        for (int i = 0; i < kLookupSlots; ++i) {
            if (g.slots[i].card == 0) continue;
            result = Disconnect(g.slots[i].card, static_cast<Disposition>(static_cast<std::int32_t>(kind)));
            g.slots[i].card = 0;
        }
        for (ReaderSlot& slot : g.slots) std::memset(slot.name, 0, sizeof slot.name);
    } else if (name[0] != 0) {
        const Disposition disposition = kind == DisconnectKind::kLeave   ? Disposition::kLeave
                                        : kind == DisconnectKind::kReset ? Disposition::kReset
                                                                         : Disposition::kUnpower;
        int slot = Lookup(name);
        if (slot < 0) slot = 0;
        if (g.slots[slot].card != 0) {
            result = Disconnect(g.slots[slot].card, disposition);
            g.slots[slot].card = 0;
        }
    }
    Wait(30);
    return result;
}

std::chrono::milliseconds PcscAnswerLimit(std::chrono::milliseconds limit) {
    return g_answerLimitForTests.count() > 0 ? g_answerLimitForTests : limit;
}

void PcscSetAnswerLimitForTests(std::chrono::milliseconds limit) { g_answerLimitForTests = limit; }

std::int32_t PcscTransmit(PcscCardHandle card, const PcscIoRequest* header, const std::uint8_t* command,
                          std::size_t commandLength, std::uint8_t* response, PcscDword* responseLength,
                          std::chrono::milliseconds limit) {
    if (g.library == nullptr || commandLength > kTransmitBytes || *responseLength > kTransmitBytes) {
        return kPcscInternalError;
    }
    // Functions a test installed answer at once; so does the library when no thread can be had.
    if (g.library == &g_installed || (g_cardThread == nullptr && (g_cardThread = StartCardThread()) == nullptr)) {
        return Checked("SCardTransmit",
                       g.functions.transmit(card, header, command, commandLength, nullptr, response, responseLength));
    }
    CardThread& t = *g_cardThread;
    {
        const std::lock_guard lock(t.mutex);
        t.functions = g.functions;
        t.card = card;
        t.header = header;
        std::memcpy(t.command, command, commandLength);
        t.commandLength = commandLength;
        t.responseLength = *responseLength;
        t.finished = false;
        t.pending = true;
    }
    t.posted.notify_one();
    // Real time, not the agent's clock: a test's clock stands still while the card works, and this wait
    // would count among the waiters that such a test looks for.
    const auto deadline = std::chrono::steady_clock::now() + PcscAnswerLimit(limit);
    for (;;) {
        pollfd entry{t.done, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(&entry, 1, static_cast<int>(left.count())) : 0;
        std::unique_lock lock(t.mutex);
        if (t.finished) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(t.done, &count, sizeof count);
            const PcscDword received = t.responseLength < *responseLength ? t.responseLength : *responseLength;
            std::memcpy(response, t.response, received);
            *responseLength = received;
            SecureWipe(t.command, t.commandLength);
            SecureWipe(t.response, received);
            return Checked("SCardTransmit", t.result);
        }
        if (ready != 0 && std::chrono::steady_clock::now() < deadline) continue;
        // The card has not answered in time: its call is left to the thread, which ends after it.
        GiveUpContext(t);
        lock.unlock();
        g_stuck.push_back(std::move(g_cardThread));
        *responseLength = 0;
        return Checked("SCardTransmit", kPcscUnresponsiveCard);
    }
}

PcscFailure PcscLastFailure() {
    const std::lock_guard lock(g_failureMutex);
    return g_lastFailure;
}

const PcscFunctions* PcscBound() { return g.library != nullptr ? &g.functions : nullptr; }

bool PcscSlot(std::int32_t slot, ReaderSlot* out) {
    if (slot < 0 || slot >= kReaderSlots) return false;
    *out = g.slots[slot];
    return true;
}

void PcscSetSleep(PcscSleepFunction sleep) { g_sleep = sleep != nullptr ? sleep : RealSleep; }

void PcscResetForTests() {
    Retire(g_cardThread);
    g_stuck.clear();
    g_answerLimitForTests = std::chrono::milliseconds{0};
    Unload();
    g = Binding{};
    const std::lock_guard lock(g_failureMutex);
    g_lastFailure = PcscFailure{};
}

void PcscInstallForTests(const PcscFunctions& functions) {
    PcscResetForTests();
    g.library = &g_installed;
    g.functions = functions;
}

void PcscSetSlotForTests(std::int32_t slot, PcscCardHandle card, const PcscIoRequest* protocolHeader) {
    if (slot < 0 || slot >= kReaderSlots) return;
    g.slots[slot].card = card;
    g.slots[slot].protocolHeader = protocolHeader;
}

}  // namespace nobrix
