/*
 * Builds the agent's reply texts in caller-supplied buffers. UTF-16 text is converted to UTF-8
 * under a byte limit, either clearing the destination first or writing only the bytes. JSON values
 * are escaped one character at a time by WriteJsonValue, which never splits a character or escape.
 * FormatReply picks a reply form and assembles it through an Appender that keeps the output
 * zero-terminated and drops whatever exceeds its capacity. Each object value is first escaped into
 * a SecretBuffer capped at that field's room, then appended, so both the field room and the
 * overall capacity limit the result.
 */
#include "agent/dispatch/reply_format.h"

#include <cstdio>
#include <cstring>

#include "agent/card/utf.h"
#include "agent/crypto/wipe.h"

namespace nobrix {
namespace {

// The JSON form of one character: an escape for '"', '\' and control characters, else its UTF-8 bytes.
int EncodeJsonCharacter(char32_t unit, char bytes[7]) {
    switch (unit) {
        case u'"': std::memcpy(bytes, "\\\"", 2); return 2;
        case u'\\': std::memcpy(bytes, "\\\\", 2); return 2;
        case u'\b': std::memcpy(bytes, "\\b", 2); return 2;
        case u'\f': std::memcpy(bytes, "\\f", 2); return 2;
        case u'\n': std::memcpy(bytes, "\\n", 2); return 2;
        case u'\r': std::memcpy(bytes, "\\r", 2); return 2;
        case u'\t': std::memcpy(bytes, "\\t", 2); return 2;
        default: break;
    }
    if (unit < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        std::memcpy(bytes, "\\u00", 4);
        bytes[4] = kHex[unit >> 4];
        bytes[5] = kHex[unit & 0x0F];
        return 6;
    }
    return EncodeUtf8(unit, bytes);
}

// Appends to a zero-terminated text in a fixed buffer, dropping what does not fit.
class Appender {
public:
    // The terminator is written at once, so the buffer holds a valid empty text even if nothing is
    // ever appended.
    Appender(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {
        if (capacity_ > 0) out_[0] = '\0';
    }
    void Append(std::string_view text) {
        if (capacity_ == 0) return;
        // length_ never exceeds capacity_ - 1, so this cannot underflow. For example, with
        // capacity 8 and length 5 the room is 2, and Append("abcd") adds only "ab".
        const std::size_t room = capacity_ - 1 - length_;
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(out_ + length_, text.data(), n);
        length_ += n;
        out_[length_] = '\0';
    }
    void AppendCode(std::int32_t code) {
        char digits[16];
        // Any int32 in decimal needs at most 11 characters, so it fits in 16 with the terminator.
        const int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(code));
        Append(std::string_view(digits, static_cast<std::size_t>(n)));
    }
    void AppendJsonValue(std::u16string_view value, std::size_t room) {
        // The values may be clear customer data (the dialogs' entry texts).
        SecretBuffer<1280> field;
        // The smaller of the field's room and the 1280-byte buffer bounds the value;
        // WriteJsonValue then keeps it below that room.
        const std::size_t fieldRoom = room < field.size() ? room : field.size();
        char* text = reinterpret_cast<char*>(field.data());
        const std::size_t n = WriteJsonValue(value, text, fieldRoom);
        Append(std::string_view(text, n));
    }
    std::size_t length() const { return length_; }

private:
    char* out_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

// An index past the given texts yields an empty value, so an object with fewer texts than fields
// still gets every key, with empty strings.
std::u16string_view TextAt(std::span<const std::u16string_view> texts, std::size_t i) {
    return i < texts.size() ? texts[i] : std::u16string_view();
}

}  // namespace

std::int32_t ToUtf8(const char16_t* text, std::int32_t length, char* destination, std::int32_t limit) {
    if (destination == nullptr || limit <= 0) return 0;
    std::memset(destination, 0, static_cast<std::size_t>(limit));
    return ToUtf8Bytes(text, length, destination, limit);
}

std::int32_t ToUtf8Bytes(const char16_t* text, std::int32_t length, char* destination, std::int32_t limit) {
    if (destination == nullptr || limit <= 0 || text == nullptr || length <= 0) return 0;
    std::int32_t written = 0;
    std::size_t at = 0;
    // Stops once limit bytes are written; the inner loop can stop partway through a multi-byte
    // character.
    while (at < static_cast<std::size_t>(length) && written < limit) {
        if (text[at] < 0x80) {  // ASCII, as most replies are: one byte each
            destination[written++] = static_cast<char>(text[at++]);
            continue;
        }
        char bytes[4];
        // NextCharacter advances at past one whole character, two units for a surrogate pair.
        const int n = EncodeUtf8(NextCharacter(text, static_cast<std::size_t>(length), &at), bytes);
        for (int k = 0; k < n && written < limit; ++k) destination[written++] = bytes[k];
    }
    return written;
}

std::size_t Utf8Length(std::u16string_view text) {
    std::size_t total = 0;
    std::size_t at = 0;
    char bytes[4];
    while (at < text.size()) total += static_cast<std::size_t>(EncodeUtf8(NextCharacter(text.data(), text.size(), &at), bytes));
    return total;
}

std::size_t WriteJsonValue(std::u16string_view value, char* out, std::size_t room) {
    // With no room nothing is written, not even a terminator.
    if (room == 0) return 0;
    std::size_t length = 0;
    std::size_t at = 0;
    while (at < value.size()) {
        char bytes[7];
        const std::size_t n =
            static_cast<std::size_t>(EncodeJsonCharacter(NextCharacter(value.data(), value.size(), &at), bytes));
        // One byte is kept for the terminator. With room 4 and the value a"b, 'a' takes 1 byte and
        // '"' takes 2, making 3; 'b' would make 4, so the result is a\" with length 3.
        if (length + n > room - 1) break;  // never split a character or an escape
        std::memcpy(out + length, bytes, n);
        length += n;
    }
    out[length] = '\0';
    return length;
}

std::size_t FormatReply(ReplyForm form, std::int32_t code, std::span<const std::u16string_view> texts,
                        char* out, std::size_t capacity) {
    Appender reply(out, capacity);
    switch (form) {
        case ReplyForm::Code:
            reply.AppendCode(code);
            break;
        case ReplyForm::JsonCode:
            reply.Append("{ \"rtnCode\":");
            reply.AppendCode(code);
            reply.Append(" }");
            break;
        // Differs from JsonCode only by the missing blank before the closing brace.
        case ReplyForm::JsonCodeNoBlank:
            reply.Append("{ \"rtnCode\":");
            reply.AppendCode(code);
            reply.Append("}");
            break;
        case ReplyForm::TransactionObject: {
            // The spacing is part of the format the bank's page parses.
            static constexpr std::string_view kBefore[kTransactionFieldCount] = {
                "{ \"rtnCode\":0, \"respSNUM\":\"", "\", \"respTAC\":\"", "\",  \"respData\":\"",
                "\",  \"respTime\":\"", "\",  \"transactionIssuer\":\"", "\" ,  \"transactionRemark\":\"",
                "\",  \"transactionAccount\":\""};
            // Each fixed piece goes before its field, and the closing quote and brace follow the
            // last field.
            for (std::size_t i = 0; i < kTransactionFieldCount; ++i) {
                reply.Append(kBefore[i]);
                reply.AppendJsonValue(TextAt(texts, i), kTransactionFieldRooms[i]);
            }
            reply.Append("\"}");
            break;
        }
        case ReplyForm::DialogObject:
            reply.Append("{ \"rtnCode\":0, \"respData\":\"");
            reply.AppendJsonValue(TextAt(texts, 0), kDialogFieldRooms[0]);
            reply.Append("\", \"encRspData\":\"");
            reply.AppendJsonValue(TextAt(texts, 1), kDialogFieldRooms[1]);
            reply.Append("\"}");
            break;
    }
    return reply.length();
}

}  // namespace nobrix
