/*
 * Checks the encoding and reply-building functions on buffers prefilled with marker bytes, so any
 * write past a limit shows. ToUtf8 clears the rest of its limit, while ToUtf8Bytes writes only the
 * encoded bytes. Utf8Length must agree on uncut text. FormatReply's code and object forms are
 * compared against exact strings, spacing included. WriteJsonValue escapes a value and cuts it to
 * its room, never splitting an escape or a character.
 */
#include "agent/dispatch/reply_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nobrix {
namespace {

// out holds limit + 4 bytes of 0x7f. ToUtf8 returns the count written: bytes from there up to the
// limit must be zero, and the byte at the limit must keep its marker.
std::string Utf8(std::u16string_view text, std::int32_t limit) {
    std::string out(static_cast<std::size_t>(limit) + 4, '\x7f');
    const std::int32_t n = ToUtf8(text.data(), static_cast<std::int32_t>(text.size()), out.data(), limit);
    // The cleared area beyond what was written stays zero.
    for (std::int32_t i = n; i < limit; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], '\0');
    EXPECT_EQ(out[static_cast<std::size_t>(limit)], '\x7f') << "wrote past the limit";
    // Without the clearing: the same bytes, and nothing after them is written.
    std::string cleared(static_cast<std::size_t>(limit) + 4, '\x7f');
    EXPECT_EQ(ToUtf8Bytes(text.data(), static_cast<std::int32_t>(text.size()), cleared.data(), limit), n);
    EXPECT_EQ(cleared.substr(0, static_cast<std::size_t>(n)), out.substr(0, static_cast<std::size_t>(n)));
    for (std::size_t i = static_cast<std::size_t>(n); i < cleared.size(); ++i) EXPECT_EQ(cleared[i], '\x7f');
    return out.substr(0, static_cast<std::size_t>(n));
}

