/*
 * Builds the two card callbacks of the re-insert dialog from one reader slot. The poll connects by
 * the slot's reader name, and the check works on the slot number itself.
 */
#include "agent/card/reinsert_card.h"

#include <string>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"

namespace nobrix {

ReinsertCardAccess ReinsertCardAccessForSlot(std::int32_t slot) {
    ReaderSlot reader{};
    std::u16string name;
    if (PcscSlot(slot, &reader)) {
        // A terminator is forced so that a name filling all 64 units still ends inside the copy.
        // An unknown slot leaves the name empty.
        reader.name[kPcscNameUnits - 1] = u'\0';
        name = reader.name;
    }
    ReinsertCardAccess access;
    // The name is captured by value, so the poll outlives this call. The slot and ATR of each
    // connect are discarded.
    access.poll = [name] {
        std::int32_t polled = 0;
        std::int32_t atrLength = 0;
        std::uint8_t atr[kAtrCapacity] = {};
        return PcscConnect(name.c_str(), &polled, atr, &atrLength);
    };
    access.checkCard = [slot](std::u16string_view expected, bool checkSerial) -> std::int32_t {
        FiscII_SelectAID(slot);
        if (!checkSerial) return 0;
        return CheckCardSerialNumber(slot, expected.data(), static_cast<std::int32_t>(expected.size()));
    };
    return access;
}

}  // namespace nobrix
