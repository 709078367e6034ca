/*
 * Parses the agent's dialog descriptions, XML-like text read by searching for tags with ASCII case
 * folding rather than by a full parser. ReadEntryDescription takes simple elements (timeout,
 * offsets, titles, hints) first, then list nodes (AtmNode, GroupNode) and the single MoneyNode and
 * ExpireNode, each found by FindNode and split into quoted attributes and content. Enciphered list
 * content goes through the caller's ListDecipher and is split on ";;" into items whose display
 * text ends at "%%". ExtractItemFields later deciphers the kept cipher text again to read the bank
 * code, account or tax code behind that mark. Failures return a code, some after a ShowMessage,
 * and the first failure ends the read.
 */
#include "agent/dialogs/description.h"

#include "agent/common/text.h"
#include "agent/dialogs/bank_codes.h"

#include <algorithm>

namespace nobrix {
namespace {

constexpr std::size_t npos = std::u16string_view::npos;
constexpr std::size_t kValueLength = 255;
constexpr std::size_t kAttributeLength = 127;
constexpr std::size_t kMoneyDefaultLength = 7;
constexpr std::size_t kCodeTextLength = 160;
constexpr std::size_t kAccountLength = 16;
constexpr std::size_t kTaxCodeLength = 5;
// Every offset read from a description, entry or confirm, is capped at this value.
constexpr std::int32_t kOffsetLimit = 20;
constexpr std::u16string_view kSeparator = u";;";
constexpr std::u16string_view kFieldMark = u"%%";
constexpr std::u16string_view kFieldSeparator = u"||";

// Folds only ASCII a to z, so any other unit, CJK text included, must match exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool AllDigits(std::u16string_view text) { return std::all_of(text.begin(), text.end(), IsDigit); }

// The bounds test comes first so a needle running past the end is a mismatch, not an out-of-range
// read: text of 5 units, at 4 and needle "/>" leaves 1 < 2 and returns false.
bool MatchesAt(std::u16string_view text, std::size_t at, std::u16string_view needle) {
    if (at > text.size() || text.size() - at < needle.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (Fold(text[at + i]) != Fold(needle[i])) return false;
    }
    return true;
}

std::u16string Limit(std::u16string_view text, std::size_t length) {
    return std::u16string(text.substr(0, std::min(text.size(), length)));
}

std::u16string Tag(std::u16string_view open, std::u16string_view name, std::u16string_view close) {
    std::u16string tag(open);
    tag += name;
    tag += close;
    return tag;
}

// The text of node i of a kind: from just after its opening text up to and including the first "/>"
// or closing tag.
struct NodeText {
    std::u16string_view text;
    std::size_t closingLength = 0;
};

// Finds the index-th "<name" without regard to case, each search restarting one unit past the
// previous match, then takes the first "/>" or "</name>" after it. A missing opening returns
// kDescriptionMissing without a message; an opening with no ending shows the bad-XML message.
std::int32_t FindNode(std::u16string_view description, std::u16string_view name, std::size_t index,
                      const ShowMessage& show, NodeText& node) {
    const std::u16string opening = Tag(u"<", name, u"");
    std::size_t at = npos;
    for (std::size_t found = 0, from = 0;; ++found) {
        at = FindNoCase(description, opening, from);
        if (at == npos) return kDescriptionMissing;
        if (found == index) break;
        from = at + 1;
    }
    const std::size_t start = at + opening.size();
    const std::u16string closing = Tag(u"</", name, u">");
    for (std::size_t p = start; p < description.size(); ++p) {
        // "/>" is tested first at each position; both endings begin with '/' or '<'.
        if (description[p] != u'/' && description[p] != u'<') continue;
        std::size_t length = 0;
        if (MatchesAt(description, p, u"/>")) {
            length = 2;
        } else if (MatchesAt(description, p, closing)) {
            length = closing.size();
        } else {
            continue;
        }
        // The node text keeps its ending: for `<AtmNode Name="A"/>` start is 8, "/>" sits at 17,
        // and the text is ` Name="A"/>` with closingLength 2.
        node.text = description.substr(start, p + length - start);
        node.closingLength = length;
        return 0;
    }
    show(kBadXmlMessage, kBankCaption);
    return kDescriptionBadNode;
}

// Counts the exact-case occurrences of "<Name", capped.
std::size_t CountNodes(std::u16string_view description, std::u16string_view name, std::size_t cap) {
    // This count, not FindNode, decides how many nodes the readers visit; the cap stops the scan
    // once reached.
    const std::u16string opening = Tag(u"<", name, u"");
    std::size_t count = 0;
    for (std::size_t at = description.find(opening); at != npos && count < cap;
         at = description.find(opening, at + 1)) {
        ++count;
    }
    return count;
}

// An attribute of a node: the text between the first two double quotes after its name. end moves past
// the closing quote of every attribute found.
std::u16string_view Attribute(const NodeText& node, std::u16string_view name, std::size_t& end,
                              std::size_t limit = kAttributeLength) {
    // Each attribute is searched from the start of the node text. A missing name or quote gives an
    // empty view and leaves end unchanged, so Content starts behind only the attributes actually
    // found.
    const std::size_t at = FindNoCase(node.text, name);
    if (at == npos) return {};
    const std::size_t open = node.text.find(u'"', at + name.size());
    if (open == npos) return {};
    const std::size_t close = node.text.find(u'"', open + 1);
    if (close == npos) return {};
    end = std::max(end, close + 1);
    const std::u16string_view value = node.text.substr(open + 1, close - open - 1);
    return value.substr(0, std::min(value.size(), limit));
}

// The content: after the first ">" behind the attributes, leading CR, LF and spaces skipped, up to the
// closing tag. A node closed with "/>" has none.
std::u16string_view Content(const NodeText& node, std::size_t attributesEnd) {
    // closingLength 2 marks a node ended by "/>", which carries no content.
    if (node.closingLength == 2) return {};
    // bodyEnd excludes the closing tag, so the content never includes "</Name>".
    const std::size_t bodyEnd = node.text.size() - node.closingLength;
    std::size_t p = node.text.find(u'>', attributesEnd);
    if (p == npos || p >= bodyEnd) return {};
    ++p;
    while (p < bodyEnd && (node.text[p] == u'\r' || node.text[p] == u'\n' || node.text[p] == u' ')) ++p;
    return node.text.substr(p, bodyEnd - p);
}

// A Default index at or past the item count selects item 0: Default "5" with three items selects
// the first.
void FillList(std::u16string_view listText, ListNode& node) {
    node.items.clear();
    for (std::u16string_view item : ListItems(listText)) node.items.emplace_back(ItemDisplayText(item));
    node.present = !node.items.empty();
    node.selected = node.defaultIndex < static_cast<std::int32_t>(node.items.size()) ? node.defaultIndex : 0;
}

// Reads a list node (AtmNode, GroupNode) from its node text.
std::int32_t ReadListNode(const NodeText& text, std::size_t nameLimit, const ListDecipher& decipher,
                          const ShowMessage& show, ListNode& node) {
    // end collects the furthest closing quote over all four attributes so the content search
    // begins behind them.
    std::size_t end = 0;
    node.name = Limit(Attribute(text, u"Name", end), nameLimit);
    const std::u16string_view type = Attribute(text, u"Type", end);
    const std::u16string_view cipher = Attribute(text, u"Ciph", end);
    node.defaultIndex = LeadingNumber(Attribute(text, u"Default", end));
    node.type = type.empty() ? u'0' : type[0];
    node.cipher = cipher.empty() ? u'0' : cipher[0];
    // Only types '0' to '2' carry a list; any other type returns with no content read.
    node.carriesList = node.type == u'0' || node.type == u'1' || node.type == u'2';
    if (!node.carriesList) return 0;

    node.content.assign(Content(text, end));
    // Clear content is split straight into display items.
    if (!node.enciphered()) {
        if (!node.content.empty()) FillList(node.content.view(), node);
        return 0;
    }
    // Empty cipher text is flagged, not treated as an error.
    if (node.content.empty()) {
        node.emptyCipherText = true;
        return 0;
    }
    // Cipher text must be a multiple of 16 units long; 40 units, for instance, is refused and the
    // content wiped before the message.
    if (node.content.size() % 16 != 0) {
        node.content.wipe();
        show(kListFailedMessage, kBankCaption);
        return kDescriptionBadCipherLength;
    }
    // The clear list lives only in this local; node.content keeps the cipher text, which is why
    // ExtractItemFields deciphers again.
    SecretText clear;
    if (decipher(node.content.view(), clear) != 0) {
        node.content.wipe();
        show(kListFailedMessage, kBankCaption);
        return kCodeCipherFailed;
    }
    if (!clear.empty()) FillList(clear.view(), node);
    return 0;
}

// Each node is appended before it is read, so on a failure the partly read node stays in the
// vector and later nodes are not read.
std::int32_t ReadListNodes(std::u16string_view description, std::u16string_view name, std::size_t cap,
                           std::size_t nameLimit, const ListDecipher& decipher, const ShowMessage& show,
                           std::vector<ListNode>& nodes) {
    const std::size_t count = CountNodes(description, name, cap);
    for (std::size_t i = 0; i < count; ++i) {
        NodeText text;
        if (const std::int32_t result = FindNode(description, name, i, show, text); result != 0) return result;
        nodes.emplace_back();
        if (const std::int32_t result = ReadListNode(text, nameLimit, decipher, show, nodes.back()); result != 0) {
            return result;
        }
    }
    return 0;
}

// Reads at most the first MoneyNode.
std::int32_t ReadMoneyNode(std::u16string_view description, std::size_t nameLimit, const ShowMessage& show,
                           std::optional<MoneyNode>& money) {
    if (CountNodes(description, u"MoneyNode", 1) == 0) return 0;
    NodeText text;
    if (const std::int32_t result = FindNode(description, u"MoneyNode", 0, show, text); result != 0) return result;
    std::size_t end = 0;
    MoneyNode node;
    node.name = Limit(Attribute(text, u"Name", end), nameLimit);
    // Default is cut to 7 units before the digit test: "12345678" becomes "1234567". An absent
    // Default is empty and passes.
    const std::u16string_view amount = Attribute(text, u"Default", end).substr(0, kMoneyDefaultLength);
    // money is set before the amount check, so a bad amount leaves a node with its name and no
    // default, and no message is shown.
    money = node;
    if (!AllDigits(amount)) return kDescriptionBadAmount;
    money->defaultAmount = std::u16string(amount);
    return 0;
}

// The same three texts go into both expireNode and expire.
std::int32_t ReadExpireNode(std::u16string_view description, const ShowMessage& show, EntryDescription& out) {
    if (CountNodes(description, u"ExpireNode", 1) == 0) return 0;
    NodeText text;
    if (const std::int32_t result = FindNode(description, u"ExpireNode", 0, show, text); result != 0) return result;
    std::size_t end = 0;
    ExpireTexts texts;
    texts.name = Limit(Attribute(text, u"Name", end), 31);
    texts.hint = Limit(Attribute(text, u"hint", end), 31);
    texts.rule = Limit(Attribute(text, u"rule", end), 63);
    out.expireNode = texts;
    out.expire = texts;
    return 0;
}

// An absent element keeps the current offset; a present one uses its leading digits capped at 20,
// so "35px" gives 20 and "x5" gives 0.
std::int32_t Offset(const std::optional<std::u16string>& value, std::int32_t current) {
    if (!value) return current;
    return std::min(LeadingNumber(*value), kOffsetLimit);
}

}  // namespace

std::size_t FindNoCase(std::u16string_view text, std::u16string_view needle, std::size_t from) {
    // An empty needle, one longer than the text, or a start past the last possible match position
    // all give npos.
    if (needle.empty() || needle.size() > text.size() || from > text.size() - needle.size()) return npos;
    // Only positions that hold the needle's first unit in either case are compared whole: the
    // readers search long descriptions many times over.
    const char16_t upper = Fold(needle[0]);
    const char16_t lower = AsciiLower(upper);
    const char16_t* const begin = text.data();
    const char16_t* const last = begin + (text.size() - needle.size());
    for (const char16_t* p = begin + from; p <= last; ++p) {
        if (*p != upper && *p != lower) continue;
        if (MatchesAt(text, static_cast<std::size_t>(p - begin), needle)) return static_cast<std::size_t>(p - begin);
    }
    return npos;
}

// Reads leading digits only ("12a3" gives 12) and saturates: once the value passes 99,999,999, any
// further digit pins it at 999,999,999, so "1234567890" yields 999,999,999.
std::int32_t LeadingNumber(std::u16string_view text) {
    std::int32_t value = 0;
    for (char16_t c : text) {
        if (!IsDigit(c)) break;
        value = value > 99'999'999 ? 999'999'999 : std::min<std::int32_t>(value * 10 + (c - u'0'), 999'999'999);
    }
    return value;
}

// Only the first occurrence counts. With openEnded the closing search is "</name" without ">", so
// any text after that prefix still closes the element.
std::optional<std::u16string> ReadSimpleElement(std::u16string_view description, std::u16string_view name,
                                                bool openEnded) {
    const std::u16string opening = Tag(u"<", name, u">");
    const std::size_t at = FindNoCase(description, opening);
    if (at == npos) return std::nullopt;
    const std::size_t start = at + opening.size();
    const std::size_t close = FindNoCase(description, Tag(u"</", name, openEnded ? u"" : u">"), start);
    if (close == npos) return std::nullopt;
    // The value is capped at 255 units, then units below a space (tabs, CR, LF) are trimmed from
    // both ends; spaces stay. An empty result is nullopt, so callers keep their defaults.
    std::u16string_view value = description.substr(start, std::min(close - start, kValueLength));
    while (!value.empty() && value.front() < u' ') value.remove_prefix(1);
    while (!value.empty() && value.back() < u' ') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::u16string(value);
}

std::vector<std::u16string_view> ListItems(std::u16string_view listText) {
    // Trailing CR, LF and spaces are dropped first so a list ending in a line break does not gain
    // a last item of whitespace.
    while (!listText.empty() &&
           (listText.back() == u'\r' || listText.back() == u'\n' || listText.back() == u' ')) {
        listText.remove_suffix(1);
    }
    std::vector<std::u16string_view> items;
    std::size_t from = 0;
    for (std::size_t sep = listText.find(kSeparator); sep != npos; sep = listText.find(kSeparator, from)) {
        // Empty items between adjacent separators are skipped: "A;;;;B;;" gives "A" and "B".
        if (sep > from) items.push_back(listText.substr(from, sep - from));
        from = sep + kSeparator.size();
    }
    // The last item needs no separator of its own: one is supplied when the text does not end in one.
    if (from < listText.size()) items.push_back(listText.substr(from));
    return items;
}

std::u16string_view ItemDisplayText(std::u16string_view item) {
    // The display text is cut at the last "%%", while ItemFieldsOf reads fields after the first:
    // "Bank A%%0123||456" shows as "Bank A".
    item = item.substr(0, std::min(item.size(), kListItemLength));
    const std::size_t mark = item.rfind(kFieldMark);
    return mark == npos ? item : item.substr(0, mark);
}

void ItemFieldsOf(std::u16string_view item, ItemForm form, ItemFields& fields) {
    // All three fields are wiped first, so an item without "%%", or an empty item, leaves them all
    // empty.
    fields.bankCode.wipe();
    fields.account.wipe();
    fields.taxCode.wipe();
    const std::size_t mark = item.find(kFieldMark);
    if (mark == npos) return;
    const std::u16string_view rest = item.substr(mark + kFieldMark.size());
    switch (form) {
    case ItemForm::kAccount: {
        const std::size_t sep = rest.find(kFieldSeparator);
        if (sep == npos) return;
        // The bank code is the last kBankCodeLength units of the text before "||", looked for
        // within its first 160 units; a shorter code leaves both fields empty.
        const std::u16string_view code = rest.substr(0, std::min(sep, kCodeTextLength));
        if (code.size() < kBankCodeLength) return;
        fields.bankCode.assign(code.substr(code.size() - kBankCodeLength));
        const std::u16string_view account = rest.substr(sep + kFieldSeparator.size(), kCodeTextLength);
        // The account is at most 16 units taken after "||".
        fields.account.assign(account.substr(0, std::min(account.size(), kAccountLength)));
        return;
    }
    case ItemForm::kBank:
        if (rest.size() >= kBankCodeLength) fields.bankCode.assign(rest.substr(rest.size() - kBankCodeLength));
        return;
    case ItemForm::kTax:
        // The tax code is the last 5 units after the mark: "%%Tax 12345" gives "12345".
        if (rest.size() >= kTaxCodeLength) fields.taxCode.assign(rest.substr(rest.size() - kTaxCodeLength));
        return;
    }
}

void ListNode::Release() {
    content.wipe();
    items.clear();
}

std::int32_t ExtractItemFields(const ListNode& node, std::int32_t position, ItemForm form,
                               const ListDecipher& decipher, const ShowMessage& show, ItemFields& fields) {
    // Clearing the fields first means a decipher failure or an out-of-range position returns with
    // them empty.
    ItemFieldsOf({}, form, fields);
    SecretText clear;
    std::u16string_view listText = node.content.view();
    if (node.enciphered() && !listText.empty()) {
        if (decipher(listText, clear) != 0) {
            show(kListFailedMessage, kExtractionCaption);
            return kCodeCipherFailed;
        }
        listText = clear.view();
    }
    const std::vector<std::u16string_view> items = ListItems(listText);
    // A negative position or one past the last item returns 0 with empty fields.
    if (position >= 0 && static_cast<std::size_t>(position) < items.size()) ItemFieldsOf(items[position], form, fields);
    return 0;
}

std::int32_t ReadEntryDescription(const char16_t* text, EntryDialogKind kind, const ListDecipher& decipher,
                                  const ShowMessage& show, EntryDescription& out) {
    // A null and an empty description report the same message but return different codes.
    if (text == nullptr) {
        show(kCheckDescriptionMessage, kBankCaptionNobrix);
        return kDescriptionMissing;
    }
    const std::u16string_view description(text);
    if (description.empty()) {
        show(kCheckDescriptionMessage, kBankCaptionNobrix);
        return kDescriptionEmpty;
    }
    const bool tax = kind == EntryDialogKind::kTaxPayment;

    // TimeOut is taken only when wholly digits, so "30s" keeps the existing timeout.
    if (const auto timeOut = ReadSimpleElement(description, u"TimeOut"); timeOut && AllDigits(*timeOut)) {
        out.timeOut = LeadingNumber(*timeOut);
    }
    out.xOffset = Offset(ReadSimpleElement(description, u"XOffset", true), out.xOffset);
    out.yOffset = Offset(ReadSimpleElement(description, u"YOffset", true), out.yOffset);
    out.title = ReadSimpleElement(description, u"Title");
    out.hint = ReadSimpleElement(description, u"Hint");
    // Fee payment dialogs have no RowName; every other kind reads it.
    if (kind != EntryDialogKind::kFeePayment) out.rowName = ReadSimpleElement(description, u"RowName");
    out.remind = ReadSimpleElement(description, u"Remind");
    if (tax) {
        out.fill = ReadSimpleElement(description, u"Fill");
        out.groupName = ReadSimpleElement(description, u"GroupName");
        out.taxName = ReadSimpleElement(description, u"TaxName");
        out.taxNo = ReadSimpleElement(description, u"TaxNo");
    }

    // Transfer reads up to 4 AtmNodes, fee payment 3, any other kind 1; nodes beyond the cap are
    // ignored.
    const std::size_t atmCap = kind == EntryDialogKind::kTransfer ? 4 : kind == EntryDialogKind::kFeePayment ? 3 : 1;
    if (const std::int32_t r = ReadListNodes(description, u"AtmNode", atmCap, kAttributeLength, decipher, show,
                                             out.atmNodes);
        r != 0) {
        return r;
    }
    // Tax payment money names are limited to 31 units, other kinds to 127.
    if (const std::int32_t r = ReadMoneyNode(description, tax ? 31 : kAttributeLength, show, out.money); r != 0) {
        return r;
    }
    if (!tax) return 0;
    if (const std::int32_t r = ReadExpireNode(description, show, out); r != 0) return r;
    // Tax payment reads up to 16 groups with names of at most 63 units.
    return ReadListNodes(description, u"GroupNode", 16, 63, decipher, show, out.groups);
}

std::int32_t ConvertTagLineBreaks(std::u16string& value) {
    // Semicolon pairs become CR LF in place, both two units, so positions stay valid; at most four
    // are converted, so a fifth ";;" stays as text.
    if (value.size() > kConfirmTagLength) value.resize(kConfirmTagLength);
    std::int32_t breaks = 0;
    std::size_t from = 0;
    for (int n = 0; n < 4; ++n) {
        const std::size_t sep = value.find(kSeparator, from);
        if (sep == npos) break;
        // A trailing ";;" is removed instead of becoming an empty last line: "A;;B;;" becomes
        // "A\r\nB" and returns 2.
        if (sep + kSeparator.size() == value.size()) {
            value.erase(sep);
            break;
        }
        value[sep] = u'\r';
        value[sep + 1] = u'\n';
        ++breaks;
        from = sep + 2;
    }
    // Returns the line count, one more than the breaks; an empty tag has 0 lines.
    return value.empty() ? 0 : breaks + 1;
}

void ReadConfirmDescription(std::u16string_view description, ConfirmDescription& out) {
    // Every occurrence counts, the later one overwriting the earlier; values are not trimmed.
    const auto each = [description](std::u16string_view name, auto&& take) {
        const std::u16string opening = Tag(u"<", name, u">");
        const std::u16string closing = Tag(u"</", name, u">");
        // The closing text found for one occurrence serves the following ones until they pass it, so
        // that a description of many openings is read in one pass rather than one scan per opening.
        std::size_t close = 0;
        bool closeFound = false;
        for (std::size_t at = FindNoCase(description, opening); at != npos;
             at = FindNoCase(description, opening, at + 1)) {
            const std::size_t start = at + opening.size();
            if (!closeFound || close < start) {
                close = FindNoCase(description, closing, start);
                closeFound = true;
            }
            if (close == npos) return;
            take(description.substr(start, close - start));
        }
    };
    const auto offset = [](std::int32_t& target) {
        return [&target](std::u16string_view value) {
            if (AllDigits(value)) target = std::min(LeadingNumber(value), kOffsetLimit);
        };
    };
    // Offsets with any non-digit unit are ignored, keeping the previous value.
    each(u"XOffset", offset(out.xOffset));
    each(u"YOffset", offset(out.yOffset));
    for (std::size_t k = 1; k <= kConfirmTagCount; ++k) {
        // Numbers past 9 get a '1' prefix, so k = 12 gives "Tag12".
        const std::u16string name = u"Tag" + std::u16string(k >= 10 ? 1 : 0, u'1') +
                                    static_cast<char16_t>(u'0' + k % 10);
        each(name, [&out, k](std::u16string_view value) {
            out.tags[k - 1] = Limit(value, kConfirmTagLength);
        });
        // A tag absent from the description keeps its previous text, which is still converted and
        // counted here.
        out.lines[k - 1] = ConvertTagLineBreaks(out.tags[k - 1]);
    }
}

// Row 1 is always shown; row n from 2 to 8 is shown when tag 2n+2 or 2n+3 has text, so row 3
// depends on tags 8 and 9.
bool ConfirmDescription::RowShown(std::int32_t row) const {
    if (row == 1) return true;
    if (row < 1 || row > 8) return false;
    return !tag(2 * row + 2).empty() || !tag(2 * row + 3).empty();
}

// Counts rows 1 to 8, so the result is between 1 and 8.
std::int32_t ConfirmDescription::RowsShown() const {
    std::int32_t rows = 0;
    for (std::int32_t row = 1; row <= 8; ++row) rows += RowShown(row) ? 1 : 0;
    return rows;
}

}  // namespace nobrix
