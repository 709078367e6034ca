// The PIN's forms: blocks, pad classes by reader name, status mapping, keypad positions and masks.
#include "agent/card/pin.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/card/session_keys.h"
#include "testing/bank_peer/bank_peer.h"

namespace nobrix {
namespace {

// Checks the PIN helpers against tables of inputs and expected results. It covers validation and
// 8-byte block building, pad classes looked up by reader name, card status mapping, PIN recovery
// from keypad positions, and unmasking of a hex mask against a wrapped text. Strings are widened
// unit by unit, so ASCII inputs reach the char16_t APIs unchanged, and each case prints its input
// when it fails.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::int32_t Length(const std::u16string& s) { return static_cast<std::int32_t>(s.size()); }

// Validation and block building judge length separately. Six to twelve digits validate, yet 5 and
// 13 digits still build a block, while 17 digits or any non-digit fail both. The block is the
// digits followed by F nibbles up to 16 hex digits, so "123456" becomes 123456FFFFFFFFFF. An empty
// PIN validates and builds an all-F block.
TEST(PinTest, BlocksAndValidation) {
    struct Case {
        const char* pin;
        std::int32_t valid;
        std::int32_t built;
        const char* block;
    };
    const Case cases[] = {
        {"", 0, 0, "FFFFFFFFFFFFFFFF"},
        {"123456", 0, 0, "123456FFFFFFFFFF"},
        {"1234567", 0, 0, "1234567FFFFFFFFF"},
        {"908172635445", 0, 0, "908172635445FFFF"},
        {"12345", kCodeBadLength, 0, "12345FFFFFFFFFFF"},
        {"1234567890123", kCodeBadLength, 0, "1234567890123FFF"},
        {"12a456", kCodeBadArgument, kCodeBadArgument, "FFFFFFFFFFFFFFFF"},
        {"12345678901234567", kCodeBadLength, kCodeBadLength, "FFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        const std::u16string pin = Wide(c.pin);
        EXPECT_EQ(ValidatePin(pin.c_str(), Length(pin)), c.valid) << c.pin;
        // Not initialised here, so the all-F result on the rejected cases shows that BuildPinBlock
        // writes the padding even when it returns an error.
        std::uint8_t block[8];
        EXPECT_EQ(BuildPinBlock(pin.c_str(), Length(pin), block), c.built) << c.pin;
        EXPECT_EQ(testing::HexUpper(testing::Bytes(block, block + 8)), c.block) << c.pin;
    }
    std::uint8_t block[8];
    // A null PIN with length 0 is treated as empty: the call succeeds and the block is all F.
    EXPECT_EQ(BuildPinBlock(nullptr, 0, block), 0);
    EXPECT_EQ(testing::HexUpper(testing::Bytes(block, block + 8)), "FFFFFFFFFFFFFFFF");
}

// Names are matched case-sensitively on their leading text. The lower-case name and the name one
// letter short both get class 0. The longer variant ending in II gets 1, while the shorter name
// gets 3 with or without the slot suffix. Unknown, empty and null names get 0.
TEST(PinTest, PadClassesByReaderName) {
    struct Case {
        const char* name;
        int padClass;
    };
    const Case cases[] = {
        {"Todos eCode Connectable II 00 00", 1},
        {"Todos eCode Connectable 00 00", 3},
        {"Todos eCode Connectable", 3},
        {"Todos eCode Connectabl", 0},
        {"ACS ACR83U 00 00", 2},
        {"ACS APG8201 01", 1},
        {"CASTLES EZpad 00 00", 2},
        {"acs acr83u 00 00", 0},
        {"Virtual PCD 00 00", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        const std::u16string name = Wide(c.name);
        EXPECT_EQ(PinPadClass(name.c_str(), Length(name)), c.padClass) << c.name;
    }
    EXPECT_EQ(PinPadClass(nullptr, 0), 0);
}

// Status 0x6620 becomes 4611 even with the flag false. 0x69F0 becomes 0x1403 only when map69F0 is
// set and otherwise passes through, as do other values such as 0x6A82 and -1.
TEST(PinTest, StatusMapping) {
    struct Case {
        std::int32_t status;
        bool map69F0;
        std::int32_t result;
    };
    const Case cases[] = {
        {0, false, 0},           {0x6620, false, 4611},  {0x6608, true, 4614},  {0x69F0, true, 0x1403},
        {0x69F0, false, 0x69F0}, {0x6A82, true, 0x6A82}, {-1, false, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(MapPinStatus(c.status, c.map69F0), c.result) << std::hex << c.status;
}

// The names say what the card meant: 6620 is a blocked PIN, 6608 a wrong one, 69F0 a cancel on the pad.
TEST(PinTest, StatusNamesMatchTheCardsMeaning) {
    // Tying each named constant to its literal value keeps a rename from changing the number
    // returned; 0x1403 is 5123.
    struct Case {
        std::int32_t status;
        std::int32_t named;
        std::int32_t wire;
    };
    const Case cases[] = {{0x6620, kCodePinBlocked, 4611}, {0x6608, kCodeWrongPin, 4614}, {0x69F0, kCodeCancelled, 5123}};
    for (const Case& c : cases) {
        EXPECT_EQ(MapPinStatus(c.status, true), c.named) << std::hex << c.status;
        EXPECT_EQ(c.named, c.wire) << std::hex << c.status;
    }
}

// Each position is a digit character indexing the layout, and the PIN digit is the layout
// character at that index. Positions outside '0'..'9', an index not below layoutLength, an empty
// string and 17 positions are all rejected.
TEST(PinTest, KeypadPositionsIndexTheLayoutOnly) {
    const std::string layout = "5820349176";
    const auto* table = reinterpret_cast<const std::uint8_t*>(layout.data());
    struct Case {
        std::string positions;
        std::int32_t layoutLength;
        std::int32_t code;
        const char* pin;
    };
    const Case cases[] = {
        {testing::KeypadPositions(layout, "135790"), 10, 0, "135790"},
        {testing::KeypadPositions(layout, "1234"), 10, 0, "1234"},
        {"01:3", 10, kCodeBadArgument, ""},
        {"01/3", 10, kCodeBadArgument, ""},
        {"0129", 8, kCodeBadArgument, ""},
        {std::string(17, '1'), 10, kCodeBadLength, ""},
        {"", 10, kCodeBadArgument, ""},
    };
    for (const Case& c : cases) {
        const std::u16string positions = Wide(c.positions);
        // The output holds one unit per position, and only positions.size() units are compared.
        char16_t pin[kMaxKeypadPositions] = {};
        EXPECT_EQ(PinFromKeypadPositions(positions.c_str(), Length(positions), table, c.layoutLength, pin), c.code)
            << c.positions;
        if (c.code == 0) {
            EXPECT_EQ(std::u16string(pin, positions.size()), Wide(c.pin));
        }
    }
}

// UnmaskCipherText returns the count of units written, or a negated error code. Each pair of mask
// hex digits yields one unit, so 20 digits give 10 units. A mask byte equal to the text unit at
// its position yields zero and ends the output: the fifth byte equals wrapped[4], so the result is
// 4.
TEST(PinTest, UnmaskGivesBackTheCipherTextThePageMasked) {
    const std::string wrapped = "0123456789ABCDEF0123456789ABCDEF0123";
    const std::string cipher = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
    struct Case {
        const char* what;
        std::string mask;
        std::int32_t result;
    };
    const std::string full = testing::MaskCipherText(cipher, wrapped);
    const Case cases[] = {
        {"whole mask", full, static_cast<std::int32_t>(cipher.size())},
        {"mask ends the text early", full.substr(0, 20), 10},
        {"odd length", full.substr(0, 18), -kCodeBadLength},
        {"zero byte ends it", full.substr(0, 8) + testing::HexUpper({static_cast<std::uint8_t>(wrapped[4])}),
         4},
        {"mask not hex", "ZZ" + full.substr(2), -kCodeBadArgument},
    };
    for (const Case& c : cases) {
        const std::u16string mask = Wide(c.mask);
        const std::u16string text = Wide(wrapped);
        char16_t out[64] = {};
        const std::int32_t n = UnmaskCipherText(mask.c_str(), Length(mask), text.c_str(), Length(text), out, 64);
        EXPECT_EQ(n, c.result) << c.what;
        // Only a positive count wrote anything, and those units must equal the cipher text's
        // prefix of that length.
        if (n > 0) {
            EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(n)), Wide(cipher.substr(0, static_cast<std::size_t>(n))))
                << c.what;
        }
    }
}

}  // namespace
}  // namespace nobrix
