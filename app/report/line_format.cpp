#include "app/report/line_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// "00" to "99", so two digits cost one lookup and one division.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

unsigned decimalDigits(uint32_t value) {
    unsigned digits = 1;
    while (value >= 10000) {
        value /= 10000;
        digits += 4;
    }
    if (value >= 10) ++digits;
    if (value >= 100) ++digits;
    if (value >= 1000) ++digits;
    return digits;
}

// Right-aligns the `length` characters at `out` in a field of `width`.
char* padLeft(char* out, size_t length, unsigned width, char pad) {
    if (length >= width) return out + length;
    const size_t shift = width - length;
    memmove(out + shift, out, length);
    memset(out, pad, shift);
    return out + width;
}

}  // namespace

char* appendClock(char* out, uint64_t ms) {
    out = appendUnsigned64(out, ms / 60000, 2, '0');
    *out++ = ':';
    out = appendUnsigned(out, static_cast<uint32_t>(ms / 1000 % 60), 2, '0');
    *out++ = '.';
    return appendUnsigned(out, static_cast<uint32_t>(ms % 1000), 4, '0');
}

char* appendUnsigned(char* out, uint32_t value, unsigned width, char pad) {
    const unsigned digits = decimalDigits(value);
    if (digits < width) {
        memset(out, pad, width - digits);
        out += width - digits;
    }
    char* const end = out + digits;
    char* p = end;
    while (value >= 100) {
        p -= 2;
        memcpy(p, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        memcpy(p - 2, kDigitPairs + 2 * value, 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
    return end;
}

char* appendUnsigned64(char* out, uint64_t value, unsigned width, char pad) {
    if (value <= 0xFFFFFFFF) return appendUnsigned(out, static_cast<uint32_t>(value), width, pad);
    // Nine low digits at a time, each group but the highest zero-padded.
    constexpr uint32_t kGroup = 1000000000;
    const uint32_t low = static_cast<uint32_t>(value % kGroup);
    value /= kGroup;
    const uint32_t middle = static_cast<uint32_t>(value % kGroup);
    const uint32_t high = static_cast<uint32_t>(value / kGroup);
    const unsigned highWidth = width > 18 ? width - 18 : 0;
    if (high != 0) {
        out = appendUnsigned(out, high, highWidth, pad);
        out = appendUnsigned(out, middle, 9, '0');
    } else {
        out = appendUnsigned(out, middle, width > 9 ? width - 9 : 0, pad);
    }
    return appendUnsigned(out, low, 9, '0');
}

char* appendFixed1(char* out, double value, unsigned width) {
    char* end;
    if (std::isfinite(value)) {
        end = std::to_chars(out, out + kFixed1Chars, value, std::chars_format::fixed, 1).ptr;
    } else {
        // Spelled out here so the sign of a NaN shows as printf shows it.
        end = out;
        if (std::signbit(value)) *end++ = '-';
        memcpy(end, std::isnan(value) ? "nan" : "inf", 3);
        end += 3;
    }
    return padLeft(out, static_cast<size_t>(end - out), width, ' ');
}

char* appendTimeRange(char* out, uint64_t startMs, uint64_t endMs) {
    out = appendClock(out, startMs);
    memcpy(out, " - ", 3);
    out = appendClock(out + 3, endMs);
    memcpy(out, ": ", 2);
    return out + 2;
}

char* appendRateAndBits(char* out, double rate, uint64_t bits) {
    out = appendFixed1(out, rate, 6);
    *out++ = ' ';
    out = appendUnsigned64(out, bits, 7, ' ');
    *out++ = '\n';
    return out;
}

char* appendBrokenFile(char* out) {
    memcpy(out, "BROKEN FILE......\n", kBrokenFileChars);
    return out + kBrokenFileChars;
}

std::string printableName(std::string_view name) {
    std::string text(name);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}
