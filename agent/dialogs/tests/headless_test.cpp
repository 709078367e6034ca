// Without a display the re-insert confirmation and the entry dialogs answer "cancelled" at once and the
// process goes on.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "agent/card/dialog_port.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/reinsert_dialog.h"

namespace nobrix {
namespace {

TEST(HeadlessReinsert, NoDisplayAnswersCancelledWithoutMakingTheGui) {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
    BindDialogPort({.reinsertConfirmation = &RunReinsertDialog, .entryDialog = &RunEntryDialogWindow});
    const ReinsertRequest request{0, u"<Tag1>繳費</Tag1>", u"0102030405060708", true};
    EXPECT_EQ(RunReinsertConfirmation(request), kReinsertCancelled);
    const std::u16string digest(64, u'A'), key(512, u'B');
    for (const EntryDialogKind kind : {EntryDialogKind::kTransfer, EntryDialogKind::kFeePayment, EntryDialogKind::kTaxPayment}) {
        EntryOutput output;
        EXPECT_EQ(RunEntryDialog({kind, u"<Title>x</Title>", digest, key}, output), kCodeCancelled);
    }
    EXPECT_EQ(QApplication::instance(), nullptr);
    BindDialogPort({});
}

}  // namespace
}  // namespace nobrix
