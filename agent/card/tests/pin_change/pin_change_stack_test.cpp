// Changing the PIN on the simulated card behind a private pcscd: on the card with both PINs, on
// readers named like PIN pads (the simulator plays the pad), and with PINs masked and enciphered
// under a session key made by the bank peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/card/card_reads.h"
#include "agent/card/exchange.h"
#include "agent/card/keystore.h"
#include "agent/card/pcsc.h"
#include "agent/card/pin.h"
#include "agent/card/pin_change.h"
#include "agent/card/tests/stack/stack_fixture.h"
#include "agent/dispatch/dispatcher.h"
#include "testing/bank_peer/bank_peer.h"
#include "testing/bank_peer/deployment_peer.h"

namespace nobrix::testing {
namespace {

using simulator::SimulatedCard;

// The user agent and browser type the page's request carries through the dispatcher.
constexpr const char* kChrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kOldPin = "123456";  // the demonstration card's PIN
constexpr const char* kNewPin = "24681357";

// The exact commands the simulator's log is compared with, byte for byte: application select, PIN
// file select, the pad's change, and the write of the new PIN.
const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
const Bytes kSelectPinFile = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0xC2};
const Bytes kPadChange = {0x00, 0x20, 0x00, 0x10, 0x08, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
const Bytes kWriteNewPin = {0x00, 0xD2, 0x01, 0x04, 0x08, 0x24, 0x68, 0x13, 0x57, 0xFF, 0xFF, 0xFF, 0xFF};

std::int32_t AllowOrigin(const char*) { return 0; }
std::int32_t NoBrowserRuns(std::int32_t) { return 0; }
bool NoUuid(char[37]) { return false; }
void Digits(char digits[32]) { std::fill(digits, digits + 32, '0'); }
// Stub environment: every origin is allowed, no browser processes are counted, there is no UUID,
// and the digits are all '0'.
const DispatchEnvironment kEnvironment{AllowOrigin, NoBrowserRuns, NoUuid, Digits, nullptr};

// Widens byte by byte, which keeps the text only for the ASCII PINs and reader names used here.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// The WideText points into text, so the string must outlive the call that receives it.
WideText Text(const std::u16string& text) {
    return WideText{text.c_str(), static_cast<std::int32_t>(text.size())};
}

// Fixture parts shared by the card-layer and the command tests.
class PinChangeStack : public PcscStackTest {
protected:
    // Lets go of every handle without touching the card, and puts a fresh demonstration card in the
    // reader, prepared by setup.
    void FreshCard(const std::function<void(SimulatedCard&)>& setup = {}) {
        PcscDisconnect(static_cast<DisconnectKind>(0), nullptr);
        card_->WithCard([&](SimulatedCard& c) {
            // Assigning a fresh SimulatedCard also replaces the previous case's command log and
            // any pad or status settings.
            c = SimulatedCard(simulator::DemonstrationCard());
            if (setup) setup(c);
            return 0;
        });
    }
    std::vector<Bytes> Commands() {
        return card_->WithCard([](SimulatedCard& c) { return c.commands; });
    }
    std::string CardPin() {
        return card_->WithCard([](SimulatedCard& c) { return c.Profile().pin; });
    }
    bool ReaderHoldsCard() {
        ReaderSlot slot{};
        // The reader holds a card only while slot 0 exists and has a non-zero card handle.
        return PcscSlot(0, &slot) && slot.card != 0;
    }
    // VERIFY of pin after a new connect, mapped as the verify commands map it.
    std::int32_t VerifyAfterReconnect(const std::string& pin) {
        std::int32_t slot = -1;
        std::uint8_t atr[kAtrCapacity];
        std::int32_t atrLength = 0;
        const std::u16string reader = Reader(0);
        // Returns -1 if the connect fails, so a connect failure is never confused with a PIN code.
        if (PcscConnect(reader.c_str(), &slot, atr, &atrLength) != 0) return -1;
        FiscII_SelectAID(slot);
        const std::u16string wide = Wide(pin);
        std::uint8_t block[8];
        BuildPinBlock(wide.c_str(), static_cast<std::int32_t>(wide.size()), block);
        // Uses the same MapPinStatus call as the verify commands, so the result compares with
        // kCodeWrongPin and 0.
        return MapPinStatus(FiscII_VerifyPIN(slot, block), false);
    }

    // The page's request through the dispatcher; a3 onwards as given (nullopt: left out).
    std::string Mth(const char* name, const std::vector<std::optional<std::string>>& args) {
        // a0 to a2 are the origin, "mth" and the method name; the args become a3 onwards.
        std::vector<std::string> values = {"https://bank.example", "mth", name};
        for (const auto& arg : args) values.push_back(arg.value_or(""));
        DispatchInput input;
        input.parameterCount = static_cast<std::int32_t>(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A nullopt arg still takes a slot holding "" so indices line up, but it is passed as
            // nullptr, which the dispatcher sees as absent rather than empty.
            input.parameters[i] = i < 3 || args[i - 3].has_value() ? values[i].c_str() : nullptr;
        }
        input.userAgent = kChrome;
        input.browserType = 1;
        input.origin = "https://bank.example";
        char* reply = nullptr;
        // The reply comes back allocated with new[]; its text is the status the cases compare
        // with.
        Dispatch(input, kEnvironment, session_, &reply);
        std::string text = reply != nullptr ? reply : "";
        delete[] reply;
        return text;
    }
    std::string ReaderText(int index) const {
        const std::u16string name = Reader(index);
        return std::string(name.begin(), name.end());
    }

    // One dispatch session is kept across a test's calls.
    CDataProcess session_;
};

using ChangePinOnCard = PinChangeStack;

TEST_F(ChangePinOnCard, WritesTheNewPinAndResetsTheCard) {
    struct Case {
        const char* what;
        const char* expectedSerial;
        std::int32_t checkFlag;
    };
    // With flag 0 the serial is ignored. With flag 1 the given text must match the start of the
    // card's serial, and an empty text matches.
    const Case cases[] = {
        {"no check: another card's serial is not compared", "FFFFFFFFFFFFFFFF", 0},
        {"check: a prefix of the card's serial", "12345678", 1},
        {"check: the whole serial", "123456789ABCDEF0", 1},
        {"check: no serial given", "", 1},
    };
    const std::u16string reader = Reader(0);
    const std::u16string oldPin = Wide(kOldPin);
    const std::u16string newPin = Wide(kNewPin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCard();
        const std::u16string serial = Wide(c.expectedSerial);
        ASSERT_EQ(ChangePinByCard(Text(reader), Text(oldPin), Text(newPin), Text(serial), c.checkFlag), 0);

        const std::vector<Bytes> seen = Commands();
        // The last two commands must be the PIN file select followed by the write.
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[seen.size() - 2], kSelectPinFile);
        EXPECT_EQ(seen.back(), kWriteNewPin);
        // A command with instruction byte 0xB0 stands for the serial read; it must appear exactly
        // when the check flag is 1.
        const bool serialRead = std::any_of(seen.begin(), seen.end(), [](const Bytes& b) { return b[1] == 0xB0; });
        EXPECT_EQ(serialRead, c.checkFlag == 1);
        EXPECT_EQ(CardPin(), kNewPin);

        // The card was reset: the reader's handle is gone and card commands need a new connect.
        EXPECT_FALSE(ReaderHoldsCard());
        // Slot 0 refuses commands after the reset, so the new PIN is checked through a fresh
        // connect.
        EXPECT_NE(FiscII_SelectAID(0), 0);
        EXPECT_EQ(VerifyAfterReconnect(kOldPin), kCodeWrongPin);
        EXPECT_EQ(VerifyAfterReconnect(kNewPin), 0);
    }
}

TEST_F(ChangePinOnCard, RefusesAndLeavesThePinAsItWas) {
    struct Case {
        const char* what;
        std::string oldPin;
        std::string newPin;
        std::string expectedSerial;
        std::int32_t checkFlag;
        std::optional<std::pair<std::uint8_t, std::uint16_t>> statusOnce;
        std::int32_t code;
        bool cardCommands;  // whether anything reached the card
    };
    // statusOnce makes the simulator give the listed status word for the command with that
    // instruction byte. PINs of the wrong length (0x1002) or with non-digits (0x1001) are refused
    // before any command reaches the card.
    const Case cases[] = {
        {"another card", kOldPin, kNewPin, "1234567800000000", 1, {}, kCodeNotExpectedCard, true},
        {"expected serial longer than the card's", kOldPin, kNewPin, "123456789ABCDEF01", 1, {},
         kCodeNotExpectedCard, true},
        {"serial unreadable", kOldPin, kNewPin, "12", 1, {{0xB0, 0x6982}}, kCodeNotExpectedCard, true},
        {"wrong old PIN", "654321", kNewPin, "", 0, {}, kCodeWrongPin, true},
        {"old PIN of 5 digits", "12345", kNewPin, "", 0, {}, 0x1002, false},
        {"new PIN of 13 digits", kOldPin, "1234567890123", "", 0, {}, 0x1002, false},
        {"old PIN not digits", "12345a", kNewPin, "", 0, {}, 0x1001, false},
        {"new PIN not digits", kOldPin, "2468 357", "", 0, {}, 0x1001, false},
        // A refused application select leaves the card without EF 00 C2.
        {"EF 00 C2 not selected", kOldPin, kNewPin, "", 0, {{0xA4, 0x6A82}}, kCodeSelectFileFailed, true},
        {"PIN record not written", kOldPin, kNewPin, "", 0, {{0xD2, 0x6581}}, kCodeNewPinNotWritten, true},
    };
    const std::u16string reader = Reader(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCard([&](SimulatedCard& card) { card.statusOnce = c.statusOnce; });
        const std::u16string oldPin = Wide(c.oldPin), newPin = Wide(c.newPin), serial = Wide(c.expectedSerial);
        EXPECT_EQ(ChangePinByCard(Text(reader), Text(oldPin), Text(newPin), Text(serial), c.checkFlag), c.code);
        EXPECT_EQ(CardPin(), kOldPin);
        EXPECT_EQ(!Commands().empty(), c.cardCommands);
        EXPECT_TRUE(ReaderHoldsCard()) << "a failure after the connect keeps the card connected";
    }

    // Wrong old PINs count towards the card's block: 6608 twice, then 6620 even for the right one.
    FreshCard();
    const std::u16string wrong = Wide("111111"), right = Wide(kOldPin), next = Wide(kNewPin);
    for (std::int32_t expected : {kCodeWrongPin, kCodeWrongPin, kCodePinBlocked}) {
        EXPECT_EQ(ChangePinByCard(Text(reader), Text(wrong), Text(next), {}, 0), expected);
    }
    // Once blocked, even the right old PIN gets kCodePinBlocked and the PIN stays unchanged.
    EXPECT_EQ(ChangePinByCard(Text(reader), Text(right), Text(next), {}, 0), kCodePinBlocked);
    EXPECT_EQ(CardPin(), kOldPin);
}

TEST_F(ChangePinOnCard, NeedsAReaderAndBothPins) {
    FreshCard();
    const std::u16string reader = Reader(0), oldPin = Wide(kOldPin), newPin = Wide(kNewPin);
    // An absent reader, an absent old PIN or an empty new PIN gives 0x1003, and no connect is
    // made.
    EXPECT_EQ(ChangePinByCard({}, Text(oldPin), Text(newPin), {}, 0), 0x1003);
    EXPECT_EQ(ChangePinByCard(Text(reader), {}, Text(newPin), {}, 0), 0x1003);
    EXPECT_EQ(ChangePinByCard(Text(reader), Text(oldPin), Text(u""), {}, 0), 0x1003);
    EXPECT_EQ(ChangePinOnPad({}), 0x1003);
    EXPECT_FALSE(ReaderHoldsCard());

    // A reader that does not exist: the connect's own code, nothing reaches the card.
    const std::u16string unknown = u"No Such Reader 00 00";
    const std::int32_t unknownReader = kPcscUnknownReader;
    // An unknown reader returns the connect's code from both the card path and the pad path.
    EXPECT_EQ(ChangePinByCard(Text(unknown), Text(oldPin), Text(newPin), {}, 0), unknownReader);
    EXPECT_EQ(ChangePinOnPad(Text(unknown)), unknownReader);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(CardPin(), kOldPin);
}

// Readers named like each PIN pad class, the simulator playing the pad.
struct PadReader {
    const char* name;
    int padClass;
};

class ChangePinOnPadReader : public PinChangeStack, public ::testing::WithParamInterface<PadReader> {
protected:
    // Gives the fixture's simulated reader the parameter's name, so PinPadClass classifies it as
    // that pad.
    std::string FriendlyName() const override { return GetParam().name; }
};

TEST_P(ChangePinOnPadReader, ThePadRunsTheChange) {
    // Confirms the name maps to the expected class before any change is tried.
    ASSERT_EQ(PinPadClass(Reader(0).c_str(), static_cast<std::int32_t>(Reader(0).size())), GetParam().padClass);
    const std::string reader = ReaderText(0);
    struct Case {
        const char* what;
        std::function<void(SimulatedCard&)> pad;
        const char* reply;
        const char* pinAfter;
    };
    const Case cases[] = {
        {"old and new PIN keyed on the pad",
         [](SimulatedCard& c) { c.padPin = kOldPin, c.padNewPin = kNewPin; }, "0", kNewPin},
        {"cancelled on the pad", [](SimulatedCard& c) { c.padPin = kOldPin, c.padCancels = true; }, "5123", kOldPin},
        {"wrong old PIN on the pad",
         [](SimulatedCard& c) { c.padPin = "654321", c.padNewPin = kNewPin; }, "4614", kOldPin},
        {"application not selected", [](SimulatedCard& c) { c.padPin = kOldPin, c.statusOnce = {{0xA4, 0x6A82}}; },
         "4608", kOldPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCard(c.pad);
        // ChangePINSnd with the reader and two absent arguments; the pad supplies the PINs.
        EXPECT_EQ(Mth("ChangePINSnd", {reader, std::nullopt, std::nullopt}), c.reply);
        EXPECT_EQ(CardPin(), c.pinAfter);
        const bool changed = std::string(c.reply) == "0";
        // A change resets the card and drops the handle; every refusal leaves the card connected.
        EXPECT_EQ(ReaderHoldsCard(), !changed) << "only a change resets the card";
        if (changed) {
            // A change on the pad sends exactly the application select, the PIN file select and
            // the pad's change command.
            EXPECT_EQ(Commands(), (std::vector<Bytes>{kSelectAid, kSelectPinFile, kPadChange}));
        }
    }

    // ChangePIN with both PINs given: class 1 and 3 pads still run their own dialogue (and take the
    // PIN keyed there); class 2 goes to the card with the PINs given.
    FreshCard([](SimulatedCard& c) { c.padPin = kOldPin, c.padNewPin = "97531086"; });
    // The pad is primed with a different new PIN, so the PIN left on the card shows which path
    // ran.
    ASSERT_EQ(Mth("ChangePIN", {reader, kOldPin, kNewPin, "", "0"}), "0");
    const bool onPad = GetParam().padClass != 2;
    EXPECT_EQ(Commands().back(), onPad ? kPadChange : kWriteNewPin);
    EXPECT_EQ(CardPin(), onPad ? "97531086" : kNewPin);
}

// Names the instances Class1 to Class3 after each pad class.
INSTANTIATE_TEST_SUITE_P(Pads, ChangePinOnPadReader,
                         ::testing::Values(PadReader{"ACS APG8201 PINpad", 1}, PadReader{"ACS ACR83U", 2},
                                           PadReader{"Todos eCode Connectable", 3}),
                         [](const auto& info) { return "Class" + std::to_string(info.param.padClass); });

// ChangePINProc3: both PINs enciphered under a session key and masked against the wrapped key's text.
class ChangePinMasked : public PinChangeStack {
protected:
    // The bank peer is built once for the suite from the deployment's keys; if it cannot be built,
    // the error text is shown.
    static void SetUpTestSuite() {
        std::string error;
        peer_ = testing::DeploymentBankPeer(&error);
        ASSERT_NE(peer_, nullptr) << error;
    }
    // The mask the page sends for a PIN: its ciphertext's hex text XOR the wrapped key's text.
    static std::string Mask(const Bytes& key, const WrappedKey& wrapped, const std::string& pin) {
        const Bytes cipher = SessionEncipher(key, Bytes(pin.begin(), pin.end()));
        // The page's mask is the upper-case hex of the PIN's ciphertext combined with the wrapped
        // key's text.
        return MaskCipherText(HexUpper(cipher), wrapped.wrappedHex);
    }
    static inline const BankPeer* peer_ = nullptr;
};

bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST_F(ChangePinMasked, DeciphersBothPinsAndChangesOnTheCard) {
    const Bytes key = RandomBytes(16);
    const WrappedKey wrapped = peer_->WrapSessionKey(key);
    // A second wrapped key supplies a hash that does not match the wrapped key sent.
    const WrappedKey otherKey = peer_->WrapSessionKey(RandomBytes(16));
    const std::string oldMask = Mask(key, wrapped, kOldPin);
    const std::string newMask = Mask(key, wrapped, kNewPin);
    const std::string reader = ReaderText(0);
    // A 7-byte ciphertext cannot be a CBC ciphertext.
    const std::string shortMask = MaskCipherText(HexUpper(Bytes(7, 0x5A)), wrapped.wrappedHex);
    using Args = std::vector<std::optional<std::string>>;
    struct Case {
        const char* what;
        Args args;  // a3 .. a9
        const char* reply;
        const char* pinAfter;
    };
    // Absent arguments give "4099", bad lengths "4098", non-hex text "4097", and a hash mismatch
    // or a broken ciphertext "4869"; only "0" changes the PIN.
    const Case cases[] = {
        {"old mask missing", {reader, std::nullopt, newMask, "", "", wrapped.hashHex, wrapped.wrappedHex}, "4099",
         kOldPin},
        {"hash missing", {reader, oldMask, newMask, "", "", std::nullopt, wrapped.wrappedHex}, "4099", kOldPin},
        {"reader name of 5 characters", {"Abcde", oldMask, newMask, "", "", wrapped.hashHex, wrapped.wrappedHex},
         "4098", kOldPin},
        {"odd unmasked length", {reader, oldMask.substr(0, 30), newMask, "", "", wrapped.hashHex, wrapped.wrappedHex},
         "4098", kOldPin},
        {"mask not hex", {reader, oldMask, "Z" + newMask.substr(1), "", "", wrapped.hashHex, wrapped.wrappedHex},
         "4097", kOldPin},
        {"hash of another key", {reader, oldMask, newMask, "", "", otherKey.hashHex, wrapped.wrappedHex}, "4869",
         kOldPin},
        {"not a whole cipher block", {reader, oldMask, shortMask, "", "", wrapped.hashHex, wrapped.wrappedHex},
         "4869", kOldPin},
        {"old PIN is wrong", {reader, Mask(key, wrapped, "999999"), newMask, "", "", wrapped.hashHex,
                              wrapped.wrappedHex}, "4614", kOldPin},
        // The serial number is passed along but never compared.
        {"changed", {reader, oldMask, newMask, "FFFFFFFF", "", wrapped.hashHex, wrapped.wrappedHex}, "0", kNewPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshCard();
        EXPECT_EQ(Mth("ChangePINProc3", c.args), c.reply);
        EXPECT_EQ(CardPin(), c.pinAfter);
        // After every case, including the failures, all three key buffers must be zero again.
        EXPECT_TRUE(AllZero(AgentPrivateKey().data, kAgentPrivateKeyBufferSize));
        EXPECT_TRUE(AllZero(ServerEncryptionKey().data, kServerEncryptionKeyBufferSize));
        EXPECT_TRUE(AllZero(ServerVerificationKey().data, kServerVerificationKeyBufferSize));
    }
}

}  // namespace
}  // namespace nobrix::testing
