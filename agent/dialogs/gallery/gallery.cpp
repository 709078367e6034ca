// nobrix-gallery [--dpi N] OUTDIR: renders each control state and each dialog to a PNG file under Qt's
// offscreen platform, for review and for the README. --dpi 144 renders as a screen of 144 DPI does (1.5
// device pixels per pixel); each dialog's size in device pixels goes to standard output.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/card/keystore.h"
#include "agent/card/pcsc.h"
#include "agent/dialogs/agent_start.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/fee_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/reinsert_dialog.h"
#include "agent/dialogs/tax_dialog.h"
#include "agent/dialogs/transfer_dialog.h"
#include "platform/clock.h"

namespace {

using nobrix::CButtonEx;
using nobrix::CColorEdit;
using nobrix::CProgressBar;
using nobrix::CSecureStatic;
using nobrix::CXColorStatic;
using nobrix::CxShadeButton;

// This is the output directory, set in main before any picture is saved.
QDir g_out;
// Each failed write or set-up adds one, and main exits with 1 when the count is not zero.
int g_failures = 0;

// Only dialogs have their grabbed size printed, so standard output lists one "name WxH" line per
// dialog picture.
void Save(QWidget& widget, const QString& name) {
    widget.ensurePolished();
    const QString path = g_out.filePath(name + QStringLiteral(".png"));
    const QPixmap picture = widget.grab();
    if (qobject_cast<QDialog*>(&widget) != nullptr) {
        std::printf("%s %dx%d\n", name.toLocal8Bit().constData(), picture.width(), picture.height());
    }
    if (!picture.save(path)) {
        std::fprintf(stderr, "nobrix-gallery: cannot write %s\n", path.toLocal8Bit().constData());
        ++g_failures;
    }
}

// Keys show their captions in the clear here: a protected caption paints the same picture.
void MakeKey(CxShadeButton& key, const QString& caption, bool digit) {
    // Digit keys get a larger, bold caption (20, weight 700), while 更正 and 清除 get 14 at weight
    // 400.
    key.setFixedSize(64, 44);
    key.setCaptionFont(QStringLiteral("Verdana"), digit ? 20 : 14, digit ? 700 : 400);
    key.setCaption(caption, false, 0);
}

// The grid has four columns: keys 0 to 3 fill row 0, keys 4 to 7 fill row 1, keys 8 and 9 take row
// 2 columns 0 and 1, and 更正 and 清除 take the rest of row 2.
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

// The same key in three states: normal, held down with setDown, and disabled.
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

// The third button is disabled only because its name ends in "disabled".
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
    // The protected mode's own font: the gallery's revealer hands the caption back as it is.
    nobrix::SetCaptionRevealer([](std::int32_t, const char16_t* caption, char16_t* out, std::int32_t capacity) {
        // The copy stops one short of capacity and always writes the terminating zero, so a long
        // caption is cut rather than overrunning out.
        std::int32_t n = 0;
        for (; caption[n] != 0 && n + 1 < capacity; ++n) out[n] = caption[n];
        out[n] = 0;
        return 0;
    });
    const State states[] = {
        {CSecureStatic::kModeProtected, QStringLiteral("5820147369"), "digits-protected"},
        {CSecureStatic::kModePlain, QStringLiteral("********"), "digits-asterisks"},
        {CSecureStatic::kModeWide, QStringLiteral("0123456789012345"), "digits-wide"},
        {CSecureStatic::kModePlain, QString(), "digits-empty"},
    };
    // Each state gets a fresh 16-cell field on a white background, so no mode or text carries over
    // from the previous picture.
    for (const State& s : states) {
        CSecureStatic field;
        field.resize(260, 30);
        field.setCellCount(16);
        field.setDisplayMode(s.mode);
        field.setWhiteBackground();
        field.setText(s.text);
        Save(field, QString::fromLatin1(s.name));
    }
}

