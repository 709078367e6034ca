// Card answers of any length and content fed to the exchange and to every card read: the input is a
// sequence of answers, each a 2-byte length (which may exceed what the agent offered) and bytes.
#include <cstddef>
#include <cstdint>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/pcsc.h"
#include "fuzz/card_answers.h"
#include "fuzz/fault_injection.h"

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    nobrix::fuzzing::InstallCardAnswers(data, size, size % 2 == 0 ? &nobrix::fuzzing::kFuzzT1 : nullptr);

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
