/*
 * Builds the demonstration card's profile, with a fixed ATR and serial number, issuer, three EF
 * 1001 and two EF 1002 accounts, PIN 123456 and a first SNUM of 1.
 */
#include "testing/card_simulator/card_profile.h"

namespace nobrix::simulator {

CardProfile DemonstrationCard() {
    CardProfile p;
    p.atr = {0x3B, 0xE9, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x46, 0x49, 0x53, 0x43, 0x20, 0x49, 0x43, 0x43, 0x00, 0x2C};
    p.serialNumber = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    p.issuer = "00500000";
    // Fills the 30-byte remark with the consecutive bytes 0x30 to 0x4D.
    for (int i = 0; i < 30; ++i) p.remark.push_back(static_cast<std::uint8_t>(0x30 + i));
    p.ef1001 = {"0050123456789012", "0050987654321098", "0050555566667777"};
    p.ef1002 = {"005000001234567890123456", "005000009876543210987654"};
    p.pin = "123456";
    p.transactionSerial = 1;
    return p;
}

}  // namespace nobrix::simulator
