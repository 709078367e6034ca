// nobrix-card-simulator PORT [t0]: puts the demonstration card into the vpcd reader listening on
// 127.0.0.1:PORT and keeps it there (inserting it again whenever vpcd restarts) until stopped. With
// "t0" the card's ATR offers only T=0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/card_simulator/card_simulator.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    const bool t0 = argc == 3 && std::strcmp(argv[2], "t0") == 0;
    if (argc != 2 && !t0) {
        std::fprintf(stderr, "usage: %s PORT [t0]\n", argv[0]);
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: not a port: %s\n", argv[0], argv[1]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    nobrix::simulator::CardSimulator card(t0 ? nobrix::simulator::DemonstrationCardT0()
                                             : nobrix::simulator::DemonstrationCard());
    while (g_stop == 0) {
        if (!card.Inserted() && !card.Insert(static_cast<std::uint16_t>(port), 1000)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    card.Pull();
    return 0;
}
