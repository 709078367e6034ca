/*
 * Tests for the description readers. ReadEntryDescription turns a page's tag text into an
 * EntryDescription for a transfer, fee or tax dialog. ExtractItemFields and ItemFieldsOf take
 * bank, account or tax codes from one list item. ReadConfirmDescription reads the confirmation
 * tags, and ConvertTagLineBreaks turns their ";;" into line breaks. Enciphered lists are built
 * here with the bank's scheme and read back through TestDecipher, which knows the session key and
 * counts its calls. Messages the reader would show are captured with their captions, so each
 * failure case checks both the result code and the message.
 */
#include "agent/dialogs/description.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

namespace nobrix {
namespace {

// Used only for trace output. Each unit outside ASCII becomes '?'.
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The bank's side of an enciphered list: two-key 3DES-CBC, zero IV, PKCS#5 padding, upper-case hex.
constexpr unsigned char kSessionKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                           0x76, 0x54, 0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Enciphers or deciphers in one pass under the session key. An empty vector means failure.
std::vector<unsigned char> Crypt(const std::vector<unsigned char>& in, bool encipher) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[8] = {};
    std::vector<unsigned char> out(in.size() + 16);
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, kSessionKey, iv, encipher ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<std::size_t>(n + tail) : 0);
    return out;
}

// Each enciphered byte becomes two upper-case hex digits, high nibble first; for example, a byte
// of 171 becomes "AB".
std::u16string EncipherList(const std::string& clear) {
    static const char digits[] = "0123456789ABCDEF";
    std::u16string hex;
    for (unsigned char b : Crypt(std::vector<unsigned char>(clear.begin(), clear.end()), true)) {
        hex += static_cast<char16_t>(digits[b >> 4]);
        hex += static_cast<char16_t>(digits[b & 15]);
    }
    return hex;
}

// What the session-key cipher does for the dialogs, with the session key already known.
struct TestDecipher {
    int calls = 0;
    // Hex digits are read in pairs, and an odd last digit is dropped. A non-hex digit or a failed
    // decipher returns a nonzero code.
    std::int32_t operator()(std::u16string_view hex, SecretText& clear) {
        ++calls;
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            const auto nibble = [](char16_t c) -> int {
                if (c >= u'0' && c <= u'9') return c - u'0';
                if (c >= u'A' && c <= u'F') return c - u'A' + 10;
                return -1;
            };
            if (nibble(hex[i]) < 0 || nibble(hex[i + 1]) < 0) return 0x1006;
            bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
        }
        const std::vector<unsigned char> plain = Crypt(bytes, false);
        // An empty hex string deciphers to nothing but still succeeds, with empty clear text.
        if (plain.empty() && !bytes.empty()) return 0x1305;
        // Each clear byte becomes one UTF-16 unit, so only ASCII items come back as they were
        // enciphered.
        clear.assign(std::u16string(plain.begin(), plain.end()));
        return 0;
    }
};

struct Shown {
    std::u16string text;
    std::u16string caption;
};

class DescriptionTest : public ::testing::Test {
protected:
    // out and messages are reset for every read, so a case sees only its own result. The dialog
    // kind defaults to transfer.
    std::int32_t Read(const char16_t* text, EntryDialogKind kind = EntryDialogKind::kTransfer) {
        out = EntryDescription{};
        messages.clear();
        return ReadEntryDescription(text, kind, Decipher(), Show(), out);
    }
    // The returned function calls the member, so decipher.calls counts every call the reader makes
    // through it.
    ListDecipher Decipher() {
        return [this](std::u16string_view hex, SecretText& clear) { return decipher(hex, clear); };
    }
    ShowMessage Show() {
        return [this](std::u16string_view text, std::u16string_view caption) {
            messages.push_back({std::u16string(text), std::u16string(caption)});
        };
    }
    // Copies each item out of its SecretText, so item lists can be compared directly.
    std::vector<std::u16string> Items(const ListNode& node) {
        std::vector<std::u16string> items;
        for (const SecretText& item : node.items) items.emplace_back(item.view());
        return items;
    }

    TestDecipher decipher;
    EntryDescription out;
    std::vector<Shown> messages;
};

