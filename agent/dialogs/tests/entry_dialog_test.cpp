// The three entry dialogs driven as a customer drives them, under Qt's offscreen platform: which key
// carries which digit is found only by looking at the painted keys; lists, keys and the amount field
// are used as a person would; the entry text is compared byte for byte, and the enciphered entry is
// deciphered by the bank's side under the session key the page sent.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/card/dialog_port.h"
#include "agent/card/keystore.h"
#include "agent/crypto/protect.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/fee_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/home_bank.h"
#include "agent/dialogs/screen_fit.h"
#include "agent/dialogs/tax_dialog.h"
#include "agent/dialogs/transfer_dialog.h"
#include "platform/clock.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nobrix {
namespace {

using testing::Bytes;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// What a person sees on a digit key: the face painted with that digit in the keypad's font.
QImage PaintedKey(const QSize& size, int digit) {
    // Builds a stand-alone key of the keypad's own button class with the same size and caption
    // font, so its painting serves as the reference face for one digit; grab renders it off screen
    // without showing it.
    CxShadeButton key;
    key.resize(size);
    key.setCaptionFont(QStringLiteral("Verdana"), 20, 700);
    key.setCaption(QString::number(digit), false, 0);
    return key.grab().toImage();
}

// Pixels in which two pictures of one size differ.
int Difference(const QImage& a, const QImage& b) {
    // A size mismatch scores one more than every pixel of a, so it loses to any same-sized face:
    // for a 10x10 key it scores 101, above the worst same-size score of 100.
    if (a.size() != b.size()) return a.width() * a.height() + 1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        // Pixel values are compared exactly, with no tolerance, so any anti-aliasing difference
        // counts as a differing pixel.
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    return n;
}

// Key index of each digit, recognised from the keys' paintings: each key is read as the digit whose
// picture it resembles most, and only a clear resemblance counts.
std::array<int, 10> ReadKeypad(const CEntryDialog& dialog) {
    // keyOf is indexed by digit and holds the key index that shows it; a digit no key clearly
    // shows stays -1.
    std::array<int, 10> keyOf;
    keyOf.fill(-1);
    // All ten keys are taken to have key 0's size, and the ten reference faces are painted at that
    // size.
    const QSize size = dialog.digitKey(0)->size();
    std::array<QImage, 10> faces;
    for (int d = 0; d < 10; ++d) faces[static_cast<std::size_t>(d)] = PaintedKey(size, d);
    for (int k = 0; k < 10; ++k) {
        // The grab is converted to the reference faces' format so that pixel values of both
        // pictures are compared in one encoding.
        const QImage painted = dialog.digitKey(k)->grab().toImage().convertToFormat(faces[0].format());
        // best and bestDifference track the closest face, and second the next closest score, so
        // that the margin between them can be judged after all ten faces.
        int best = -1, bestDifference = INT_MAX, second = INT_MAX;
        for (int d = 0; d < 10; ++d) {
            const int difference = Difference(painted, faces[static_cast<std::size_t>(d)]);
            if (difference < bestDifference) {
                second = bestDifference;
                best = d;
                bestDifference = difference;
            } else if (difference < second) {
                second = difference;
            }
        }
        // A key counts only if its best score is under a quarter of the runner-up: best 40 and
        // second 200 gives 160 < 200, accepted; best 60 gives 240, refused, and that digit stays
        // -1. If two keys match one digit, the later key wins.
        if (bestDifference * 4 < second) keyOf[static_cast<std::size_t>(best)] = k;
    }
    return keyOf;
}

// One message box as the hook reports it: its text and its window caption.
struct Message {
    QString text;
    QString caption;
};

// Drives real dialog objects in one Qt application shared by every test, with a bank peer shared
// by the suite, a wrapped session key per test, a hook that records message boxes, and a manual
// clock for the countdowns.
class EntryDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before EnsureGuiApplication, since Qt picks its platform plugin when the application
        // object is built.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureGuiApplication());
        // The key store, protection constants, caption revealer and home bank code are installed
        // once here; each later dialog of every test uses them.
        UseKeyStoreItems(BuiltInKeyStoreItems());
        ASSERT_EQ(InstallProtectionConstants(), 0);
        SetCaptionRevealer(&RevealCaption);
        ASSERT_EQ(LoadDialogHomeBankCode(), 0);
        std::string error;
        peer_ = testing::DeploymentBankPeer(&error);
        // If no peer is found, every test then fails at the assertion in SetUp rather than running
        // without one.
        ASSERT_NE(peer_, nullptr) << error;
    }

    void SetUp() override {
        ASSERT_NE(peer_, nullptr);
        // The session key is wrapped afresh for each test; digest_ and keyText_ are the peer's hex
        // texts widened to the request's UTF-16 form.
        wrapped_ = peer_->WrapSessionKey(key_);
        digest_ = Wide(wrapped_.hashHex);
        keyText_ = Wide(wrapped_.wrappedHex);
        // HomeBankCode is copied one code unit per char, so the expected entries below can be
        // built by plain string concatenation.
        home_ = std::string(HomeBankCode().begin(), HomeBankCode().end());
        // Each message box the dialogs raise is appended to messages_; the lambda captures this,
        // so TearDown must remove the hook before the fixture goes away.
        SetMessageBoxHook([this](const QString& text, const QString& caption) { messages_.push_back({text, caption}); });
    }
    // Clearing the hook keeps a later fixture from being handed a pointer to this one.
    void TearDown() override { SetMessageBoxHook(nullptr); }

public:
    // The request points into description_ through c_str, so description_ must keep its value for
    // as long as the dialog built from the request reads it.
    EntryRequest Request(EntryDialogKind kind) const { return {kind, description_.c_str(), digest_, keyText_}; }

    template <class Dialog>
    std::unique_ptr<Dialog> Open(EntryDialogKind kind, const std::u16string& description) {
        // The description is stored before the dialog is built because Request only borrows it.
        description_ = description;
        auto dialog = std::make_unique<Dialog>(Request(kind));
        // Each end of the dialog stores its result code in end_, which is how tests read
        // kConfirmed, kCancelled or the countdown's code.
        QObject::connect(dialog.get(), &QDialog::finished, [this](int r) { end_ = r; });
        // Reset after connecting, so -1 means the dialog has not ended yet.
        end_ = -1;
        // A dialog whose setup failed is returned without being shown, so callers can check
        // setUpResult themselves.
        if (dialog->setUpResult() == 0) dialog->show();
        return dialog;
    }

