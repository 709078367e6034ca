// Reply texts: bare result codes, UTF-8 texts cut to a byte limit, and the JSON objects that only
// Internet Explorer receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "agent/common/result_codes.h"

namespace nobrix {

// The text in UTF-8 (a surrogate pair as one four-byte character, a lone half as U+FFFD). The
// destination's first `limit` bytes are cleared, then the first min(total, limit) bytes of the
// result are written without a terminator; a cut may fall inside a character. Returns the count.
std::int32_t ToUtf8(const char16_t* text, std::int32_t length, char* destination, std::int32_t limit);
// The same without clearing anything: only the result's bytes are written (the reply buffer, whose
// writer ends the text itself).
std::int32_t ToUtf8Bytes(const char16_t* text, std::int32_t length, char* destination, std::int32_t limit);
// Number of bytes the whole text takes in UTF-8.
std::size_t Utf8Length(std::u16string_view text);

enum class ReplyForm {
    Code,               // "%d"
    JsonCode,           // { "rtnCode":%d }
    JsonCodeNoBlank,    // { "rtnCode":%d}
    TransactionObject,  // texts: respSNUM, respTAC, respData, respTime, issuer, remark, account
    DialogObject,       // texts: clear account information, enciphered account information
};

constexpr std::size_t kTransactionFieldCount = 7;
constexpr std::size_t kDialogFieldCount = 2;
// Room of each object value in bytes, terminator included.
constexpr std::size_t kTransactionFieldRooms[kTransactionFieldCount] = {32, 64, 128, 64, 32, 128, 64};
constexpr std::size_t kDialogFieldRooms[kDialogFieldCount] = {512, 1280};

// Writes one reply form into out (capacity bytes, zero-terminated, never written past) and returns
// its length. The objects take their texts in the order above; each value is converted to UTF-8,
// JSON-escaped where it holds a quotation mark, a backslash or a control character, and cut to
// its room at a whole character or escape. In the objects rtnCode is always written as 0.
std::size_t FormatReply(ReplyForm form, std::int32_t code, std::span<const std::u16string_view> texts,
                        char* out, std::size_t capacity);

// The escaped UTF-8 form of one object value, at most room - 1 bytes, zero-terminated. Returns
// its length.
std::size_t WriteJsonValue(std::u16string_view value, char* out, std::size_t room);

}  // namespace nobrix
