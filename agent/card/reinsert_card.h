// The card operations of the re-insert confirmation for one reader slot, as the dialog port hands them
// to the dialog: the poll connects by the slot's reader name; the card check selects the application
// and compares the serial number.
#pragma once

#include <cstdint>

#include "agent/card/dialog_port.h"

namespace nobrix {

ReinsertCardAccess ReinsertCardAccessForSlot(std::int32_t slot);

}  // namespace nobrix
