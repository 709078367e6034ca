#include "agent/dispatch/transaction_commands.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "agent/card/keystore.h"
#include "agent/card/masked_pin.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/card/session_keys.h"
#include "agent/card/transaction.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/protect.h"
#include "agent/crypto/wipe.h"
#include "agent/dispatch/entry_text.h"
#include "agent/dispatch/pin_verify_commands.h"
#include "agent/dispatch/session_operations.h"

namespace nobrix {
namespace {

using F = RecordField;

constexpr std::int32_t kHashChars = 64;
constexpr int kEntryTextUnits = 256;
constexpr std::int32_t kEnteredTextShortest = 128;
constexpr std::int32_t kEnteredTextLongest = 300;
constexpr std::int32_t kEnteredTaxTextLongest = 432;
constexpr std::int32_t kRecordCipherLongest = 256;
constexpr int kRecordUnits = 256;
constexpr int kRespDataUnits = 64;  // the 8-byte TAC enciphered: 16 bytes, 32 hex characters

// H (hex of SHA-256 of the session key) and W (the wrapped key) as the bank's server sends them.
bool SessionKeyTextsOk(WideText hash, WideText wrapped) {
    return hash.length == kHashChars && RsaHexTextLengthOk(wrapped.length);
}


std::u16string_view View(const char16_t* units, std::int32_t length) {
    return std::u16string_view(units, static_cast<std::size_t>(length));
}

// What the card answered becomes the page session's transaction texts.
void StoreAuthorisation(CDataProcess& session, const CardAuthorisation& card) {
    const std::int32_t snum = static_cast<std::int32_t>(std::find(card.snum, card.snum + kSnumChars, u'\0') - card.snum);
    ReplaceText(session.respSNUM, View(card.snum, snum));
    ReplaceText(session.respTAC, View(card.tac, kTacChars));
    if (card.time == CardAuthorisation::Time::Set) ReplaceText(session.respTime, View(card.dateTime, kDateTimeChars));
    if (card.time == CardAuthorisation::Time::Empty) WipeString(session.respTime);
    const CardIdentity& id = card.identity;
    ReplaceText(session.transactionIssuer, View(id.issuer, id.issuerLength));
    ReplaceText(session.transactionRemark, View(id.remark, id.remarkLength));
    ReplaceText(session.transactionAccount, View(id.account, id.accountLength));
}

// The response data: the TAC's 8 bytes enciphered under the session key, for the bank's server alone.
std::int32_t SetRespData(CDataProcess& session, WideText hash, WideText wrapped) {
    char16_t enciphered[kRespDataUnits] = {};
    WideOutput out{enciphered, kRespDataUnits};
    const std::u16string_view tac = std::u16string_view(session.respTAC).substr(0, kTacChars);
    const std::int32_t result = SessionEncipherHex(hash, wrapped, WideText{tac.data(), static_cast<std::int32_t>(tac.size())},
                                                   kTacChars / 2, out);
    if (result == 0) ReplaceText(session.respData, View(enciphered, out.length));
    return result;
}

// Authorises and keeps the card's answer; with a session key, also the response data.
std::int32_t Authorise(OperationContext& c, WideText reader, const RecordLayout& layout, const RecordValues& values,
                       const AuthorisationControls& controls, const WideText* hash, const WideText* wrapped) {
    CardAuthorisation card;
    const std::int32_t result = AuthoriseRecordByReader(reader, layout, values, controls, card);
    if (result != 0) return result;
    StoreAuthorisation(c.session, card);
    return hash != nullptr ? SetRespData(c.session, *hash, *wrapped) : 0;
}

WideText AsText(const WipedUnits& units) {
    return WideText{units.data(), static_cast<std::int32_t>(units.size())};
}

// ---- Account inquiries: a3 reader, a4 transaction, a5 code, a6 account, a7 expected serial number,
// a8 check flag, a9 H, a10 W, then the PIN's parts.

enum class InquiryPin : std::uint8_t {
    None,             // the card is asked without a PIN of the agent's
    Unmasked,         // a12 unmasked under W is the PIN
    MaskedEnciphered, // a12 unmasked under W, then deciphered under the session key
    Keypad,           // positions a11 on the keypad layout a12 enciphered under the session key
};

struct Inquiry {
    InquiryPin pin;
    bool keyTextsChecked;  // H and W lengths checked before anything else
    bool respData;
};

std::int32_t RunInquiry(OperationContext& c, const Inquiry& inquiry) {
    const WideText hash = ArgumentText(c, 9);
    const WideText wrapped = ArgumentText(c, 10);
    if (inquiry.keyTextsChecked && !SessionKeyTextsOk(hash, wrapped)) return kCodeBadLength;

    WipedUnits pin;
    std::int32_t result = 0;
    if (inquiry.pin == InquiryPin::Unmasked || inquiry.pin == InquiryPin::Keypad) {
        try {
            pin.resize(static_cast<std::size_t>(std::max(wrapped.length, kMaxKeypadPositions)) + 1);
        } catch (const std::bad_alloc&) {
            return kCodeNoMemory;
        }
    }
    if (inquiry.pin == InquiryPin::Unmasked) {
        const WideText mask = ArgumentText(c, 12);
        const std::int32_t length = UnmaskCipherText(mask.units, mask.length, wrapped.units, wrapped.length,
                                                     pin.data(), wrapped.length, true);
        if (length < 0) return -length;
        pin.resize(static_cast<std::size_t>(length));
    } else if (inquiry.pin == InquiryPin::MaskedEnciphered) {
        result = RevealMaskedPin(ArgumentText(c, 12), hash, wrapped, pin);
    } else if (inquiry.pin == InquiryPin::Keypad) {
        const WideText positions = ArgumentText(c, 11);
        result = PinFromEncipheredKeypad(hash, wrapped, positions, ArgumentText(c, 12), pin.data());
        if (result == 0) pin.resize(static_cast<std::size_t>(positions.length));
    }
    if (result != 0) return result;

    RecordValues values;
    values[F::Transaction] = ArgumentText(c, 4);
    values[F::Code] = ArgumentText(c, 5);
    values[F::Account] = ArgumentText(c, 6);
    AuthorisationControls controls;
    controls.pinMode = inquiry.pin == InquiryPin::None ? 1 : 0;
    if (inquiry.pin != InquiryPin::None) controls.pin = AsText(pin);
    controls.expectedSerial = ArgumentText(c, 7);
    controls.checkFlag = c.arguments.Integer(8);
    return Authorise(c, ArgumentText(c, 3), kInquiryRecord, values, controls, inquiry.respData ? &hash : nullptr,
                     &wrapped);
}

// ---- Records the page sends enciphered: a3 reader, a4 the record under the session key (hex),
// a5 expected serial number, a6 check flag, a7 H, a8 W, a9 PIN.

std::int32_t RunWriteRecord(OperationContext& c, bool verifyPin) {
    CDataProcess& session = c.session;
    WipeString(session.respSNUM);
    WipeString(session.respTAC);
    WipeString(session.respData);

    const WideText cipher = ArgumentText(c, 4);
    if (cipher.present() && (cipher.length % 8 != 0 || cipher.length > kRecordCipherLongest)) return kCodeBadLength;
    const WideText hash = ArgumentText(c, 7);
    const WideText wrapped = ArgumentText(c, 8);

    WipedUnits revealed;
    WideText pin = ArgumentText(c, 9);
    if (verifyPin) {
        const std::int32_t result = RevealMaskedPin(pin, hash, wrapped, revealed);
        if (result != 0) return result;
        pin = AsText(revealed);
    }

    char16_t plain[kRecordUnits + 1] = {};
    std::int32_t length = cipher.length;
    {
        LoadedBuiltInKeys keys(true);
        const KeyStoreBuffer agentKey = AgentPrivateKey();
        if (CryptWithSessionKey(agentKey.data, agentKey.length, wrapped.units, hash.units, SESSION_DECIPHER, INPUT_HEX,
                                &length, cipher.units, plain, kRecordUnits) != 0) {
            SecureWipe(plain, sizeof plain);
            return kCodeBadArgument;
        }
    }
    // The record is 8-bit text: it ends at its first zero.
    const std::int32_t units = static_cast<std::int32_t>(
        std::find(plain, plain + std::clamp(length, 0, kRecordUnits), u'\0') - plain);
    SecretBuffer<kRecordUnits> record;
    NarrowChars(plain, units, record.data());
    SecureWipe(plain, sizeof plain);

    const WideText reader = ArgumentText(c, 3);
    if (reader.present() && ReaderNameLengthOk(reader.length)) PcscDisconnect(DisconnectKind::kReset, reader.units);
    AuthorisationControls controls;
    controls.pinMode = verifyPin ? 0 : 1;
    controls.pin = pin;
    controls.expectedSerial = ArgumentText(c, 5);
    controls.checkFlag = c.arguments.Integer(6);
    CardAuthorisation card;
    const std::int32_t result =
        AuthoriseRawRecordByReader(reader, {record.data(), static_cast<std::size_t>(units)}, controls, card);
    if (result != 0) {
        WipeBuiltInKeys();
        return result;
    }
    StoreAuthorisation(session, card);
    return SetRespData(session, hash, wrapped);
}

// ---- Transfers and payments from the dialogs' entry texts: a3 reader, a4 the entry text under the
// session key (hex), a5 page field A, a6 page field B, a7 H, a8 W, a9 date-time, a10 expected serial
// number, a11 the re-insert confirmation's description, a12 the PIN (plain) or the dialog mode (Snd),
// a13 check flag.

enum class EntryKind : std::uint8_t { Transfer, FeePayment, TaxPayment };

bool IsTransferCode(const EntryFields& fields, int index) {
    static constexpr char16_t kCode[] = u"2523";
    if (fields.Length(index) < 4) return false;
    for (int i = 0; i < 4; ++i) {
        char16_t ch = fields.field[index][i];
        if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
        if (ch != kCode[i]) return false;
    }
    return true;
}

std::int32_t RunEntryText(OperationContext& c, EntryKind kind, bool snd) {
    for (int i = 3; i <= 9; ++i) {
        if (!c.arguments.Present(i)) return kCodeMissingValue;
    }
    const WideText hash = ArgumentText(c, 7);
    const WideText wrapped = ArgumentText(c, 8);
    if (!SessionKeyTextsOk(hash, wrapped)) return kCodeBadLength;
    const WideText cipher = ArgumentText(c, 4);
    const std::int32_t longest = kind == EntryKind::TaxPayment ? kEnteredTaxTextLongest : kEnteredTextLongest;
    if (cipher.length < kEnteredTextShortest || cipher.length > longest) return kCodeBadLength;

    EntryFields fields;
    {
        char16_t text[kEntryTextUnits] = {};
        std::int32_t length = cipher.length;
        std::int32_t result;
        {
            LoadedBuiltInKeys keys;
            const KeyStoreBuffer agentKey = AgentPrivateKey();
            result = CryptWithSessionKey(agentKey.data, agentKey.length, wrapped.units, hash.units, SESSION_DECIPHER,
                                         INPUT_HEX, &length, cipher.units, text, kEntryTextUnits);
        }
        // The dialog enciphered UTF-16 text: it ends at its first zero unit.
        if (result == 0) SplitEntryText(View(text, kEntryTextUnits), fields);
        SecureWipe(text, sizeof text);
        if (result != 0) return kCodeBadArgument;
    }

    RecordValues values;
    const RecordLayout* layout = &kTransferRecord;
    char16_t paymentNumber[16] = {};
    if (kind == EntryKind::TaxPayment) {
        // Debit bank, debit account, transaction code, tax type, tax item, tax code, payment number or tax
        // office, amount, due date or identity number.
        ToAccountForm(fields.field[1]);
        ToAccountForm(fields.field[6]);
        CutField(fields.field[2], 4);
        CutField(fields.field[5], 5);
        ToAmountForm(fields.field[7]);
        const bool identity = fields.Length(5) >= 3 && std::u16string_view(fields.field[5], 3) == u"150";
        if (identity) {
            IdentityNumberForm(fields.field[8], fields.Length(8), paymentNumber);
        } else {
            std::copy(fields.field[6], fields.field[6] + 16, paymentNumber);
        }
        layout = &kTaxPaymentRecord;
        values[F::TransactionCode] = fields.Text(2);
        values[F::Amount] = fields.Text(7);
        values[F::TaxCode] = fields.Text(5);
        values[F::DebitAccount] = fields.Text(1);
        values[F::PaymentNumber] = WideText{paymentNumber, 16};
    } else {
        // Debit bank, debit account, payee bank, payee account, transaction code, amount (, payee mode).
        ToAccountForm(fields.field[1]);
        ToAccountForm(fields.field[3]);
        CutField(fields.field[4], 4);
        ToAmountForm(fields.field[5]);
        // Fee code 2523 is a transfer and goes to the card as one.
        if (kind == EntryKind::FeePayment && !IsTransferCode(fields, 4)) layout = &kFeePaymentRecord;
        values[F::TransactionCode] = fields.Text(4);
        values[F::Amount] = fields.Text(5);
        values[F::PayeeAccount] = fields.Text(3);
        values[F::DebitAccount] = fields.Text(1);
    }
    values[F::PageFieldA] = ArgumentText(c, 5);
    values[F::PageFieldB] = ArgumentText(c, 6);
    values[F::DateTime] = ArgumentText(c, 9);

    AuthorisationControls controls;
    controls.pinMode = snd ? 1 : 0;
    if (!snd) controls.pin = ArgumentText(c, 12);
    controls.dialogMode = snd ? c.arguments.Integer(12) : 1;
    controls.expectedSerial = ArgumentText(c, 10);
    controls.checkFlag = c.arguments.Integer(13);
    controls.dialogDescription = ArgumentText(c, 11);
    const std::int32_t result = Authorise(c, ArgumentText(c, 3), *layout, values, controls, &hash, &wrapped);
    SecureWipe(paymentNumber, sizeof paymentNumber);
    return result;
}

// ---- Transfers and fee payments from separate fields.

// Where each part of a field command sits among its parameters.
struct FieldCommand {
    const RecordLayout* layout;
    int transactionCode, pageFieldA, pageFieldB, amount, payeeAccount, debitAccount;  // 0: not in the record
    int expectedSerial, checkFlag, hash, wrapped, description, pinOrDialogMode, dateTime;
};

constexpr FieldCommand kAccountTransfer = {&kTransferRecord, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr FieldCommand kAccountPayFee = {&kFeePaymentRecord, 4, 5, 6, 7, 0, 8, 9, 10, 11, 12, 13, 14, 15};

std::int32_t RunFieldCommand(OperationContext& c, const FieldCommand& command, bool snd) {
    const WideText hash = ArgumentText(c, command.hash);
    const WideText wrapped = ArgumentText(c, command.wrapped);
    if (!SessionKeyTextsOk(hash, wrapped)) return kCodeBadLength;
    RecordValues values;
    values[F::TransactionCode] = ArgumentText(c, command.transactionCode);
    values[F::Amount] = ArgumentText(c, command.amount);
    values[F::PageFieldA] = ArgumentText(c, command.pageFieldA);
    values[F::PageFieldB] = ArgumentText(c, command.pageFieldB);
    values[F::DateTime] = ArgumentText(c, command.dateTime);
    if (command.payeeAccount != 0) values[F::PayeeAccount] = ArgumentText(c, command.payeeAccount);
    values[F::DebitAccount] = ArgumentText(c, command.debitAccount);

    AuthorisationControls controls;
    controls.pinMode = snd ? 1 : 0;
    if (!snd) controls.pin = ArgumentText(c, command.pinOrDialogMode);
    controls.dialogMode = snd ? c.arguments.Integer(command.pinOrDialogMode) : 1;
    controls.expectedSerial = ArgumentText(c, command.expectedSerial);
    controls.checkFlag = c.arguments.Integer(command.checkFlag);
    controls.dialogDescription = ArgumentText(c, command.description);
    return Authorise(c, ArgumentText(c, 3), *command.layout, values, controls, &hash, &wrapped);
}

}  // namespace

std::int32_t AccountInquiry0SndOperation(OperationContext& c) { return RunInquiry(c, {InquiryPin::None, false, false}); }
std::int32_t AccountInquirySndProc0Operation(OperationContext& c) { return RunInquiry(c, {InquiryPin::None, true, true}); }
std::int32_t AccountInquirySndProc3Operation(OperationContext& c) { return RunInquiry(c, {InquiryPin::None, true, true}); }
std::int32_t AccountInquiryProc0Operation(OperationContext& c) { return RunInquiry(c, {InquiryPin::Unmasked, true, true}); }
std::int32_t AccountInquiryProc1Operation(OperationContext& c) { return RunInquiry(c, {InquiryPin::Keypad, false, false}); }
std::int32_t AccountInquiryProc2Operation(OperationContext& c) { return RunInquiry(c, {InquiryPin::Keypad, true, true}); }
std::int32_t AccountInquiryProc3Operation(OperationContext& c) {
    return RunInquiry(c, {InquiryPin::MaskedEnciphered, true, true});
}

std::int32_t WriteRecordWithSNUMTACProcOperation(OperationContext& c) { return RunWriteRecord(c, true); }
std::int32_t WriteRecordWithSNUMTACSndProcOperation(OperationContext& c) { return RunWriteRecord(c, false); }

std::int32_t TransferProcOperation(OperationContext& c) { return RunEntryText(c, EntryKind::Transfer, false); }
std::int32_t TransferProcSndOperation(OperationContext& c) { return RunEntryText(c, EntryKind::Transfer, true); }
std::int32_t PayFeeProcOperation(OperationContext& c) { return RunEntryText(c, EntryKind::FeePayment, false); }
std::int32_t PayFeeProcSndOperation(OperationContext& c) { return RunEntryText(c, EntryKind::FeePayment, true); }
std::int32_t PaymentProcOperation(OperationContext& c) { return RunEntryText(c, EntryKind::TaxPayment, false); }
std::int32_t PaymentProcSndOperation(OperationContext& c) { return RunEntryText(c, EntryKind::TaxPayment, true); }

std::int32_t AccountTransferOperation(OperationContext& c) { return RunFieldCommand(c, kAccountTransfer, false); }
std::int32_t AccountTransferSndOperation(OperationContext& c) { return RunFieldCommand(c, kAccountTransfer, true); }
std::int32_t AccountPayFeeOperation(OperationContext& c) { return RunFieldCommand(c, kAccountPayFee, false); }
std::int32_t AccountPayFeeSndOperation(OperationContext& c) { return RunFieldCommand(c, kAccountPayFee, true); }

}  // namespace nobrix
