/*
 * Installs RevealCaption as the controls' caption revealer, then returns the home bank code load's
 * result.
 */
#include "agent/dialogs/agent_start.h"

#include "agent/crypto/protect.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/home_bank.h"

namespace nobrix {

std::int32_t BindAgentDialogs() {
    SetCaptionRevealer(&RevealCaption);
    return LoadDialogHomeBankCode();
}

}  // namespace nobrix
