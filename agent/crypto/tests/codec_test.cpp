/*
 * Tests the byte-to-text helpers: hex encoding and decoding, Base64 encoding and decoding,
 * widening and narrowing between bytes and 16-bit code units, and UTF-16 text detection. Most
 * tests are tables whose rows each run through the narrow and wide forms of a function and must
 * give the same result. Output buffers start filled with a sentinel byte and are a little longer
 * than needed, so any write past the expected end, such as a terminator, shows up as a mismatch.
 * Negative lengths and null pointers get their own tests, because they return different codes from
 * different functions.
 */
#include "agent/crypto/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nobrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fill value for the spare tail of output buffers; any byte still equal to it was never written.
constexpr std::uint8_t kSentinel = 0xEE;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each char becomes one code unit of the same value; here it is only applied to ASCII text.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// UTF-16LE bytes of a wide text.
Bytes Utf16LeBytes(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        // Low byte first, then high byte, so u"1" (0x0031) becomes 31 00.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

struct HexEncodeCase {
    Bytes bytes;
    std::string hex;
};

// The return value is 0 on success, and exactly two characters per byte are written with no
// terminator after them.
TEST(HexEncode, NarrowWideAndWideBytesFormsAgree) {
    const HexEncodeCase cases[] = {
        {{}, ""},
        {{0x00, 0xAB, 0xFF}, "00ABFF"},
        {{0x12, 0x9F, 0x0A, 0xC3}, "129F0AC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto count = static_cast<std::int32_t>(c.bytes.size());
        const std::size_t expected = c.hex.size();

        // Two extra sentinels catch a trailing NUL or a one-character overrun.
        std::string narrow(expected + 2, static_cast<char>(kSentinel));
        EXPECT_EQ(HexEncodeUpper(c.bytes.data(), count, narrow.data()), 0);
        EXPECT_EQ(narrow, c.hex + std::string(2, static_cast<char>(kSentinel)));

        std::u16string wide(expected + 2, kSentinel);
        EXPECT_EQ(HexEncodeUpperWide(c.bytes.data(), count, wide.data()), 0);
        EXPECT_EQ(wide, Widen(c.hex) + std::u16string(2, kSentinel));

        // Each code unit carries one byte in its low half; the high half is ignored.
        std::u16string carriers;
        // OR-ing with 0x4E00 gives every unit a nonzero high byte, so output that read the whole
        // unit would not match the plain wide output.
        for (std::uint8_t b : c.bytes) carriers.push_back(static_cast<char16_t>(0x4E00 | b));
        std::u16string fromCarriers(expected + 2, kSentinel);
        EXPECT_EQ(HexEncodeWideBytes(carriers.data(), count, fromCarriers.data()), 0);
        EXPECT_EQ(fromCarriers, wide);
    }
}

// Both a negative count and a null input return 0 without touching the output.
TEST(HexEncode, NegativeOrMissingInputWritesNothing) {
    const std::uint8_t bytes[2] = {1, 2};
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(HexEncodeUpper(bytes, -2, out), 0);
    EXPECT_EQ(HexEncodeUpper(nullptr, 2, out), 0);
    EXPECT_EQ(std::string(out, 4), "xxxx");
}

struct HexDecodeCase {
    const char* name;
    std::string text;
    // Odd-length and failing inputs leave some output bytes as they were, so the starting contents
    // are part of each case.
    Bytes before;  // output buffer contents before the call
    std::int32_t result;
    Bytes after;
};

TEST(HexDecode, CasesOfBothForms) {
    // A failure returns -1 and keeps the bytes of the pairs decoded before the bad digit. A lone
    // last digit fills only the upper half of its byte: with an old byte of 0x5A, "ABC" gives
    // 0xC5, the old upper nibble 5 ending up in the lower half.
    const HexDecodeCase cases[] = {
        {"empty text writes nothing", "", {0x77, 0x77}, 0, {0x77, 0x77}},
        {"either case", "00abFFcD", {0, 0, 0, 0, 0}, 0, {0x00, 0xAB, 0xFF, 0xCD, 0}},
        {"odd length into zeros", "ABC", {0, 0, 0}, 0, {0xAB, 0xC0, 0}},
        {"odd length keeps the old upper nibble", "ABC", {0, 0x5A, 0}, 0, {0xAB, 0xC5, 0}},
        {"g stops, bytes before stay", "12g4", {0, 0, 0}, -1, {0x12, 0, 0}},
        {"G in the first pair", "G1", {0, 0}, -1, {0, 0}},
        {"bad low digit of a pair", "1234 5", {0, 0, 0, 0}, -1, {0x12, 0x34, 0, 0}},
        {"bad odd last digit", "12x", {0, 0, 0}, -1, {0x12, 0, 0}},
        {"separator", "12-34", {0, 0, 0}, -1, {0x12, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is ASCII, so the same count serves as the wide unit count.
        const auto length = static_cast<std::int32_t>(c.text.size());

        Bytes narrow = c.before;
        EXPECT_EQ(HexDecode(c.text.data(), length, narrow.data()), c.result);
        EXPECT_EQ(narrow, c.after);

        const std::u16string wideText = Widen(c.text);
        Bytes wide = c.before;
        EXPECT_EQ(HexDecodeWide(wideText.data(), length, wide.data()), c.result);
        EXPECT_EQ(wide, c.after);
    }
}

TEST(HexDecode, WideTextIsNarrowedToItsLowBytes) {
    const std::u16string text = {0x0141, 0x3062};  // low bytes 'A' and 'b'
    std::uint8_t out[1] = {};
    // The high halves 0x01 and 0x30 are dropped, so the units read as "Ab" and decode to 0xAB.
    EXPECT_EQ(HexDecodeWide(text.data(), 2, out), 0);
    EXPECT_EQ(out[0], 0xAB);
}

TEST(HexDecode, NegativeLengthOrMissingTextDoesNotDecode) {
    std::uint8_t out[2] = {9, 9};
    const char16_t wide[] = u"12";
    // Unlike the encoders, the decoders return -1 here, and out[0] keeps 9.
    EXPECT_EQ(HexDecode("12", -1, out), -1);
    EXPECT_EQ(HexDecodeWide(wide, -3, out), -1);
    EXPECT_EQ(HexDecode(nullptr, 2, out), -1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(HexDecodedLength(-1), 0);
    // An odd digit count rounds up, so 3 digits need 2 bytes; a negative count needs 0.
    EXPECT_EQ(HexDecodedLength(3), 2);
}

struct Base64Case {
    std::string clear;
    std::string text;
};

// RFC 4648 section 10, and one group using the last two alphabet characters.
const Base64Case kBase64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/"},
};

TEST(Base64Encode, PublishedVectorsWithoutOverrun) {
    for (const auto& c : kBase64Vectors) {
        SCOPED_TRACE(c.text);
        const Bytes clear = BytesOf(c.clear);
        const auto count = static_cast<std::int32_t>(clear.size());
        // The encoded length is four characters for each started group of three bytes; for
        // example, 5 bytes ("fooba") give 8.
        EXPECT_EQ(Base64EncodedLength(count), static_cast<std::int32_t>(c.text.size()));
        // Three sentinels check that no terminator is written after the returned character count.
        std::string out(c.text.size() + 3, static_cast<char>(kSentinel));
        EXPECT_EQ(Base64Encode(clear.data(), count, out.data()), static_cast<std::int32_t>(c.text.size()));
        EXPECT_EQ(out, c.text + std::string(3, static_cast<char>(kSentinel)));
    }
}

// Padding characters produce no output bytes, so "Zm8=" writes exactly 2 bytes and returns 2.
TEST(Base64DecodeWide, PublishedVectorsWriteExactlyTheirBytes) {
    for (const auto& c : kBase64Vectors) {
        SCOPED_TRACE(c.text);
        const std::u16string text = Widen(c.text);
        Bytes out(c.clear.size() + 3, kSentinel);
        EXPECT_EQ(Base64DecodeWide(text.data(), static_cast<std::int32_t>(text.size()), out.data()),
                  static_cast<std::int32_t>(c.clear.size()));
        Bytes expected = BytesOf(c.clear);
        expected.insert(expected.end(), 3, kSentinel);
        EXPECT_EQ(out, expected);
    }
}

struct Base64DecodeCase {
    const char* name;
    std::u16string text;
    Bytes bytes;  // the result is their count
};

TEST(Base64DecodeWide, LineBreaksLengthsAndOutsideCharacters) {
    // CR and LF are skipped wherever they stand. A remaining length that is not a multiple of four
    // decodes to nothing, even when it holds a whole first group ("Zm9vY"). Out-of-alphabet
    // characters and early '=' are decoded as the value 0 instead of being rejected.
    const Base64DecodeCase cases[] = {
        {"CR LF between groups", u"Zm9v\r\nYmFy\r\n", BytesOf("foobar")},
        {"line break inside a group", u"Zm\n9vYg\r==", BytesOf("foob")},
        {"five characters", u"Zm9vY", {}},
        {"three characters", u"Zm8", {}},
        {"only line breaks", u"\r\n\r\n", {}},
        {"outside the alphabet counts as zero", u"Zm!v", {0x66, 0x60, 0x2F}},
        {"padding not at the end counts as zero", u"Zg=x", {0x66, 0x00, 0x31}},
        {"four padding characters", u"====", {0x00}},
        {"units narrowed to their low byte", {0x015A, 0x0167, 0x013D, 0x013D}, {0x66}},
        {"a unit narrowing to LF is dropped", {'Z', 'g', 0x010A, '=', '='}, {0x66}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four spare sentinels show that no more bytes are written than the returned count.
        Bytes out(c.bytes.size() + 4, kSentinel);
        EXPECT_EQ(Base64DecodeWide(c.text.data(), static_cast<std::int32_t>(c.text.size()), out.data()),
                  static_cast<std::int32_t>(c.bytes.size()));
        Bytes expected = c.bytes;
        expected.insert(expected.end(), 4, kSentinel);
        EXPECT_EQ(out, expected);
    }
}

TEST(Base64DecodeWide, NegativeLengthOrMissingTextIsUnusable) {
    std::uint8_t out[3] = {};
    // Unusable input returns 0 bytes here, where hex decoding returns -1.
    EXPECT_EQ(Base64DecodeWide(u"Zm9v", -4, out), 0);
    EXPECT_EQ(Base64DecodeWide(nullptr, 4, out), 0);
    EXPECT_EQ(Base64DecodedMaxLength(-8), 0);
}

TEST(Base64, RoundTripsWithLineBreaksEvery64Characters) {
    // A fixed seed makes every run use the same bytes.
    std::mt19937 generator(20261215);
    // 47, 48 and 49 bytes encode to 64, 64 and 68 characters, so the first line break lands at the
    // very end of the text, just past it, or just before the last group.
    for (std::int32_t count : {1, 2, 3, 47, 48, 49, 100, 301}) {
        SCOPED_TRACE(count);
        Bytes clear(count);
        for (auto& b : clear) b = static_cast<std::uint8_t>(generator());
        // The string is exactly the encoded length, with no byte spare for a terminator.
        std::string text(Base64EncodedLength(count), '\0');
        ASSERT_EQ(Base64Encode(clear.data(), count, text.data()), static_cast<std::int32_t>(text.size()));

        std::u16string broken;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // CRLF goes before every 64th character, never before the first one.
            if (i > 0 && i % 64 == 0) broken += u"\r\n";
            broken += static_cast<char16_t>(text[i]);
        }
        // The buffer is sized from the text with its line breaks included; the resize below drops
        // whatever sentinel tail is left beyond count.
        Bytes decoded(Base64DecodedMaxLength(static_cast<std::int32_t>(broken.size())), kSentinel);
        EXPECT_EQ(Base64DecodeWide(broken.data(), static_cast<std::int32_t>(broken.size()), decoded.data()), count);
        decoded.resize(count);
        EXPECT_EQ(decoded, clear);
    }
}

TEST(WidenAndNarrow, MapUnitForUnitKeepingTheLowByte) {
    const Bytes bytes = {0x00, 0x41, 0x7F, 0x80, 0xFF};
    std::u16string wide(bytes.size() + 1, kSentinel);
    WidenBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()), wide.data());
    // Widening zero-extends each byte, so 0x80 becomes 0x0080 rather than a sign-extended value.
    EXPECT_EQ(wide, (std::u16string{0x00, 0x41, 0x7F, 0x80, 0xFF, kSentinel}));

    const std::u16string text = {0x1234, 0x00FF, 0x4E2D, 0x0041};
    Bytes narrow(text.size() + 1, kSentinel);
    NarrowChars(text.data(), static_cast<std::int32_t>(text.size()), narrow.data());
    EXPECT_EQ(narrow, (Bytes{0x34, 0xFF, 0x2D, 0x41, kSentinel}));

    // With a negative count nothing is written, so narrow[0] still holds 0x34 from the call above.
    NarrowChars(text.data(), -1, narrow.data());
    WidenBytes(bytes.data(), -1, wide.data());
    EXPECT_EQ(narrow[0], 0x34);
}

struct Utf16Case {
    const char* name;
    Bytes bytes;
    std::int32_t expected;
};

TEST(LooksLikeUtf16Text, TellsUtf16FromEightBitText) {
    // As the table shows, the result is 1 only when some even-offset byte pair is an ASCII letter,
    // digit or space followed by a zero byte. One such pair anywhere is enough, punctuation does
    // not count, and an unpaired last byte is ignored.
    const Utf16Case cases[] = {
        {"UTF-16LE digits", Utf16LeBytes(u"1234"), 1},
        {"8-bit digits", BytesOf("1234"), 0},
        {"UTF-16LE space only", Utf16LeBytes(u" "), 1},
        {"CJK text without ASCII", Utf16LeBytes(u"\u4e2d\u6587"), 0},
        {"CJK text with one letter", Utf16LeBytes(u"\u4e2d\u6587x"), 1},
        {"punctuation is not enough", Utf16LeBytes(u"-+."), 0},
        {"letter at an odd position", {0x00, 'A', 0x00}, 0},
        {"odd count: the last byte has no partner", {0x01, 0x02, 'A'}, 0},
        {"one qualifying position is enough", {0x01, 0x02, 'A', 0x00}, 1},
        {"no zero bytes", {'A', 'B', 'C', 'D'}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LooksLikeUtf16Text(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), c.expected);
    }
    const Bytes text = Utf16LeBytes(u"A");
    // A negative count answers 0 even though the bytes would qualify.
    EXPECT_EQ(LooksLikeUtf16Text(text.data(), -2), 0);
}

}  // namespace
}  // namespace nobrix