// Cases cover one- to four-byte sequences, and a lone surrogate half becomes the three-byte
// replacement. With limit 4, two three-byte characters give the first whole plus one byte of the
// second.
TEST(ToUtf8, EncodesEachUnitAndCutsAtTheLimit) {
    struct Case {
        std::u16string text;
        std::int32_t limit;
        std::string expected;
    } cases[] = {
        {u"A1;", 10, "A1;"},
        {u"\u00e9", 10, "\xc3\xa9"},
        {u"\u7de8\u865f", 10, "\xe7\xb7\xa8\xe8\x99\x9f"},
        {u"\u07ff\u0800", 10, "\xdf\xbf\xe0\xa0\x80"},
        // A surrogate pair is one character of four bytes; a lone half is U+FFFD.
        {u"\U0001F600", 10, "\xf0\x9f\x98\x80"},
        {u"a\U00020BB7b", 10, "a\xf0\xa0\xae\xb7" "b"},
        {std::u16string(1, u'\xD83D') + u"A", 10, "\xef\xbf\xbd" "A"},
        {std::u16string(1, u'\xDE00'), 10, "\xef\xbf\xbd"},
        {std::u16string(1, u'\xD83D'), 10, "\xef\xbf\xbd"},
        // Cut inside a character: the limit counts bytes.
        {u"\u7de8\u865f", 4, "\xe7\xb7\xa8\xe8"},
        {u"abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Utf8(c.text, c.limit), c.expected);
        // Only the limit-10 cases hold the whole text uncut, so only they can be compared with
        // Utf8Length.
        if (c.limit >= 10) {
            EXPECT_EQ(Utf8Length(c.text), c.expected.size());
        }
    }
}

// The buffer is filled with 'x', and FormatReply must return the length and leave a zero right
// after it.
std::string Format(ReplyForm form, std::int32_t code, std::vector<std::u16string_view> texts = {},
                   std::size_t capacity = 4096) {
    std::string out(capacity, 'x');
    const std::size_t n = FormatReply(form, code, texts, out.data(), capacity);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

// Code prints the signed decimal. JsonCode puts a blank before the closing brace, and
// JsonCodeNoBlank does not.
TEST(FormatReply, CodeForms) {
    struct Case {
        ReplyForm form;
        std::int32_t code;
        const char* expected;
    } cases[] = {
        {ReplyForm::Code, 4097, "4097"},
        {ReplyForm::Code, 0, "0"},
        // A PC/SC code has its high bit set and reads as a negative number.
        {ReplyForm::Code, static_cast<std::int32_t>(0x80100069u), "-2146434967"},
        {ReplyForm::JsonCode, 4097, "{ \"rtnCode\":4097 }"},
        {ReplyForm::JsonCodeNoBlank, 4355, "{ \"rtnCode\":4355}"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.form, c.code), c.expected);
}

// The seven texts fill respSNUM through transactionAccount in order, and an empty one gives "".
// rtnCode reads 0 although 7 was passed. The doubled blanks and the " ," after transactionIssuer
// must stay as they are.
TEST(FormatReply, TransactionObjectKeepsItsSpacing) {
    const std::string reply = Format(ReplyForm::TransactionObject, 7,
                                     {u"00001234", u"", u"A1B2", u"20240101120000", u"0040000",
                                      u"\u5099\u8a3b", u"12345678901234"});
    EXPECT_EQ(reply,
              "{ \"rtnCode\":0, \"respSNUM\":\"00001234\", \"respTAC\":\"\",  \"respData\":\"A1B2\",  "
              "\"respTime\":\"20240101120000\",  \"transactionIssuer\":\"0040000\" ,  "
              "\"transactionRemark\":\"\xe5\x82\x99\xe8\xa8\xbb\",  \"transactionAccount\":\"12345678901234\"}");
}

// The two texts become respData and encRspData in that order.
TEST(FormatReply, DialogObject) {
    EXPECT_EQ(Format(ReplyForm::DialogObject, 0, {u"004||123", u"ABCD"}),
              "{ \"rtnCode\":0, \"respData\":\"004||123\", \"encRspData\":\"ABCD\"}");
}

// The room includes the terminator, so at most room - 1 bytes are written. With 30 digits, one
// byte is left, and the two-byte escape for the quote is dropped whole.
TEST(FormatReply, ValuesAreEscapedAndCutToTheirRooms) {
    struct Case {
        const char* what;
        std::u16string value;
        std::size_t room;
        std::string expected;
    } cases[] = {
        {"quote and backslash", u"a\"b\\c", 32, "a\\\"b\\\\c"},
        {"control characters", u"a\nb\tc\x01", 32, "a\\nb\\tc\\u0001"},
        {"fits exactly", std::u16string(31, u'9'), 32, std::string(31, '9')},
        {"cut to room - 1", std::u16string(40, u'9'), 32, std::string(31, '9')},
        // 30 digits leave one byte: the two-byte escape does not fit and is left out whole.
        {"escape never split", std::u16string(30, u'1') + u"\"", 32, std::string(30, '1')},
        // 29 bytes leave two: the three-byte character is left out whole.
        {"character never split", std::u16string(29, u'1') + u"\u7de8", 32, std::string(29, '1')},
        {"surrogate pair as one character", u"\U0001F600!", 32, "\xf0\x9f\x98\x80!"},
        {"surrogate pair never split", std::u16string(28, u'1') + u"\U0001F600", 32, std::string(28, '1')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[64];
        const std::size_t n = WriteJsonValue(c.value, out, c.room);
        EXPECT_EQ(std::string(out, n), c.expected);
        EXPECT_LT(n, c.room);
        EXPECT_EQ(out[n], '\0');
    }
}

// A 100-unit value for respSNUM comes out as 31 characters inside the object.
TEST(FormatReply, ObjectValueLongerThanItsRoomIsCut) {
    const std::u16string longSnum(100, u'7');
    const std::string reply = Format(ReplyForm::TransactionObject, 0, {longSnum});
    EXPECT_NE(reply.find("\"respSNUM\":\"" + std::string(31, '7') + "\""), std::string::npos) << reply;
}

// Capacity 8 gives 7 bytes and a zero, leaving bytes 8 onward as 'x'. The returned length never
// reaches the capacity.
TEST(FormatReply, NeverWritesPastTheCapacity) {
    std::string out(12, 'x');
    const std::size_t n = FormatReply(ReplyForm::DialogObject, 0, {}, out.data(), 8);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(out.substr(0, 8), std::string("{ \"rtnC") + '\0');
    EXPECT_EQ(out.substr(8), "xxxx");
}

}  // namespace
}  // namespace nobrix