public:
    // A pick list's text enciphered as the page sends it.
    std::u16string Enciphered(const std::u16string& list) const { return Wide(testing::SessionEncipherText(key_, list)); }

    void Keys(const CEntryDialog& dialog, const std::string& digits) {
        // The keypad is read again on every call because each dialog lays its digits out
        // differently, as TwoDialogsShowDifferentLayouts checks.
        const std::array<int, 10> keyOf = ReadKeypad(dialog);
        for (const char c : digits) {
            // digits must hold only '0' to '9'; e.g. "12" clicks keyOf[1] and then keyOf[2].
            const int key = keyOf[static_cast<std::size_t>(c - '0')];
            // A failing ASSERT here returns only from Keys; the test's later expectations still
            // run.
            ASSERT_GE(key, 0) << "no key shows " << c;
            QTest::mouseClick(dialog.digitKey(key), Qt::LeftButton);
        }
    }
    // The text is delivered as separate key events, so the field's key filter sees each character
    // as if typed.
    static void Amount(const CEntryDialog& dialog, const char* text) { QTest::keyClicks(dialog.amountField(), text); }
    // Setting the index programmatically still emits Qt's index-change signal, so the dialog
    // reacts as it would to a pick.
    static void Choose(const CEntryDialog& dialog, int list, int index) { dialog.list(list)->setCurrentIndex(index); }

protected:
    // The one message shown since the last call, or empty.
    QString TakeMessage() {
        // Only the last recorded message is returned, but all are dropped: after two boxes this
        // returns the second and leaves messages_ empty.
        QString text = messages_.empty() ? QString() : messages_.back().text;
        messages_.clear();
        return text;
    }

    std::u16string TransferDescription() const {
        // The home bank code is spliced into items of each list, so some payees and one bank
        // choice belong to the home bank.
        const std::u16string h = Wide(home_);
        // The debit list is sent enciphered and the payee lists in clear; the text after an item's
        // %% reappears in the entry, e.g. debit item 1 puts h||0001234567890123 at its start.
        return u"<Title>一般轉帳:</Title><TimeOut>60</TimeOut>"
               u"<AtmNode Name=\"轉出帳號 :\" Type=\"0\" Cipher=\"1\" Default=\"0\">" +
               Enciphered(u"請選擇轉出帳號;;活期 0123%%" + h + u"||0001234567890123;;活期 0456%%004||0000000004560001;;") +
               u"</AtmNode><AtmNode Name=\"約定轉入帳號\" Type=\"0\" Cipher=\"0\">請選擇約定帳號;;王小明 0789%%" + h +
               u"||0000000007890002;;李大同%%005||1111222233334444</AtmNode>"
               u"<AtmNode Name=\"非約定常用帳號\" Type=\"0\" Cipher=\"0\">請選擇常用帳號;;陳美麗%%004||5555666677778888</AtmNode>"
               u"<AtmNode Name=\"非約定帳號\" Type=\"0\" Cipher=\"0\">請選擇銀行;;004 臺灣銀行%%004;;" + h +
               u" 恆岳銀行%%" + h + u";;005 土地銀行%%005</AtmNode><MoneyNode Name=\" 轉帳金額:\" />";
    }
    std::u16string FeeDescription() const {
        // Here the bank list is the enciphered one; debit item 2 carries the home bank code, and
        // the third node is one more plain list.
        return u"<Title>一般繳費</Title><AtmNode Name=\"轉出帳號 :\" Type=\"0\" Cipher=\"0\">請選擇轉出帳號;;活期%%004||0000000004560001;;"
               u"定存%%" + Wide(home_) + u"||0001234567890123</AtmNode>"
               u"<AtmNode Name=\"虛擬轉入帳號:\" Type=\"0\" Cipher=\"1\">" +
               Enciphered(u"請選擇銀行;;004 臺灣銀行%%004;;" + Wide(home_) + u" 恆岳銀行%%" + Wide(home_)) +
               u"</AtmNode><AtmNode Name=\"x\" Type=\"0\" Cipher=\"0\">p;;q%%005</AtmNode><MoneyNode Name=\" 繳費金額:\" />";
    }
    std::u16string TaxDescription() const {
        // The first GroupNode is only a prompt; the second carries its items enciphered and the
        // third in clear, each item ending in a five-digit code that the tax code label and the
        // entry show.
        return u"<Title>線上繳稅</Title><AtmNode Name=\"繳稅扣款帳號 :\" Type=\"0\" Cipher=\"0\">請選擇扣款帳號;;活期%%" +
               Wide(home_) + u"||0001234567890123;;外行%%004||0000000004560001</AtmNode>"
               u"<MoneyNode Name=\" 繳稅金額:\" /><GroupNode Name=\"請選擇稅別\" Type=\"0\" Cipher=\"0\">請選擇稅目%%00000</GroupNode>"
               u"<GroupNode Name=\"綜合所得稅\" Type=\"0\" Cipher=\"1\">" +
               Enciphered(u"請選擇稅目%%00000;;結算申報%%15001;;補繳%%15031;;") +
               u"</GroupNode><GroupNode Name=\"牌照稅\" Type=\"0\" Cipher=\"0\">請選擇稅目%%00000;;使用牌照稅%%11201</GroupNode>";
    }

    // The countdowns run on this clock: it moves only when a test advances it.
    platform::ManualClock clock_;
    // Declared after clock_, so it is built once clock_ exists and is destroyed before it; it
    // makes every countdown of the test read clock_.
    platform::ScopedClock scopedClock_{clock_};
    static const testing::BankPeer* peer_;
    // One fixed session key both wraps for the requests and enciphers the pick lists, so the
    // dialogs can decipher what the tests send.
    const Bytes key_ = testing::FromHex("0123456789ABCDEFFEDCBA9876543210");
    testing::WrappedKey wrapped_;
    // description_ owns the text a request borrows; see Request.
    std::u16string digest_, keyText_, description_;
    std::string home_;
    std::vector<Message> messages_;
    // -1 until a dialog ends; Open resets it each time.
    int end_ = -1;
};

// Filled by SetUpTestSuite and shared by every test of the fixture and its subclasses.
const testing::BankPeer* EntryDialogTest::peer_ = nullptr;

// ---- Transfer ---------------------------------------------------------------------------------------

TEST_F(EntryDialogTest, TransferInEachPayeeMode) {
    struct Case {
        const char* name;
        std::function<void(EntryDialogTest&, CTransferProc&)> enter;
        std::string entry;
    };
    // A copy of home_ is taken here because the expected entries below are built before any lambda
    // runs.
    const std::string h = home_;
    const Case cases[] = {
        {"designated account",
         [](EntryDialogTest& t, CTransferProc& d) {
             // Item 0 of every list is the prompt, so index 1 is the first real account.
             t.Choose(d, CEntryDialog::kDebitList, 1);
             t.Choose(d, CTransferProc::kDesignatedList, 1);
             t.Amount(d, "500");
         },
         h + "||0001234567890123||" + h + "||0000000007890002||2523||500||0||"},
        {"frequent account",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             d.choice(CTransferProc::kFrequentChoice)->click();
             t.Choose(d, CTransferProc::kFrequentList, 1);
             t.Amount(d, "1200");
         },
         h + "||0001234567890123||004||5555666677778888||2521||1200||1||"},
        {"typed account, 17 digits keyed",
         [](EntryDialogTest& t, CTransferProc& d) {
             // Debit item 2 is the account at bank 004, so the entry starts 004||0000000004560001.
             t.Choose(d, CEntryDialog::kDebitList, 2);
             // Seventeen digits are keyed but the entry holds the first sixteen, 1234567890123456.
             t.Keys(d, "12345678901234567");
             // The bank list is prompt, 004, the home bank, 005, so index 2 puts the home code in
             // the entry and index 3 puts 005.
             t.Choose(d, CTransferProc::kBankList, 2);
             t.Amount(d, "99999999");
         },
         "004||0000000004560001||" + h + "||1234567890123456||2522||99999999||2||"},
        {"typed account at two other banks",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 2);
             t.Keys(d, "7654321");
             t.Choose(d, CTransferProc::kBankList, 3);
             t.Amount(d, "10");
         },
         "004||0000000004560001||005||7654321||2524||10||2||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
        ASSERT_EQ(dialog->setUpResult(), 0);
        // No choice is made yet, so the confirm button starts disabled in every case.
        EXPECT_FALSE(dialog->confirmButton()->isEnabled());
        c.enter(*this, *dialog);
        EXPECT_TRUE(dialog->confirmButton()->isEnabled());
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        // The streamed TakeMessage prints the unexpected message's text on failure.
        EXPECT_TRUE(messages_.empty()) << TakeMessage().toStdString();
        EXPECT_EQ(end_, CEntryDialog::kConfirmed);
        // entryText is compared to the ASCII entry widened by Wide, character for character.
        EXPECT_EQ(std::u16string(dialog->entryText()), Wide(c.entry));
    }
}

