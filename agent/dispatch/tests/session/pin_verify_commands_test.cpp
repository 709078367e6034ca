// The PIN verification commands through the dispatcher, with the keypad layout and the masked PIN made
// by the bank server peer, and the simulated card behind a private pcscd.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dispatch/tests/session/card_stack_fixture.h"

namespace nobrix {
namespace {

using testing::BankPeer;
using testing::HexUpper;
using testing::WrappedKey;
using Bytes = std::vector<std::uint8_t>;
using Args = testing::CommandArgs;

// Copies the characters as bytes, without a terminator. This is the plaintext form that is
// enciphered for the layout and the PIN.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The VERIFY the card receives for a PIN (none: no command reached the card).
std::vector<Bytes> VerifyOf(const std::optional<std::string>& pin) {
    // nullopt means the command was refused before the card, so the expected log is empty.
    if (!pin) return {};
    // Digits are packed two per byte into the eight 0xFF bytes that follow the header. Unused
    // nibbles stay F.
    Bytes verify = {0x00, 0x20, 0x00, 0x10, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t i = 0; i < pin->size(); ++i) {
        const auto digit = static_cast<std::uint8_t>((*pin)[i] - '0');
        std::uint8_t& b = verify[5 + i / 2];
        // Even positions set the high nibble and fill the low one with F; odd positions replace
        // that F. For "123": i=0 gives verify[5]=0x1F, i=1 gives 0x12, and i=2 gives
        // verify[6]=0x3F. The cases pass at most 12 digits, well within the 16 nibbles.
        b = i % 2 == 0 ? static_cast<std::uint8_t>(digit << 4 | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | digit);
    }
    // The first command expected in the log, ahead of the VERIFY. The pair is compared in this
    // order.
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
    return {select, verify};
}

// Adds to the card-stack fixture a known card state before each test, and a table runner that
// checks both the reply and the exact commands that reached the card.
class PinVerifyCommands : public testing::DispatcherOnCard {
protected:
    void SetUp() override {
        DispatcherOnCard::SetUp();
        // A skip or an ASSERT failure returns only from the base SetUp, so this check keeps the
        // card untouched in those cases.
        if (IsSkipped() || HasFatalFailure()) return;
        // Each test starts with the card's try counter at zero and an empty command log.
        card_->WithCard([](simulator::SimulatedCard& c) {
            // These bytes are what VerifyOf builds for "123456", the PIN that the "right PIN"
            // cases expect to succeed.
            c.Answer({0x00, 0x20, 0x00, 0x10, 0x08, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
            // Clears the log, so this VERIFY does not appear in the first case's TakeCommands.
            c.commands.clear();
            return 0;
        });
    }

    struct Case {
        const char* what;
        Args args;
        const char* reply;
        std::optional<std::string> verified;  // the PIN whose VERIFY reached the card, if any
    };
    // TakeCommands empties the log after every case. Each case's expected commands are therefore
    // only its own, and the cases run in table order on one card.
    void Run(const char* command, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Send(command, c.args), c.reply);
            EXPECT_EQ(TakeCommands(), VerifyOf(c.verified));
        }
    }
};

// PIN digits are sent as positions in a keypad layout that is enciphered under the session key.
// The "a position beyond the layout" case, with a three-character layout, shows that the positions
// index into the deciphered layout.
TEST_F(PinVerifyCommands, KeypadPositionsUnderAnEncipheredLayout) {
    const std::string layout = "7294031856";
    const Bytes key = testing::RandomBytes(16);
    // The bank peer wraps the random 16-byte key, giving the hash and the wrapped form in hex that
    // the commands take as a3 and a4.
    const WrappedKey wrapped = peer_->WrapSessionKey(key);
    const std::string layoutCipher = HexUpper(testing::SessionEncipher(key, Text(layout)));
    // Deciphers to just "729", so position '3' or above has no digit to point at.
    const std::string shortLayout = HexUpper(testing::SessionEncipher(key, Text("729")));
    std::string otherHash = wrapped.hashHex;
    // Changes one hex digit to '1' if it was '0' and to '0' otherwise, so the hash always differs
    // from the real one.
    otherHash[5] = otherHash[5] == '0' ? '1' : '0';
    const auto positions = [&](const std::string& pin) { return testing::KeypadPositions(layout, pin); };
    // Argument order: a3 hash, a4 wrapped key, a5 positions, a6 enciphered layout.
    const auto args = [&](const std::string& a5, const std::string& a6) -> Args {
        return {wrapped.hashHex, wrapped.wrappedHex, a5, a6};
    };
    // Six and twelve positions reach the card (the twelve-digit one fails there as a wrong PIN),
    // while four and seventeen are refused before any card command is sent.
    Run("VerifyPINProc1", {
        {"right PIN", args(positions("123456"), layoutCipher), "0", "123456"},
        {"wrong PIN", args(positions("123450"), layoutCipher), "4614", "123450"},
        {"twelve positions", args(positions("123456789012"), layoutCipher), "4614", "123456789012"},
        {"four positions: too short a PIN", args(positions("1234"), layoutCipher), "4098", std::nullopt},
        {"seventeen positions", args(std::string(17, '0'), layoutCipher), "4098", std::nullopt},
        {"a position that is not a digit", args("01234:", layoutCipher), "4097", std::nullopt},
        {"a position beyond the layout", args("012345", shortLayout), "4097", std::nullopt},
        {"positions missing", {wrapped.hashHex, wrapped.wrappedHex, std::nullopt, layoutCipher}, "4097",
         std::nullopt},
        {"layout missing", {wrapped.hashHex, wrapped.wrappedHex, positions("123456"), std::nullopt}, "4097",
         std::nullopt},
        {"too few parameters", {wrapped.hashHex, wrapped.wrappedHex, positions("123456")}, "4097", std::nullopt},
        {"hash of another key", {otherHash, wrapped.wrappedHex, positions("123456"), layoutCipher}, "4870",
         std::nullopt},
        {"layout not hex", args(positions("123456"), "ZZ" + layoutCipher.substr(2)), "4102", std::nullopt},
    });
}

// The PIN arrives enciphered under a 24-byte session key and then masked with the wrapped key's
// hex text. The hash and the wrapped key follow it as a4 and a5.
TEST_F(PinVerifyCommands, MaskedAndEncipheredPin) {
    const Bytes key = testing::RandomBytes(24);
    const WrappedKey wrapped = peer_->WrapSessionKey(key);
    const auto cipher = [&](const Bytes& plaintext) { return HexUpper(testing::SessionEncipher(key, plaintext)); };
    // a3 is the ciphertext hex masked by MaskCipherText against the wrapped key hex. The hash and
    // the wrapped key follow it.
    const auto masked = [&](const std::string& cipherHex) -> Args {
        return {testing::MaskCipherText(cipherHex, wrapped.wrappedHex), wrapped.hashHex, wrapped.wrappedHex};
    };
    const std::string right = cipher(Text("123456"));
    // The hash of a different, independently wrapped key.
    const std::string otherKeyHash = peer_->WrapSessionKey(testing::RandomBytes(24)).hashHex;
    Args hash40 = masked(right);
    // Only the first 40 hex characters (20 bytes) of the hash are kept. The command still accepts
    // them, in line with the 20-byte comparison tested in the session file.
    hash40[1] = wrapped.hashHex.substr(0, 40);
    // The UTF-16 plaintext yields the same VERIFY as 8-bit digits. The empty PIN still sends a
    // VERIFY whose digit bytes are all 0xFF. Thirteen digits are refused before the card, while
    // twelve reach it in the keypad test. Fifteen characters are an odd hex length. Fourteen
    // characters are seven bytes, not a whole block.
    Run("VerifyPINProc3", {
        {"right PIN", masked(right), "0", "123456"},
        {"right PIN as UTF-16", masked(cipher({'1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0})), "0", "123456"},
        {"hash of 40 characters", hash40, "0", "123456"},
        {"wrong PIN", masked(cipher(Text("1234567"))), "4614", "1234567"},
        {"empty PIN: as the PIN pad command", masked(cipher({})), "4614", ""},
        {"thirteen digits", masked(cipher(Text("1234567890123"))), "4098", std::nullopt},
        {"odd unmasked length", masked(right.substr(0, 15)), "4098", std::nullopt},
        {"not a whole block", masked(right.substr(0, 14)), "4869", std::nullopt},
        {"hash of another key", {masked(right)[0], otherKeyHash, wrapped.wrappedHex}, "4869", std::nullopt},
        {"mask not hex", {"G" + masked(right)[0]->substr(1), wrapped.hashHex, wrapped.wrappedHex}, "4097",
         std::nullopt},
        {"mask missing", {std::nullopt, wrapped.hashHex, wrapped.wrappedHex}, "4099", std::nullopt},
        {"too few parameters", {masked(right)[0], wrapped.hashHex}, "4097", std::nullopt},
    });
}

}  // namespace
}  // namespace nobrix
