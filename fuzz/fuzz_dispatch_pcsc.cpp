// The dispatcher over a scripted PC/SC library whose every answer comes from the input: a page's
// commands run against readers, cards and a service that answer anything at all. The input is the
// commands, one a line with '|' between the verb and its parameters ("mth|ConnectCard|Reader 00 00"),
// then an empty line, then the library's answers as bytes: each call takes a result byte (0xF0 and
// above pick a PC/SC error) and then the data of its answer. Once the answers run out every call
// succeeds with a plain answer (90 00 to every APDU).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/card/pcsc.h"
#include "agent/dispatch/dispatcher.h"
#include "fuzz/fault_injection.h"
#include "fuzz/fixed_environment.h"

namespace {

using nobrix::PcscCardHandle;
using nobrix::PcscContextHandle;
using nobrix::PcscDword;
using nobrix::PcscIoRequest;
using nobrix::PcscLong;

struct Script {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;

    bool More() const { return offset < size; }
    std::uint8_t Byte(std::uint8_t otherwise = 0) { return More() ? data[offset++] : otherwise; }
};
Script g_script;
PcscCardHandle g_nextCard = 100;

constexpr unsigned long kErrors[] = {
    0x80100069ul, 0x8010001Dul, 0x8010000Bul, 0x80100066ul, 0x8010000Cul, 0x80100017ul,
    0x80100068ul, 0x80100009ul, 0x80100008ul, 0x8010002Eul, 0x80100001ul, 0x8010000Aul,
    0x80100003ul, 0x8010000Ful, 0x80100067ul, 0x80100004ul,
};

// The call's result: an injected failure, a scripted error, or success.
PcscLong Result() {
    if (const long failure = nobrix::fuzz::PcscFailure()) return failure;
    const std::uint8_t b = g_script.Byte();
    return b >= 0xF0 ? static_cast<PcscLong>(kErrors[b - 0xF0]) : 0;
}

// Reader names as pcsc-lite lists them, including a pad, names too long for a slot and a name of
// bytes that are not UTF-8.
const char* const kReaders[] = {
    "Nobrix Virtual 00 00",
    "Nobrix Virtual 00 01",
    "Generic PIN Pad Reader 00 00",
    "A reader whose name runs well past the sixty-three characters a slot holds 00 00",
    "\xC3\x28\xFF reader 00 00",
};

PcscLong EstablishContext(PcscDword, const void*, const void*, PcscContextHandle* context) {
    *context = 1;
    return Result();
}
PcscLong ReleaseContext(PcscContextHandle) { return Result(); }

// Builds the list without allocating: a C library never throws into its caller.
PcscLong ListReaders(PcscContextHandle, const char*, char* readers, PcscDword* length) {
    const PcscLong rc = Result();
    if (rc != 0) return rc;
    char list[512];
    std::size_t used = 0;
    auto add = [&list, &used](const char* text, std::size_t n) {
        std::memcpy(list + used, text, n);
        used += n;
    };
    const unsigned pick = g_script.Byte(1);
    for (unsigned i = 0; i < 5; ++i)
        if (pick & (1u << i)) add(kReaders[i], std::strlen(kReaders[i]) + 1);
    if (pick & 0x80) add("xxxxxxxxxxxxxxxxxx", 18);  // no terminator at all
    add("", 1);
    if (readers == nullptr || *length < used) {
        *length = static_cast<PcscDword>(used);
        return readers == nullptr ? 0 : static_cast<PcscLong>(0x80100008ul);
    }
    std::memcpy(readers, list, used);
    *length = static_cast<PcscDword>(used);
    return 0;
}

PcscLong Connect(PcscContextHandle, const char*, PcscDword, PcscDword, PcscCardHandle* card, PcscDword* protocol) {
    const PcscLong rc = Result();
    *card = ++g_nextCard;
    *protocol = (g_script.Byte(1) & 1) != 0 ? 2 : 1;
    return rc;
}

PcscLong Reconnect(PcscCardHandle, PcscDword, PcscDword, PcscDword, PcscDword* protocol) {
    *protocol = 2;
    return Result();
}

PcscLong Disconnect(PcscCardHandle, PcscDword) { return Result(); }

PcscLong Status(PcscCardHandle, char*, PcscDword* readerLength, PcscDword* state, PcscDword* protocol,
                std::uint8_t* atr, PcscDword* atrLength) {
    const PcscLong rc = Result();
    if (readerLength != nullptr) *readerLength = 0;
    if (state != nullptr) *state = g_script.Byte(0x34);
    if (protocol != nullptr) *protocol = 2;
    if (atr != nullptr && atrLength != nullptr) {
        const std::size_t n = g_script.Byte(4) % 40;
        std::size_t i = 0;
        for (; i < n && i < *atrLength; ++i) atr[i] = g_script.Byte(0x3B);
        *atrLength = static_cast<PcscDword>(n);  // may claim more than the buffer holds
    }
    return rc;
}

PcscLong Transmit(PcscCardHandle, const PcscIoRequest*, const std::uint8_t*, PcscDword, PcscIoRequest*,
                  std::uint8_t* receive, PcscDword* receiveLength) {
    const PcscLong rc = Result();
    if (rc != 0) return rc;
    if (!g_script.More()) {
        if (*receiveLength < 2) return static_cast<PcscLong>(0x80100008ul);
        receive[0] = 0x90;
        receive[1] = 0x00;
        *receiveLength = 2;
        return 0;
    }
    // A length byte (0xFF: a 2-byte length follows, which may exceed the buffer), then the bytes.
    std::size_t claimed = g_script.Byte();
    if (claimed == 0xFF) claimed = static_cast<std::size_t>(g_script.Byte() << 8 | g_script.Byte());
    std::size_t i = 0;
    for (; i < claimed && i < *receiveLength; ++i) receive[i] = g_script.Byte(0x90);
    *receiveLength = static_cast<PcscDword>(claimed);
    return 0;
}

PcscLong GetAttrib(PcscCardHandle, PcscDword, std::uint8_t* value, PcscDword* length) {
    const PcscLong rc = Result();
    const std::size_t n = g_script.Byte(0);
    if (value != nullptr && length != nullptr) {
        for (std::size_t i = 0; i < n && i < *length; ++i) value[i] = g_script.Byte();
        *length = static_cast<PcscDword>(n);
    }
    return rc;
}

PcscLong BeginTransaction(PcscCardHandle) { return Result(); }
PcscLong EndTransaction(PcscCardHandle, PcscDword) { return Result(); }

const PcscIoRequest kT0 = {1, sizeof(PcscIoRequest)};
const PcscIoRequest kT1 = {2, sizeof(PcscIoRequest)};
const PcscIoRequest kRaw = {4, sizeof(PcscIoRequest)};

void NoSleep(int) {}

std::int32_t AnyOrigin(const char*) { return 0; }

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    // The commands, up to the first empty line; the answers after it.
    std::size_t split = 0;
    while (split + 1 < size && !(data[split] == '\n' && data[split + 1] == '\n')) ++split;
    const std::size_t answersAt = split + 2 <= size ? split + 2 : size;
    g_script = Script{data + answersAt, size - answersAt, 0};

