// HexDecode and HexDecodeWide on arbitrary text, each into a buffer of exactly the decoded size.
#include "agent/crypto/codec.h"
#include "fuzz/fault_injection.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Accepts only the ASCII digits and the letters A to F in either case; every other byte, including
// zero, is not a hex digit.
bool IsHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Subtracts 32 from a to f only, so 'c' (0x63) becomes 'C' (0x43); every other byte comes back
// unchanged, which lets the encoder's uppercase output be compared with any input.
std::uint8_t Upper(std::uint8_t c) { return c >= 'a' && c <= 'f' ? static_cast<std::uint8_t>(c - 32) : c; }

// Every unit must be a hex digit for 0, and a decoded even-length text must encode back to itself.
void Check(const std::uint8_t* narrowed, std::int32_t length, std::int32_t result, const std::uint8_t* out) {
    bool allHex = true;
    for (std::int32_t i = 0; i < length; ++i) allHex = allHex && IsHexDigit(narrowed[i]);
    // A result of 0 must come exactly when every unit was a hex digit: a success on any non-digit,
    // or a failure on all digits, traps.
    if ((result == 0) != allHex) __builtin_trap();
    // Round-trip checks are only made for an even length, because length / 2 bytes re-encode to
    // all digits only when none is left over.
    if (result != 0 || length % 2 != 0) return;
    auto encoded = std::make_unique<char[]>(static_cast<std::size_t>(length));
    nobrix::HexEncodeUpper(out, length / 2, encoded.get());
    for (std::int32_t i = 0; i < length; ++i) {
        if (static_cast<std::uint8_t>(encoded[i]) != Upper(narrowed[i])) __builtin_trap();
    }
}

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    // Caps the input at 65536 bytes, so every length fits the int32 the codec takes and
    // allocations stay small.
    if (size > 1 << 16) return 0;
    {
        const auto length = static_cast<std::int32_t>(size);
        // The copy has no terminating zero and exactly size bytes, so any read past length falls
        // outside the allocation.
        auto text = std::make_unique<char[]>(size);
        std::memcpy(text.get(), data, size);
        // The output is sized by HexDecodedLength, so a decoder writing more than that length
        // writes outside the buffer.
        auto out = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nobrix::HexDecodedLength(length)));
        Check(data, length, nobrix::HexDecode(text.get(), length, out.get()), out.get());
    }
    {
        // The wide pass reads pairs of bytes as units, first byte low; narrowed keeps only each
        // unit's low byte, which is what Check tests for hex digits and compares after
        // re-encoding.
        const auto length = static_cast<std::int32_t>(size / 2);
        auto text = std::make_unique<char16_t[]>(size / 2);
        auto narrowed = std::make_unique<std::uint8_t[]>(size / 2);
        for (std::size_t i = 0; i < size / 2; ++i) {
            text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            narrowed[i] = data[2 * i];
        }
        auto out = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nobrix::HexDecodedLength(length)));
        Check(narrowed.get(), length, nobrix::HexDecodeWide(text.get(), length, out.get()), out.get());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
