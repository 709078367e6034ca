/*
 * Builds the card's transaction records and runs their authorisation on a slot. AuthoriseRecord
 * lays out typed field values by a RecordLayout, and AuthoriseRawRecord sends page-supplied bytes.
 * Both select the application, optionally check the serial number, verify the PIN, send the record
 * through SendRecord and then read the card's identity into the CardAuthorisation. The by-reader
 * forms wrap either one in ByReader, which connects by reader name, runs the operation through a
 * function pointer with a void* payload, and disconnects with a reset. Card status words are
 * compared and mapped to agent result codes here.
 */
#include "agent/card/transaction.h"

#include <string_view>

#include "agent/card/dialog_port.h"
#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/card/reinsert_card.h"
#include "agent/common/text.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

using F = RecordField;

// Each table's order is the byte order of its record, and the widths add up to the sizes the
// header gives. The largest, the tax payment at 85 bytes, fits kRecordBufferBytes.
constexpr RecordFieldWidth kInquiryFields[] = {{F::Transaction, 4}, {F::Code, 8}, {F::Account, 16}};
constexpr RecordFieldWidth kTransferFields[] = {
    {F::TransactionCode, 4}, {F::Amount, 14},       {F::PageFieldA, 8},    {F::PageFieldB, 8},
    {F::DateTime, 14},       {F::PayeeAccount, 16}, {F::DebitAccount, 16}};
constexpr RecordFieldWidth kFeePaymentFields[] = {{F::TransactionCode, 4}, {F::Amount, 14}, {F::PageFieldA, 8},
                                                  {F::PageFieldB, 8},      {F::DateTime, 14}, {F::DebitAccount, 16}};
constexpr RecordFieldWidth kTaxPaymentFields[] = {
    {F::TransactionCode, 4}, {F::Amount, 14}, {F::PageFieldA, 8},     {F::PageFieldB, 8},
    {F::DateTime, 14},       {F::TaxCode, 5}, {F::DebitAccount, 16}, {F::PaymentNumber, 16}};

// Big enough for any layout's record and for a raw record of up to kMaxRawRecordBytes (128).
constexpr int kRecordBufferBytes = 256;
// Card status words as SW1 x 256 + SW2, compared against the FiscII results.
constexpr std::uint16_t kStatusRecordRefused = 0x6610;
constexpr std::uint16_t kStatusCancelled = 0x69F0;
constexpr std::uint16_t kStatusPinBlocked = 0x6620;
constexpr std::uint16_t kStatusWrongPin = 0x6608;

// An absent text and a zero-length text count alike as not given.
bool Given(WideText text) { return text.present() && text.length > 0; }

// The PIN block: FF x 8 with the PIN's hexadecimal digits written from the left as nibbles, which for a
// digit PIN is the ordinary PIN block. 0x1002 for a PIN not 6 to 12 characters, 0x1001 for a character
// that is not a hexadecimal digit.
std::int32_t HexPinBlock(WideText pin, std::uint8_t block[8]) {
    // Filled before the length check, so a rejected PIN still leaves a block of all FF.
    for (int i = 0; i < 8; ++i) block[i] = 0xFF;
    if (pin.length < kMinPinDigits || pin.length > kMaxPinDigits) return kCodeBadLength;
    // Even positions set the high nibble and pad the low one with F, and odd positions replace
    // that F. For "1234567" this gives 12 34 56 7F followed by four FF bytes.
    for (std::int32_t i = 0; i < pin.length; ++i) {
        const int digit = HexDigitValue(pin.units[i]);
        if (digit < 0) return kCodeBadArgument;
        std::uint8_t& byte = block[i / 2];
        byte = i % 2 == 0 ? static_cast<std::uint8_t>((digit << 4) | 0x0F)
                          : static_cast<std::uint8_t>((byte & 0xF0) | digit);
    }
    return 0;
}

// VERIFY with the PIN: 0, the block's own code, or the card's status (6620 and 6608 as the caller maps them).
std::int32_t VerifyHexPin(std::int32_t slot, WideText pin) {
    SecretBuffer<8> block;
    const std::int32_t built = HexPinBlock(pin, block.data());
    if (built != 0) return built;
    return FiscII_VerifyPIN(slot, block.data());
}

