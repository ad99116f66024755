#include "app/report/line_format.h"

#include <bit>
#include <cassert>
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

// `count` (at most 10) bytes of `pad` at `out`, by two overlapping stores of a fixed size; a
// loop would become a call to memset, dearer than the digits.
void fillPad(char* out, unsigned count, char pad) {
    assert(count <= 10);
    const uint64_t pattern = 0x0101010101010101u * static_cast<unsigned char>(pad);
    if (count >= 8) {
        memcpy(out, &pattern, 8);
        memcpy(out + count - 8, &pattern, 8);
    } else if (count >= 4) {
        memcpy(out, &pattern, 4);
        memcpy(out + count - 4, &pattern, 4);
    } else if (count != 0) {
        out[0] = pad;
        out[count / 2] = pad;
        out[count - 1] = pad;
    }
}

// The tenths of a finite double (taken as its magnitude), rounded exactly as printf rounds the
// value's binary expansion: to nearest, a tie to the even tenth. Fails (returns false) where
// the tenths pass 64 bits; those values are whole numbers.
bool exactTenths(double value, uint64_t* tenths) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7FF;
    // Subnormals lie far below a twentieth.
    if (biased == 0) {
        *tenths = 0;
        return true;
    }
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int exponent = static_cast<int>(biased) - 1075;  // value = mantissa * 2^exponent
    if (exponent >= 0) {
        if (exponent > 10 || (mantissa << exponent) > ~uint64_t{0} / 10) return false;
        *tenths = (mantissa << exponent) * 10;
        return true;
    }
    const unsigned shift = static_cast<unsigned>(-exponent);
    // 10 * mantissa < 2^57, so from 2^-61 on the value is under a twentieth.
    if (shift > 60) {
        *tenths = 0;
        return true;
    }
    const uint64_t scaled = mantissa * 10;
    const uint64_t whole = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    *tenths = whole + (rest > half || (rest == half && (whole & 1) != 0));
    return true;
}

// The whole number mantissa * 2^exponent (exponent at most 971, so under 2^1024) in decimal,
// for the doubles past the tenths' range.
char* appendWholeDouble(char* out, uint64_t mantissa, int exponent) {
    // Little-endian 32-bit limbs, divided by 10^9 again and again for nine digits at a time.
    uint32_t limbs[34] = {};
    const int word = exponent / 32;
    const int bit = exponent % 32;
    const unsigned __int128 placed = static_cast<unsigned __int128>(mantissa) << bit;
    limbs[word] = static_cast<uint32_t>(placed);
    limbs[word + 1] = static_cast<uint32_t>(placed >> 32);
    limbs[word + 2] = static_cast<uint32_t>(placed >> 64);
    int used = word + 3;
    uint32_t groups[36];
    int groupCount = 0;
    while (used > 0) {
        uint64_t remainder = 0;
        for (int i = used - 1; i >= 0; --i) {
            const uint64_t current = (remainder << 32) | limbs[i];
            limbs[i] = static_cast<uint32_t>(current / 1000000000);
            remainder = current % 1000000000;
        }
        groups[groupCount++] = static_cast<uint32_t>(remainder);
        while (used > 0 && limbs[used - 1] == 0)
            --used;
    }
    out = appendUnsigned(out, groups[groupCount - 1], 0, '0');
    for (int i = groupCount - 2; i >= 0; --i)
        out = appendUnsigned(out, groups[i], 9, '0');
    return out;
}

// "%<width>.1f" of `tenths` tenths, `negative` putting a '-' before it.
char* appendTenths(char* out, uint64_t tenths, bool negative, unsigned width) {
    const uint64_t whole = tenths / 10;
    // The value's own length: sign, whole digits, point and tenth. From nine whole digits on
    // it passes every width, so the count may stop there.
    const unsigned wholeDigits =
        whole < 100000000 ? decimalDigits(static_cast<uint32_t>(whole)) : 9;
    const unsigned length = (negative ? 1 : 0) + wholeDigits + 2;
    char* p = out;
    if (length < width) {
        fillPad(p, width - length, ' ');
        p += width - length;
    }
    if (negative) *p++ = '-';
    p = appendUnsigned64(p, whole, 0, '0');
    p[0] = '.';
    p[1] = static_cast<char>('0' + tenths % 10);
    return p + 2;
}

}  // namespace

char* appendClock(char* out, uint64_t ms) {
    if (ms < 6000000) {
        // Under 100 minutes, the common case: "mm:ss.0mmm", every field of fixed width.
        const uint32_t t = static_cast<uint32_t>(ms);
        const uint32_t minutes = t / 60000;
        const uint32_t seconds = t / 1000 - minutes * 60;
        const uint32_t millis = t % 1000;
        memcpy(out, kDigitPairs + 2 * minutes, 2);
        out[2] = ':';
        memcpy(out + 3, kDigitPairs + 2 * seconds, 2);
        out[5] = '.';
        out[6] = '0';
        out[7] = static_cast<char>('0' + millis / 100);
        memcpy(out + 8, kDigitPairs + 2 * (millis % 100), 2);
        return out + 10;
    }
    out = appendUnsigned64(out, ms / 60000, 2, '0');
    *out++ = ':';
    out = appendUnsigned(out, static_cast<uint32_t>(ms / 1000 % 60), 2, '0');
    *out++ = '.';
    return appendUnsigned(out, static_cast<uint32_t>(ms % 1000), 4, '0');
}

char* appendUnsigned(char* out, uint32_t value, unsigned width, char pad) {
    const unsigned digits = decimalDigits(value);
    if (digits < width) {
        fillPad(out, width - digits, pad);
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
    const bool negative = std::signbit(value);
    uint64_t tenths;
    if (std::isfinite(value) && exactTenths(value, &tenths))
        return appendTenths(out, tenths, negative, width);
    char* end = out;
    if (negative) *end++ = '-';
    if (std::isfinite(value)) {
        // Past the tenths' range: a whole number, so its tenth is 0.
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
        end = appendWholeDouble(end, mantissa, static_cast<int>((bits >> 52) & 0x7FF) - 1075);
        memcpy(end, ".0", 2);
        end += 2;
    } else {
        // Spelled out here so the sign of a NaN shows as printf shows it.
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

namespace {

// The digits of `value` ending at `end`, by pairs from the right; returns where they begin.
char* digitsBefore(char* end, uint32_t value) {
    while (value >= 100) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * value, 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

}  // namespace

char* appendRateAndBits(char* out, double rate, uint64_t bits) {
    uint64_t tenths;
    if (!std::signbit(rate) && std::isfinite(rate) && exactTenths(rate, &tenths) &&
        tenths < 100000 && bits < 10000000) {
        // Every line of an ordinary stream: both numbers fill their fields exactly, so the
        // tail is 15 bytes of fixed layout, "rrrr.r bbbbbbb\n".
        memcpy(out, "              \n", 15);
        digitsBefore(out + 4, static_cast<uint32_t>(tenths / 10));
        out[4] = '.';
        out[5] = static_cast<char>('0' + tenths % 10);
        digitsBefore(out + 14, static_cast<uint32_t>(bits));
        return out + 15;
    }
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
