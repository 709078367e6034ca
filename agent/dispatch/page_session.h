// The page session: everything the agent remembers from one request to the next. One process-wide
// record lives from start-up to exit; nothing of it is written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agent/crypto/wipe.h"

namespace nobrix {

// A byte string of the page session (the response blobs).
using PageBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

void WipeBytes(PageBytes& bytes) noexcept;
// Replaces the text as a whole; the old contents are wiped first. False when memory ran out
// (the text is then empty).
bool ReplaceText(WipedU16String& text, std::u16string_view value) noexcept;

constexpr int kReaderListEntries = 16;
constexpr int kReaderNameUnits = 64;
constexpr int kAccountEntries = 10;
constexpr std::size_t kOwnerUserAgentBytes = 256;  // at most 255 used
constexpr std::size_t kCardStatusBytes = 128;

class CDataProcess {
public:
    CDataProcess();
    virtual ~CDataProcess();
    CDataProcess(const CDataProcess&) = delete;
    CDataProcess& operator=(const CDataProcess&) = delete;

    // Wipes what a card session leaves besides the card status and the account lists: the response
    // blobs, the transaction texts and the dialogs' account information. The session-key exchange's
    // texts stay: the page fetches them after the exchange, whatever it did with the card between.
    void WipeCardResults() noexcept;
    // Wipes those and the exchange's texts (EncryptRN2, EncryptHashRN2, SessionKeyHash).
    void WipeResults() noexcept;

    // ATR of the last connect in upper-case hexadecimal.
    char cardStatus[kCardStatusBytes] = {};
    std::int32_t cardStatusLength = 0;
    // Response blob (GetRespData) and enciphered-response blob (GetEncRspData, consumed).
    PageBytes responseData;
    PageBytes encipheredResponseData;

    char ownerUserAgent[kOwnerUserAgentBytes] = {};
    std::int32_t ownerBrowserType = 0;  // 0: no owner
    std::int32_t lastError = 0;
    std::int32_t currentSlot = 0;
    std::int32_t readerCount = 0;
    char16_t readerList[kReaderListEntries][kReaderNameUnits] = {};

    WipedU16String ef1001Accounts[kAccountEntries];
    WipedU16String ef1002Accounts[kAccountEntries];

    WipedU16String encryptRN2;
    WipedU16String encryptHashRN2;
    WipedU16String transactionIssuer;
    WipedU16String sessionKeyHash;
    WipedU16String transactionRemark;
    WipedU16String transactionAccount;
    WipedU16String respData;
    WipedU16String respSNUM;
    WipedU16String respTAC;
    WipedU16String respTime;
    WipedU16String clearAccountInfo;
    WipedU16String encAccountInfo;
};

// The process-wide page session. The agent calls this once before its server starts, so the record
// is constructed at start-up; it is destroyed at process exit.
CDataProcess& PageSession();

}  // namespace nobrix
