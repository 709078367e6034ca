#include "agent/dispatch/arguments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nobrix {
namespace {

TEST(DecodeArgument, UrlDecodingThenUtf8) {
    struct Case {
        const char* raw;
        std::u16string expected;
    } cases[] = {
        {"ACS+ACR83U", u"ACS ACR83U"},
        {"a%2Bb%2fc", u"a+b/c"},
        {"%41%4a%4F", u"AJO"},
        // A "%" without two hexadecimal digits behind it is copied.
        {"100%", u"100%"},
        {"%4", u"%4"},
        {"%zz1", u"%zz1"},
        {"%%41", u"%A"},
        // Two- and three-byte sequences, escaped and unescaped.
        {"%C3%A9", u"\u00e9"},
        {"%E7%B7%A8%E8%99%9F", u"\u7de8\u865f"},
        {"\xe7\xb7\xa8", u"\u7de8"},
        // Continuation bytes are not validated; a four-byte lead is read as a three-byte one.
        {"%C3A", u"\u00c1"},
        {"%F0%9F%98%80", std::u16string(u"\u07d8\0", 2)},
        // A sequence cut short by the end takes zero bits for its missing bytes.
        {"a%E7", u"a\u7000"},
        {"%C3", u"\u00c0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        WipedU16String out;
        ASSERT_EQ(DecodeArgument(c.raw, out), 0);
        EXPECT_EQ(std::u16string(out.data(), out.size()), c.expected);
    }
}

TEST(ReadIntArgument, DecimalPrefix) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::u16string text;
        std::int32_t expected;
    } cases[] = {
        {u"15", 15},     {u"  -7", -7},      {u"+8x9", 8},        {u"\t\r\n 3", 3},
        {u"x1", 0},      {u"", 0},           {u"-", 0},           {u"2147483647", kMax},
        {u"99999999999", kMax},              {u"-2147483648", kMin}, {u"-99999999999", kMin},
        {u"0016", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(ReadIntArgument(c.text), c.expected);
    }
}

TEST(CommandArguments, EmptyAndMissingAreAbsent) {
    CommandArguments arguments;
    ASSERT_EQ(arguments.Convert(3, ""), 0);
    ASSERT_EQ(arguments.Convert(4, nullptr), 0);
    ASSERT_EQ(arguments.Convert(5, "+"), 0);
    EXPECT_FALSE(arguments.Present(3));
    EXPECT_EQ(arguments.Text(3), nullptr);
    EXPECT_FALSE(arguments.Present(4));
    EXPECT_TRUE(arguments.Present(5));
    EXPECT_EQ(std::u16string(arguments.Text(5)), u" ");
    arguments.ReadInteger(3);
    EXPECT_EQ(arguments.Integer(3), 0);
    EXPECT_FALSE(arguments.Present(40));
    EXPECT_EQ(arguments.Integer(-1), 0);
}

}  // namespace
}  // namespace nobrix