TEST_F(EntryDialogTest, TransferListsFromTheDescription) {
    // Default="2" makes item 2 the starting selection of the debit list, as the loop checks.
    const std::u16string debit = u"<AtmNode Name=\"扣款\" Type=\"0\" Cipher=\"0\" Default=\"2\">請選擇;;甲%%004||1;;乙%%005||2</AtmNode>";
    struct Case {
        const char* name;
        std::u16string nodes;
        // Whether the designated and frequent choice buttons are expected to be enabled for that
        // description.
        bool designated, frequent;  // choice buttons enabled
    };
    const Case cases[] = {
        {"all lists filled", debit + u"<AtmNode Name=\"約定\" Type=\"0\" Cipher=\"0\">p;;a%%004||1</AtmNode>"
                                     u"<AtmNode Name=\"常用\" Type=\"0\" Cipher=\"0\">p;;b%%004||2</AtmNode>",
         true, true},
        {"designated list enciphered and empty", debit + u"<AtmNode Name=\"約定\" Type=\"0\" Cipher=\"1\"></AtmNode>"
                                                         u"<AtmNode Name=\"常用\" Type=\"0\" Cipher=\"0\">p;;b%%004||2</AtmNode>",
         false, true},
        {"frequent list closed without content", debit + u"<AtmNode Name=\"約定\" Type=\"0\" Cipher=\"0\">p;;a%%004||1</AtmNode>"
                                                         u"<AtmNode Name=\"常用\" Type=\"0\" Cipher=\"0\" />",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the lists are sent, with no title, timeout or amount node, and setup still
        // succeeds.
        auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, c.nodes);
        ASSERT_EQ(dialog->setUpResult(), 0);
        EXPECT_EQ(dialog->label(CTransferProc::kDebitCaption)->text(), QStringLiteral("扣款"));
        EXPECT_EQ(dialog->list(CEntryDialog::kDebitList)->currentIndex(), 2) << "the Default item";
        EXPECT_EQ(dialog->choice(CTransferProc::kDesignatedChoice)->isEnabled(), c.designated);
        EXPECT_EQ(dialog->choice(CTransferProc::kFrequentChoice)->isEnabled(), c.frequent);
        // Where the page sent no accounts for the choice, the hint beside 確定 points to the other choices.
        EXPECT_EQ(dialog->confirmHint()->text(),
                  QString::fromUtf16(c.designated ? kNeedDesignatedHint : kNeedOtherPayeeChoiceHint));
        // Clicking a disabled Qt button does nothing, so in the third case the mode and hint stay
        // as they were.
        dialog->choice(CTransferProc::kFrequentChoice)->click();
        EXPECT_EQ(dialog->list(CTransferProc::kFrequentList)->isEnabled(), c.frequent);
        EXPECT_EQ(dialog->confirmHint()->text(), QString::fromUtf16(c.frequent ? kNeedFrequentHint : kNeedDesignatedHint))
            << "a disabled choice does not take the click";
    }
}

TEST_F(EntryDialogTest, TransferValidationMessages) {
    struct Case {
        const char* name;
        std::function<void(EntryDialogTest&, CTransferProc&)> enter;
        const char16_t* message;
    };
    // Each case stops just before one requirement, so the message shown is the first one missing
    // in the dialog's order.
    const Case cases[] = {
        {"no debit account", [](EntryDialogTest&, CTransferProc&) {}, u"請選擇轉出帳號"},
        {"no designated account", [](EntryDialogTest& t, CTransferProc& d) { t.Choose(d, CEntryDialog::kDebitList, 1); },
         u"請選擇約定轉入帳號"},
        {"no frequent account",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             d.choice(CTransferProc::kFrequentChoice)->click();
         },
         u"請選擇非約定常用帳號"},
        {"no bank for a typed account",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             // Seven digits are enough for a typed account, so only the missing bank is reported.
             t.Keys(d, "1234567");
         },
         u"請選擇銀行代碼"},
        {"six digits typed",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             // The bank is chosen, so the six-digit account is what remains wrong.
             t.Keys(d, "123456");
             t.Choose(d, CTransferProc::kBankList, 1);
         },
         u"請確認輸入正確之非約定帳號"},
        {"no amount",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             t.Choose(d, CTransferProc::kDesignatedList, 1);
         },
         u"請確認輸入金額"},
        {"amount of zeros left by deleting its first digit",
         [](EntryDialogTest& t, CTransferProc& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             t.Choose(d, CTransferProc::kDesignatedList, 1);
             t.Amount(d, "100");
             QTest::keyClick(d.amountField(), Qt::Key_Home);
             // "100" with its first digit deleted leaves "00", which reaches the zero-amount check
             // rather than the empty-amount one.
             QTest::keyClick(d.amountField(), Qt::Key_Delete);
         },
         u"金額不得輸入為零,請重新輸入!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
        c.enter(*this, *dialog);
        dialog->accept();  // Enter on the dialog, whatever the button's state
        EXPECT_EQ(TakeMessage(), QString::fromUtf16(c.message));
        // The dialog did not finish, so end_ keeps the -1 Open set.
        EXPECT_EQ(end_, -1) << "the dialog stays open";
        // A refused accept leaves no entry text behind.
        EXPECT_TRUE(dialog->entryText().empty());
    }
}

