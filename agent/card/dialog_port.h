// The card layer's way to ask the customer something: a small set of callbacks that the program binds at
// start-up, so the card layer itself never depends on a GUI toolkit. Unbound callbacks answer "cancelled".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/common/result_codes.h"
#include "agent/crypto/wipe.h"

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

// The dialog ends with kReinsertConfirmed, kReinsertCancelled or kCodeNotExpectedCard.
constexpr std::int32_t kReinsertConfirmed = 1, kReinsertCancelled = 2;

// The three transaction-entry dialogs: the customer enters a transfer, a fee payment or a tax payment;
// the entry text comes back in the clear and enciphered under the command's session key.
enum class EntryDialogKind : std::uint8_t { kTransfer, kFeePayment, kTaxPayment };

struct EntryRequest {
    EntryDialogKind kind;
    const char16_t* description;            // zero-terminated; nullptr when the page sent none
    std::u16string_view digestText;         // SHA-256 of the session key, 64 hexadecimal characters
    std::u16string_view encryptedKeyText;   // the RSA-enciphered session key, 512 or 510 characters
};

struct EntryOutput {
    WipedU16String clear;       // the entry text
    WipedU16String enciphered;  // the entry text under the session key, upper-case hexadecimal
};

// An entry dialog ends with 0, kCodeDialogKeyTextLength, kCodeDialogDescriptionMissing,
// kCodeCountdownExpired, kCodeCancelled (cancelled, or the dialog could not be set up) or
// kCodeCipherFailed (a pick list or the entry did not (de)cipher).

struct DialogPort {
    std::function<std::int32_t(const ReinsertRequest&)> reinsertConfirmation = {};
    // Shows (true) or ends (false) the wait cursor while the card works, where a GUI exists.
    std::function<void(bool)> waitCursor = {};
    // Runs an entry dialog whose request passed the launcher's checks; fills output on 0.
    std::function<std::int32_t(const EntryRequest&, EntryOutput&)> entryDialog = {};
};

// The page that asked for the command now running has gone (its connection closed): the dialog open now
// ends as cancelled, and so does any the command would still open. A new command clears it. Any thread.
void SetPageGone(bool gone);
// Whether the running command's page has gone; an open dialog looks at it while it waits for the customer.
bool PageGone();

// Replaces the bound callbacks; binding an empty port unbinds them. Safe to call from any thread.
void BindDialogPort(DialogPort port);

// Runs the bound re-insert dialog and returns its result; kReinsertCancelled when nothing is bound or the
// page has gone.
std::int32_t RunReinsertConfirmation(const ReinsertRequest& request);

// Shows or ends the wait cursor through the bound callback; nothing when none is bound.
void ShowWaitCursor(bool waiting);

// The entry dialogs' launcher: empties both outputs, checks the key texts (kCodeDialogKeyTextLength) and the
// description (kCodeDialogDescriptionMissing), then runs the bound dialog; kCodeCancelled when nothing is bound
// or the page has gone (before or while the dialog ran).
std::int32_t RunEntryDialog(const EntryRequest& request, EntryOutput& output);

}  // namespace nobrix
