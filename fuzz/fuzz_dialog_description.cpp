// The dialog description reader on arbitrary descriptions: all three entry dialogs, the re-insert
// confirmation, the line breaks of its tags, and the item fields of every list read. Enciphered lists
// go through a stand-in that hex-decodes them and fails on demand, so both outcomes are reached.
// Input: one control byte (which decipher call fails; 0: none by count), then the description as
// UTF-8 (bytes that are not UTF-8 become one unit each).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/text.h"
#include "agent/dialogs/description.h"
#include "fuzz/fault_injection.h"

namespace {

using nobrix::SecretText;

// The clear list is the hex-decoded bytes, one unit each, up to the first zero byte. Text that is not
// hex, a first byte FF, or the chosen call fail as the session-key cipher would.
struct StandInDecipher {
    int failOnCall = 0;
    int calls = 0;
    std::int32_t operator()(std::u16string_view hex, SecretText& clear) {
        clear.wipe();
        if (++calls == failOnCall) return 0x1305;
        std::u16string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            const int high = nobrix::HexDigitValue(hex[i]), low = nobrix::HexDigitValue(hex[i + 1]);
            if (high < 0 || low < 0) return 0x1006;
            const auto byte = static_cast<char16_t>(high * 16 + low);
            if (i == 0 && byte == 0xFF) return 0x1305;
            if (byte == 0) break;
            text += byte;
        }
        clear.assign(text);
        return 0;
    }
};

std::u16string DecodeText(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i < size;) {
        const std::uint8_t b = data[i];
        const std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        std::uint32_t c = extra == 3 ? b & 0x07u : extra == 2 ? b & 0x0Fu : b & 0x1Fu;
        bool ok = extra > 0;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            ok = i + k < size && (data[i + k] & 0xC0) == 0x80;
            if (ok) c = (c << 6) | (data[i + k] & 0x3Fu);
        }
        if (!ok || c > 0xFFFF) {
            text += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        text += static_cast<char16_t>(c);
        i += extra + 1;
    }
    return text;
}

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

bool KnownResult(std::int32_t result) {
    return result == 0 || result == nobrix::kDescriptionMissing || result == nobrix::kDescriptionBadNode ||
           result == nobrix::kDescriptionEmpty || result == nobrix::kDescriptionBadCipherLength ||
           result == nobrix::kDescriptionBadAmount || result == nobrix::kCodeCipherFailed;
}

void CheckFields(const nobrix::ItemFields& fields) {
    Check(fields.bankCode.empty() || fields.bankCode.size() == 3);
    Check(fields.account.size() <= 16);
    Check(fields.taxCode.empty() || fields.taxCode.size() == 5);
}

// The fields of the first few positions, the last, one past it and a negative one, in every form.
void ExtractFromNode(const nobrix::ListNode& node, StandInDecipher& decipher, const nobrix::ShowMessage& show) {
    const auto count = static_cast<std::int32_t>(node.items.size());
    const std::int32_t positions[] = {-1, 0, 1, 2, count - 1, count, count + 1};
    const nobrix::ListDecipher bound = [&decipher](std::u16string_view hex, SecretText& clear) {
        return decipher(hex, clear);
    };
    for (const std::int32_t position : positions) {
        for (const nobrix::ItemForm form : {nobrix::ItemForm::kAccount, nobrix::ItemForm::kBank, nobrix::ItemForm::kTax}) {
            nobrix::ItemFields fields;
            const std::int32_t result = nobrix::ExtractItemFields(node, position, form, bound, show, fields);
            Check(result == 0 || result == nobrix::kCodeCipherFailed);
            CheckFields(fields);
        }
    }
}

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1 << 16)) return 0;
    const std::u16string description = DecodeText(data + 1, size - 1);
    const nobrix::ShowMessage discard = [](std::u16string_view, std::u16string_view) {};

    for (const nobrix::EntryDialogKind kind :
         {nobrix::EntryDialogKind::kTransfer, nobrix::EntryDialogKind::kFeePayment,
          nobrix::EntryDialogKind::kTaxPayment}) {
        StandInDecipher decipher{data[0] & 7};
        const nobrix::ListDecipher bound = [&decipher](std::u16string_view hex, SecretText& clear) {
            return decipher(hex, clear);
        };
        nobrix::EntryDescription entry;
        const std::int32_t result = nobrix::ReadEntryDescription(description.c_str(), kind, bound, discard, entry);
        Check(KnownResult(result));
        Check(entry.xOffset >= 0 && entry.xOffset <= 20 && entry.yOffset >= 0 && entry.yOffset <= 20);
        Check(entry.atmNodes.size() <= 4 && entry.groups.size() <= 16);
        if (entry.money) Check(entry.money->defaultAmount.size() <= 7);
        for (const auto* nodes : {&entry.atmNodes, &entry.groups}) {
            for (const nobrix::ListNode& node : *nodes) {
                Check(node.selected >= 0 && (node.items.empty() || node.selected < static_cast<std::int32_t>(node.items.size())));
                for (const SecretText& item : node.items) Check(item.size() <= nobrix::kListItemLength);
                ExtractFromNode(node, decipher, discard);
            }
        }
    }

    nobrix::ConfirmDescription confirm;
    nobrix::ReadConfirmDescription(description, confirm);
    Check(confirm.xOffset >= 0 && confirm.xOffset <= 20 && confirm.yOffset >= 0 && confirm.yOffset <= 20);
    for (std::size_t k = 1; k <= nobrix::kConfirmTagCount; ++k) {
        Check(confirm.tag(k).size() <= nobrix::kConfirmTagLength);
        Check(confirm.lineCount(k) >= 0 && confirm.lineCount(k) <= 5);
    }
    Check(confirm.RowsShown() >= 1 && confirm.RowsShown() <= 8);

    std::u16string whole = description;
    const std::int32_t lines = nobrix::ConvertTagLineBreaks(whole);
    Check(whole.size() <= nobrix::kConfirmTagLength && lines >= 0 && lines <= 5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
