// Transfers and payments with the agent's own dialogs, through the dispatcher under Qt's offscreen
// platform and against the card simulator behind a private pcscd: the re-insert confirmation with the
// card pulled and put back by the test while it is open, and an entry dialog's text carried to the card.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/card/dialog_port.h"
#include "agent/card/keystore.h"
#include "agent/card/tests/stack/stack_fixture.h"
#include "agent/dialogs/agent_start.h"
#include "agent/dialogs/controls.h"
#include "agent/dialogs/entry_dialog.h"
#include "agent/dialogs/gui_host.h"
#include "agent/dialogs/home_bank.h"
#include "agent/dialogs/reinsert_dialog.h"
#include "agent/dialogs/transfer_dialog.h"
#include "agent/dispatch/tests/send_command.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

// Font configuration keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nobrix {
namespace {

using simulator::Bytes;
using simulator::CardSimulator;

// The entry text for TransferProc, PayFeeProc and any other command but PaymentProc. Run widens it
// into a u16string one char at a time, which keeps its text only because it is plain ASCII.
constexpr const char* kEntry = "004||1234567890||012||9876543210||2521||1000||1||";

// SetUp order: the card stack, then the bank peer, the offscreen Qt application, key store and
// protection constants, the agent's dialogs and finally the dialog port. The card is connected
// once here, so each test starts with a connected reader.
class TransferReinsert : public testing::PcscStackTest {
protected:
    void SetUp() override {
        PcscStackTest::SetUp();
        // A skipped or failed stack returns before anything below, so the peer, Qt and the dialog
        // port stay untouched.
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        peer_ = testing::DeploymentBankPeer(&error);
        ASSERT_NE(peer_, nullptr) << error;
        // Set before EnsureGuiApplication runs; the third argument 1 overwrites any platform
        // already in the environment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureGuiApplication());
        // Message box texts are collected rather than shown. An empty messages_ means no message
        // appeared, and the timeout and wrong-card tests each expect exactly one.
        SetMessageBoxHook([this](const QString& text, const QString&) { messages_.push_back(text); });
        UseKeyStoreItems(BuiltInKeyStoreItems());
        ASSERT_EQ(InstallProtectionConstants(), 0);
        ASSERT_EQ(BindAgentDialogs(), 0);
        // Only these three callbacks are set; TearDown binds an empty port again before the stack
        // goes down.
        DialogPort port;
        port.reinsertConfirmation = &RunReinsertDialog;
        port.entryDialog = &RunEntryDialogWindow;
        port.waitCursor = &SetWaitCursor;
        BindDialogPort(std::move(port));
        reader_ = pcscd_.ReaderName(0);
        // Spaces in the reader name are sent as '+', so a name "A B 00" travels as "A+B+00".
        std::replace(reader_.begin(), reader_.end(), ' ', '+');
        ASSERT_EQ(testing::SendCommand(session_, "mth", "ConnectCard", {reader_}), "0");
        // Discards the connect's card commands, so the next Taken sees only what the command under
        // test sends.
        Taken();
    }
    void TearDown() override {
        BindDialogPort({});
        SetMessageBoxHook(nullptr);
        // The second simulated card, present only in the wrong-card test, is pulled before the
        // base fixture ends the stack.
        if (other_) other_->Pull();
        PcscStackTest::TearDown();
    }