TEST_F(DescriptionTest, SimpleElements) {
    struct Case {
        const char16_t* description;
        std::int32_t timeOut, xOffset, yOffset;
        std::optional<std::u16string> title;
    };
    // When an element is absent, the defaults are a time-out of 300 and offsets of 4. A time-out
    // that is not all digits is ignored, and a huge one is capped at 999999999. An XOffset of 25
    // is capped at 20, and a non-numeric YOffset reads as 0 rather than keeping its default.
    const Case cases[] = {
        {u"<Title>一般轉帳</Title>", 300, 4, 4, u"一般轉帳"},
        {u"<title>lower</TITLE>", 300, 4, 4, u"lower"},  // names in any case
        {u"<Title>\r\n\t padded \n</Title>", 300, 4, 4, u" padded "},  // control characters trimmed, spaces kept
        {u"<Title>\r\n</Title>", 300, 4, 4, std::nullopt},              // empty after trimming: no effect
        {u"<Title>unclosed", 300, 4, 4, std::nullopt},
        {u"<Title>first</Title><Title>second</Title>", 300, 4, 4, u"first"},
        {u"<TimeOut>120</TimeOut>", 120, 4, 4, std::nullopt},
        {u"<TimeOut>12a</TimeOut>", 300, 4, 4, std::nullopt},  // not all digits: ignored
        {u"<TimeOut>99999999999999</TimeOut>", 999999999, 4, 4, std::nullopt},
        {u"<XOffset>5</XOffset><YOffset>7</YOffset>", 300, 5, 7, std::nullopt},
        {u"<XOffset>5</XOffsetJunk><YOffset>6x</YOffset", 300, 5, 6, std::nullopt},  // "</XOffset" closes
        {u"<XOffset>25</XOffset><YOffset>abc</YOffset>", 300, 20, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.description));
        // Every case here reads with result 0 and shows no message.
        ASSERT_EQ(Read(c.description), 0);
        EXPECT_EQ(out.timeOut, c.timeOut);
        EXPECT_EQ(out.xOffset, c.xOffset);
        EXPECT_EQ(out.yOffset, c.yOffset);
        EXPECT_EQ(out.title, c.title);
        EXPECT_TRUE(messages.empty());
    }
    // A long value keeps its first 255 characters.
    const std::u16string longValue(300, u'x');
    const std::u16string text = u"<Hint>" + longValue + u"</Hint>";
    ASSERT_EQ(Read(text.c_str()), 0);
    EXPECT_EQ(out.hint, std::u16string(255, u'x'));
}

TEST_F(DescriptionTest, PlainListsAndDefaults) {
    struct Case {
        const char16_t* description;
        std::vector<std::u16string> items;
        std::int32_t selected;
        std::u16string name;
    };
    // Default is an index into the items, so "1" picks the second one and an index beyond the list
    // falls back to 0. Each item keeps only the text before its last "%%", and present is true
    // exactly when there are items.
    const Case cases[] = {
        {u"<AtmNode Name=\"轉出帳號\" Type=\"0\" Cipher=\"0\" Default=\"1\">請選擇;;A%%812||123</AtmNode>",
         {u"請選擇", u"A"}, 1, u"轉出帳號"},
        {u"<AtmNode Name=\"n\" Default=\"5\">p;;a;;b</AtmNode>", {u"p", u"a", u"b"}, 0, u"n"},  // beyond the list
        {u"<AtmNode Type=\"1\">\r\n  p;;;;a;;\r\n \r\n</AtmNode>", {u"p", u"a"}, 0, u""},   // empty items skipped
        {u"<AtmNode Type=\"2\">x%%y%%z;;q%%</AtmNode>", {u"x%%y", u"q"}, 0, u""},  // before the last "%%"
        {u"<atmnode Name=\"case\">p;;a</atmnode><AtmNode>q;;b</AtmNode>", {u"p", u"a"}, 0, u"case"},
        {u"<AtmNode Name=\"self\" Type=\"0\"/>", {}, 0, u"self"},  // "/>" node: label, no list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.description));
        ASSERT_EQ(Read(c.description), 0);
        ASSERT_FALSE(out.atmNodes.empty());
        const ListNode& node = out.atmNodes[0];
        EXPECT_EQ(Items(node), c.items);
        EXPECT_EQ(node.present, !c.items.empty());
        EXPECT_EQ(node.selected, c.selected);
        EXPECT_EQ(node.name, c.name);
    }
}

