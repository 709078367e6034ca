/*
 * Wipes and replaces the page session's texts and blobs, and holds the single process-wide
 * CDataProcess.
 */
#include "agent/dispatch/page_session.h"

namespace nobrix {

void WipeBytes(PageBytes& bytes) noexcept {
    // The whole capacity is wiped, not only the size, so bytes left from larger earlier contents
    // are cleared too. clear keeps that capacity.
    SecureWipe(bytes.data(), bytes.capacity());
    bytes.clear();
}

bool ReplaceText(WipedU16String& text, std::u16string_view value) noexcept {
    // Wiping before assigning means the old text is gone whether or not the assignment succeeds.
    WipeString(text);
    try {
        text.assign(value.data(), value.size());
    } catch (const std::bad_alloc&) {
        WipeString(text);
        return false;
    }
    return true;
}

CDataProcess::CDataProcess() = default;

void CDataProcess::WipeCardResults() noexcept {
    for (WipedU16String* text : {&transactionIssuer, &transactionRemark, &transactionAccount, &respData, &respSNUM,
                           &respTAC, &respTime, &clearAccountInfo, &encAccountInfo}) {
        WipeString(*text);
    }
    WipeBytes(responseData);
    WipeBytes(encipheredResponseData);
}

void CDataProcess::WipeResults() noexcept {
    WipeCardResults();
    for (WipedU16String* text : {&encryptRN2, &encryptHashRN2, &sessionKeyHash}) WipeString(*text);
}

CDataProcess::~CDataProcess() {
    WipeResults();
    // The destructor also wipes the account lists, which WipeResults leaves in place.
    for (int i = 0; i < kAccountEntries; ++i) {
        WipeString(ef1001Accounts[i]);
        WipeString(ef1002Accounts[i]);
    }
}

CDataProcess& PageSession() {
    // This is a function-local static: it is built on the first call and destroyed at process
    // exit.
    static CDataProcess session;
    return session;
}

}  // namespace nobrix
