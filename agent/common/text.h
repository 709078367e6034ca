// Small text helpers of every layer: ASCII only, for any character type, and never the locale's.
#pragma once

namespace nobrix {

// c in lower case when it is an ASCII capital letter; every other character unchanged.
template <class Char>
constexpr Char AsciiLower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// The value of a hexadecimal digit of either case, or -1.
template <class Char>
constexpr int HexDigitValue(Char c) {
    if (c >= Char('0') && c <= Char('9')) return static_cast<int>(c - Char('0'));
    if (c >= Char('A') && c <= Char('F')) return static_cast<int>(c - Char('A')) + 10;
    if (c >= Char('a') && c <= Char('f')) return static_cast<int>(c - Char('a')) + 10;
    return -1;
}

}  // namespace nobrix
