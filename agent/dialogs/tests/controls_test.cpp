/*
 * Widget tests for the dialog controls, run on Qt's offscreen platform. They cover the digit key
 * button, the secure static that reveals protected text only while painting, the coloured labels,
 * the edit, the progress bar, the display check and the message hook. Protected captions are made
 * with the test cipher's Protect, and its Reveal is installed as the caption revealer, so a
 * control with the matching key offset turns them back into digits. Most checks compare grabbed
 * pictures. A protected control must paint exactly what a plain control with the clear caption
 * paints, and something else under a wrong offset.
 */
#include "agent/dialogs/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstdlib>

#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/tests/caption_cipher.h"

// Font configuration keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nobrix {
namespace {

class ControlsTest : public ::testing::Test {
protected:
    // The platform variable has to be set before EnsureGuiApplication creates the application, so
    // no display is needed. The revealer is installed once for the whole suite.
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureGuiApplication());
        SetCaptionRevealer(&testing::Reveal);
    }
    // grab renders the widget even when it is not shown, which gives images that can be compared
    // pixel for pixel.
    static QImage Picture(QWidget& w) { return w.grab().toImage(); }

    // A digit key as the dialogs make one.
    static void MakeKey(CxShadeButton& key, const QString& caption, bool isProtected, int offset) {
        // Every key gets the same size and font, so two pictures differ only in the caption they
        // draw.
        key.resize(60, 40);
        key.setCaptionFont(QStringLiteral("Verdana"), 20, 700);
        key.setCaption(isProtected ? testing::Protect(offset, caption) : caption, isProtected, offset);
    }

    static void Mouse(QWidget& w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // The button that caused the event is always the left one, and buttons says which are held
        // afterwards. The global position is mapped from the widget.
        QMouseEvent event(type, at, w.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&w, &event);
    }
};

TEST_F(ControlsTest, DigitKeyHoldsCipherTextAndPaintsTheDigit) {
    CxShadeButton key, plainFive, plainSix;
    MakeKey(key, QStringLiteral("5"), true, 7);
    MakeKey(plainFive, QStringLiteral("5"), false, 0);
    MakeKey(plainSix, QStringLiteral("6"), false, 0);

    // The digit "5" is two UTF-16 bytes, padded to one 8-byte block. Eight bytes in Base64 make
    // three groups, or 12 characters with one '=', so the text holds cipher text and not the
    // digit.
    EXPECT_EQ(key.text().size(), 12);
    EXPECT_TRUE(key.text().endsWith(QLatin1Char('=')));
    // The accessible name carries the same cipher text as the caption.
    EXPECT_EQ(key.accessibleName(), key.text());
    EXPECT_FALSE(key.text().contains(QLatin1Char('5')) && key.text().size() == 1);

    const QImage painted = Picture(key);
    // The protected key paints the same pixels as a plain "5" and different ones from a plain "6",
    // so it reveals the digit for painting only.
    EXPECT_EQ(painted, Picture(plainFive));
    EXPECT_NE(painted, Picture(plainSix));

    // Another key offset after the caption was set: what is painted is no longer the digit.
    key.setCaptionKeyOffset(8);
    EXPECT_NE(Picture(key), Picture(plainFive));
}

TEST_F(ControlsTest, DisabledKeyIsGreyAndKeepsItsCaption) {
    CxShadeButton key, blank;
    MakeKey(key, QStringLiteral("3"), true, 2);
    MakeKey(blank, QString(), false, 0);
    key.setEnabled(false);
    blank.setEnabled(false);
    const QImage image = Picture(key);
    // A disabled key's face is the flat grey 221,221,221 near the top centre.
    EXPECT_EQ(image.pixelColor(image.width() / 2, 5), QColor(221, 221, 221));
    // A disabled key still draws its caption, so it differs from a disabled blank key.
    EXPECT_NE(image, Picture(blank));
}