bool ExpectedCard(std::int32_t slot, WideText expected) {
    // Without an expected serial the check is asked with length 0 and a null-or-empty text.
    return CheckCardSerialNumber(slot, expected.units, Given(expected) ? expected.length : 0) == 0;
}

// The record command; the card's answer is kept in out when it says 9000.
std::int32_t SendRecord(std::int32_t slot, const std::uint8_t* record, std::int32_t length, CardAuthorisation& out) {
    SecretBuffer<kResponseDataBytes> answer;
    std::int32_t received = 0;
    const std::int32_t result =
        FiscII_WriteRecordWith_SNUM_Tac(slot, record, static_cast<std::uint8_t>(length), &received, answer.data());
    if (result == 0) {
        // Bytes 1 to 8 are the SNUM characters, bytes 11 to 18 the TAC; what the card left out reads as 0.
        WidenBytes(answer.data() + 1, kSnumChars, out.snum);
        // The 8 TAC bytes become 16 uppercase hex characters, filling tac exactly.
        HexEncodeUpperWide(answer.data() + 11, kTacChars / 2, out.tac);
    }
    return result;
}

// For example 0x69F0 gives kCodeCancelled (0x1403) and 0x6610 gives kCodeRecordRefused; any other
// nonzero status gives kCodeRecordFailed.
std::int32_t RecordFailure(std::int32_t result) {
    if (result == kStatusCancelled) return kCodeCancelled;
    if (result == kStatusRecordRefused) return kCodeRecordRefused;
    return kCodeRecordFailed;
}

// After the card's 9000: the card's identity for the reply (its result is not looked at).
void ReadIdentity(std::int32_t slot, CardAuthorisation& out) { ReadCardIdentity(slot, &out.identity); }

std::u16string_view View(WideText text) {
    // Returns an empty view rather than one built from a null pointer with a length.
    return Given(text) ? std::u16string_view(text.units, static_cast<std::size_t>(text.length)) : std::u16string_view();
}

// The re-insert confirmation through the dialog port, then the card checked again as the dialog left it.
std::int32_t Confirm(std::int32_t slot, const AuthorisationControls& controls) {
    const ReinsertRequest request{slot, View(controls.dialogDescription), View(controls.expectedSerial),
                                  controls.checkFlag == 1, ReinsertCardAccessForSlot(slot)};
    const std::int32_t ended = RunReinsertConfirmation(request);
    // The dialog's own not-expected-card result passes through; any other unconfirmed end counts
    // as a cancel.
    if (ended == kCodeNotExpectedCard) return kCodeNotExpectedCard;
    if (ended != kReinsertConfirmed) return kCodeCancelled;
    // The card may have been pulled and put back during the dialog, so the application is selected
    // again before the serial check and the later VERIFY.
    FiscII_SelectAID(slot);
    if (controls.checkFlag == 1 && !ExpectedCard(slot, controls.expectedSerial)) return kCodeNotExpectedCard;
    return 0;
}


using SlotOperation = std::int32_t (*)(std::int32_t slot, const void* what, const AuthorisationControls& controls,
                                       CardAuthorisation& out);

std::int32_t ByReader(WideText readerName, bool disconnectFirst, bool resetAfterFailedConnect, SlotOperation operation,
                      const void* what, const AuthorisationControls& controls, CardAuthorisation& out) {
    // Both the reader name and the expected serial are required, even when checkFlag is not 1.
    if (!Given(readerName) || !Given(controls.expectedSerial)) return kCodeMissingValue;
    if (!ReaderNameLengthOk(readerName.length)) return kCodeBadLength;
    // Only requested for the inquiry, resetting the reader before the new connection.
    if (disconnectFirst) PcscDisconnect(DisconnectKind::kReset, readerName.units);
    std::int32_t slot = 0;
    std::uint8_t atr[kAtrCapacity] = {};
    std::int32_t atrLength = 0;
    const std::int32_t connected = PcscConnect(readerName.units, &slot, atr, &atrLength);
    if (connected != 0) {
        if (resetAfterFailedConnect) PcscDisconnect(DisconnectKind::kReset, readerName.units);
        return connected;
    }
    // The reset disconnect below runs whatever the operation returned, so no handle outlives the
    // call.
    const std::int32_t result = operation(slot, what, controls, out);
    PcscDisconnect(DisconnectKind::kReset, readerName.units);
    return result;
}

