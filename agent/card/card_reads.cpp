/*
 * Reads the card's serial number, issuer bank, ICC remark and account lists and turns them into
 * UTF-16 text in callers' buffers. The reads select the application (ReadCardIdentity leaves that
 * to its caller), then EF1001 or EF1002, and read records through the exchange commands.
 * ListAccounts and ReadCardIdentity first try one multi-record read and, only when it fails, fall
 * back to one READ RECORD per record with fixed lengths. Record bytes are held in SecretBuffer
 * while they are parsed.
 */
#include "agent/card/card_reads.h"

#include <cstring>

#include "agent/card/exchange.h"
#include "agent/crypto/codec.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

constexpr std::uint16_t kEf1001 = 0x1001;
constexpr std::uint16_t kEf1002 = 0x1002;

bool IsAlphanumeric(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Rejects any byte outside 0-9, A-Z and a-z, so a zero byte fails too, and rejects a field made
// only of '0' characters: sixteen '0's fail, fifteen '0's then '1' pass.
bool AcceptAccount(const std::uint8_t* field, int width) {
    bool allZero = true;
    for (int i = 0; i < width; ++i) {
        if (!IsAlphanumeric(field[i])) return false;
        if (field[i] != '0') allZero = false;
    }
    return !allZero;
}

// Widens the field at the current end of out, then adds ';', so *length grows by width + 1; eight
// EF1001 accounts need 8 x 17 = 136 units.
void Append(const std::uint8_t* field, int width, char16_t* out, std::int32_t* length) {
    WidenBytes(field, width, out + *length);
    *length += width;
    out[(*length)++] = u';';
}

// Layout of an account file: records of recordBytes, each a 2-byte header followed by accountChars
// account bytes, the first account in record firstRecord.
struct AccountFile {
    std::uint16_t fileId;
    std::uint8_t firstRecord;
    int recordBytes;  // 2 header bytes and the account
    int accountChars;
};

constexpr AccountFile kEf1001Accounts = {kEf1001, 3, 18, 16};
constexpr AccountFile kEf1002Accounts = {kEf1002, 1, 26, 24};
constexpr int kAccountRecords = 8;

std::int32_t ListAccounts(std::int32_t slot, const AccountFile& file, char16_t* out, std::int32_t* length) {
    *length = 0;
    FiscII_SelectAID(slot);
    if (FiscII_SelectFile(slot, file.fileId) != 0) return kCodeSelectFileFailed;
    SecretBuffer<kReadRecordsBytes> records;
    std::int32_t received = 0;
    // Records are taken as lying back to back, recordBytes apart: in EF1001, record index 2 has
    // its account at 2 x 18 + 2 = 38.
    if (FiscII_ReadRecords(slot, file.firstRecord, &received, records.data()) == 0) {
        // The buffer is zero-filled: records the card did not deliver fail the acceptance rule.
        for (int r = 0; r < kAccountRecords; ++r) {
            const std::uint8_t* field = records.data() + r * file.recordBytes + 2;
            if (AcceptAccount(field, file.accountChars)) Append(field, file.accountChars, out, length);
        }
        return 0;
    }
    // Fallback, one READ RECORD per record: any failure empties the list built so far and returns
    // kCodeReadRecordFailed.
    for (int r = 0; r < kAccountRecords; ++r) {
        SecretBuffer<kResponseDataBytes> record;
        std::int32_t le = file.recordBytes;
        if (FiscII_ReadRecord(slot, static_cast<std::uint8_t>(file.firstRecord + r), &le, record.data()) != 0) {
            *length = 0;
            return kCodeReadRecordFailed;
        }
        const std::uint8_t* field = record.data() + 2;
        // Skips a record with no positive reported length, or whose second account byte is not a
        // decimal digit, before the acceptance rule is applied.
        if (le <= 0 || field[1] < '0' || field[1] > '9') continue;
        if (AcceptAccount(field, file.accountChars)) Append(field, file.accountChars, out, length);
    }
    return 0;
}

// Bytes up to the first zero, at most count.
std::int32_t WidenText(const std::uint8_t* bytes, int count, char16_t* out) {
    // Returns the count written: for bytes 'A', 'B', 0 and count 8 it widens two characters.
    int n = 0;
    while (n < count && bytes[n] != 0) ++n;
    WidenBytes(bytes, n, out);
    return n;
}

std::int32_t RemarkHex(const std::uint8_t* bytes, std::int32_t count, char16_t* out) {
    // A negative count (an answer shorter than its header) becomes 0, and more than 254 bytes is
    // cut to 254, so out never gets more than kRemarkChars units; 30 bytes give 60.
    if (count < 0) count = 0;
    if (count > kRemarkChars / 2) count = kRemarkChars / 2;
    HexEncodeUpperWide(bytes, count, out);
    return 2 * count;
}

// Selects the application and EF1001 and reads one of its records into data (*le: asked, then received).
std::int32_t ReadEf1001Record(std::int32_t slot, std::uint8_t record, std::int32_t* le, std::uint8_t* data) {
    FiscII_SelectAID(slot);
    if (FiscII_SelectFile(slot, kEf1001) != 0) return kCodeSelectFileFailed;
    if (FiscII_ReadRecord(slot, record, le, data) != 0) return kCodeReadRecordFailed;
    return 0;
}

}  // namespace

