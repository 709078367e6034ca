// What a simulated financial chip card holds: ATR, serial number, EF 1001 and EF 1002 records, PIN,
// the transaction serial number it counts up when it authorises a record, and its TAC key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nobrix::simulator {

using Bytes = std::vector<std::uint8_t>;

struct CardProfile {
    Bytes atr;
    std::array<std::uint8_t, 8> serialNumber;
    std::string issuer;                 // 8 characters
    Bytes remark;                       // 30 bytes
    std::vector<std::string> ef1001;    // up to 8 accounts of 16 characters (records 3 to 10)
    std::vector<std::string> ef1002;    // up to 8 accounts of 24 characters (records 1 to 8)
    std::string pin;                    // 6 to 12 digits
    std::uint32_t transactionSerial;    // the next SNUM, 8 decimal digits
    Bytes tacKey;                       // 16 bytes: the key of the card's TAC, which the bank also holds
};

// A card with three EF 1001 accounts and two EF 1002 accounts, PIN 123456.
CardProfile DemonstrationCard();

// The same card announcing only T=0 in its ATR (no interface bytes), as many older bank cards do.
CardProfile DemonstrationCardT0();

}  // namespace nobrix::simulator