TEST_F(DescriptionTest, NodeCountingIsExactCaseAndCapped) {
    struct Case {
        const char16_t* description;
        EntryDialogKind kind;
        std::size_t atmNodes;
    };
    const std::u16string five = u"<AtmNode>a</AtmNode><AtmNode>b</AtmNode><AtmNode>c</AtmNode>"
                                u"<AtmNode>d</AtmNode><AtmNode>e</AtmNode>";
    // How many nodes are read is the count of "<AtmNode" written exactly in that case, capped at 4
    // for transfers, 3 for fees and 1 for tax. The nodes themselves are matched in any case, as
    // the mixed-case example in the previous test shows.
    const Case cases[] = {
        {u"<atmnode>a</atmnode><atmnode>b</atmnode>", EntryDialogKind::kTransfer, 0},  // all lower case: no lists
        {five.c_str(), EntryDialogKind::kTransfer, 4},
        {five.c_str(), EntryDialogKind::kFeePayment, 3},
        {five.c_str(), EntryDialogKind::kTaxPayment, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Read(c.description, c.kind), 0);
        EXPECT_EQ(out.atmNodes.size(), c.atmNodes);
    }
}

TEST_F(DescriptionTest, TypeOutsideTheListTypesIgnoresTheContent) {
    // Type 9 is not a list type: the name is read, but carriesList is false and no items are kept.
    ASSERT_EQ(Read(u"<AtmNode Name=\"x\" Type=\"9\">p;;a</AtmNode>"), 0);
    ASSERT_EQ(out.atmNodes.size(), 1u);
    EXPECT_FALSE(out.atmNodes[0].carriesList);
    EXPECT_TRUE(out.atmNodes[0].items.empty());
    EXPECT_EQ(out.atmNodes[0].name, u"x");
}

TEST_F(DescriptionTest, MoneyNode) {
    struct Case {
        const char16_t* description;
        std::int32_t result;
        std::u16string amount;
    };
    // Only the first seven characters of Default are kept. A non-digit among them gives
    // kDescriptionBadAmount without a message, but the money node and its name are still filled
    // in.
    const Case cases[] = {
        {u"<MoneyNode Name=\"金額\" Default=\"1000\"/>", 0, u"1000"},
        {u"<MoneyNode Name=\"金額\" Default=\"12345678\"/>", 0, u"1234567"},  // first 7 characters
        {u"<MoneyNode Name=\"金額\" Default=\"123456a\"/>", kDescriptionBadAmount, u""},
        {u"<MoneyNode Name=\"金額\"/>", 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.description));
        EXPECT_EQ(Read(c.description), c.result);
        ASSERT_TRUE(out.money.has_value());
        EXPECT_EQ(out.money->name, u"金額");
        EXPECT_EQ(out.money->defaultAmount, c.amount);
        EXPECT_TRUE(messages.empty());
    }
}

TEST_F(DescriptionTest, TaxElementsExpireAndGroups) {
    const char16_t* text =
        u"<Fill>填</Fill><TaxNo>號</TaxNo><MoneyNode Name=\"0123456789012345678901234567890123\"/>"
        u"<GroupNode Name=\"房屋稅\">p;;h%%11001</GroupNode><GroupNode Name=\"地價稅\" Type=\"0\">p;;l%%12002</GroupNode>";
    // With the tax kind, Fill, TaxNo and GroupNode are read, and the money name is cut from 34
    // characters to 31. Without an ExpireNode, expire keeps a default name.
    ASSERT_EQ(Read(text, EntryDialogKind::kTaxPayment), 0);
    EXPECT_EQ(out.fill, u"填");
    EXPECT_EQ(out.taxNo, u"號");
    EXPECT_EQ(out.money->name.size(), 31u);
    EXPECT_FALSE(out.expireNode.has_value());
    EXPECT_EQ(out.expire.name, u"繳納截止日:");
    ASSERT_EQ(out.groups.size(), 2u);
    EXPECT_EQ(out.groups[1].name, u"地價稅");
    EXPECT_EQ(Items(out.groups[1]), (std::vector<std::u16string>{u"p", u"l"}));

    // An ExpireNode's lower-case hint and rule attributes fill expire.
    ASSERT_EQ(Read(u"<ExpireNode Name=\"截止\" hint=\"提示\" rule=\"規則\"/>", EntryDialogKind::kTaxPayment), 0);
    ASSERT_TRUE(out.expireNode.has_value());
    EXPECT_EQ(out.expire.hint, u"提示");
    EXPECT_EQ(out.expire.rule, u"規則");
    // The transfer dialog has no Fill.
    ASSERT_EQ(Read(text), 0);
    EXPECT_FALSE(out.fill.has_value());
    EXPECT_TRUE(out.groups.empty());
}

