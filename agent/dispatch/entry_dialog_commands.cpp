/*
 * Runs one entry dialog for a command and keeps its clear and enciphered entry texts in the page
 * session.
 */
#include "agent/dispatch/entry_dialog_commands.h"

namespace nobrix {

std::int32_t EntryDialogCommand(OperationContext& context, EntryDialogKind kind) {
    CDataProcess& session = context.session;
    // Both texts are wiped first, so a failed dialog leaves them empty. If storing either text
    // fails, both are wiped again and the command reports kCodeCancelled instead of a memory code.
    WipeString(session.clearAccountInfo);
    WipeString(session.encAccountInfo);
    const EntryRequest request{kind, context.arguments.Text(3), context.arguments.View(4), context.arguments.View(5)};
    EntryOutput output;
    const std::int32_t result = RunEntryDialog(request, output);
    if (result != 0) return result;
    if (!ReplaceText(session.clearAccountInfo, output.clear) ||
        !ReplaceText(session.encAccountInfo, output.enciphered)) {
        WipeString(session.clearAccountInfo);
        WipeString(session.encAccountInfo);
        return kCodeCancelled;
    }
    return 0;
}

}  // namespace nobrix