std::int32_t ReadCardSerialNumber(std::int32_t slot, char16_t* out) {
    FiscII_SelectAID(slot);
    std::uint8_t data[kResponseDataBytes] = {};
    std::int32_t le = 0;
    if (FiscII_ReadBinary(slot, &le, data) != 0) return kCodeSerialNumberUnread;
    // FiscII_ReadBinary asks for 16 bytes, but only the first 8 are encoded, giving 16 characters.
    HexEncodeUpperWide(data, kSerialNumberChars / 2, out);
    return 0;
}

std::int32_t ReadIssuerBank(std::int32_t slot, char16_t* out, std::int32_t* length) {
    *length = 0;
    std::uint8_t data[kResponseDataBytes] = {};
    // 10 = 2 header bytes + 8 issuer characters.
    std::int32_t le = 10;
    const std::int32_t result = ReadEf1001Record(slot, 1, &le, data);
    if (result != 0) return result;
    *length = WidenText(data + 2, kIssuerChars, out);
    return 0;
}

std::int32_t ReadIccRemark(std::int32_t slot, char16_t* out, std::int32_t* length) {
    *length = 0;
    std::uint8_t data[kResponseDataBytes] = {};
    // 32 = 2 header bytes + 30 remark bytes; after the read, le holds what was delivered, so a
    // full answer gives 60 hex characters.
    std::int32_t le = 32;
    const std::int32_t result = ReadEf1001Record(slot, 2, &le, data);
    if (result != 0) return result;
    *length = RemarkHex(data + 2, le - 2, out);
    return 0;
}

std::int32_t ListEf1001Accounts(std::int32_t slot, char16_t* out, std::int32_t* length) {
    return ListAccounts(slot, kEf1001Accounts, out, length);
}

std::int32_t ListEf1002Accounts(std::int32_t slot, char16_t* out, std::int32_t* length) {
    return ListAccounts(slot, kEf1002Accounts, out, length);
}

std::int32_t ReadCardIdentity(std::int32_t slot, CardIdentity* identity) {
    *identity = CardIdentity{};
    std::int32_t result = FiscII_SelectFile(slot, kEf1001);
    if (result != 0) return result;
    SecretBuffer<kReadRecordsBytes> records;
    std::int32_t received = 0;
    if (FiscII_ReadRecords(slot, 1, &received, records.data()) == 0) {
        // The offsets assume records of 10, 32 and 18 bytes back to back: issuer at 2, record 2's
        // header at 10 and its 30 remark bytes at 12, record 3's header at 42 and the account at
        // 44.
        identity->issuerLength = WidenText(records.data() + 2, kIssuerChars, identity->issuer);
        identity->remarkLength = RemarkHex(records.data() + 12, 30, identity->remark);
        identity->accountLength = WidenText(records.data() + 44, kAccountChars, identity->account);
        return 0;
    }
    struct Field {
        std::uint8_t record;
        std::int32_t le;
    };
    // The same three records with the same asked lengths, read one at a time; a failure returns
    // its status as it came.
    static constexpr Field kFields[] = {{1, 10}, {2, 32}, {3, 18}};
    for (const Field& field : kFields) {
        SecretBuffer<kResponseDataBytes> data;
        std::int32_t le = field.le;
        result = FiscII_ReadRecord(slot, field.record, &le, data.data());
        if (result != 0) return result;
        if (field.record == 1) identity->issuerLength = WidenText(data.data() + 2, kIssuerChars, identity->issuer);
        if (field.record == 2) identity->remarkLength = RemarkHex(data.data() + 2, le - 2, identity->remark);
        if (field.record == 3) identity->accountLength = WidenText(data.data() + 2, kAccountChars, identity->account);
    }
    return 0;
}

std::int32_t CheckCardSerialNumber(std::int32_t slot, const char16_t* expected, std::int32_t length) {
    char16_t serial[kSerialNumberChars] = {};
    const std::int32_t result = ReadCardSerialNumber(slot, serial);
    if (result != 0) return result;
    // A longer expected text can never match the 16 characters; a length of 0 or less skips the
    // loop and matches.
    if (length > kSerialNumberChars) return kCodeSerialNumberMismatch;
    for (std::int32_t i = 0; i < length; ++i) {
        if (expected[i] != serial[i]) return kCodeSerialNumberMismatch;
    }
    return 0;
}

}  // namespace nobrix