    nobrix::PcscResetForTests();
    nobrix::PcscSetSleep(NoSleep);
    nobrix::PcscFunctions functions{};
    functions.establishContext = EstablishContext;
    functions.releaseContext = ReleaseContext;
    functions.listReaders = ListReaders;
    functions.connect = Connect;
    functions.reconnect = Reconnect;
    functions.disconnect = Disconnect;
    functions.status = Status;
    functions.transmit = Transmit;
    functions.getAttrib = GetAttrib;
    functions.beginTransaction = BeginTransaction;
    functions.endTransaction = EndTransaction;
    functions.t0Pci = &kT0;
    functions.t1Pci = &kT1;
    functions.rawPci = &kRaw;
    nobrix::PcscInstallForTests(functions);

    static const nobrix::DispatchEnvironment environment{AnyOrigin, nobrix::fuzz::OnlyFirstBrowserRuns,
                                                         nobrix::fuzz::FixedUuid, nobrix::fuzz::FixedDigits};
    auto session = std::make_unique<nobrix::CDataProcess>();
    const std::string commands(reinterpret_cast<const char*>(data), split);
    std::size_t at = 0;
    for (int count = 0; at < commands.size() && count < 32; ++count) {
        std::size_t end = commands.find('\n', at);
        if (end == std::string::npos) end = commands.size();
        std::vector<std::string> fields = {"https://bank.example"};
        std::size_t field = at;
        while (field <= end && fields.size() < nobrix::kParameterSlots) {
            std::size_t bar = commands.find('|', field);
            if (bar == std::string::npos || bar > end) bar = end;
            fields.push_back(commands.substr(field, bar - field));
            field = bar + 1;
        }
        at = end + 1;
        nobrix::DispatchInput input;
        input.parameterCount = static_cast<std::int32_t>(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) input.parameters[i] = fields[i].c_str();
        input.userAgent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
        input.browserType = 1;
        input.origin = "https://bank.example";
        char* reply = nullptr;
        nobrix::Dispatch(input, environment, *session, &reply);
        if (reply != nullptr && std::strlen(reply) > nobrix::kReplyLimit) __builtin_trap();
        delete[] reply;
    }
    session.reset();
    nobrix::PcscResetForTests();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