// Each case sends raw mouse events to a shown key and counts clicked signals. A press and release
// inside counts, including after dragging back in. A release outside does not count.
TEST_F(ControlsTest, KeyPressesAndDrags) {
    struct Step {
        QEvent::Type type;
        QPoint at;
    };
    const QPoint inside(30, 20), outside(200, 200);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int clicks;
    };
    const Case cases[] = {
        {"click", {{QEvent::MouseButtonPress, inside}, {QEvent::MouseButtonRelease, inside}}, 1},
        {"drag off and release outside",
         {{QEvent::MouseButtonPress, inside}, {QEvent::MouseMove, outside}, {QEvent::MouseButtonRelease, outside}},
         0},
        {"drag off and back",
         {{QEvent::MouseButtonPress, inside},
          {QEvent::MouseMove, outside},
          {QEvent::MouseMove, inside},
          {QEvent::MouseButtonRelease, inside}},
         1},
        {"double click",
         {{QEvent::MouseButtonPress, inside},
          {QEvent::MouseButtonRelease, inside},
          {QEvent::MouseButtonDblClick, inside},
          {QEvent::MouseButtonRelease, inside}},
         2},
    };
    for (const Case& c : cases) {
        CxShadeButton key;
        MakeKey(key, QStringLiteral("1"), true, 0);
        key.show();
        QSignalSpy clicked(&key, &QAbstractButton::clicked);
        bool sawUp = false;
        for (const Step& s : c.steps) {
            // Every event except the release reports the left button as held.
            const bool held = s.type != QEvent::MouseButtonRelease;
            Mouse(key, s.type, s.at, held ? Qt::LeftButton : Qt::NoButton);
            // This records whether the key stopped looking pressed while the pointer was outside
            // it.
            if (s.type == QEvent::MouseMove && s.at == outside) sawUp = !key.isDown();
        }
        EXPECT_EQ(clicked.count(), c.clicks) << c.name;
        // Only the drag cases send a move to the outside point, so only they check sawUp.
        if (std::string(c.name).find("drag") != std::string::npos) {
            EXPECT_TRUE(sawUp) << c.name;
        }
        // After every sequence the key must be left up.
        EXPECT_FALSE(key.isDown()) << c.name;
    }
}

TEST_F(ControlsTest, SecureStaticCells) {
    const QRect client(0, 0, 170, 30);  // width / 17 = 10 with 16 cells
    struct Case {
        int mode, cells, k;
        QRect expected;
    };
    // The client is 170 wide. Protected cells are width / (cells + 1) apart, starting at x 1: with
    // 16 cells that is 10, so cell 15 starts at 1 + 150 = 151. Plain mode puts 22 cells to a row,
    // so k 22 wraps to the second row at y 14. Wide mode divides by 31, so cell 1 starts at 1 + 5.
    const Case cases[] = {
        {CSecureStatic::kModeProtected, 16, 0, QRect(QPoint(1, 3), QPoint(13, 27))},
        {CSecureStatic::kModeProtected, 16, 15, QRect(QPoint(151, 3), QPoint(163, 27))},
        {CSecureStatic::kModePlain, 16, 22, QRect(QPoint(1, 14), QPoint(11, 27))},   // second row at cell 0
        {CSecureStatic::kModeProtected, 10, 1, QRect(QPoint(11, 3), QPoint(23, 27))}, // 10 cells paint as 16
        {CSecureStatic::kModeProtected, 30, 1, QRect(QPoint(8, 3), QPoint(17, 27))},  // 30 as 22: 170 / 23 = 7
        {CSecureStatic::kModeWide, 16, 1, QRect(QPoint(6, 3), QPoint(13, 27))},       // 170 / 31 = 5
        {CSecureStatic::kModeWide, 16, 31, QRect(QPoint(156, 3), QPoint(163, 27))},   // 32 to a row
        {CSecureStatic::kModeWide, 16, 33, QRect(QPoint(6, 14), QPoint(11, 27))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSecureStatic::CellRect(client, c.mode, c.cells, c.k), c.expected)
            << "mode " << c.mode << " cells " << c.cells << " k " << c.k;
    }
    // The numeric modes 0 and 3 also lay out 10 cells as 16 and 30 cells as 22.
    EXPECT_EQ(CSecureStatic::CellRect(client, 0, 10, 5), CSecureStatic::CellRect(client, 0, 16, 5));
    EXPECT_EQ(CSecureStatic::CellRect(client, 3, 30, 5), CSecureStatic::CellRect(client, 3, 22, 5));
}

