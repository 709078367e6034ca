// A private pcscd with one "Nobrix Virtual" reader holding the demonstration card (PIN 123456), shared by
// the suites that run commands on a card.
#pragma once

#include <cstdlib>
#include <string>

#include "testing/card_simulator/card_profile.h"
#include "testing/card_simulator/card_simulator.h"
#include "testing/pcscd/private_pcscd.h"

namespace nobrix::testing {

// Starts the daemon, points PCSCLITE_CSOCK_NAME at it and inserts the card; returns why the daemon cannot
// run ("" when it started). inserted tells whether the daemon saw the card.
inline std::string StartDemoCardStack(PrivatePcscd*& pcscd, simulator::CardSimulator*& card, bool& inserted) {
    std::string why = PrivatePcscd::Unavailable();
    if (!why.empty()) return why;
    pcscd = new PrivatePcscd();
    if (!pcscd->Start("Nobrix Virtual")) return "private pcscd did not start";
    setenv("PCSCLITE_CSOCK_NAME", pcscd->Socket().c_str(), 1);
    card = new simulator::CardSimulator(simulator::DemonstrationCard());
    inserted = card->Insert(pcscd->Port()) && pcscd->WaitForCard(0, true);
    return "";
}

}  // namespace nobrix::testing
