/*
 * Reads the bank code from the key store, widens its three characters to UTF-16 and keeps them for
 * HomeBankCode.
 */
#include "agent/dialogs/home_bank.h"

#include "agent/card/keystore.h"

namespace nobrix {
namespace {

char16_t g_code[4] = {};
std::size_t g_length = 0;

}  // namespace

std::int32_t LoadDialogHomeBankCode() {
    char code[4] = {};
    // Reset before reading, so a failed load leaves the code empty rather than an earlier one.
    g_length = 0;
    if (LoadHomeBankCode(code) != 0) return -1;
    for (std::size_t i = 0; i < 3; ++i) g_code[i] = static_cast<char16_t>(code[i]);
    g_length = 3;
    return 0;
}

std::u16string_view HomeBankCode() { return {g_code, g_length}; }

}  // namespace nobrix