TEST_F(EntryDialogTest, TransferConfirmButtonRules) {
    auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    CButtonEx* confirm = dialog->confirmButton();
    Choose(*dialog, CEntryDialog::kDebitList, 1);
    // A leading zero is refused by the amount field, so "0" typed first leaves it empty.
    Amount(*dialog, "0");
    EXPECT_EQ(dialog->amountField()->text(), QString()) << "no leading zero";
    Amount(*dialog, "10");
    EXPECT_EQ(dialog->amountField()->text(), QStringLiteral("10"));
    // Keying digits on the keypad switches the payee mode to a typed account by itself.
    Keys(*dialog, "123456");
    EXPECT_EQ(dialog->payeeMode(), CTransferProc::kTyped);
    Choose(*dialog, CTransferProc::kBankList, 1);
    // With bank, amount and debit set, only the digit count keeps the button disabled.
    EXPECT_FALSE(confirm->isEnabled()) << "six digits";
    Keys(*dialog, "7");
    EXPECT_TRUE(confirm->isEnabled()) << "seven digits";
    // Backspace on a two-character amount keeps it; on one character it disables.
    QTest::keyClick(dialog->amountField(), Qt::Key_Backspace);
    EXPECT_TRUE(confirm->isEnabled());
    QTest::keyClick(dialog->amountField(), Qt::Key_Backspace);
    EXPECT_FALSE(confirm->isEnabled());
    Amount(*dialog, "5");
    EXPECT_TRUE(confirm->isEnabled());
    // Pasting puts nothing in the field.
    QTest::keyClick(dialog->amountField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(dialog->amountField()->text(), QStringLiteral("5"));
    // Letters are not typed into the amount.
    Amount(*dialog, "a.-");
    EXPECT_EQ(dialog->amountField()->text(), QStringLiteral("5"));
    // 更正 then 清除.
    QTest::mouseClick(dialog->correctKey(), Qt::LeftButton);
    // 更正 removes the last keyed digit, taking seven back to six and disabling confirm again.
    EXPECT_EQ(dialog->keyedDigits(), 6);
    EXPECT_FALSE(confirm->isEnabled());
    QTest::mouseClick(dialog->clearKey(), Qt::LeftButton);
    EXPECT_EQ(dialog->keyedDigits(), 0);
    // The designated choice clears what was keyed; clicking into the display goes back to a typed account.
    Keys(*dialog, "12");
    // Switching to the designated choice both clears the keyed digits and swaps which lists are
    // enabled.
    dialog->choice(CTransferProc::kDesignatedChoice)->click();
    EXPECT_EQ(dialog->keyedDigits(), 0);
    EXPECT_TRUE(dialog->list(CTransferProc::kDesignatedList)->isEnabled());
    EXPECT_FALSE(dialog->list(CTransferProc::kBankList)->isEnabled());
    // The point (20, 10) lies inside the display, so the click reaches it and selects typed entry
    // again.
    QTest::mouseClick(dialog->display(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(dialog->payeeMode(), CTransferProc::kTyped);
    EXPECT_TRUE(dialog->list(CTransferProc::kBankList)->isEnabled());
    EXPECT_FALSE(dialog->list(CTransferProc::kDesignatedList)->isEnabled());
}

// Beside the buttons: why 確定 is disabled, the first missing thing in the dialog's order, empty once enabled.
TEST_F(EntryDialogTest, ConfirmHintTellsWhatIsMissing) {
    struct Step {
        const char* action;
        std::function<void(CEntryDialog&)> act;
        const char16_t* missing;
    };
    // The cast assumes a transfer dialog; click is used only in the transfer steps.
    const auto click = [](int id) {
        return [id](CEntryDialog& d) { static_cast<CTransferProc&>(d).choice(id)->click(); };
    };
    // Keys is a member since it reads the keypad, so this factory captures this.
    const auto keys = [this](const char* digits) { return [this, digits](CEntryDialog& d) { Keys(d, digits); }; };
    const auto amount = [](const char* text) { return [text](CEntryDialog& d) { Amount(d, text); }; };
    const auto choose = [](int list, int index) { return [list, index](CEntryDialog& d) { Choose(d, list, index); }; };
    const auto backspace = [](CEntryDialog& d) { QTest::keyClick(d.amountField(), Qt::Key_Backspace); };
    const auto clear = [](CEntryDialog& d) { QTest::mouseClick(d.clearKey(), Qt::LeftButton); };
    // dueField belongs to the tax dialog; this step is used only in the tax list, once for a date
    // and once for an identity number.
    const auto dueField = [](const char* text) {
        return [text](CEntryDialog& d) { QTest::keyClicks(static_cast<CPaymentProc&>(d).dueField(), text); };
    };
    // Each step acts, then checks the hint against the first missing requirement; e.g. after the
    // amount "25" nothing is missing, and the frequent choice then asks for a frequent payee.
    const std::vector<Step> transfer = {
        {"nothing chosen", [](CEntryDialog&) {}, kNeedDebitHint},
        {"debit account", choose(CEntryDialog::kDebitList, 1), kNeedDesignatedHint},
        {"designated payee", choose(CTransferProc::kDesignatedList, 1), kNeedAmountHint},
        {"amount", amount("25"), nullptr},
        {"frequent choice", click(CTransferProc::kFrequentChoice), kNeedFrequentHint},
        {"typed choice", click(CTransferProc::kTypedChoice), kNeedBankHint},
        {"bank", choose(CTransferProc::kBankList, 1), kNeedPayeeDigitsHint},
        {"six digits", keys("123456"), kNeedPayeeDigitsHint},
        {"seven digits", keys("7"), nullptr},
        {"backspace on two digits", backspace, nullptr},
        {"backspace on one digit", backspace, kNeedAmountHint},
    };
    // After 清除 the keyed digits are gone, so the hint goes back to asking for them while the other
    // fields stay filled.
    const std::vector<Step> fee = {
        {"nothing chosen", [](CEntryDialog&) {}, kNeedDebitHint},
        {"debit account", choose(CEntryDialog::kDebitList, 1), kNeedBankHint},
        {"bank", choose(CPayFeeProc::kBankList, 1), kNeedPayeeDigitsHint},
        {"seven digits", keys("1234567"), kNeedAmountHint},
        {"amount", amount("75"), nullptr},
        {"清除", clear, kNeedPayeeDigitsHint},
    };
    const std::vector<Step> tax = {
        {"nothing chosen", [](CEntryDialog&) {}, kNeedTaxDebitHint},
        {"debit account and licence tax", [](CEntryDialog& d) {
             Choose(d, CEntryDialog::kDebitList, 1);
             Choose(d, CPaymentProc::kGroupList, 2);
             Choose(d, CPaymentProc::kItemList, 1);
         }, kNeedPaymentNumberHint},
        {"payment number", keys("1234567"), kNeedAmountHint},
        {"amount", amount("10"), kNeedDueDateHint},
        {"due date", dueField("030810"), nullptr},
        {"清除", clear, kNeedPaymentNumberHint},
        {"identity tax item", [](CEntryDialog& d) {
             Choose(d, CPaymentProc::kGroupList, 1);
             Choose(d, CPaymentProc::kItemList, 1);
         }, kNeedTaxOfficeHint},
        {"tax office code", keys("123"), kNeedIdentityHint},
        {"identity number", dueField("A123456789"), nullptr},
    };
    // A null missing hint means the button must be enabled, so hint and button state are checked
    // against each other at every step.
    const auto run = [](CEntryDialog& dialog, const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.action);
            step.act(dialog);
            const QString missing = step.missing == nullptr ? QString() : QString::fromUtf16(step.missing);
            EXPECT_EQ(dialog.confirmHint()->text(), missing);
            EXPECT_EQ(dialog.confirmButton()->isEnabled(), step.missing == nullptr);
        }
    };
    {
        SCOPED_TRACE("transfer");
        // The dialog returned by Open lives until the end of this full expression, which is long
        // enough for run.
        run(*Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription()), transfer);
    }
    {
        SCOPED_TRACE("fee");
        run(*Open<CPayFeeProc>(EntryDialogKind::kFeePayment, FeeDescription()), fee);
    }
    {
        SCOPED_TRACE("tax");
        run(*Open<CPaymentProc>(EntryDialogKind::kTaxPayment, TaxDescription()), tax);
    }
    // Hints replace message boxes here, since no step calls accept.
    EXPECT_TRUE(messages_.empty());
}

