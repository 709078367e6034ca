// Deciphered entry texts of any content taken apart and brought to the record's widths: the input's
// bytes, two at a time, are the UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/dispatch/entry_text.h"
#include "fuzz/fault_injection.h"

namespace {

// Counts units up to the first zero but never past kEntryFieldUnits, so a field filled to capacity
// with no terminator is still measured without reading beyond its array.
std::int32_t Length(const char16_t* field) {
    std::int32_t n = 0;
    while (n < nobrix::kEntryFieldUnits && field[n] != 0) ++n;
    return n;
}

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::u16string text;
    // Each pair of bytes becomes one unit, with the first byte as the low half, so bytes 0x41 0x00
    // give u'A'; an odd last byte is dropped, and 5 bytes give 2 units.
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    nobrix::EntryFields fields;
    nobrix::SplitEntryText(text, fields);
    // Whatever the split found, the count must stay within 0 to kEntryFieldCount, and the loop
    // below holds every field, used or not, to kEntryFieldLimit units.
    if (fields.count < 0 || fields.count > nobrix::kEntryFieldCount) __builtin_trap();
    for (int i = 0; i < nobrix::kEntryFieldCount; ++i) {
        if (Length(fields.field[i]) > nobrix::kEntryFieldLimit) __builtin_trap();
    }
    nobrix::ToAccountForm(fields.field[1]);
    nobrix::ToAmountForm(fields.field[5]);
    nobrix::CutField(fields.field[4], 4);
    // Whatever the split left in them, the reshaped account field must be exactly 16 units and the
    // amount exactly 14, and the cut field no more than 4.
    if (Length(fields.field[1]) != 16 || Length(fields.field[5]) != 14 || Length(fields.field[4]) > 4) {
        __builtin_trap();
    }
    char16_t number[16];
    nobrix::IdentityNumberForm(fields.field[8], Length(fields.field[8]), number);
    // Passing the whole text, of any length, also drives IdentityNumberForm with far more input
    // than the 16-unit number buffer it writes into.
    nobrix::IdentityNumberForm(text.data(), static_cast<std::int32_t>(text.size()), number);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