    // A plain transfer or payment command with the PIN and the serial-number check; `inDialog` runs once
    // the dialog is open.
    std::string Run(const std::string& command, std::function<void(CRadeVivEx&)> inDialog) {
        // A fresh 16-byte session key per call; the peer wraps it and its hashHex and wrappedHex
        // go into the arguments.
        const Bytes key = testing::RandomBytes(16);
        const testing::WrappedKey wrapped = peer_->WrapSessionKey(key);
        const std::string description = "<Tag1>轉帳：確認交易資料</Tag1><Tag4>轉出帳號</Tag4><Tag5>1234567890</Tag5>";
        testing::CommandArgs args;
        // AccountTransfer and AccountPayFee take their fields in clear. Every other command takes
        // an entry text enciphered under the session key.
        if (command == "AccountTransfer") {
            args = {reader_, "2521", "ABCD1234", "00000001", "00000000100000", "0000009876543210", "0000001234567890",
                    "123456789ABCDEF0", "1", wrapped.hashHex, wrapped.wrappedHex, description, "123456",
                    "20261215103000"};
        } else if (command == "AccountPayFee") {
            args = {reader_, "2525", "ABCD1234", "00000001", "00000000100000", "0000001234567890", "123456789ABCDEF0",
                    "1", wrapped.hashHex, wrapped.wrappedHex, description, "123456", "20261215103000"};
        } else {
            // PaymentProc has an entry text of its own; any other command name reaching this
            // branch gets kEntry.
            const std::u16string entry = command == "PaymentProc"
                                             ? u"004||1234567890||2561||綜合所得稅||結算申報||15031||12345||5000||A123456789||"
                                             : std::u16string(kEntry, kEntry + std::char_traits<char>::length(kEntry));
            args = {reader_, testing::SessionEncipherText(key, entry), "ABCD1234", "00000001", wrapped.hashHex,
                    wrapped.wrappedHex, "20261215103000", "123456789ABCDEF0", description, "123456", "1"};
        }
        // The zero-delay timer fires only once an event loop runs, so it finds the dialog while
        // SendCommand waits in it. If no CRadeVivEx is the active modal widget then, inDialog
        // never runs and opened stays false.
        bool opened = false;
        QTimer::singleShot(0, [&] {
            auto* dialog = dynamic_cast<CRadeVivEx*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            opened = true;
            // From here the test advances the dialog with Tick calls, as PullAndInsert and the
            // timeout test do.
            dialog->UseManualTicks();
            inDialog(*dialog);
        });
        const std::string reply = testing::SendCommand(session_, "mth", command.c_str(), args);
        EXPECT_TRUE(opened) << "the re-insert dialog did not open";
        return reply;
    }
    std::string Transfer(std::function<void(CRadeVivEx&)> inDialog) { return Run("TransferProc", std::move(inDialog)); }

    // The instructions the card received since last asked (SELECT, READ BINARY, VERIFY, record...).
    std::vector<std::uint8_t> Taken() {
        // The second byte of each command is its instruction, and commands shorter than two bytes
        // count as 0. Clearing the log means each call returns only what came since the last one.
        return card_->WithCard([](simulator::SimulatedCard& c) {
            std::vector<std::uint8_t> ins;
            for (const Bytes& command : c.commands) ins.push_back(command.size() > 1 ? command[1] : 0);
            c.commands.clear();
            return ins;
        });
    }
    static bool Has(const std::vector<std::uint8_t>& ins, std::uint8_t wanted) {
        return std::find(ins.begin(), ins.end(), wanted) != ins.end();
    }

    // Order matters: pull, wait until pcscd sees the reader empty and tick so the dialog sees the
    // removal. Then insert `in`, wait until pcscd sees it and tick again. Only after that must the
    // confirm button be enabled.
    void PullAndInsert(CRadeVivEx& dialog, CardSimulator& in) {
        card_->Pull();
        ASSERT_TRUE(pcscd_.WaitForCard(0, false));
        dialog.Tick();
        ASSERT_TRUE(in.Insert(pcscd_.Port()));
        ASSERT_TRUE(pcscd_.WaitForCard(0, true));
        dialog.Tick();
        ASSERT_TRUE(dialog.confirmButton()->isEnabled());
    }

