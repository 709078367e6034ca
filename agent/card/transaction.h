// Transaction authorisation by the card: a record of fixed-width fields goes to the card with WRITE RECORD
// WITH SNUM TAC, after the optional PIN verification, serial-number check and re-insert confirmation; the
// card answers with its transaction serial number (SNUM) and authorisation code (TAC). The operations
// return what the card answered as a value; the caller keeps it where the page can fetch it.
#pragma once

#include <cstdint>
#include <span>

#include "agent/card/card_reads.h"
#include "agent/card/session_keys.h"
#include "agent/common/result_codes.h"

namespace nobrix {

constexpr int kSnumChars = 8;
constexpr int kTacChars = 16;
constexpr int kDateTimeChars = 14;
constexpr int kMaxRawRecordBytes = 128;

// The fields a record can carry. A layout lists some of them, each with its width in characters.
enum class RecordField : std::uint8_t {
    Transaction,      // inquiry: transaction type
    Code,             // inquiry: code
    Account,          // inquiry: account number
    TransactionCode,
    Amount,
    PageFieldA,
    PageFieldB,
    DateTime,
    PayeeAccount,
    DebitAccount,
    TaxCode,
    PaymentNumber,
};
constexpr int kRecordFieldCount = 12;

struct RecordFieldWidth {
    RecordField field;
    std::uint8_t width;
};

struct RecordLayout {
    std::span<const RecordFieldWidth> fields;  // in record order, no separators
    // Transfers and payments: the re-insert confirmation runs when the dialog mode is 1, and the record's
    // date-time becomes the answer's time. Inquiries: neither, and the time is emptied.
    bool confirmable;
};

extern const RecordLayout kInquiryRecord;     // 28 bytes
extern const RecordLayout kTransferRecord;    // 80 bytes
extern const RecordLayout kFeePaymentRecord;  // 64 bytes
extern const RecordLayout kTaxPaymentRecord;  // 85 bytes

// The record's values by field; a layout takes the ones it lists.
struct RecordValues {
    WideText byField[kRecordFieldCount] = {};
    WideText& operator[](RecordField f) { return byField[static_cast<int>(f)]; }
    const WideText& operator[](RecordField f) const { return byField[static_cast<int>(f)]; }
};

// How the authorisation runs.
struct AuthorisationControls {
    std::int32_t pinMode = 0;   // 0: VERIFY with the PIN before the record; any other: no PIN of the agent's
    WideText pin;               // 6 to 12 hexadecimal digits (the raw record's retry PIN in PIN mode 1)
    WideText expectedSerial;    // the card serial number the page expects
    std::int32_t checkFlag = 0; // 1: the card's serial number must begin with expectedSerial
    WideText dialogDescription; // the re-insert confirmation's texts
    std::int32_t dialogMode = 0;  // 1: the re-insert confirmation before the PIN (confirmable layouts)
};

// What the card answered, and what was read from it afterwards. Wiped when it leaves scope.
struct CardAuthorisation {
    enum class Time : std::uint8_t { Keep, Empty, Set };

    char16_t snum[kSnumChars] = {};
    char16_t tac[kTacChars] = {};
    Time time = Time::Keep;
    char16_t dateTime[kDateTimeChars] = {};
    CardIdentity identity = {};

    CardAuthorisation() = default;
    CardAuthorisation(const CardAuthorisation&) = delete;
    CardAuthorisation& operator=(const CardAuthorisation&) = delete;
    ~CardAuthorisation();
};

// One record on the card of a slot. 0 with out filled, or: 0x1003 a field (or the PIN in PIN mode 0, or
// the description when both modes ask for the dialog) missing; 0x1002 a field of the wrong width or a PIN
// not 6 to 12 characters; 0x1001 a PIN character that is not hexadecimal; 0x1402 not the expected card
// (before or after the re-insert); 0x1403 the confirmation ended otherwise or the card answered 69F0;
// 0x1203 / 0x1206 the card's 6620 / 6608 to VERIFY (other statuses as they came); 0x1204 the card's 6610
// to the record; 0x1205 any other failure of the record.
std::int32_t AuthoriseRecord(std::int32_t slot, const RecordLayout& layout, const RecordValues& values,
                             const AuthorisationControls& controls, CardAuthorisation& out);

// A record the page sent whole (1 to 128 bytes, else 0x1003 / 0x1001), without the re-insert confirmation
// and the wait cursor, the time left as it was. In PIN mode 1 a card's 6610 is answered once with VERIFY
// of the given PIN (when one is given) and the record again; that VERIFY's 6608 gives 0x1204.
std::int32_t AuthoriseRawRecord(std::int32_t slot, std::span<const std::uint8_t> record,
                                const AuthorisationControls& controls, CardAuthorisation& out);

// The by-reader-name forms: reader name and expected serial number required (0x1003); a name of fewer
// than 6 or more than 64 characters gives 0x1002; the name is zero-terminated. They connect, run the
// operation on the slot they got, and disconnect resetting the card, so every transaction ends with the
// reader's handle gone. A failed connect returns its code (the reader reset, except for the raw record).
// The inquiry disconnects the reader before it connects, too.
std::int32_t AuthoriseRecordByReader(WideText readerName, const RecordLayout& layout, const RecordValues& values,
                                     const AuthorisationControls& controls, CardAuthorisation& out);
std::int32_t AuthoriseRawRecordByReader(WideText readerName, std::span<const std::uint8_t> record,
                                        const AuthorisationControls& controls, CardAuthorisation& out);

// The members by name.
inline std::int32_t AuthoriseInquiry(WideText readerName, const RecordValues& values,
                                     const AuthorisationControls& controls, CardAuthorisation& out) {
    return AuthoriseRecordByReader(readerName, kInquiryRecord, values, controls, out);
}
inline std::int32_t AuthoriseTransfer(WideText readerName, const RecordValues& values,
                                      const AuthorisationControls& controls, CardAuthorisation& out) {
    return AuthoriseRecordByReader(readerName, kTransferRecord, values, controls, out);
}
inline std::int32_t AuthoriseFeePayment(WideText readerName, const RecordValues& values,
                                        const AuthorisationControls& controls, CardAuthorisation& out) {
    return AuthoriseRecordByReader(readerName, kFeePaymentRecord, values, controls, out);
}
inline std::int32_t AuthoriseTaxPayment(WideText readerName, const RecordValues& values,
                                        const AuthorisationControls& controls, CardAuthorisation& out) {
    return AuthoriseRecordByReader(readerName, kTaxPaymentRecord, values, controls, out);
}

}  // namespace nobrix
