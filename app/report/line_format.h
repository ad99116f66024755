#pragma once

// Formatting of the report's lines without printf, and the buffer they are collected in.
// Every append function writes at `out` and returns the end of what it wrote; the caller
// provides space for the longest piece (the k...Chars constants). Output is byte-identical to
// the printf formats named at each function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "307445734561825:51.0615 - 307445734561825:51.0615: ", both times at their largest.
inline constexpr size_t kTimeRangeChars = 51;
// "-", the 309 integer digits of the largest double, ".0".
inline constexpr size_t kFixed1Chars = 312;
// The rate, " ", twenty digits, "\n".
inline constexpr size_t kRateAndBitsChars = kFixed1Chars + 22;
inline constexpr size_t kBrokenFileChars = 18;
inline constexpr size_t kReportLineChars = kTimeRangeChars + kRateAndBitsChars;

// printf "%0<width>u" (pad '0') or "%<width>u" (pad ' '): at least `width` characters, more
// when the value needs them. `width` is at most 10.
char* appendUnsigned(char* out, uint32_t value, unsigned width, char pad);
// The same for 64-bit values ("%0<width>llu", "%<width>llu"), up to 20 digits.
char* appendUnsigned64(char* out, uint64_t value, unsigned width, char pad);

// printf "%<width>.1f": the value rounded as printf rounds, right-aligned in `width`
// characters, "inf", "-inf", "nan" and "-nan" included. `width` is at most 10; needs
// kFixed1Chars of space.
char* appendFixed1(char* out, double value, unsigned width);

// "%02llu:%02llu.%04llu": minutes (not wrapped into hours), seconds and milliseconds of a time
// given in milliseconds.
inline constexpr size_t kClockChars = 24;
char* appendClock(char* out, uint64_t ms);

// "%02llu:%02llu.%04llu - %02llu:%02llu.%04llu: " with minutes (not wrapped into hours, as
// many digits as they take), seconds and milliseconds of the two times given in milliseconds.
char* appendTimeRange(char* out, uint64_t startMs, uint64_t endMs);

// "%6.1f %7llu\n": the tail of a period line.
char* appendRateAndBits(char* out, double rate, uint64_t bits);

// "BROKEN FILE......\n": the tail of the broken-file line.
char* appendBrokenFile(char* out);

// `name` with each control byte (0x00 to 0x1F and 0x7F) as '?', so that no name can end a
// line of the report early or drive a terminal.
std::string printableName(std::string_view name);
