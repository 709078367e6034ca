// nobrix-card-simulator PORT [t0] [--log FILE]: puts the demonstration card into the vpcd reader
// listening on 127.0.0.1:PORT and keeps it there (inserting it again whenever vpcd restarts) until
// stopped. With "t0" the card's ATR offers only T=0. With --log every command the card receives is
// appended to FILE, one line of upper-case hex each. SIGUSR1 pulls the card out and keeps it out;
// SIGUSR2 puts it back, as a customer does when a transaction asks for it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/bank_peer/bank_peer.h"
#include "testing/card_simulator/card_simulator.h"

namespace {
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_out = 0;
void OnSignal(int) { g_stop = 1; }
void OnPull(int) { g_out = 1; }
void OnPutBack(int) { g_out = 0; }

// Appends the commands received since the last call to the log.
void WriteLog(nobrix::simulator::CardSimulator& card, std::FILE* log, std::size_t& written) {
    if (log == nullptr) return;
    card.WithCard([&](nobrix::simulator::SimulatedCard& c) {
        for (; written < c.commands.size(); ++written) {
            std::fprintf(log, "%s\n", nobrix::testing::HexUpper(c.commands[written]).c_str());
        }
    });
    std::fflush(log);
}
}  // namespace

int main(int argc, char** argv) {
    bool t0 = false;
    const char* logPath = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "t0") == 0) {
            t0 = true;
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            logPath = argv[++i];
        } else {
            argc = 0;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [t0] [--log FILE]\n", argv[0]);
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: not a port: %s\n", argv[0], argv[1]);
        return 2;
    }
    std::FILE* log = nullptr;
    if (logPath != nullptr && (log = std::fopen(logPath, "a")) == nullptr) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], logPath);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGUSR1, OnPull);
    signal(SIGUSR2, OnPutBack);
    nobrix::simulator::CardSimulator card(t0 ? nobrix::simulator::DemonstrationCardT0()
                                             : nobrix::simulator::DemonstrationCard());
    std::size_t written = 0;
    while (g_stop == 0) {
        WriteLog(card, log, written);
        if (g_out != 0) {
            if (card.Inserted()) card.Pull();
        } else if (!card.Inserted() && !card.Insert(static_cast<std::uint16_t>(port), 1000)) {
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    card.Pull();
    WriteLog(card, log, written);
    if (log != nullptr) std::fclose(log);
    return 0;
}