// Carries layout and values behind the operation's void* so that one SlotOperation signature
// serves both record kinds.
struct LaidOutRecord {
    const RecordLayout* layout;
    const RecordValues* values;
};

std::int32_t RecordOnSlot(std::int32_t slot, const void* what, const AuthorisationControls& controls,
                          CardAuthorisation& out) {
    // The payload must be the LaidOutRecord that AuthoriseRecordByReader builds.
    const auto* r = static_cast<const LaidOutRecord*>(what);
    return AuthoriseRecord(slot, *r->layout, *r->values, controls, out);
}

std::int32_t RawRecordOnSlot(std::int32_t slot, const void* what, const AuthorisationControls& controls,
                             CardAuthorisation& out) {
    return AuthoriseRawRecord(slot, *static_cast<const std::span<const std::uint8_t>*>(what), controls, out);
}

}  // namespace

// Only the inquiry is not confirmable, so it never runs the dialog and empties the answer's time.
const RecordLayout kInquiryRecord = {kInquiryFields, false};
const RecordLayout kTransferRecord = {kTransferFields, true};
const RecordLayout kFeePaymentRecord = {kFeePaymentFields, true};
const RecordLayout kTaxPaymentRecord = {kTaxPaymentFields, true};

// Wipes every answer field read from the card, since the answer holds SNUM, TAC, date-time and
// identity.
CardAuthorisation::~CardAuthorisation() {
    SecureWipe(snum, sizeof snum);
    SecureWipe(tac, sizeof tac);
    SecureWipe(dateTime, sizeof dateTime);
    SecureWipe(&identity, sizeof identity);
}

std::int32_t AuthoriseRecord(std::int32_t slot, const RecordLayout& layout, const RecordValues& values,
                             const AuthorisationControls& controls, CardAuthorisation& out) {
    // The dialog needs both a confirmable layout and dialog mode 1.
    const bool confirm = layout.confirmable && controls.dialogMode == 1;
    for (const RecordFieldWidth& f : layout.fields) {
        if (!values[f.field].present()) return kCodeMissingValue;  // an empty field fails its width
    }
    // The presence checks come before every width check, so a missing value yields 0x1003 even
    // when another field is the wrong width.
    if (controls.pinMode == 0 && (!Given(controls.pin) || (confirm && !Given(controls.dialogDescription)))) {
        return kCodeMissingValue;
    }
    for (const RecordFieldWidth& f : layout.fields) {
        if (values[f.field].length != f.width) return kCodeBadLength;
    }

    // The card is checked before the PIN's format, so a wrong card gives 0x1402 ahead of a
    // malformed-PIN code.
    FiscII_SelectAID(slot);
    if (controls.checkFlag == 1 && !ExpectedCard(slot, controls.expectedSerial)) return kCodeNotExpectedCard;
    SecretBuffer<8> block;
    if (controls.pinMode == 0) {
        // The block is built before the dialog, so a malformed PIN fails without asking the user
        // to re-insert the card.
        const std::int32_t built = HexPinBlock(controls.pin, block.data());
        if (built != 0) return built;
    }
    if (confirm) {
        const std::int32_t confirmed = Confirm(slot, controls);
        if (confirmed != 0) return confirmed;
    }
    if (controls.pinMode == 0) {
        const std::int32_t verified = MapPinStatus(FiscII_VerifyPIN(slot, block.data()), false);
        if (verified != 0) return verified;
    }

    SecretBuffer<kRecordBufferBytes> record;
    std::int32_t length = 0;
    // Fields are placed end to end at their checked widths: in a transfer, TransactionCode fills
    // bytes 0 to 3 and Amount fills bytes 4 to 17.
    for (const RecordFieldWidth& f : layout.fields) {
        NarrowChars(values[f.field].units, f.width, record.data() + length);
        length += f.width;
    }
    // The wait cursor covers only the record command, and it is cleared before any failure
    // returns.
    ShowWaitCursor(true);
    const std::int32_t sent = SendRecord(slot, record.data(), length, out);
    ShowWaitCursor(false);
    if (sent != 0) return RecordFailure(sent);

    if (layout.confirmable) {
        out.time = CardAuthorisation::Time::Set;
        const WideText dateTime = values[F::DateTime];
        // Reading 14 units is in range because every confirmable layout has DateTime at width 14,
        // and the width check above enforced that length.
        for (int i = 0; i < kDateTimeChars; ++i) out.dateTime[i] = dateTime.units[i];
    } else {
        out.time = CardAuthorisation::Time::Empty;
    }
    // The identity is read only after a successful record, and its result does not change the
    // return.
    ReadIdentity(slot, out);
    return 0;
}