// Keys typed where only the on-screen keypad enters digits are dropped, and the hint says where to key them.
TEST_F(EntryDialogTest, TypedKeysOutsideTheirFieldsAreDroppedWithAHint) {
    auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    Choose(*dialog, CEntryDialog::kDebitList, 1);
    // The click moves focus off the amount field, so the typed keys below reach the display.
    QTest::mouseClick(dialog->display(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(dialog->focusWidget(), dialog->display()) << "the click takes the keyboard from the amount field";
    QTest::keyClicks(dialog->display(), "12a");
    EXPECT_EQ(dialog->keyedDigits(), 0);
    EXPECT_EQ(dialog->amountField()->text(), QString());
    // Typed digits and letters are both dropped, and the hint names the keypad as the way to enter
    // them.
    EXPECT_EQ(dialog->confirmHint()->text(), QString::fromUtf16(kKeypadOnlyHint));
    // The next change of state gives the reason again.
    Choose(*dialog, CTransferProc::kBankList, 1);
    // Any later change of state replaces the keypad hint with the usual missing-requirement one.
    EXPECT_EQ(dialog->confirmHint()->text(), QString::fromUtf16(kNeedPayeeDigitsHint));
    Amount(*dialog, "x");
    EXPECT_EQ(dialog->amountField()->text(), QString());
    // A letter in the amount field is dropped with its own hint.
    EXPECT_EQ(dialog->confirmHint()->text(), QString::fromUtf16(kAmountDigitsHint));
    EXPECT_TRUE(messages_.empty());
}

// At 144 DPI (1.5 device pixels a pixel) a 1366x768 screen is 910x512 pixels: with a 32-pixel panel and
// the title bar each entry dialog fits, each control lies inside it, the framed display sits on even
// pixels (its frame is drawn around it, in whole device pixels), and a payee list shows a whole account.
TEST_F(EntryDialogTest, DialogsFitA1366x768ScreenAt144Dpi) {
    std::vector<std::unique_ptr<CEntryDialog>> dialogs;
    dialogs.push_back(Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription()));
    dialogs.push_back(Open<CPayFeeProc>(EntryDialogKind::kFeePayment, FeeDescription()));
    dialogs.push_back(Open<CPaymentProc>(EntryDialogKind::kTaxPayment, TaxDescription()));
    for (const auto& dialog : dialogs) {
        SCOPED_TRACE(dialog->windowTitle().toStdString());
        // 1366 * 2 / 3 is 910 in integer arithmetic, the screen's width in pixels at 1.5 device
        // pixels a pixel.
        EXPECT_LE(dialog->width(), 1366 * 2 / 3);
        // 768 * 2 / 3 is 512, less 32 for the panel leaves 480 for the dialog's height plus the
        // title bar allowance.
        EXPECT_LE(dialog->height() + kTitleBarAllowance, 768 * 2 / 3 - 32);
        // Only direct children are checked, and those that are windows of their own are skipped,
        // since they need not lie inside the dialog.
        for (const QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->isWindow()) {
            EXPECT_TRUE(dialog->rect().contains(child->geometry())) << child->objectName().toStdString();
        }
        }
        const QRect display = dialog->display()->geometry();
        // The four remainders add up to zero only if position and size are all even numbers.
        EXPECT_EQ(display.x() % 2 + display.y() % 2 + display.width() % 2 + display.height() % 2, 0);
    }
    // Descriptions with long item texts, to check that a selected account shows whole in its list.
    auto transfer = Open<CTransferProc>(
        EntryDialogKind::kTransfer,
        u"<AtmNode Type=\"0\" Cipher=\"0\">請選擇;;活期 0123-456789012%%999||0001234567890123</AtmNode>"
        u"<AtmNode Type=\"0\" Cipher=\"0\">請選擇;;王小明 004-0789000000002%%004||0000000007890002</AtmNode>"
        u"<AtmNode Type=\"0\" Cipher=\"0\">請選擇;;陳美麗 005-5555666677778888%%005||5555666677778888</AtmNode>");
    for (const int id : {static_cast<int>(CTransferProc::kDesignatedList), static_cast<int>(CTransferProc::kFrequentList)}) {
        QComboBox* list = transfer->list(id);
        // The lists may start disabled; enabling them lets the current item be set and measured.
        list->setEnabled(true);
        list->setCurrentIndex(1);
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.editable = false;
        // The edit field rectangle is where the style draws the current item, inside the frame and
        // the arrow.
        const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
        // The current item's width in the list's font must fit that field.
        EXPECT_LE(list->fontMetrics().horizontalAdvance(list->currentText()), field.width()) << list->currentText().toStdString();
    }
    // An item longer than the list still shows whole when the list is open.
    auto longer = Open<CTransferProc>(
        EntryDialogKind::kTransfer,
        u"<AtmNode Type=\"0\" Cipher=\"0\">請選擇;;活期%%999||0001234567890123</AtmNode>"
        u"<AtmNode Type=\"0\" Cipher=\"0\">請選擇;;歐陽美麗股份有限公司 004-0789000000002 薪資%%004||0000000007890002</AtmNode>");
    QComboBox* list = longer->list(CTransferProc::kDesignatedList);
    // The popup is made at least as wide as the long item, and wider than the closed list.
    EXPECT_GE(list->view()->minimumWidth(), list->view()->fontMetrics().horizontalAdvance(list->itemText(1)));
    EXPECT_GT(list->view()->minimumWidth(), list->width());
}

TEST_F(EntryDialogTest, KeyedDigitsStopAtSixteenAndStayProtected) {
    auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    // Seventeen digits are keyed; only sixteen are kept.
    Keys(*dialog, "98765432109876543");
    EXPECT_EQ(dialog->keyedDigits(), 16);
    QTest::mouseClick(dialog->correctKey(), Qt::LeftButton);
    EXPECT_EQ(dialog->keyedDigits(), 15);
    // No widget text, tooltip or accessible name holds a clear digit of the keypad or the keyed number.
    for (const QWidget* w : dialog->findChildren<QWidget*>()) {
        // Tooltips, accessible names and button or secure-label texts are the places a widget can
        // expose text.
        QStringList texts = {w->toolTip(), w->accessibleName()};
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) texts << b->text();
        if (const auto* s = dynamic_cast<const CSecureStatic*>(w)) texts << s->text();
        for (const QString& t : texts) {
            EXPECT_FALSE(t.contains(QStringLiteral("987654"))) << w->objectName().toStdString();
            // Keys whose object name parses to a number in the digit-key range must not carry a
            // single clear digit as their text.
            if (w->objectName().toInt() >= CEntryDialog::kFirstDigitKey && w->objectName().toInt() < CEntryDialog::kCorrectKey) {
                EXPECT_EQ(t.size() == 1 && t[0].isDigit(), false) << "a key names its digit";
            }
        }
    }
    // Key 0's text is twelve characters long though the key shows one digit, so what the widget
    // holds is the protected caption.
    EXPECT_EQ(dialog->digitKey(0)->text().size(), 12) << "a protected caption of one digit";
    EXPECT_FALSE(dialog->display()->text().isEmpty());
}