TEST_F(DescriptionTest, EncipheredLists) {
    // The item's code part "0000812" gives the bank "812", and the account keeps the first 16 of
    // its 20 digits.
    const std::u16string hex = EncipherList("請;;A%%0000812||12345678901234567890");
    const std::u16string text = u"<AtmNode Cipher=\"1\" Default=\"1\">" + hex + u"</AtmNode>";
    // Items are counted from the deciphered text (two here), and Default 1 selects the second
    // item.
    ASSERT_EQ(Read(text.c_str()), 0);
    const ListNode& node = out.atmNodes[0];
    EXPECT_TRUE(node.enciphered());
    EXPECT_EQ(node.items.size(), 2u);
    EXPECT_EQ(node.selected, 1);
    EXPECT_EQ(node.content.view(), hex);  // the cipher text is kept, the clear text is not

    ItemFields fields;
    ASSERT_EQ(ExtractItemFields(node, 1, ItemForm::kAccount, Decipher(), Show(), fields), 0);
    EXPECT_EQ(fields.bankCode.view(), u"812");
    EXPECT_EQ(fields.account.view(), u"1234567890123456");
    EXPECT_EQ(decipher.calls, 2);  // deciphered again for the fields
}

TEST_F(DescriptionTest, Failures) {
    const std::u16string good = EncipherList("p;;a");
    // The last hex digit is changed, so the enciphered list no longer deciphers.
    const std::u16string tampered = good.substr(0, good.size() - 1) + (good.back() == u'0' ? u'1' : u'0');
    // Eight extra hex digits add four bytes, so the byte count is not a multiple of the 8-byte
    // block. In the same way, the 24 digits below make 12 bytes and are rejected for length.
    const std::u16string badLength = u"<AtmNode Cipher=\"1\">" + good + u"01234567</AtmNode>";
    const std::u16string undecipherable = u"<AtmNode Ciph=\"x\">" + tampered + u"</AtmNode>";
    struct Case {
        const char16_t* description;
        std::int32_t result;
        std::u16string message;
        std::u16string caption;
    };
    // A missing or empty description is shown with the caption kBankCaptionNobrix. Every other
    // failure uses kBankCaption.
    const Case cases[] = {
        {nullptr, kDescriptionMissing, kCheckDescriptionMessage, kBankCaptionNobrix},
        {u"", kDescriptionEmpty, kCheckDescriptionMessage, kBankCaptionNobrix},
        {u"<AtmNode Name=\"a\">p;;a", kDescriptionBadNode, kBadXmlMessage, kBankCaption},
        {u"<MoneyNode Name=\"a\"", kDescriptionBadNode, kBadXmlMessage, kBankCaption},
        {badLength.c_str(), kDescriptionBadCipherLength, kListFailedMessage, kBankCaption},
        {u"<AtmNode Cipher=\"1\">0123456789ABCDEF01234567</AtmNode>", kDescriptionBadCipherLength,
         kListFailedMessage, kBankCaption},
        {undecipherable.c_str(), kCodeCipherFailed, kListFailedMessage, kBankCaption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description ? Narrow(c.description) : "no description");
        EXPECT_EQ(Read(c.description), c.result);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].caption, c.caption);
    }
    // The first failing node ends the reading: later nodes are not read.
    const std::u16string twoNodes = badLength + u"<AtmNode>p;;b</AtmNode>";
    EXPECT_EQ(Read(twoNodes.c_str()), kDescriptionBadCipherLength);
    EXPECT_EQ(out.atmNodes.size(), 1u);
    EXPECT_TRUE(out.atmNodes[0].content.empty());  // released
}

TEST_F(DescriptionTest, EmptyEncipheredListIsMarked) {
    // A Cipher="1" node with no content is marked emptyCipherText and not present, and the
    // decipher function is never called.
    ASSERT_EQ(Read(u"<AtmNode>p;;a</AtmNode><AtmNode Cipher=\"1\" Name=\"約定\"></AtmNode>"), 0);
    ASSERT_EQ(out.atmNodes.size(), 2u);
    EXPECT_TRUE(out.atmNodes[1].emptyCipherText);
    EXPECT_FALSE(out.atmNodes[1].present);
    EXPECT_EQ(decipher.calls, 0);
}

