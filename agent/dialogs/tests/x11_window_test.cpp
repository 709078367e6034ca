// A dialog in a real X11 window: the GUI host opens the display on the test's own Xvfb server, the
// dialog is brought to the front, and a screenshot of the screen shows its keypad.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <cstdlib>

#include "agent/dialogs/controls.h"
#include "agent/dialogs/gui_host.h"
#include "platform/tests/xvfb.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libxcb\nleak:libX11.so\nleak:libdbus-1.so\nleak:libQt6XcbQpa.so\n";
}

namespace nobrix {
namespace {

TEST(X11Window, DialogShowsOnARealDisplay) {
    if (!testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    // The server goes with the test, whichever way it ends.
    testing::Xvfb server({"-screen", "0", "800x600x24", "-noreset"});
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    EXPECT_TRUE(CanOpenDisplay());
    ASSERT_TRUE(EnsureGuiApplication());
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    {
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("恆岳銀行"));
        dialog.setStyleSheet(QStringLiteral("QDialog { background: white }"));
        auto* grid = new QGridLayout(&dialog);
        auto* title = new CXColorStatic(QStringLiteral("繳費：確認交易資料"), &dialog);
        title->setBackgroundColour(Qt::white);
        title->setTextColour(QColor(139, 199, 56));
        grid->addWidget(title, 0, 0, 1, 4);
        CxShadeButton* first = nullptr;
        for (int i = 0; i < 10; ++i) {
            auto* key = new CxShadeButton(&dialog);
            key->setFixedSize(64, 44);
            key->setCaptionFont(QStringLiteral("Verdana"), 20, 700);
            key->setCaption(QString::number((i + 1) % 10), false, 0);
            grid->addWidget(key, 1 + i / 4, i % 4);
            if (first == nullptr) first = key;
        }
        dialog.move(40, 40);
        dialog.show();
        BringToFront(&dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(200);

        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        ASSERT_FALSE(screen.isNull());
        const QString shot = QStringLiteral(NOBRIX_SCREENSHOT_PATH);
        EXPECT_TRUE(screen.save(shot));
        // The key's face, seen on the display itself.
        const QPoint corner = first->mapToGlobal(QPoint(8, 8)) * screen.devicePixelRatio();
        EXPECT_EQ(screen.pixelColor(corner), QColor(185, 244, 185));
        dialog.hide();
    }
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace nobrix