std::int32_t AuthoriseRawRecord(std::int32_t slot, std::span<const std::uint8_t> record,
                                const AuthorisationControls& controls, CardAuthorisation& out) {
    if (record.empty()) return kCodeMissingValue;
    if (record.size() > kMaxRawRecordBytes) return kCodeBadArgument;
    if (controls.pinMode == 0 && !Given(controls.pin)) return kCodeMissingValue;
    // With checkFlag 1 the expected serial is required here, because this path has no by-reader
    // check when called on a slot directly.
    if (controls.checkFlag == 1) {
        if (!Given(controls.expectedSerial)) return kCodeMissingValue;
        if (!ExpectedCard(slot, controls.expectedSerial)) return kCodeNotExpectedCard;  // selects itself
    } else {
        FiscII_SelectAID(slot);
    }
    if (controls.pinMode == 0) {
        const std::int32_t verified = MapPinStatus(VerifyHexPin(slot, controls.pin), false);
        if (verified != 0) return verified;
    }

    SecretBuffer<kRecordBufferBytes> bytes;
    // The copy fits because the size was capped at 128 against a 256-byte buffer.
    for (std::size_t i = 0; i < record.size(); ++i) bytes[i] = record[i];
    const auto length = static_cast<std::int32_t>(record.size());
    // Limits the loop to two record sends at most. For example, in PIN mode 1 with a PIN given, a
    // 6610 leads to VERIFY and a second send, and a second 6610 ends with 0x1204.
    bool retried = false;
    for (;;) {
        const std::int32_t sent = SendRecord(slot, bytes.data(), length, out);
        if (sent == 0) break;
        if (sent != kStatusRecordRefused) return RecordFailure(sent);
        // The card wants the PIN: once, with the PIN the page gave for it.
        if (controls.pinMode == 0 || retried || !Given(controls.pin)) return kCodeRecordRefused;
        retried = true;
        const std::int32_t verified = VerifyHexPin(slot, controls.pin);
        if (verified == kStatusPinBlocked) return kCodePinBlocked;    // 0x1203, as for any VERIFY
        if (verified == kStatusWrongPin) return kCodeRecordRefused;   // 0x1204 here, not 0x1206
        if (verified != 0) return verified;
    }
    // The time field is not touched, so it stays Keep unless the caller set it.
    ReadIdentity(slot, out);
    return 0;
}

std::int32_t AuthoriseRecordByReader(WideText readerName, const RecordLayout& layout, const RecordValues& values,
                                     const AuthorisationControls& controls, CardAuthorisation& out) {
    const LaidOutRecord what{&layout, &values};
    // Only the inquiry (not confirmable) disconnects first, and a failed connect always resets the
    // reader.
    return ByReader(readerName, !layout.confirmable, true, RecordOnSlot, &what, controls, out);
}

std::int32_t AuthoriseRawRecordByReader(WideText readerName, std::span<const std::uint8_t> record,
                                        const AuthorisationControls& controls, CardAuthorisation& out) {
    // The raw record neither disconnects first nor resets after a failed connect.
    return ByReader(readerName, false, false, RawRecordOnSlot, &record, controls, out);
}

}  // namespace nobrix
