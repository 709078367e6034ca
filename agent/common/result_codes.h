// Every result code of the agent, one name each. A code is a signed 32-bit integer, 0 for success; the
// page receives it unchanged (in decimal, PC/SC codes therefore negative). Card status words that no
// caller maps reach the page as SW1 x 256 + SW2 and have no name here.
#pragma once

#include <cstdint>

namespace nobrix {

constexpr std::int32_t kCodeSuccess = 0;

// The reader layer: the PC/SC library or one of its entry points is missing, the reader listing failed
// (ListReaders), a slot is out of range, or the card answered without a status word (or with data where
// none was asked for).
constexpr std::int32_t kCodeReaderLayerFailed = -1;

// Checks of the request and of the values handed to an operation.
constexpr std::int32_t kCodeBadArgument = 0x1001;             // 4097: too few parameters, an argument that does
                                                              // not convert, a value not decimal or not hex
constexpr std::int32_t kCodeBadLength = 0x1002;               // 4098: a value of the wrong length
constexpr std::int32_t kCodeMissingValue = 0x1003;            // 4099: a required value (verb, reader, text) absent
constexpr std::int32_t kCodeRn1LengthDiffers = 0x1004;        // 4100: RN1 text length differs from its declared one
constexpr std::int32_t kCodeSignatureLengthDiffers = 0x1005;  // 4101: signature text length differs likewise
constexpr std::int32_t kCodeBadHex = 0x1006;                  // 4102: a hexadecimal text does not decode

// Readers and the card session.
constexpr std::int32_t kCodeNoReaderAtIndex = 0x1101;  // 4353: GetReaderName: no reader at that index
constexpr std::int32_t kCodeSessionRefused = 0x1102;   // 4354: the session belongs to another browser that runs
constexpr std::int32_t kCodeOriginRefused = 0x1103;    // 4355: the requesting origin may not send commands

// The card's answers.
constexpr std::int32_t kCodeApplicationNotSelected = 0x1200;  // 4608: SELECT of the application failed (PIN pads)
constexpr std::int32_t kCodeSelectFileFailed = 0x1201;        // 4609: SELECT of an elementary file failed
constexpr std::int32_t kCodeReadRecordFailed = 0x1202;        // 4610: READ RECORD failed
constexpr std::int32_t kCodePinBlocked = 0x1203;              // 4611: the card answered 6620 to VERIFY
constexpr std::int32_t kCodeRecordRefused = 0x1204;           // 4612: the card answered 6610 to the transaction
                                                              // record (after the one PIN retry, or the retry's
                                                              // VERIFY answered 6608)
constexpr std::int32_t kCodeRecordFailed = 0x1205;            // 4613: any other failure of the transaction record
constexpr std::int32_t kCodeWrongPin = 0x1206;                // 4614: the card answered 6608 to VERIFY
constexpr std::int32_t kCodeSerialNumberUnread = 0x1208;      // 4616: the card serial number could not be read
constexpr std::int32_t kCodeNewPinNotWritten = 0x1209;        // 4617: writing the new PIN record failed

// Session keys and the session-key cipher.
constexpr std::int32_t kCodeRsaDecipherFailed = 0x1301;      // 4865: a wrapped key or RN1 does not decipher, or
                                                             // deciphers to an unusable length
constexpr std::int32_t kCodeRn2EncipherFailed = 0x1302;      // 4866
constexpr std::int32_t kCodeRn2SignFailed = 0x1303;          // 4867
constexpr std::int32_t kCodeRn1SignatureInvalid = 0x1304;    // 4868: the bank's signature over RN1 does not verify
constexpr std::int32_t kCodeCipherFailed = 0x1305;           // 4869: a DES or triple-DES step failed (a masked
                                                             // PIN, a dialog list, an entry text)
constexpr std::int32_t kCodeSessionKeyHashDiffers = 0x1306;  // 4870: SHA-256 of the session key differs

// Memory, the expected card and the customer.
constexpr std::int32_t kCodeNoMemory = 0x1401;         // 5121: no memory for the reply or an operation's work
                                                       // buffer (an argument's conversion answers 4097)
constexpr std::int32_t kCodeNotExpectedCard = 0x1402;  // 5122: the card in the reader is not the expected one
constexpr std::int32_t kCodeCancelled = 0x1403;        // 5123: the card or PIN pad answered 69F0 (cancelled on
                                                       // the pad), or a dialog was cancelled or not completed
constexpr std::int32_t kCodeSerialNumberMismatch = 0x1501;  // 5377: CheckCardSerialNumber: another serial number
constexpr std::int32_t kCodeNoAccountAtIndex = 0x1502;      // 5378: GetEF1001Account, GetEF1002Account
constexpr std::int32_t kCodeCountdownExpired = 0x1506;      // 5382: an entry dialog's countdown ran out

// Entry dialog launchers, before any dialog opens.
constexpr std::int32_t kCodeDialogKeyTextLength = 0x1001002;     // 16781314: digest text not 64 characters, or
                                                                 // enciphered key text neither 512 nor 510
constexpr std::int32_t kCodeDialogDescriptionMissing = 0x1001003;  // 16781315: no description given

// Cryptographic primitives.
constexpr std::int32_t CRYPT_ERR_ARGUMENT = 0x3000;     // a required pointer is missing
constexpr std::int32_t CRYPT_ERR_LENGTH = 0x3001;       // unpadded encryption of a length not a multiple of 8
constexpr std::int32_t CRYPT_ERR_PADDING = 0x3002;      // after decryption the last byte is greater than 8
constexpr std::int32_t CRYPT_ERR_SIGNATURE = 0x300D;    // signature does not match
constexpr std::int32_t CRYPT_ERR_NO_MEMORY = 0x300E;    // no memory while reading a key
constexpr std::int32_t CRYPT_ERR_HASH_LENGTH = 0x3011;  // digest of the wrong length, or signature over 256 bytes
constexpr std::int32_t CRYPT_ERR_HASH_TYPE = 0x3012;    // hash type not 0, 1, 2, or type 0 without a digest
constexpr std::int32_t CRYPT_ERR_KEY_FORMAT = 0x3013;   // a key element is not an INTEGER

// Protection with the built-in key tables.
constexpr std::int32_t PROTECT_ERR_NO_KEYS = 0x3020;       // no protection keys installed
constexpr std::int32_t PROTECT_ERR_KEY_VALUES = 0x3021;    // a protection key value has a bad length or character
constexpr std::int32_t PROTECT_ERR_OUTPUT_SPACE = 0x3022;  // the output buffer is too small

// Server start-up; these never reach the page.
constexpr std::int32_t SERVER_OK = 0;
constexpr std::int32_t SERVER_ERR_SOCKETS = 0x20000;      // the socket layer could not be started
constexpr std::int32_t SERVER_ERR_BIND = 0x20001;         // bind to 127.0.0.1 and the port failed
constexpr std::int32_t SERVER_ERR_LISTEN = 0x20002;       // listen failed
constexpr std::int32_t SERVER_ERR_CERTIFICATE = 0x20003;  // the certificate or the private key did not load
constexpr std::int32_t SERVER_ERR_NO_PORT = 0x20006;      // none of the ten ports could be opened
constexpr std::int32_t SERVER_ERR_CONTEXT = 0x20007;      // the TLS context could not be made
constexpr std::int32_t SERVER_ERR_PROTECTION = 0x20008;   // the key tables' constants could not be installed

// PC/SC codes the agent looks at or passes on, as its signed 32-bit results (0x80100069 is -2146434967).
constexpr std::int32_t PcscCode(std::uint32_t code) { return static_cast<std::int32_t>(code); }
// The same code as pcsc-lite returns it (its LONG, as wide as a pointer here): for fakes of the library.
constexpr long PcscLibraryCode(std::int32_t code) { return static_cast<long>(static_cast<std::uint32_t>(code)); }
constexpr std::int32_t kPcscInternalError = PcscCode(0x80100001u);
constexpr std::int32_t kPcscInvalidHandle = PcscCode(0x80100003u);
constexpr std::int32_t kPcscInsufficientBuffer = PcscCode(0x80100008u);
constexpr std::int32_t kPcscUnknownReader = PcscCode(0x80100009u);
constexpr std::int32_t kPcscSharingViolation = PcscCode(0x8010000Bu);
constexpr std::int32_t kPcscNoSmartCard = PcscCode(0x8010000Cu);
constexpr std::int32_t kPcscProtocolMismatch = PcscCode(0x8010000Fu);
constexpr std::int32_t kPcscCommunicationError = PcscCode(0x80100013u);  // SCARD_F_COMM_ERROR
constexpr std::int32_t kPcscNoService = PcscCode(0x8010001Du);       // no smart-card service
constexpr std::int32_t kPcscServiceStopped = PcscCode(0x8010001Eu);
constexpr std::int32_t kPcscReaderUnavailable = PcscCode(0x80100017u);
constexpr std::int32_t kPcscNoReadersAvailable = PcscCode(0x8010002Eu);
constexpr std::int32_t kPcscUnresponsiveCard = PcscCode(0x80100066u);
constexpr std::int32_t kPcscRemovedCard = PcscCode(0x80100069u);
constexpr std::int32_t kPcscSecurityViolation = PcscCode(0x8010006Au);  // SCARD_W_SECURITY_VIOLATION

}  // namespace nobrix