TEST_F(ControlsTest, SecureStaticRevealsOnlyInPaint) {
    const auto make = [](CSecureStatic& s, const QString& text, int offset, bool inUse) {
        s.resize(170, 30);
        s.setCellCount(16);
        s.setKeyOffset(offset, inUse);
        s.setText(text);
    };
    // The same digits enciphered under offsets 5 and 0 give different texts. Each reveals only
    // under the offset it was made with.
    const QString under5 = testing::Protect(5, QStringLiteral("1234"));
    const QString under0 = testing::Protect(0, QStringLiteral("1234"));
    CSecureStatic inUse, offsetZero, wrong, empty;
    make(inUse, under5, 5, true);
    make(offsetZero, under0, 5, false);  // flag clear: key offset 0
    // The offset is 5 but the in-use flag is clear, so offset 0 is used and under5 does not
    // reveal.
    make(wrong, under5, 5, false);
    make(empty, QString(), 0, false);
    // Revealing happens only in paint: both the text and the accessible name keep the cipher text.
    EXPECT_EQ(inUse.text(), under5);
    EXPECT_EQ(inUse.accessibleName(), under5);
    EXPECT_EQ(Picture(inUse), Picture(offsetZero));
    EXPECT_NE(Picture(inUse), Picture(wrong));

    const QImage blank = Picture(empty);
    EXPECT_EQ(Picture(wrong), blank);  // a caption that does not reveal paints only the background
    EXPECT_NE(Picture(inUse), blank);
    // The blank picture is one colour, sampled every 13 pixels across and 7 down against its
    // corner.
    for (int y = 0; y < blank.height(); y += 7) {
        for (int x = 0; x < blank.width(); x += 13) ASSERT_EQ(blank.pixel(x, y), blank.pixel(0, 0));
    }
    // Every secure static carries the class's fixed tooltip text.
    EXPECT_EQ(CSecureStatic::TooltipText(), inUse.toolTip());

    CSecureStatic white;
    make(white, QString(), 0, false);
    white.setWhiteBackground();
    EXPECT_EQ(Picture(white).pixelColor(3, 3), QColor(Qt::white));
}

TEST_F(ControlsTest, ColouredLabels) {
    CXColorStatic label(QStringLiteral("轉出帳號"));
    label.resize(120, 24);
    label.setBackgroundColour(QColor(126, 126, 126));
    // The background can be changed after a paint, and the next picture shows the new colour at
    // pixel 1,1.
    EXPECT_EQ(Picture(label).pixelColor(1, 1), QColor(126, 126, 126));
    label.setBackgroundColour(QColor(4, 147, 27));
    EXPECT_EQ(Picture(label).pixelColor(1, 1), QColor(4, 147, 27));

    // setPointSize sets a pixel size of points × DPI / 72. For example, 12 points at 96 DPI gives
    // 16 pixels.
    const int expectedPixels = static_cast<int>(std::lround(12 * label.logicalDpiY() / 72.0));
    CXColorStatic plain, bold;
    plain.setPointSize(12);
    bold.setBold();
    bold.setPointSize(12);
    EXPECT_EQ(bold.font().family(), QStringLiteral("Verdana"));
    EXPECT_EQ(bold.font().pixelSize(), expectedPixels);
    EXPECT_EQ(bold.font().weight(), QFont::Bold);
    EXPECT_EQ(plain.font().weight(), QFont::Normal);

    // A centred, vertically centred label keeps its text on one line in the middle.
    CXColorStatic centred(QStringLiteral("剩餘秒數 剩餘秒數 剩餘秒數"));
    centred.setAlignment(Qt::AlignCenter);
    centred.resize(60, 60);
    centred.setBackgroundColour(Qt::white);
    centred.setTextColour(Qt::black);
    const QImage image = Picture(centred);
    // These hold the first and last rows that contain any non-white pixel.
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) != QColor(Qt::white)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    ASSERT_GE(bottom, top);
    // The inked rows span no more than one line height, and their middle is within 4 pixels of the
    // label's centre.
    EXPECT_LT(bottom - top, centred.fontMetrics().height() + 1);  // one line
    EXPECT_NEAR((top + bottom) / 2.0, image.height() / 2.0, 4);
}

// Rows of the picture that hold any ink, as bands of adjacent rows: one band per line of text.
int InkBands(const QImage& image, const QColor& background) {
    // A band is counted each time a row with ink follows a row without. Lines of text that touch
    // with no blank row between them count as one band.
    int bands = 0;
    bool inBand = false;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width() && !ink; ++x) ink = image.pixelColor(x, y) != background;
        if (ink && !inBand) ++bands;
        inBand = ink;
    }
    return bands;
}

