// The card layer's way to ask the customer something: a small set of callbacks that the program binds at
// start-up, so the card layer itself never depends on a GUI toolkit. Unbound callbacks answer "cancelled".
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace nobrix {

// The card operations the re-insert dialog needs, handed to it with each request by the card layer, so
// that the dialog itself reaches no reader.
struct ReinsertCardAccess {
    // Polls the card in the reader: 0 when a card answers, else a PC/SC code.
    std::function<std::int32_t()> poll;
    // Selects the application and, with checkSerial, compares the card's serial number with
    // expectedSerial: 0 when the card is the expected one.
    std::function<std::int32_t(std::u16string_view expectedSerial, bool checkSerial)> checkCard;
};

// True for the poll results that mean "no card in the reader" (none, removed, service stopped).
bool PollFoundNoCard(std::int32_t pollResult);

// Ask for the card in `slot` to be taken out and put back; with `checkSerial`, the card put back must
// carry `expectedSerial`.
struct ReinsertRequest {
    std::int32_t slot;
    std::u16string_view description;
    std::u16string_view expectedSerial;
    bool checkSerial;
    ReinsertCardAccess card = {};
};

constexpr std::int32_t kReinsertConfirmed = 1, kReinsertCancelled = 2, kReinsertWrongCard = 0x1402;

struct DialogPort {
    std::function<std::int32_t(const ReinsertRequest&)> reinsertConfirmation = {};
    // Shows (true) or ends (false) the wait cursor while the card works, where a GUI exists.
    std::function<void(bool)> waitCursor = {};
};

// Replaces the bound callbacks; binding an empty port unbinds them. Safe to call from any thread.
void BindDialogPort(DialogPort port);

// Runs the bound re-insert dialog and returns its result; kReinsertCancelled when nothing is bound.
std::int32_t RunReinsertConfirmation(const ReinsertRequest& request);

// Shows or ends the wait cursor through the bound callback; nothing when none is bound.
void ShowWaitCursor(bool waiting);

}  // namespace nobrix
