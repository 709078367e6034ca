// The home bank code: the deployment's three-digit code of the bank that issued the agent, which the
// entry dialogs compare with the chosen accounts' bank codes to pick the transaction code.
#pragma once

#include <cstdint>
#include <string_view>

namespace nobrix {

// Reads the code from the key store and keeps it for the dialogs. 0, or -1 when it does not decipher
// (the code is then empty).
std::int32_t LoadDialogHomeBankCode();

// The code kept by LoadDialogHomeBankCode: three digits, or empty before a successful load.
std::u16string_view HomeBankCode();

}  // namespace nobrix