    const testing::BankPeer* peer_ = nullptr;
    // The dispatcher's session; tests read respSNUM, respTime, respTAC and the account info it
    // keeps after each command.
    CDataProcess session_;
    std::string reader_;
    std::unique_ptr<CardSimulator> other_;
    std::vector<QString> messages_;
};

// Every plain transfer and payment command: the card pulled and put back, then confirmed; PIN and record
// reach the card only after that.
TEST_F(TransferReinsert, RecordReachesTheCardOnlyAfterTheReinsert) {
    // Each command reconnects and clears the log first, so beforeConfirm and after cover only that
    // command.
    for (const char* command : {"TransferProc", "PayFeeProc", "PaymentProc", "AccountTransfer", "AccountPayFee"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(testing::SendCommand(session_, "mth", "ConnectCard", {reader_}), "0");
        Taken();
        std::vector<std::uint8_t> beforeConfirm;
        const std::string reply = Run(command, [&](CRadeVivEx& dialog) {
            PullAndInsert(dialog, *card_);
            beforeConfirm = Taken();
            QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
        });
        EXPECT_EQ(reply, "0");
        // beforeConfirm holds what reached the card between the re-insert and the click. Neither
        // 0x20 nor 0xE2 may be in it, and afterwards each appears exactly once.
        EXPECT_FALSE(Has(beforeConfirm, 0x20)) << "VERIFY before the card came back";
        EXPECT_FALSE(Has(beforeConfirm, 0xE2)) << "the record before the card came back";
        const std::vector<std::uint8_t> after = Taken();
        EXPECT_EQ(std::count(after.begin(), after.end(), 0x20), 1);
        EXPECT_EQ(std::count(after.begin(), after.end(), 0xE2), 1);
        EXPECT_TRUE(messages_.empty());
        EXPECT_EQ(session_.respSNUM.size(), 8u);
        // respTime echoes the time passed in every argument list above.
        EXPECT_EQ(session_.respTime, u"20261215103000");
    }
}

// The card is never pulled. The dialog is ticked until activeTimer() reads 0, at most 200 times so
// the loop ends. The reply is 5123 with one message, the timeout text, and the card gets neither
// 0x20 nor 0xE2.
TEST_F(TransferReinsert, TimeOutCancelsWithoutPinOrRecord) {
    const std::string reply = Transfer([](CRadeVivEx& dialog) {
        for (int tick = 0; tick < 200 && dialog.activeTimer() != 0; ++tick) dialog.Tick();
    });
    EXPECT_EQ(reply, "5123");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QString::fromUtf16(kPullTimeOutMessage));
    const std::vector<std::uint8_t> sent = Taken();
    EXPECT_FALSE(Has(sent, 0x20));
    EXPECT_FALSE(Has(sent, 0xE2));
}

TEST_F(TransferReinsert, AnotherCardPutBackIsRefused) {
    simulator::CardProfile profile = simulator::DemonstrationCard();
    // XOR with 0x5A changes byte 7 of the serial number, so this card differs from the
    // demonstration card there. Put back in its place, it gets reply 5122 and the wrong-card
    // message.
    profile.serialNumber[7] ^= 0x5A;
    other_ = std::make_unique<CardSimulator>(profile);
    const std::string reply = Transfer([&](CRadeVivEx& dialog) {
        PullAndInsert(dialog, *other_);
        QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    });
    EXPECT_EQ(reply, "5122");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QString::fromUtf16(kWrongCardMessage));
    // Taken is never called on this card, so its log holds every command it got since insertion.
    const auto sent = other_->WithCard([](simulator::SimulatedCard& c) { return c.commands; });
    for (const Bytes& command : sent) {
        EXPECT_NE(command.size() > 1 ? command[1] : 0, 0x20);
        EXPECT_NE(command.size() > 1 ? command[1] : 0, 0xE2);
    }
}