TEST_F(DescriptionTest, ExtractionFailureHasItsOwnCaption) {
    // The node holds 32 hex digits, a valid length of 16 bytes, that do not decipher under the
    // test key.
    ListNode node;
    node.cipher = u'1';
    node.content.assign(u"00112233445566778899AABBCCDDEEFF");
    ItemFields fields;
    fields.bankCode.assign(u"999");
    EXPECT_EQ(ExtractItemFields(node, 1, ItemForm::kBank, Decipher(), Show(), fields), kCodeCipherFailed);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, kExtractionCaption);
    // A failed extraction clears the fields, including a bank code that was set before the call.
    EXPECT_TRUE(fields.bankCode.empty());
}

TEST(ItemFields, Forms) {
    struct Case {
        std::u16string item;
        ItemForm form;
        std::u16string bank, account, tax;
    };
    // Account items take the bank as the last three characters before "||" and the account from
    // the first 16 characters after it. A code part too short or without "||" yields no fields.
    // The bank form takes the last three characters and the tax form the last five, as "0050" to
    // "050" and "0011001" to "11001" show.
    const Case cases[] = {
        {u"台銀 0123%%0040812||12345678901234567890", ItemForm::kAccount, u"812", u"1234567890123456", u""},
        {u"a%%812||99", ItemForm::kAccount, u"812", u"99", u""},
        {u"a%%12||99", ItemForm::kAccount, u"", u"", u""},     // code text too short
        {u"a%%00812", ItemForm::kAccount, u"", u"", u""},      // no "||"
        {u"a%%b%%812||1", ItemForm::kAccount, u"812", u"1", u""},  // fields after the first "%%"
        {u"no fields", ItemForm::kBank, u"", u"", u""},
        {u"銀行%%0050", ItemForm::kBank, u"050", u"", u""},
        {u"稅%%0011001", ItemForm::kTax, u"", u"", u"11001"},
        {u"稅%%1001", ItemForm::kTax, u"", u"", u""},
        {u"a%%" + std::u16string(200, u'1') + u"||5", ItemForm::kAccount, u"111", u"5", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.item));
        ItemFields fields;
        ItemFieldsOf(c.item, c.form, fields);
        EXPECT_EQ(fields.bankCode.view(), c.bank);
        EXPECT_EQ(fields.account.view(), c.account);
        EXPECT_EQ(fields.taxCode.view(), c.tax);
    }
}

TEST(ItemFields, PositionCountsNonEmptyItems) {
    ListNode node;
    // The ";;;;" runs hold empty items, which are not counted. Position 0 is the prompt, so 1 and
    // 2 are the two accounts, and 3 or -1 yield nothing.
    node.content.assign(u"請選擇;;;;a%%004||1;;;;b%%005||2\r\n");
    const ListDecipher none = [](std::u16string_view, SecretText&) { return -1; };
    const ShowMessage ignore = [](std::u16string_view, std::u16string_view) {};
    const std::pair<std::int32_t, std::u16string> cases[] = {{1, u"004"}, {2, u"005"}, {3, u""}, {0, u""}, {-1, u""}};
    for (const auto& [position, bank] : cases) {
        ItemFields fields;
        // The result is 0 even though this decipher function always fails, because the plain
        // content is read without deciphering.
        ASSERT_EQ(ExtractItemFields(node, position, ItemForm::kAccount, none, ignore, fields), 0);
        EXPECT_EQ(fields.bankCode.view(), bank) << position;
    }
}

