// Card answers of any length and content fed to the exchange and to every card read: the input is a
// sequence of answers, each a 2-byte length (which may exceed what the agent offered) and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"

namespace {

const std::uint8_t* g_data;
std::size_t g_size;
std::size_t g_offset;

nobrix::PcscLong Transmit(nobrix::PcscCardHandle, const nobrix::PcscIoRequest*, const std::uint8_t*, nobrix::PcscDword,
                          nobrix::PcscIoRequest*, std::uint8_t* receive, nobrix::PcscDword* receiveLength) {
    if (g_offset + 2 > g_size) return static_cast<nobrix::PcscLong>(0x80100069ul);  // the card is gone
    const std::size_t claimed = static_cast<std::size_t>(g_data[g_offset] << 8 | g_data[g_offset + 1]);
    g_offset += 2;
    std::size_t available = g_size - g_offset;
    std::size_t copy = claimed < available ? claimed : available;
    if (copy > *receiveLength) copy = *receiveLength;
    std::memcpy(receive, g_data + g_offset, copy);
    g_offset += copy;
    // Report what the card claimed, even beyond the offer: the binding must not trust it.
    *receiveLength = claimed;
    return 0;
}

const nobrix::PcscIoRequest kT0 = {1, sizeof(nobrix::PcscIoRequest)};
const nobrix::PcscIoRequest kT1 = {2, sizeof(nobrix::PcscIoRequest)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    g_data = data;
    g_size = size;
    g_offset = 0;
    nobrix::PcscFunctions functions{};
    functions.transmit = Transmit;
    functions.t0Pci = &kT0;
    functions.t1Pci = &kT1;
    nobrix::PcscInstallForTests(functions);
    nobrix::PcscSetSlotForTests(0, 1, size % 2 == 0 ? &kT1 : nullptr);

    char16_t text[nobrix::kRemarkChars + 1] = {};
    std::int32_t length = 0;
    nobrix::ReadCardSerialNumber(0, text);
    nobrix::ReadIssuerBank(0, text, &length);
    if (length < 0 || length > nobrix::kIssuerChars) __builtin_trap();
    nobrix::ReadIccRemark(0, text, &length);
    if (length < 0 || length > nobrix::kRemarkChars) __builtin_trap();
    char16_t list[nobrix::kEf1002ListChars] = {};
    nobrix::ListEf1001Accounts(0, list, &length);
    if (length < 0 || length > nobrix::kEf1001ListChars) __builtin_trap();
    nobrix::ListEf1002Accounts(0, list, &length);
    if (length < 0 || length > nobrix::kEf1002ListChars) __builtin_trap();
    nobrix::CardIdentity identity{};
    nobrix::ReadCardIdentity(0, &identity);
    nobrix::CheckCardSerialNumber(0, u"1234", 4);
    std::uint8_t out[nobrix::kResponseDataBytes] = {};
    std::int32_t le = size > 0 ? data[0] : 0;
    nobrix::FiscII_Exchange(0, 0x00, 0xB2, 0x01, 0x04, 0, &le, nullptr, out);
    if (le < 0 || le > nobrix::kResponseDataBytes) __builtin_trap();
    nobrix::PcscResetForTests();
    return 0;
}
