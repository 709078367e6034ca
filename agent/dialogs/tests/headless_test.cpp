// Without a display the re-insert confirmation answers "cancelled" at once and the process goes on.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "agent/card/dialog_port.h"
#include "agent/dialogs/reinsert_dialog.h"

namespace nobrix {
namespace {

TEST(HeadlessReinsert, NoDisplayAnswersCancelledWithoutMakingTheGui) {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
    BindDialogPort(DialogPort{&RunReinsertDialog});
    const ReinsertRequest request{0, u"<Tag1>繳費</Tag1>", u"0102030405060708", true};
    EXPECT_EQ(RunReinsertConfirmation(request), kReinsertCancelled);
    EXPECT_EQ(QApplication::instance(), nullptr);
    BindDialogPort({});
}

}  // namespace
}  // namespace nobrix
