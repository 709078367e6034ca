#include "agent/dispatch/page_session.h"

namespace nobrix {

void WipeText(PageText& text) noexcept {
    // capacity() covers both the heap block and the in-object buffer of a short text.
    SecureWipe(text.data(), text.capacity() * sizeof(char16_t));
    text.clear();
}

void WipeBytes(PageBytes& bytes) noexcept {
    SecureWipe(bytes.data(), bytes.capacity());
    bytes.clear();
}

bool ReplaceText(PageText& text, std::u16string_view value) noexcept {
    WipeText(text);
    try {
        text.assign(value.data(), value.size());
    } catch (const std::bad_alloc&) {
        WipeText(text);
        return false;
    }
    return true;
}

CDataProcess::CDataProcess() = default;

void CDataProcess::WipeResults() noexcept {
    for (PageText* text : {&encryptRN2, &encryptHashRN2, &transactionIssuer, &sessionKeyHash,
                           &transactionRemark, &transactionAccount, &respData, &respSNUM, &respTAC,
                           &respTime, &clearAccountInfo, &encAccountInfo}) {
        WipeText(*text);
    }
    WipeBytes(responseData);
    WipeBytes(encipheredResponseData);
}

CDataProcess::~CDataProcess() {
    WipeResults();
    for (int i = 0; i < kAccountEntries; ++i) {
        WipeText(ef1001Accounts[i]);
        WipeText(ef1002Accounts[i]);
    }
}

CDataProcess& PageSession() {
    static CDataProcess session;
    return session;
}

}  // namespace nobrix