TEST_F(EntryDialogTest, TwoDialogsShowDifferentLayouts) {
    auto first = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    // Both dialogs must have all ten digits recognised, or the layouts could differ only through
    // unread keys.
    const std::array<int, 10> a = ReadKeypad(*first);
    auto second = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    const std::array<int, 10> b = ReadKeypad(*second);
    for (int d = 0; d < 10; ++d) {
        EXPECT_GE(a[static_cast<std::size_t>(d)], 0);
        EXPECT_GE(b[static_cast<std::size_t>(d)], 0);
    }
    EXPECT_NE(a, b);
}

TEST_F(EntryDialogTest, CountdownEndsOnTheTestsClock) {
    struct Case {
        std::u16string timeOut;
        int ticks;
        const char* label;
    };
    // An absent timeout and one that is not a number ("6O" holds a letter) both fall back to 300
    // seconds.
    const Case cases[] = {{u"<TimeOut>60</TimeOut>", 60, "60 秒後自動登出"},
                          {u"", 300, "300 秒後自動登出"},
                          {u"<TimeOut>6O</TimeOut>", 300, "300 秒後自動登出"},
                          {u"<TimeOut>2</TimeOut>", 2, "2 秒後自動登出"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        auto dialog = Open<CPayFeeProc>(EntryDialogKind::kFeePayment, c.timeOut + FeeDescription());
        EXPECT_EQ(dialog->label(CPayFeeProc::kCountdown)->text(), QString::fromUtf8(c.label));
        // After ticks - 1 seconds the label reads one second left and the dialog is still open: 60
        // gives 59 advances.
        for (int i = 0; i < c.ticks - 1; ++i) clock_.Advance(std::chrono::seconds(1));
        EXPECT_EQ(end_, -1);
        EXPECT_EQ(dialog->label(CPayFeeProc::kCountdown)->text(), QStringLiteral("1 秒後自動登出"));
        clock_.Advance(std::chrono::seconds(1));
        // The last second ends the dialog with the countdown's code and exactly one message box.
        EXPECT_EQ(end_, kCodeCountdownExpired);
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].text, QString::fromUtf16(kTimeOutMessage));
        EXPECT_EQ(messages_[0].caption, QStringLiteral("恆岳銀行"));
        // Cleared so the next case counts its own message.
        messages_.clear();
    }
}

TEST_F(EntryDialogTest, CancelAndEscapeEndCancelled) {
    auto dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(end_, CEntryDialog::kCancelled);
    dialog = Open<CTransferProc>(EntryDialogKind::kTransfer, TransferDescription());
    Amount(*dialog, "12");
    // Escape ends the dialog even while the amount field has focus and holds text.
    QTest::keyClick(dialog->amountField(), Qt::Key_Escape);
    EXPECT_EQ(end_, CEntryDialog::kCancelled);
}

// ---- Through the dialog port, as the agent runs them ------------------------------------------------

class EntryPortTest : public EntryDialogTest {
protected:
    void SetUp() override {
        EntryDialogTest::SetUp();
        // The dialog port is bound to the launcher that opens a dialog window, as the agent binds
        // it.
        BindDialogPort({.entryDialog = &RunEntryDialogWindow});
    }
    void TearDown() override {
        // An empty binding is restored before the base TearDown removes the message hook.
        BindDialogPort({});
        EntryDialogTest::TearDown();
    }

    // Runs the launcher; `drive` works the dialog once it is open (nullptr: none may open).
    std::int32_t Launch(EntryDialogKind kind, const std::u16string& description, std::function<void(CEntryDialog&)> drive,
                        EntryOutput& output) {
        description_ = description;
        bool opened = false;
        // A zero-time timer runs only once an event loop turns, so it fires while the dialog
        // launched below is modal and finds it as the active modal widget.
        QTimer::singleShot(0, [&] {
            auto* dialog = dynamic_cast<CEntryDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            opened = true;
            if (drive) {
                drive(*dialog);
            } else {
                // With no drive given, any dialog that did open is rejected so the launch still
                // returns; the check below then fails because one opened.
                dialog->reject();
            }
        });
        const std::int32_t result = RunEntryDialog(Request(kind), output);
        // opened shows whether a modal entry dialog existed when the timer fired.
        EXPECT_EQ(opened, drive != nullptr);
        // Running pending events lets a timer that never fired run now, while opened and drive
        // still exist.
        QCoreApplication::processEvents();
        return result;
    }