// The customer enters a transfer in the entry dialog (TransferComm); the page sends the enciphered entry
// text back with TransferProcSnd; the card receives the record built from what the customer entered.
TEST_F(TransferReinsert, EnteredTransferReachesTheCard) {
    const Bytes key = testing::RandomBytes(16);
    const testing::WrappedKey wrapped = peer_->WrapSessionKey(key);
    // The home bank code is narrowed one char at a time, which keeps it only for ASCII; it must be
    // 3 characters long.
    const std::u16string home16(HomeBankCode());
    const std::string home(home16.begin(), home16.end());
    ASSERT_EQ(home.size(), 3u);
    // As the page sends it: "%" itself percent-encoded.
    const std::string description =
        "<Title>一般轉帳:</Title><TimeOut>60</TimeOut>"
        "<AtmNode Name=\"轉出帳號 :\" Type=\"0\" Cipher=\"0\">請選擇轉出帳號;;活期%25%25" + home +
        "||0001234567890123</AtmNode><AtmNode Name=\"約定轉入帳號\" Type=\"0\" Cipher=\"0\">請選擇約定帳號;;王小明%25%25" +
        home + "||0000000007890002</AtmNode>"
        "<AtmNode Name=\"非約定常用帳號\" Type=\"0\" Cipher=\"0\">請選擇常用帳號;;陳美麗%25%25004||5555666677778888</AtmNode>"
        "<AtmNode Name=\"非約定帳號\" Type=\"0\" Cipher=\"0\">請選擇銀行;;004 臺灣銀行%25%25004</AtmNode>"
        "<MoneyNode Name=\" 轉帳金額:\" />";
    bool entered = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = dynamic_cast<CTransferProc*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        // Index 1 in each list picks the accounts the expected clearAccountInfo below names:
        // 0001234567890123 to debit, 0000000007890002 designated.
        dialog->list(CEntryDialog::kDebitList)->setCurrentIndex(1);
        dialog->list(CTransferProc::kDesignatedList)->setCurrentIndex(1);
        QTest::keyClicks(dialog->amountField(), "500");
        entered = true;
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    });
    ASSERT_EQ(testing::SendCommand(session_, "mth", "TransferComm", {description, wrapped.hashHex, wrapped.wrappedHex}),
              "0");
    ASSERT_TRUE(entered) << "the entry dialog did not open";
    // The entry in clear: home code, debit account, home code, designated account, 2523, the
    // amount 500 and 0, each followed by "||".
    EXPECT_EQ(std::u16string(session_.clearAccountInfo),
              home16 + u"||0001234567890123||" + home16 + u"||0000000007890002||2523||500||0||");
    // The enciphered entry, narrowed to bytes, goes back unchanged as TransferProcSnd's second
    // argument.
    const std::string entry(session_.encAccountInfo.begin(), session_.encAccountInfo.end());

    ASSERT_EQ(testing::SendCommand(session_, "mth", "ConnectCard", {reader_}), "0");
    // The comma expression gives WithCard a value to return while clearing the log.
    card_->WithCard([](simulator::SimulatedCard& c) { return c.commands.clear(), 0; });
    EXPECT_EQ(testing::SendCommand(session_, "mth", "TransferProcSnd",
                                   {reader_, entry, "ABCD1234", "00000001", wrapped.hashHex, wrapped.wrappedHex,
                                    "20261215103000", "123456789ABCDEF0", "", "0", "1"}),
              "0");
    // Keeps only 0xE2 commands longer than 5 bytes. The data starts after the 5-byte header and
    // runs for the length in byte 4.
    const auto records = card_->WithCard([](simulator::SimulatedCard& c) {
        std::vector<std::string> out;
        for (const Bytes& command : c.commands) {
            if (command.size() > 5 && command[1] == 0xE2) out.emplace_back(command.begin() + 5, command.begin() + 5 + command[4]);
        }
        return out;
    });
    // The entered 500 appears as 00000000050000, that is 500 × 100 in 14 digits. The designated
    // account comes before the debit account.
    const std::string record = std::string("2523") + "00000000050000" + "ABCD1234" + "00000001" + "20261215103000" +
                               "0000000007890002" + "0001234567890123";
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], record);
    // Checks respTAC over the record and respSNUM with the demonstration card's TAC key.
    EXPECT_TRUE(testing::VerifyTac(simulator::DemonstrationCard().tacKey, Bytes(record.begin(), record.end()),
                                   std::string(session_.respSNUM.begin(), session_.respSNUM.end()),
                                   std::string(session_.respTAC.begin(), session_.respTAC.end())));
}

}  // namespace
}  // namespace nobrix