// Sample captions in the colours of the title bar, hint, caption, warning, countdown and
// confirmation title, with an amount edit at the end.
void Labels() {
    QWidget panel;
    panel.setStyleSheet(QStringLiteral("background: white"));
    auto* column = new QVBoxLayout(&panel);
    const auto add = [&](const QString& text, QColor fg, QColor bg, bool bold) {
        auto* label = new CXColorStatic(text, &panel);
        label->setMinimumSize(420, 26);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setBackgroundColour(bg);
        label->setTextColour(fg);
        if (bold) label->setBold();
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

// With range 0 to 30, the positions 30, 12 and 0 give full, partial and empty bars, saved as
// countdown-30, countdown-12 and countdown-0.
void Bars() {
    for (int position : {30, 12, 0}) {
        CProgressBar bar;
        bar.resize(300, 18);
        bar.setRange(0, 30);
        bar.setBarColour(QColor(57, 215, 57));
        bar.setPosition(position);
        Save(bar, QStringLiteral("countdown-%1").arg(position));
    }
}

// A transfer as the page describes it for the re-insert confirmation; `extra` overrides tags.
std::u16string TransferDescription(std::u16string_view extra) {
    std::u16string text =
        u"<XOffset>8</XOffset><YOffset>8</YOffset>"
        u"<Tag1>轉帳：確認交易資料</Tag1><Tag2>※請注意!請核對轉入帳號及金額,確認後即無法取消。</Tag2>"
        u"<Tag4>轉出帳號</Tag4><Tag5>0050123456789012</Tag5><Tag6>轉入銀行</Tag6><Tag7>004 臺灣銀行</Tag7>"
        u"<Tag8>轉入帳號</Tag8><Tag9>0000123456789012</Tag9><Tag10>轉帳金額</Tag10><Tag11>新臺幣 25,000 元</Tag11>"
        u"<Tag12>手續費</Tag12><Tag13>新臺幣 15 元</Tag13><Tag14>交易日期</Tag14><Tag15>115/12/15</Tag15>"
        u"<Tag16>備註</Tag16><Tag17>十二月房租</Tag17><Tag18>交易類別</Tag18><Tag19>約定轉帳</Tag19>";
    // The extra text comes after the default tags.
    text += extra;
    return text;
}

void ReinsertDialogs() {
    using nobrix::CRadeVivEx;
    // Manual ticks mean the dialog advances only when Tick is called below, so each picture shows
    // a fixed moment.
    const auto make = [](std::u16string_view description) {
        auto dialog = std::make_unique<CRadeVivEx>(description);
        dialog->UseManualTicks();
        return dialog;
    };
    Save(*make(TransferDescription(u"")), QStringLiteral("reinsert-eight-rows"));
    // The card pulled and not yet back: the dialog says so and waits.
    auto pulled = make(TransferDescription(u""));
    // The poll reports no card on every tick, so after twelve ticks the dialog is still waiting.
    pulled->SetPoll([]() -> std::int32_t { return nobrix::kPcscNoSmartCard; });
    for (int i = 0; i < 12; ++i) pulled->Tick();
    Save(*pulled, QStringLiteral("reinsert-card-out"));
    Save(*make(u"<Tag1>繳費：確認交易資料</Tag1><Tag2>※請注意!您現在操作之功能為轉出交易無轉出功能。</Tag2>"
               u"<Tag4>繳費金額</Tag4><Tag5>新臺幣 1,280 元</Tag5>"),
         QStringLiteral("reinsert-one-row"));

    // The card pulled and put back, three seconds into the countdown; a three-line amount and a
    // three-line caption in row 4, a two-line caption in row 6.
    auto confirm = make(TransferDescription(u"<Tag10>轉帳金額;;(含跨行;;手續費)</Tag10>"
                                            u"<Tag11>新臺幣 25,000 元;;(含跨行;;手續費)</Tag11>"
                                            u"<Tag13>新臺幣 15 元;;(跨行)</Tag13>"));
    int tick = 0;
    // tick is captured by reference and counts polls. Only the third poll reports no card, so the
    // card is out on tick 3 and back from tick 4, leaving twelve more ticks before the picture.
    confirm->SetPoll([&tick]() -> std::int32_t { return ++tick == 3 ? nobrix::kPcscNoSmartCard : 0; });
    for (int i = 0; i < 15; ++i) confirm->Tick();
    Save(*confirm, QStringLiteral("reinsert-confirm-enabled"));
}

// The three entry dialogs as a bank page describes them (lists in the clear here).
const char16_t kTransferDescription[] =
    u"<TimeOut>300</TimeOut><Title> 一般轉帳:</Title><Hint> 請輸入下列資料:</Hint>"
    u"<AtmNode Name=\" 轉出帳號 :\" Type=\"0\" Cipher=\"0\">請選擇轉出帳號;;活期儲蓄 0123-456789012%%999||0001234567890123;;"
    u"綜合存款 0456-000000001%%999||0004560000000001</AtmNode>"
    u"<AtmNode Name=\"約定轉入帳號\" Type=\"0\" Cipher=\"0\">請選擇約定轉入帳號;;王小明 004-0789000000002%%004||0000000007890002</AtmNode>"
    u"<AtmNode Name=\"非約定常用帳號\" Type=\"0\" Cipher=\"0\">請選擇常用帳號;;陳美麗 005-5555666677778888%%005||5555666677778888</AtmNode>"
    u"<AtmNode Name=\"非約定帳號\" Type=\"0\" Cipher=\"0\">請選擇銀行代碼;;004 臺灣銀行%%004;;005 土地銀行%%005;;999 恆岳銀行%%999</AtmNode>"
    u"<MoneyNode Name=\" 轉帳金額:\" />";
const char16_t kFeeDescription[] =
    u"<Title> 一般繳費 :</Title><AtmNode Name=\" 轉出帳號 :\" Type=\"0\" Cipher=\"0\">請選擇轉出帳號;;活期儲蓄 0123-456789012%%999||0001234567890123</AtmNode>"
    u"<AtmNode Name=\" 虛擬轉入帳號:\" Type=\"0\" Cipher=\"0\">請選擇銀行代碼;;004 臺灣銀行%%004;;999 恆岳銀行%%999</AtmNode>"
    u"<MoneyNode Name=\" 繳費金額:\" />";
const char16_t kTaxDescription[] =
    u"<Title> 線上繳稅 :</Title><AtmNode Name=\" 繳稅扣款帳號 :\" Type=\"0\" Cipher=\"0\">請選擇扣款帳號;;活期儲蓄 0123-456789012%%999||0001234567890123</AtmNode>"
    u"<MoneyNode Name=\" 繳稅金額:\" /><GroupNode Name=\"請選擇稅別\" Type=\"0\" Cipher=\"0\">請選擇稅目%%00000</GroupNode>"
    u"<GroupNode Name=\"綜合所得稅\" Type=\"0\" Cipher=\"0\">請選擇稅目%%00000;;結算申報自繳%%15001;;補繳%%15031</GroupNode>"
    u"<GroupNode Name=\"使用牌照稅\" Type=\"0\" Cipher=\"0\">請選擇稅目%%00000;;牌照稅%%11201</GroupNode>";

// The dialog with a message box over its middle, as the customer sees a validation message.
void SaveWithMessage(QWidget& dialog, const QString& text, const QString& name) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf16(nobrix::kBankCaption), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
    box.adjustSize();
    QPixmap picture = dialog.grab();
    const QPixmap message = box.grab();
    // In the widgets' own pixels: at more than 96 DPI the pictures hold more device pixels than that.
    const int x = (dialog.width() - box.width()) / 2;
    const int y = (dialog.height() - box.height()) / 2;
    QPainter painter(&picture);
    painter.drawPixmap(x, y, message);
    painter.setPen(QColor(96, 96, 96));
    // The rectangle runs from x - 1 to x + width, one pixel outside the box on every side.
    painter.drawRect(x - 1, y - 1, box.width() + 1, box.height() + 1);
    painter.end();
    const QString path = g_out.filePath(name + QStringLiteral(".png"));
    if (!picture.save(path)) {
        std::fprintf(stderr, "nobrix-gallery: cannot write %s\n", path.toLocal8Bit().constData());
        ++g_failures;
    }
}

template <class Dialog>
std::unique_ptr<Dialog> OpenEntry(nobrix::EntryDialogKind kind, const char16_t* description) {
    // These fixed strings of 64 and 512 characters are built once and shared by every dialog
    // opened here.
    static const std::u16string digest(64, u'A'), key(512, u'B');
    auto dialog = std::make_unique<Dialog>(nobrix::EntryRequest{kind, description, digest, key});
    // The dialog is returned even when set-up failed, so its picture is still saved and the
    // failure is counted.
    if (dialog->setUpResult() != 0) {
        std::fprintf(stderr, "nobrix-gallery: a dialog did not set up (%d)\n", dialog->setUpResult());
        ++g_failures;
    }
    return dialog;
}

// Typed key by key, so that the dialog's key rules and hints see each key as they see a customer's.
void Type(QWidget* field, const QString& text) {
    // The events carry key code 0 and only the text, so the field reacts to the character alone.
    // Each press is followed by its release.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
}

void Keyed(nobrix::CEntryDialog& dialog, int digits) {
    // The indices run 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and then repeat. They pick key positions, not
    // the digits those keys show.
    for (int i = 0; i < digits; ++i) dialog.digitKey((i * 7) % 10)->click();
}

void EntryDialogs() {
    using nobrix::CEntryDialog;
    using nobrix::EntryDialogKind;
    // The entry dialogs need these constants, so nothing in this function runs without them.
    if (nobrix::InstallProtectionConstants() != 0) {
        std::fprintf(stderr, "nobrix-gallery: the protection constants did not install\n");
        ++g_failures;
        return;
    }
    nobrix::BindAgentDialogs();
    // The countdowns run on a clock of the gallery's own, moved by hand.
    nobrix::platform::ManualClock clock;
    // The countdowns read this clock only while scopedClock lives, which is until this function
    // returns.
    nobrix::platform::ScopedClock scopedClock(clock);
    QString message;
    // The hook records the last message text instead of showing a box; SaveWithMessage then draws
    // it over the dialog.
    nobrix::SetMessageBoxHook([&message](const QString& text, const QString&) { message = text; });

    using nobrix::CTransferProc;
    Save(*OpenEntry<CTransferProc>(EntryDialogKind::kTransfer, kTransferDescription), QStringLiteral("transfer-empty"));
    // A designated payee chosen: the whole account shows in its list; the amount is still missing.
    auto designated = OpenEntry<CTransferProc>(EntryDialogKind::kTransfer, kTransferDescription);
    // Item 0 is the list's prompt, so index 1 is the first real choice.
    designated->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    designated->list(CTransferProc::kDesignatedList)->setCurrentIndex(1);
    Save(*designated, QStringLiteral("transfer-designated"));
    // A key typed into the keyed-digits display, which takes digits from the keypad only.
    auto typed = OpenEntry<CTransferProc>(EntryDialogKind::kTransfer, kTransferDescription);
    typed->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    // The key goes straight to the keyed-digits display, which takes no typed digits, so the
    // picture shows the keypad-only hint.
    QKeyEvent five(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
    QApplication::sendEvent(typed->display(), &five);
    Save(*typed, QStringLiteral("transfer-keypad-hint"));
    auto transfer = OpenEntry<CTransferProc>(EntryDialogKind::kTransfer, kTransferDescription);
    transfer->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    Type(transfer->amountField(), QStringLiteral("25000"));
    Keyed(*transfer, 12);
    transfer->list(CTransferProc::kBankList)->setCurrentIndex(1);
    // The clock moves 17 seconds before the picture.
    clock.Advance(std::chrono::seconds(17));
    Save(*transfer, QStringLiteral("transfer-filled"));
    // An emptied amount fails validation, so accept leaves the dialog open with its message
    // recorded for the next picture.
    transfer->amountField()->clear();
    transfer->accept();
    SaveWithMessage(*transfer, message, QStringLiteral("transfer-message"));

    using nobrix::CPayFeeProc;
    Save(*OpenEntry<CPayFeeProc>(EntryDialogKind::kFeePayment, kFeeDescription), QStringLiteral("fee-empty"));
    auto fee = OpenEntry<CPayFeeProc>(EntryDialogKind::kFeePayment, kFeeDescription);
    fee->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    fee->list(CPayFeeProc::kBankList)->setCurrentIndex(1);
    Type(fee->amountField(), QStringLiteral("1280"));
    Keyed(*fee, 14);
    Save(*fee, QStringLiteral("fee-filled"));
    // An amount of "000" is set directly, bypassing the key rules, so that accept stops on an
    // amount message.
    fee->amountField()->setText(QStringLiteral("000"));
    fee->accept();
    SaveWithMessage(*fee, message, QStringLiteral("fee-message"));

    using nobrix::CPaymentProc;
    Save(*OpenEntry<CPaymentProc>(EntryDialogKind::kTaxPayment, kTaxDescription), QStringLiteral("tax-empty"));
    auto tax = OpenEntry<CPaymentProc>(EntryDialogKind::kTaxPayment, kTaxDescription);
    tax->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    tax->list(CPaymentProc::kGroupList)->setCurrentIndex(2);
    tax->list(CPaymentProc::kItemList)->setCurrentIndex(1);
    Type(tax->amountField(), QStringLiteral("4500"));
    Type(tax->dueField(), QStringLiteral("030810"));
    Keyed(*tax, 14);
    Save(*tax, QStringLiteral("tax-filled"));
    auto identity = OpenEntry<CPaymentProc>(EntryDialogKind::kTaxPayment, kTaxDescription);
    identity->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
    identity->list(CPaymentProc::kGroupList)->setCurrentIndex(1);
    identity->list(CPaymentProc::kItemList)->setCurrentIndex(1);
    // Only three digits are keyed before a due field text of letters and digits, so accept stops
    // on a validation message.
    Keyed(*identity, 3);
    Type(identity->amountField(), QStringLiteral("12000"));
    Type(identity->dueField(), QStringLiteral("A123456788"));
    identity->accept();
    SaveWithMessage(*identity, message, QStringLiteral("tax-message"));
    // The hook holds message by reference, so it is cleared before message goes out of scope.
    nobrix::SetMessageBoxHook(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* outDir = nullptr;
    int dpi = 96;
    // Only two forms are accepted: OUTDIR alone, or --dpi N OUTDIR. Anything else exits with 2.
    if (argc == 2) {
        outDir = argv[1];
    } else if (argc == 4 && std::string_view(argv[1]) == "--dpi") {
        char* end = nullptr;
        const long value = std::strtol(argv[2], &end, 10);
        // The whole argument must parse as a base-10 number between 48 and 384. For example,
        // "144x" fails because end points at 'x'.
        if (end == argv[2] || *end != '\0' || value < 48 || value > 384) {
            std::fprintf(stderr, "nobrix-gallery: --dpi takes 48 to 384\n");
            return 2;
        }
        dpi = static_cast<int>(value);
        outDir = argv[3];
    } else {
        std::fprintf(stderr, "usage: nobrix-gallery [--dpi N] OUTDIR\n");
        return 2;
    }
    // The platform must be set before QApplication is constructed, because the application picks
    // its platform at construction.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A screen of N DPI: Qt scales every window by N / 96, as it does from the X resources or Wayland.
    if (dpi != 96) setenv("QT_SCALE_FACTOR", std::to_string(dpi / 96.0).c_str(), 1);
    QApplication app(argc, argv);
    g_out = QDir(QString::fromLocal8Bit(outDir));
    // mkpath of "." creates the directory and any missing parents, and succeeds if it already
    // exists.
    if (!g_out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "nobrix-gallery: cannot make %s\n", outDir);
        return 1;
    }
    Keypad();
    KeyStates();
    Buttons();
    SecureStatics();
    Labels();
    Bars();
    ReinsertDialogs();
    EntryDialogs();
    // Exit code 1 means at least one picture could not be written or a dialog did not set up.
    return g_failures == 0 ? 0 : 1;
}
