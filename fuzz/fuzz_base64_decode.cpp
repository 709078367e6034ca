// Base64DecodeWide on arbitrary UTF-16 text into a buffer of exactly the most the text can decode to,
// and Base64Encode round trips: canonical text re-encodes to itself, any bytes decode back to themselves.
#include "agent/crypto/codec.h"
#include "fuzz/fault_injection.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A character counts as a line break only by its low byte ('\r' or '\n'); DecodeText uses this to
// leave such units out of the kept text.
bool IsLineBreak(std::uint8_t c) { return c == '\r' || c == '\n'; }

// Maps a standard Base64 alphabet character to its 6-bit value, for example 'a' to 26 and '9' to
// 61, and anything else to -1.
int AlphabetValue(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Canonical: ASCII alphabet characters in groups of 4, '=' only as one or two final characters,
// and the bits that padding leaves unused are zero.
bool IsCanonical(const std::vector<char16_t>& text) {
    const std::size_t n = text.size();
    // Text shorter than one group, or not made of whole 4-character groups, is never canonical, so
    // empty input skips the round trip.
    if (n < 4 || n % 4 != 0) return false;
    std::size_t padding = 0;
    // Since n is at least 4, reading text[n - 2] stays in range.
    if (text[n - 1] == u'=') padding = text[n - 2] == u'=' ? 2 : 1;
    for (std::size_t i = 0; i < n - padding; ++i) {
        if (text[i] > 0x7F || AlphabetValue(static_cast<std::uint8_t>(text[i])) < 0) return false;
    }
    // Three characters carry 18 bits but one '=' keeps only 16, and two characters carry 12 bits
    // but two '=' keep only 8. So "QQ==" ('Q' is 16, 16 & 0x0F is 0) is canonical, while "QR==" is
    // not.
    const int lastValue = AlphabetValue(static_cast<std::uint8_t>(text[n - padding - 1]));
    if (padding == 1) return (lastValue & 0x03) == 0;
    if (padding == 2) return (lastValue & 0x0F) == 0;
    return true;
}

void DecodeText(const std::uint8_t* data, std::size_t size) {
    // The input is read as little-endian UTF-16 units; an odd trailing byte is dropped.
    const std::size_t units = size / 2;
    auto text = std::make_unique<char16_t[]>(units);
    std::vector<char16_t> kept;  // the text without line breaks
    for (std::size_t i = 0; i < units; ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (!IsLineBreak(data[2 * i])) kept.push_back(text[i]);
    }
    const auto length = static_cast<std::int32_t>(units);
    const auto usable = static_cast<std::int32_t>(kept.size());
    // The output buffer is sized from the kept text alone. When the kept text is not whole groups,
    // the buffer has zero bytes and the decoder must write nothing.
    const std::int32_t most = usable >= 4 && usable % 4 == 0 ? nobrix::Base64DecodedMaxLength(usable) : 0;
    auto out = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(most));
    const std::int32_t written = nobrix::Base64DecodeWide(text.get(), length, out.get());
    // The result must not be negative and must fit the buffer. When there are groups, at most 2
    // bytes may fall short of the bound, which is what padding removes.
    if (written < 0 || written > most || (most > 0 && written < most - 2)) __builtin_trap();
    if (!IsCanonical(kept)) return;

    auto encoded = std::make_unique<char[]>(static_cast<std::size_t>(usable));
    // Only canonical text must re-encode to exactly the kept characters, with the same length.
    if (nobrix::Base64Encode(out.get(), written, encoded.get()) != usable) __builtin_trap();
    for (std::int32_t i = 0; i < usable; ++i) {
        if (static_cast<char16_t>(encoded[i]) != kept[i]) __builtin_trap();
    }
}

void EncodeBytes(const std::uint8_t* data, std::size_t size) {
    const auto count = static_cast<std::int32_t>(size);
    const std::int32_t length = nobrix::Base64EncodedLength(count);
    auto narrow = std::make_unique<char[]>(static_cast<std::size_t>(length));
    if (nobrix::Base64Encode(data, count, narrow.get()) != length) __builtin_trap();
    auto wide = std::make_unique<char16_t[]>(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) wide[i] = static_cast<char16_t>(narrow[i]);
    auto decoded = std::make_unique<std::uint8_t[]>(size);
    if (nobrix::Base64DecodeWide(wide.get(), length, decoded.get()) != count) __builtin_trap();
    // With empty input there is nothing to compare, and the decode must return 0.
    if (size > 0 && std::memcmp(decoded.get(), data, size) != 0) __builtin_trap();
}

}  // namespace

static int RunOne(const std::uint8_t* data, std::size_t size) {
    // Inputs over 64 KiB are skipped, so every length fits in std::int32_t.
    if (size > 1 << 16) return 0;
    DecodeText(data, size);
    EncodeBytes(data, size);
    return 0;
}

// A std::bad_alloc from make_unique or vector here is tolerated only when the fault plan injected
// it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nobrix::fuzz::RunWithFaults(data, size, RunOne);
}
