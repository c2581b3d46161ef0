// Scanners for the text formats: white space, decimal numbers and
// hexadecimal digits, each defined once and independent of the host's
// locale (a plug-in never calls setlocale, but its host may).
#pragma once

#include <array>
#include <cstdint>

namespace text {

// White space of the "C" locale: blank, tab, line feed, vertical tab, form
// feed, carriage return. No byte of 0x80 or above is white space.
constexpr bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns `p` moved past any white space; stops at the terminating zero.
inline const char* SkipSpace(const char* p) {
    while (IsSpace(*p))
        ++p;
    return p;
}

// Magnitudes beyond this read as this, so that a number outside the 32-bit
// range stays outside it (either sign) and no arithmetic overflows.
constexpr int64_t kDecimalLimit = int64_t(1) << 32;

// Reads an optionally signed decimal integer at `*p` after optional white
// space, as the "%d" conversion of the C library reads one, except that its
// magnitude saturates at kDecimalLimit. On success `*p` moves past the last
// digit; without a digit nothing moves and the result is false.
inline bool ScanDecimal(const char** p, int64_t* value) {
    const char* s = SkipSpace(*p);
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (*s < '0' || *s > '9')
        return false;
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > kDecimalLimit)
            magnitude = kDecimalLimit;
    }
    *value = negative ? -magnitude : magnitude;
    *p = s;
    return true;
}

// The value of every byte as a hexadecimal digit (either case): 0 to 15, or
// -1 for a byte that is no digit.
constexpr std::array<int8_t, 256> MakeHexDigitTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                   : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                   : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                          : static_cast<int8_t>(-1);
    return table;
}
constexpr std::array<int8_t, 256> kHexDigit = MakeHexDigitTable();

constexpr int HexDigitValue(char c) { return kHexDigit[static_cast<uint8_t>(c)]; }

} // namespace text