// A page's ";;" reaches a label as a line break; a centred label draws the lines, not blanks.
TEST_F(ControlsTest, CentredLabelDrawsItsLineBreaksAsLines) {
    struct Case {
        QString text;
        int lines;
    } cases[] = {
        {QStringLiteral("轉帳金額"), 1},
        {QStringLiteral("轉帳金額\r\n(含跨行)"), 2},
        {QStringLiteral("轉帳金額\r\n(含跨行\r\n手續費)"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        CXColorStatic label(c.text);
        label.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Four line heights give room for the three-line case with blank rows between the lines.
        label.resize(150, 4 * label.fontMetrics().height());
        label.setBackgroundColour(Qt::white);
        label.setTextColour(Qt::black);
        EXPECT_EQ(InkBands(Picture(label), Qt::white), c.lines);
    }
}

// The digits of a protected field must be as legible as ordinary text: their strokes reach full
// darkness, not the grey of a hairline font.
TEST_F(ControlsTest, ProtectedDigitsAreDrawnDarkEnoughToRead) {
    CSecureStatic field;
    field.resize(260, 30);
    field.setCellCount(16);
    field.setKeyOffset(3, true);
    field.setWhiteBackground();
    field.setTextColour(Qt::black);
    field.setText(testing::Protect(3, QStringLiteral("0123456789")));
    const QImage image = Picture(field);
    int ink = 0, dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A level under 250 counts as ink and under 96 as dark. The check needs at least a
            // third of the ink to be dark.
            const int level = qGray(image.pixel(x, y));
            ink += level < 250 ? 1 : 0;
            dark += level < 96 ? 1 : 0;
        }
    }
    ASSERT_GT(ink, 0);
    EXPECT_GE(dark * 3, ink) << "a third of the ink is dark (a hairline weight gives a sixth)";
}

TEST_F(ControlsTest, EditAndBar) {
    CColorEdit edit;
    // A fresh edit has a white base and black text.
    EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(edit.palette().color(QPalette::Text), QColor(Qt::black));

    QWidget parent;
    CProgressBar bar(&parent);
    bar.setRange(0, 30);
    // The bar is hidden before its parent is shown. setPosition must make it visible again and set
    // its value.
    bar.hide();
    parent.show();
    EXPECT_FALSE(bar.isVisible());
    bar.setPosition(30);
    EXPECT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.value(), 30);
}

TEST(GuiHost, DisplayCheck) {
    // CanOpenDisplay is judged from QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY alone. In these
    // cases only the offscreen platform succeeds. A display name with no server behind it, a
    // missing Wayland socket and the eglfs platform all fail.
    struct Case {
        const char* platform;
        const char* display;
        const char* wayland;
        bool expected;
    };
    const Case cases[] = {
        {"offscreen", nullptr, nullptr, true},
        {"xcb", ":4711", nullptr, false},
        {"", ":4711", nullptr, false},
        {"", nullptr, "no-such-socket", false},
        {"eglfs", nullptr, nullptr, false},
    };
    // getenv may return null, and building a std::string from null is undefined, so an unset
    // variable is saved as an empty string.
    const std::string saved[] = {std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "",
                                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""};
    for (const Case& c : cases) {
        const auto set = [](const char* name, const char* value) {
            // A null or empty value unsets the variable, so an empty platform in a case means no
            // platform at all.
            if (value != nullptr && *value != '\0') {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set("QT_QPA_PLATFORM", c.platform);
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(CanOpenDisplay(), c.expected) << c.platform << " " << (c.display ? c.display : "-");
    }
    // The platform goes back to offscreen rather than its saved value, because the later fixture
    // tests need it. DISPLAY comes back only if it was set, and the Wayland variable is cleared.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!saved[1].empty()) setenv("DISPLAY", saved[1].c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
}

TEST_F(ControlsTest, MessagesGoThroughTheHook) {
    std::vector<std::pair<QString, QString>> shown;
    // While the hook is set, messages are recorded instead of shown. It is cleared right after the
    // call, so later tests show messages normally.
    SetMessageBoxHook([&shown](const QString& text, const QString& caption) { shown.emplace_back(text, caption); });
    // DialogMessages returns the callable that the dialogs use to show a message with a caption.
    DialogMessages()(kBadXmlMessage, kBankCaption);
    SetMessageBoxHook(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, QStringLiteral("不正確之XML資料"));
    EXPECT_EQ(shown[0].second, QStringLiteral("恆岳銀行"));
}

}  // namespace
}  // namespace nobrix
