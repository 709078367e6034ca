// The dialog description: the XML-like text the page sends with each entry and confirmation dialog. It
// is read by a tolerant substring scanner, not an XML parser: no nesting, no entities, names matched
// without regard to letter case (node counting excepted). Nothing here reads past the end of the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/card/dialog_port.h"
#include "agent/dialogs/secret_text.h"
#include "agent/common/result_codes.h"

namespace nobrix {

// Results of the reading (a non-zero result ends an entry dialog as cancelled).
constexpr std::int32_t kDescriptionMissing = -1;     // also: the i-th node is not there
constexpr std::int32_t kDescriptionBadNode = -2;     // a node without "/>" or closing tag
constexpr std::int32_t kDescriptionEmpty = -3;
constexpr std::int32_t kDescriptionBadCipherLength = -4;
constexpr std::int32_t kDescriptionBadAmount = -6;   // MoneyNode Default not all digits

inline constexpr char16_t kBankCaption[] = u"恆岳銀行";
inline constexpr char16_t kBankCaptionNobrix[] = u"恆岳商業銀行 NOBRIX";
inline constexpr char16_t kExtractionCaption[] = u"昱泰商業銀行";
inline constexpr char16_t kCheckDescriptionMessage[] = u"請確認正確XML資料";
inline constexpr char16_t kBadXmlMessage[] = u"不正確之XML資料";
inline constexpr char16_t kNoXmlMemoryMessage[] = u"無法配置XML記憶體";
inline constexpr char16_t kListFailedMessage[] = u"獲取XML下拉選單資料失敗";

// How the dialogs show a message box; the reader calls it before it returns a failure that has one.
using ShowMessage = std::function<void(std::u16string_view text, std::u16string_view caption)>;
// Deciphers an enciphered list (hexadecimal text, whole 8-byte blocks) into its clear text under the
// session key of the command: 0, or the session-key cipher's failure code.
using ListDecipher = std::function<std::int32_t(std::u16string_view hex, SecretText& clear)>;

// ---- Scanning helpers, shared by the dialogs ------------------------------------------------------

// Position of needle in text at or after from, letter case ignored (ASCII); npos when absent.
std::size_t FindNoCase(std::u16string_view text, std::u16string_view needle, std::size_t from = 0);

// The leading decimal number of text (0 when it starts with no digit), saturating at 999,999,999.
std::int32_t LeadingNumber(std::u16string_view text);

// A simple element of the entry dialogs: the value after the first "<Name>" up to the closing text
// ("</Name>", or "</Name" when openEnded), at most 255 characters, control characters removed from
// both ends. Absent, unclosed or empty: nullopt.
std::optional<std::u16string> ReadSimpleElement(std::u16string_view description, std::u16string_view name,
                                                bool openEnded = false);

// ---- Pick lists -----------------------------------------------------------------------------------

constexpr std::size_t kListItemLength = 160;

// The items of a list text, in order, empty ones skipped: each up to its ";;" separator.
std::vector<std::u16string_view> ListItems(std::u16string_view listText);
// What the pick list shows for an item: the part before the last "%%" of its first 160 characters.
std::u16string_view ItemDisplayText(std::u16string_view item);

enum class ItemForm { kAccount, kBank, kTax };

struct ItemFields {
    SecretText bankCode;  // 3 characters
    SecretText account;   // at most 16 characters
    SecretText taxCode;   // 5 characters
};

// The fields of one item in the given form; an item that does not have them leaves them empty.
void ItemFieldsOf(std::u16string_view item, ItemForm form, ItemFields& fields);

// One list node (AtmNode or GroupNode) as an entry dialog keeps it.
struct ListNode {
    std::u16string name;           // Name attribute (label or group name)
    char16_t type = u'0';          // first character of Type
    char16_t cipher = u'0';        // first character of Cipher
    std::int32_t defaultIndex = 0;
    bool carriesList = false;      // Type is "0", "1" or "2"
    bool emptyCipherText = false;  // enciphered, with an empty content
    SecretText content;            // the list text, or its hexadecimal cipher text when enciphered
    std::vector<SecretText> items; // display texts of the pick list, prompt item first
    std::int32_t selected = 0;     // pick list entry selected when the dialog opens
    bool present = false;          // the list holds at least one item

    bool enciphered() const { return cipher != u'0'; }
    // Releases the content and the display texts (when the entry is accepted or the dialog ends).
    void Release();
};

struct MoneyNode {
    std::u16string name;
    std::u16string defaultAmount;  // at most 7 digits; empty: the field stays empty
};

struct ExpireTexts {
    std::u16string name = u"繳納截止日:";
    std::u16string hint = u"以繳款書上紀戳為準";
    std::u16string rule = u"(YYMMDD 如:103年8月10日請輸入[030810])";
};

// The item at a pick list position (prompt item 0) of a node, its content deciphered again when it is
// enciphered. 0, or 4869 after the message "獲取XML下拉選單資料失敗" (caption "昱泰商業銀行"). A position
// past the end leaves the fields empty.
std::int32_t ExtractItemFields(const ListNode& node, std::int32_t position, ItemForm form,
                               const ListDecipher& decipher, const ShowMessage& show, ItemFields& fields);

// ---- Entry dialogs --------------------------------------------------------------------------------

struct EntryDescription {
    std::int32_t timeOut = 300;
    std::int32_t xOffset = 4;  // 25ths of the desktop, at most 20
    std::int32_t yOffset = 4;
    // Label texts set by simple elements (nullopt: the resource text stays).
    std::optional<std::u16string> title, hint, rowName, remind, fill, groupName, taxName, taxNo;
    std::vector<ListNode> atmNodes;
    std::optional<MoneyNode> money;
    std::optional<ExpireTexts> expireNode;  // set when the description has an ExpireNode
    ExpireTexts expire;                     // the texts kept for restoring
    std::vector<ListNode> groups;
};

// Reads a whole entry dialog description (nullptr: none given). 0, or the first failure result after
// its message (if it has one) was shown.
std::int32_t ReadEntryDescription(const char16_t* description, EntryDialogKind kind,
                                  const ListDecipher& decipher, const ShowMessage& show,
                                  EntryDescription& out);

// ---- Card re-insert confirmation ------------------------------------------------------------------

constexpr std::size_t kConfirmTagCount = 19;
constexpr std::size_t kConfirmTagLength = 279;

struct ConfirmDescription {
    std::int32_t xOffset = 8;
    std::int32_t yOffset = 8;
    std::array<std::u16string, kConfirmTagCount> tags;  // Tag1 to Tag19, ";;" turned into line breaks
    std::array<std::int32_t, kConfirmTagCount> lines{}; // line count of each tag

    const std::u16string& tag(std::size_t k) const { return tags[k - 1]; }  // 1-based
    std::int32_t lineCount(std::size_t k) const { return lines[k - 1]; }
    // Rows of label and value shown: row 1 always, rows 2 to 8 when either of their texts is set.
    std::int32_t RowsShown() const;
    bool RowShown(std::int32_t row) const;  // 1 to 8
};

// Reads XOffset, YOffset and Tag1 to Tag19 (every occurrence, the last one counting).
void ReadConfirmDescription(std::u16string_view description, ConfirmDescription& out);

// A Tag value as the confirmation dialog shows it: at most 279 characters, the first four ";;" made
// CR LF (one at the very end removed). Returns the number of lines.
std::int32_t ConvertTagLineBreaks(std::u16string& value);

}  // namespace nobrix
