// nobrix-gallery OUTDIR: renders each control state to a PNG file under Qt's offscreen platform, for
// review and for the README.
#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "agent/dialogs/controls.h"

namespace {

using nobrix::CButtonEx;
using nobrix::CColorEdit;
using nobrix::CProgressBar;
using nobrix::CSecureStatic;
using nobrix::CXColorStatic;
using nobrix::CxShadeButton;

QDir g_out;
int g_failures = 0;

void Save(QWidget& widget, const QString& name) {
    widget.ensurePolished();
    const QString path = g_out.filePath(name + QStringLiteral(".png"));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "nobrix-gallery: cannot write %s\n", path.toLocal8Bit().constData());
        ++g_failures;
    }
}

// Keys show their captions in the clear here: a protected caption paints the same picture.
void MakeKey(CxShadeButton& key, const QString& caption, bool digit) {
    key.setFixedSize(64, 44);
    key.setCaptionFont(QStringLiteral("Verdana"), digit ? 20 : 14, digit ? 700 : 400);
    key.setCaption(caption, false, 0);
}

void Keypad() {
    QWidget pad;
    pad.setStyleSheet(QStringLiteral("background: white"));
    auto* grid = new QGridLayout(&pad);
    const char* layout[] = {"7", "2", "9", "0", "4", "1", "8", "5", "3", "6"};
    for (int i = 0; i < 10; ++i) {
        auto* key = new CxShadeButton(&pad);
        MakeKey(*key, QString::fromLatin1(layout[i]), true);
        grid->addWidget(key, i / 4, i % 4);
    }
    auto* correct = new CxShadeButton(&pad);
    MakeKey(*correct, QStringLiteral("更正"), false);
    auto* clear = new CxShadeButton(&pad);
    MakeKey(*clear, QStringLiteral("清除"), false);
    grid->addWidget(correct, 2, 2);
    grid->addWidget(clear, 2, 3);
    pad.adjustSize();
    Save(pad, QStringLiteral("keypad"));
}

void KeyStates() {
    CxShadeButton normal, pressed, disabled;
    MakeKey(normal, QStringLiteral("5"), true);
    MakeKey(pressed, QStringLiteral("5"), true);
    MakeKey(disabled, QStringLiteral("5"), true);
    pressed.setDown(true);
    disabled.setEnabled(false);
    Save(normal, QStringLiteral("key-normal"));
    Save(pressed, QStringLiteral("key-pressed"));
    Save(disabled, QStringLiteral("key-disabled"));
}

void Buttons() {
    for (const auto& [text, name] : {std::pair{QStringLiteral("確定"), QStringLiteral("button-confirm")},
                                     std::pair{QStringLiteral("取消"), QStringLiteral("button-cancel")},
                                     std::pair{QStringLiteral("確認"), QStringLiteral("button-confirm-disabled")}}) {
        CButtonEx button(text);
        button.setFixedSize(90, 32);
        button.setFaceColour(QColor(0, 111, 166));
        button.setTextColour(Qt::white);
        if (name.endsWith(QStringLiteral("disabled"))) button.setEnabled(false);
        Save(button, name);
    }
}

void SecureStatics() {
    struct State {
        int mode;
        QString text;
        const char* name;
    };
    const State states[] = {
        {CSecureStatic::kModePlain, QStringLiteral("********"), "digits-asterisks"},
        {CSecureStatic::kModeWide, QStringLiteral("0123456789012345"), "digits-wide"},
        {CSecureStatic::kModePlain, QString(), "digits-empty"},
    };
    for (const State& s : states) {
        CSecureStatic field;
        field.resize(260, 30);
        field.setCellCount(16);
        field.setDisplayMode(s.mode);
        field.SetWhiteBackground();
        field.setText(s.text);
        Save(field, QString::fromLatin1(s.name));
    }
}

void Labels() {
    QWidget panel;
    panel.setStyleSheet(QStringLiteral("background: white"));
    auto* column = new QVBoxLayout(&panel);
    const auto add = [&](const QString& text, QColor fg, QColor bg, bool bold) {
        auto* label = new CXColorStatic(text, &panel);
        label->setMinimumSize(420, 26);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->SetBackgroundColour(bg);
        label->setTextColour(fg);
        if (bold) label->SetBold();
        column->addWidget(label);
    };
    add(QStringLiteral(" 一般轉帳:"), Qt::white, QColor(126, 126, 126), true);
    add(QStringLiteral(" 請輸入下列資料:"), QColor(4, 147, 27), Qt::white, false);
    add(QStringLiteral(" 轉出帳號 :"), Qt::black, Qt::white, false);
    add(QStringLiteral("※請注意!本項服務是由您的帳戶轉出至他人帳戶,並非將款項轉至本金融卡帳戶。"), QColor(202, 73, 79),
        Qt::white, false);
    add(QStringLiteral("300 秒後自動登出"), Qt::white, QColor(126, 126, 126), false);
    add(QStringLiteral("繳費：確認交易資料"), QColor(139, 199, 56), Qt::white, true);
    auto* edit = new CColorEdit(&panel);
    edit->setText(QStringLiteral("1000"));
    column->addWidget(edit);
    panel.adjustSize();
    Save(panel, QStringLiteral("labels"));
}

void Bars() {
    for (int position : {30, 12, 0}) {
        CProgressBar bar;
        bar.resize(300, 18);
        bar.setRange(0, 30);
        bar.setBarColour(QColor(57, 215, 57));
        bar.SetPosition(position);
        Save(bar, QStringLiteral("countdown-%1").arg(position));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nobrix-gallery OUTDIR\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    g_out = QDir(QString::fromLocal8Bit(argv[1]));
    if (!g_out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "nobrix-gallery: cannot make %s\n", argv[1]);
        return 1;
    }
    Keypad();
    KeyStates();
    Buttons();
    SecureStatics();
    Labels();
    Bars();
    return g_failures == 0 ? 0 : 1;
}