TEST(ConfirmDescription, TagsOffsetsAndRows) {
    struct Case {
        const char16_t* description;
        std::int32_t xOffset, yOffset, rows;
    };
    // Offsets default to 8 here, an empty XOffset reads as 0 and a YOffset of 30 is capped at 20.
    // Which tags are present decides RowsShown, giving 1 for the first set and 3 for Tag6 with
    // Tag19.
    const Case cases[] = {
        {u"<Tag1>t</Tag1><Tag2>w</Tag2><Tag4>l</Tag4><Tag5>v</Tag5>", 8, 8, 1},
        {u"<Tag6>l</Tag6><Tag19>v</Tag19>", 8, 8, 3},
        {u"<XOffset></XOffset><YOffset>30</YOffset>", 0, 20, 1},
        {u"<XOffset>3x</XOffset><YOffset>2</YOffset><YOffset>5</YOffset>", 8, 5, 1},  // letters ignored, last wins
        {u"<XOffset>3</XOffset", 8, 8, 1},  // the full closing tag is needed here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.description));
        ConfirmDescription d;
        ReadConfirmDescription(c.description, d);
        EXPECT_EQ(d.xOffset, c.xOffset);
        EXPECT_EQ(d.yOffset, c.yOffset);
        EXPECT_EQ(d.RowsShown(), c.rows);
    }
    ConfirmDescription d;
    // Tags are matched in any case. In Tag5 the leading space is kept, the middle ";;" becomes
    // "\r\n" and the trailing ";;" is dropped. lineCount gives the number of lines in a tag.
    ReadConfirmDescription(u"<Tag1>x</Tag1><Tag10>ten</Tag10><tag5> two;;words;;</TAG5><Tag11>a;;b;;c</Tag11>", d);
    EXPECT_EQ(d.tag(1), u"x");
    EXPECT_EQ(d.tag(10), u"ten");  // "<Tag1>" does not find "<Tag10>"
    EXPECT_EQ(d.tag(5), u" two\r\nwords");
    EXPECT_EQ(d.lineCount(5), 2);
    EXPECT_EQ(d.lineCount(11), 3);
}

TEST(ConfirmDescription, EveryOccurrenceWithAClosingCounts) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"<Tag1>a</Tag1><Tag1>b</Tag1>", u"b"},
        {u"<Tag1>a</Tag1><Tag1>b", u"a"},               // the last has no closing: the earlier stays
        {u"<Tag1>a<Tag1>b</Tag1>", u"b"},               // both share one closing
        {u"<Tag1>a<Tag1>b</Tag1><Tag1>c</Tag1>", u"c"},
        {u"<Tag1><Tag1><Tag1></Tag1>", u""},
    };
    for (const auto& [text, tag] : cases) {
        ConfirmDescription d;
        ReadConfirmDescription(text, d);
        EXPECT_EQ(d.tag(1), tag) << Narrow(text);
    }
}

TEST(ConfirmDescription, LineBreaks) {
    // The return value is the line count, and at most four ";;" are converted. A trailing ";;" is
    // removed without adding a line, an empty value has 0 lines, and a long value is cut to 279
    // characters.
    const std::pair<std::u16string, std::pair<std::u16string, std::int32_t>> cases[] = {
        {u"", {u"", 0}},
        {u"one", {u"one", 1}},
        {u";;", {u"", 0}},
        {u"a;;b;;c;;d;;e;;f", {u"a\r\nb\r\nc\r\nd\r\ne;;f", 5}},  // only the first four
        {u"a;;b;;", {u"a\r\nb", 2}},
        {std::u16string(300, u'x'), {std::u16string(279, u'x'), 1}},
    };
    for (const auto& [in, expected] : cases) {
        std::u16string value = in;
        EXPECT_EQ(ConvertTagLineBreaks(value), expected.second) << Narrow(in);
        EXPECT_EQ(value, expected.first) << Narrow(in);
    }
}

TEST(Scanner, NeverReadsPastTheEnd) {
    // Every prefix of a description with nodes and elements reads without fault.
    const std::u16string text =
        u"<TimeOut>60</TimeOut><XOffset>5</XOffset><AtmNode Name=\"a\" Type=\"0\" Cipher=\"0\" Default=\"1\">"
        u"p;;x%%812||1</AtmNode><MoneyNode Name=\"m\" Default=\"1\"/><GroupNode Name=\"g\">p;;t%%11001</GroupNode>"
        u"<ExpireNode Name=\"e\" hint=\"h\" rule=\"r\"/><Tag5>a;;b</Tag5>";
    const ListDecipher none = [](std::u16string_view, SecretText&) { return -1; };
    const ShowMessage ignore = [](std::u16string_view, std::u16string_view) {};
    // The prefix lengths run from 0 to the full length inclusive, so both the empty text and the
    // whole text are read. Results are ignored: only the absence of a fault matters.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::u16string prefix = text.substr(0, n);
        EntryDescription out;
        ReadEntryDescription(prefix.c_str(), EntryDialogKind::kTaxPayment, none, ignore, out);
        ConfirmDescription confirm;
        ReadConfirmDescription(prefix, confirm);
    }
}

}  // namespace
}  // namespace nobrix