    // The bank's side deciphers the enciphered entry; it must be the clear entry's UTF-16LE bytes.
    void ExpectBankReads(const EntryOutput& output) {
        bool ok = false;
        // The enciphered entry is hex text; ok turns false if it is not.
        const Bytes cipher = testing::FromHex(std::string(output.enciphered.begin(), output.enciphered.end()), &ok);
        ASSERT_TRUE(ok);
        const Bytes clear = testing::SessionDecipher(key_, cipher, &ok);
        ASSERT_TRUE(ok);
        Bytes expected;
        // Each UTF-16 unit becomes two bytes, low byte first: u"0" becomes 0x30, 0x00.
        for (const char16_t c : output.clear) {
            expected.push_back(static_cast<std::uint8_t>(c & 0xFF));
            expected.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        EXPECT_EQ(clear, expected);
    }
};

TEST_F(EntryPortTest, ConfirmedEntriesReachTheBankEnciphered) {
    struct Case {
        EntryDialogKind kind;
        std::u16string description;
        std::function<void(EntryPortTest&, CEntryDialog&)> drive;
        std::string entry;
    };
    const std::string h = home_;
    const Case cases[] = {
        {EntryDialogKind::kTransfer, TransferDescription(),
         [](EntryPortTest& t, CEntryDialog& d) {
             t.Choose(d, CEntryDialog::kDebitList, 1);
             // Designated item 2 is the payee at bank 005, which the entry shows after the debit
             // account.
             t.Choose(d, CTransferProc::kDesignatedList, 2);
             t.Amount(d, "3000");
             QTest::mouseClick(d.confirmButton(), Qt::LeftButton);
         },
         h + "||0001234567890123||005||1111222233334444||2521||3000||0||"},
        {EntryDialogKind::kFeePayment, FeeDescription(),
         [](EntryPortTest& t, CEntryDialog& d) {
             t.Choose(d, CEntryDialog::kDebitList, 2);
             t.Choose(d, CPayFeeProc::kBankList, 2);
             // The fee payee number is fourteen keyed digits, kept whole.
             t.Keys(d, "95000123456789");
             t.Amount(d, "1280");
             QTest::mouseClick(d.confirmButton(), Qt::LeftButton);
         },
         h + "||0001234567890123||" + h + "||95000123456789||2523||1280||"},
        {EntryDialogKind::kTaxPayment, TaxDescription(),
         [](EntryPortTest& t, CEntryDialog& d) {
             auto& tax = dynamic_cast<CPaymentProc&>(d);
             t.Choose(d, CEntryDialog::kDebitList, 1);
             t.Choose(d, CPaymentProc::kGroupList, 2);
             t.Choose(d, CPaymentProc::kItemList, 1);
             t.Keys(d, "12345678901234");
             t.Amount(d, "4500");
             // Due date 030229, which the due-date filter accepts.
             QTest::keyClicks(tax.dueField(), "030229");
             QTest::mouseClick(d.confirmButton(), Qt::LeftButton);
         },
         h + "||0001234567890123||2532||牌照稅||使用牌照稅||11201||12345678901234||4500||030229||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EntryOutput output;
        const std::int32_t result = Launch(c.kind, c.description, [&](CEntryDialog& d) { c.drive(*this, d); }, output);
        EXPECT_TRUE(messages_.empty()) << TakeMessage().toStdString();
        ASSERT_EQ(result, 0);
        EXPECT_EQ(QString::fromStdU16String(std::u16string(output.clear.begin(), output.clear.end())),
                  QString::fromStdString(c.entry));
        ExpectBankReads(output);
    }
}

TEST_F(EntryPortTest, EndsOtherThanConfirmation) {
    EntryOutput output;
    // Seeded with stale text to check that a cancelled launch empties the output.
    output.clear = u"stale";
    // Cancelled.
    EXPECT_EQ(Launch(EntryDialogKind::kTransfer, TransferDescription(), [](CEntryDialog& d) { d.reject(); }, output),
              kCodeCancelled);
    EXPECT_TRUE(output.clear.empty());
    EXPECT_TRUE(output.enciphered.empty());
    // Timed out on the dialog's own clock after two ticks.
    EXPECT_EQ(Launch(EntryDialogKind::kFeePayment, u"<TimeOut>2</TimeOut>" + FeeDescription(),
                     [this](CEntryDialog&) {
                         // Both ticks are taken inside the dialog's loop, so the two-second
                         // countdown expires there.
                         clock_.Advance(std::chrono::seconds(1));
                         clock_.Advance(std::chrono::seconds(1));
                     },
                     output),
              kCodeCountdownExpired);
    EXPECT_EQ(TakeMessage(), QString::fromUtf16(kTimeOutMessage));
    // Description errors end it before any window shows.
    struct Case {
        std::u16string description;
        const char16_t* message;
    };
    const Case cases[] = {
        {u"", u"請確認正確XML資料"},
        {u"<AtmNode Name=\"a\" Type=\"0\" Cipher=\"1\">0123456789ABCDEF01234567</AtmNode>", u"獲取XML下拉選單資料失敗"},
        {u"<AtmNode Name=\"a\" Type=\"0\" Cipher=\"1\">0123456789ABCDEF</AtmNode>", u"獲取XML下拉選單資料失敗"},
        {u"<AtmNode Name=\"a\"", u"不正確之XML資料"},
    };
    for (const EntryDialogKind kind : {EntryDialogKind::kTransfer, EntryDialogKind::kFeePayment, EntryDialogKind::kTaxPayment}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(QString::fromStdU16String(c.description).toStdString());
            // nullptr drive: Launch expects that no dialog opens, and the result is still the
            // cancelled code.
            EXPECT_EQ(Launch(kind, c.description, nullptr, output), kCodeCancelled);
            EXPECT_EQ(TakeMessage(), QString::fromUtf16(c.message));
        }
    }
}

// ---- Fee payment ------------------------------------------------------------------------------------

TEST_F(EntryDialogTest, FeeConfirmButtonAndMessages) {
    auto dialog = Open<CPayFeeProc>(EntryDialogKind::kFeePayment, FeeDescription());
    // The caption comes from the enciphered node's Name, and the bank list's items from its
    // deciphered text.
    EXPECT_EQ(dialog->label(CPayFeeProc::kPayeeCaption)->text(), QStringLiteral("虛擬轉入帳號:"));
    EXPECT_EQ(dialog->list(CPayFeeProc::kBankList)->itemText(1), QStringLiteral("004 臺灣銀行"));
    // accept bypasses the button, so each missing requirement shows its message in turn.
    dialog->accept();
    EXPECT_EQ(TakeMessage(), QStringLiteral("請選擇轉出帳號"));
    Choose(*dialog, CEntryDialog::kDebitList, 1);
    dialog->accept();
    EXPECT_EQ(TakeMessage(), QStringLiteral("請選擇銀行代碼"));
    Choose(*dialog, CPayFeeProc::kBankList, 1);
    Amount(*dialog, "75");
    Keys(*dialog, "123456");
    // Six digits keep the button disabled, and accept reports the same shortfall as a message.
    EXPECT_FALSE(dialog->confirmButton()->isEnabled());
    dialog->accept();
    EXPECT_EQ(TakeMessage(), QStringLiteral("請確認輸入正確之非約定帳號"));
    Keys(*dialog, "7");
    EXPECT_TRUE(dialog->confirmButton()->isEnabled());
    // 清除 empties the keyed number, so seven fresh digits are keyed before confirming.
    QTest::mouseClick(dialog->clearKey(), Qt::LeftButton);
    EXPECT_FALSE(dialog->confirmButton()->isEnabled());
    Keys(*dialog, "5500123");
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(end_, CEntryDialog::kConfirmed);
    // Debit item 1, bank item 1 and the seven keyed digits; the fee entry has no mode field at its
    // end.
    EXPECT_EQ(dialog->entryText(), u"004||0000000004560001||004||5500123||2563||75||");
}

// ---- Tax payment ------------------------------------------------------------------------------------

class TaxDialogTest : public EntryDialogTest {
protected:
    // Each call opens a fresh tax dialog from the fixture's tax description.
    std::unique_ptr<CPaymentProc> OpenTax() { return Open<CPaymentProc>(EntryDialogKind::kTaxPayment, TaxDescription()); }
    // Debit account, tax type and item chosen; the item 1 of group 1 is the identity code 15001.
    void Prepare(CPaymentProc& d, int group, int item) {
        // The lists are chosen in this order because choosing a group rebuilds the item list.
        Choose(d, CEntryDialog::kDebitList, 1);
        Choose(d, CPaymentProc::kGroupList, group);
        Choose(d, CPaymentProc::kItemList, item);
    }
};

TEST_F(TaxDialogTest, IdentityModeEntry) {
    auto dialog = OpenTax();
    EXPECT_FALSE(dialog->confirmButton()->isEnabled());
    // Group 1, item 2 is the code 15031, which switches the captions to a tax office code and an
    // identity number.
    Prepare(*dialog, 1, 2);
    EXPECT_EQ(dialog->label(CPaymentProc::kTaxCode)->text(), QStringLiteral("15031"));
    EXPECT_EQ(dialog->label(CPaymentProc::kNumberCaption)->text(), QStringLiteral("稽徵機關代號:"));
    EXPECT_EQ(dialog->label(CPaymentProc::kFieldCaption)->text(), QStringLiteral("身分證字號或營利事業統一編號"));
    EXPECT_TRUE(dialog->label(CPaymentProc::kDueHint)->text().isEmpty());
    Keys(*dialog, "3813");
    // A tax office code takes three digits, so "3813" keeps 381, as the entry shows.
    EXPECT_EQ(dialog->keyedDigits(), 3) << "a tax office code has three digits";
    Amount(*dialog, "2000");
    QTest::keyClicks(dialog->dueField(), "A12345678-9");
    // The identity field drops the hyphen and keeps the letter and digits.
    EXPECT_EQ(dialog->dueField()->text(), QStringLiteral("A123456789"));
    EXPECT_TRUE(dialog->confirmButton()->isEnabled());
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(messages_.empty()) << TakeMessage().toStdString();
    EXPECT_EQ(QString::fromStdU16String(std::u16string(dialog->entryText())),
              QString::fromStdString(home_ + "||0001234567890123||2532||綜合所得稅||補繳||15031||381||2000||A123456789||"));
}

TEST_F(TaxDialogTest, ChoosingATaxTypeKeepsTheKeyedNumber) {
    auto dialog = OpenTax();
    // Group 2, item 1 is the licence tax with a payment number.
    Prepare(*dialog, 2, 1);
    Keys(*dialog, "1234567");
    Choose(*dialog, CPaymentProc::kGroupList, 1);
    // Changing the group keeps the seven keyed digits but resets the item to the prompt and the
    // code to 00000.
    EXPECT_EQ(dialog->keyedDigits(), 7);
    EXPECT_EQ(dialog->list(CPaymentProc::kItemList)->currentIndex(), 0);
    EXPECT_EQ(dialog->list(CPaymentProc::kItemList)->itemText(1), QStringLiteral("結算申報"));
    EXPECT_EQ(dialog->label(CPaymentProc::kTaxCode)->text(), QStringLiteral("00000"));
    // Choosing an item clears it.
    Choose(*dialog, CPaymentProc::kItemList, 1);
    // Choosing an item, by contrast, clears the keyed number.
    EXPECT_EQ(dialog->keyedDigits(), 0);
}

TEST_F(TaxDialogTest, DueDateKeyFilter) {
    const std::pair<const char*, const char*> cases[] = {
        {"0313", "031"},        // month units after 1: only 0 to 2
        {"030231", "03021"},    // day tens 3 in February refused
        {"030229", "030229"},   // 29 February
        {"031131", "03113"},    // November has no 31st
        {"031031", "031031"},
        {"030800", "03080"},    // no day 00
        {"0300", "030"},        // no month 00
        {"03a0b8c1d0", "030810"},  // letters swallowed
        {"0308109", "030810"},  // six characters at most
    };
    // Each typed string goes through the field's key filter one character at a time; a refused
    // character is dropped and the ones after it are still tried.
    for (const auto& [typed, kept] : cases) {
        SCOPED_TRACE(typed);
        auto dialog = OpenTax();
        // A payment-number item is chosen so the field takes a due date rather than an identity
        // number.
        Prepare(*dialog, 2, 1);
        QTest::keyClicks(dialog->dueField(), typed);
        EXPECT_EQ(dialog->dueField()->text(), QString::fromLatin1(kept));
    }
}

TEST_F(TaxDialogTest, ValidationMessages) {
    struct Case {
        const char* name;
        int group, item;
        std::string keys;
        const char* amount;
        QString field;
        const char16_t* message;
    };
    // Cases run in the dialog's order of checks: each fills everything before the requirement it
    // leaves wrong.
    const Case cases[] = {
        {"no tax type", 0, 0, "", "", "", u"請選擇繳稅別"},
        {"no tax item", 2, 0, "", "", "", u"請選擇繳稅目"},
        {"short payment number", 2, 1, "123456", "10", "030810", u"請確認輸入正確之銷帳編號"},
        {"short tax office code", 1, 1, "12", "10", "A123456789", u"請確認輸入正確之稽徵機關代號"},
        {"no amount", 2, 1, "1234567", "", "030810", u"請確認輸入金額"},
        {"no month", 2, 1, "1234567", "10", "03", u"請確認繳納截止日之月份"},
        {"no day", 2, 1, "1234567", "10", "0308", u"請確認繳納截止日之日期"},
        {"short business number", 1, 1, "123", "10", "1234567", u"請確認輸入正確營利事業統一編號"},
        {"short ID number", 1, 1, "123", "10", "A12345", u"請確認輸入10位身分證字號或營利事業統一編號"},
        {"ID check digit", 1, 1, "123", "10", "A123456788", u"身分證字號或營利事業統一編號錯誤"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = OpenTax();
        Prepare(*dialog, c.group, c.item);
        Keys(*dialog, c.keys);
        Amount(*dialog, c.amount);
        QTest::keyClicks(dialog->dueField(), c.field);
        // accept is called directly, so the button's state does not matter.
        dialog->accept();
        EXPECT_EQ(TakeMessage(), QString::fromUtf16(c.message));
        EXPECT_EQ(end_, -1);
    }
    // Accepted identity and business numbers end the dialog.
    for (const char* number : {"A123456789", "12345678", "AB12345678"}) {
        SCOPED_TRACE(number);
        auto dialog = OpenTax();
        Prepare(*dialog, 1, 1);
        Keys(*dialog, "123");
        Amount(*dialog, "10");
        QTest::keyClicks(dialog->dueField(), number);
        dialog->accept();
        EXPECT_EQ(TakeMessage(), QString());
        EXPECT_EQ(end_, CEntryDialog::kConfirmed);
    }
}

TEST_F(TaxDialogTest, ConfirmButtonFieldRules) {
    auto dialog = OpenTax();
    Prepare(*dialog, 2, 1);
    Amount(*dialog, "10");
    Keys(*dialog, "123456");
    QTest::keyClicks(dialog->dueField(), "030810");
    // Everything else is filled, so six keyed digits alone keep the button off.
    EXPECT_FALSE(dialog->confirmButton()->isEnabled()) << "six digits keyed";
    Keys(*dialog, "7");
    EXPECT_TRUE(dialog->confirmButton()->isEnabled());
    // Erasing one due-date character makes the date incomplete and disables confirm until it is
    // retyped.
    QTest::keyClick(dialog->dueField(), Qt::Key_Backspace);
    EXPECT_FALSE(dialog->confirmButton()->isEnabled()) << "erasing in the due date";
    QTest::keyClicks(dialog->dueField(), "0");
    EXPECT_TRUE(dialog->confirmButton()->isEnabled());
    // 清除 removes the payment number, which disables the button again.
    QTest::mouseClick(dialog->clearKey(), Qt::LeftButton);
    EXPECT_FALSE(dialog->confirmButton()->isEnabled());
}

}  // namespace
}  // namespace nobrix
