// nobrix-bench-apdu: one APDU round trip (READ BINARY of the serial number) through a private pcscd,
// vpcd and the card simulator, sent by the agent's exchange layer and, as the reference, by a bare
// SCardTransmit of the same bytes on the same card handle. Batches of the two alternate so both see
// the same machine; the median batch of each is its time. Prints
// "apdu-roundtrip ours=<t> reference=<t> ratio=<r>". Needs root (the private daemon's namespace).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"
#include "testing/card_simulator/card_simulator.h"
#include "testing/pcscd/private_pcscd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds per call over a batch: the time goes to other processes, so CPU time would miss it.
double TimeBatch(const std::function<bool()>& fn, int iterations) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        if (!fn()) {
            std::fprintf(stderr, "apdu benchmark: an exchange failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
}

std::string FormatTime(double seconds) {
    char text[32];
    if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.3fms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2fus", seconds * 1e6);
    return text;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nobrix;
    // --quick: short batches, for a smoke run.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 3 : 9;
    const int batch = quick ? 5 : 40;

    const std::string why = testing::PrivatePcscd::Unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "apdu benchmark: %s\n", why.c_str());
        return 77;
    }
    testing::PrivatePcscd pcscd;
    if (!pcscd.Start("Nobrix Bench")) {
        std::fprintf(stderr, "apdu benchmark: the private pcscd did not start\n");
        return 1;
    }
    setenv("PCSCLITE_CSOCK_NAME", pcscd.Socket().c_str(), 1);
    unsetenv("NOBRIX_PCSC_LIBRARY");
    simulator::CardSimulator card(simulator::DemonstrationCard());
    if (!card.Insert(pcscd.Port()) || !pcscd.WaitForCard(0, true)) {
        std::fprintf(stderr, "apdu benchmark: the card did not reach the reader\n");
        return 1;
    }
    const std::string name = pcscd.ReaderName(0);
    const std::u16string reader(name.begin(), name.end());
    std::int32_t slot = -1, atrLength = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    if (PcscConnect(reader.c_str(), &slot, atr, &atrLength) != 0 || FiscII_SelectAID(slot) != 0) {
        std::fprintf(stderr, "apdu benchmark: cannot connect to the card\n");
        return 1;
    }
    const PcscFunctions* library = PcscBound();
    ReaderSlot held{};
    if (library == nullptr || !PcscSlot(slot, &held)) return 1;

    auto ours = [slot] {
        std::uint8_t out[kResponseDataBytes];
        std::int32_t le = 0;
        return FiscII_ReadBinary(slot, &le, out) == 0 && le == 16;
    };
    // The bytes our READ BINARY sends, straight to the library.
    auto reference = [library, &held] {
        const std::uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
        std::uint8_t answer[258];
        PcscDword length = sizeof answer;
        const PcscLong rc = library->transmit(held.card, held.protocolHeader, command, sizeof command, nullptr,
                                              answer, &length);
        return rc == 0 && length == 18 && answer[16] == 0x90 && answer[17] == 0x00;
    };

    TimeBatch(ours, batch / 5 + 1);
    TimeBatch(reference, batch / 5 + 1);
    std::vector<double> oursTimes, referenceTimes;
    for (int round = 0; round < rounds; ++round) {
        oursTimes.push_back(TimeBatch(ours, batch));
        referenceTimes.push_back(TimeBatch(reference, batch));
    }
    const double o = Median(oursTimes), r = Median(referenceTimes);
    std::printf("apdu-roundtrip ours=%s reference=%s ratio=%.2f\n", FormatTime(o).c_str(), FormatTime(r).c_str(),
                o / r);
    PcscDisconnect(DisconnectKind::kReset, reader.c_str());
    card.Pull();
    return 0;
}
