// The card layer's way to ask the customer something: a small set of callbacks that the program binds at
// start-up, so the card layer itself never depends on a GUI toolkit. Unbound callbacks answer "cancelled".
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace nobrix {

// Ask for the card in `slot` to be taken out and put back; with `checkSerial`, the card put back must
// carry `expectedSerial`.
struct ReinsertRequest {
    std::int32_t slot;
    std::u16string_view description;
    std::u16string_view expectedSerial;
    bool checkSerial;
};

constexpr std::int32_t kReinsertConfirmed = 1, kReinsertCancelled = 2, kReinsertWrongCard = 0x1402;

struct DialogPort {
    std::function<std::int32_t(const ReinsertRequest&)> reinsertConfirmation;
};

// Replaces the bound callbacks; binding an empty port unbinds them. Safe to call from any thread.
void BindDialogPort(DialogPort port);

// Runs the bound re-insert dialog and returns its result; kReinsertCancelled when nothing is bound.
std::int32_t RunReinsertConfirmation(const ReinsertRequest& request);

}  // namespace nobrix
